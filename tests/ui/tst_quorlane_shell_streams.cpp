// The shell's stream column: cards follow the live streamers within one pass, their buttons
// follow watching, the own card, the stream volume across windows, the thumbnail sweep and the
// checks on received thumbnails; end to end, a second real client streams a synthetic picture
// through its capturer and libx264, and screenshots of the states are saved under the build tree.
#include "tests/ui/shell_rig.h"
#include "tests/support/fake_web_host.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/gui_test_main.h"
#include "video/stream_window.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QImageReader>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

using namespace testsupport;

namespace {

// The three channels lie far apart, so a picture that came through with red and blue swapped fails
// near(): 230 against 30 is a difference of 200, with 24 allowed.
const QColor streamColour(230, 120, 30);

// Builds a one-colour picture in memory and returns it as encoded bytes. The format is passed
// through to Qt, so the same helper makes the accepted JPEGs and the PNG that has to be turned
// down. A flat colour keeps the result predictable after lossy JPEG coding.
QByteArray encoded(QSize size, const char* format, QColor colour = Qt::green)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 80);
    return bytes;
}

// A JPEG whose frame header claims 65535x65535: nothing may be decoded from it.
QByteArray hugeHeaderJpeg()
{
    QByteArray jpeg = encoded({16, 16}, "JPEG");
    // FF C0 is the JPEG marker that opens a baseline frame header. After its two bytes come two of
    // segment length and one of sample precision, which puts the height at offsets 5 and 6 and the
    // width at 7 and 8.
    const qsizetype sof = jpeg.indexOf(QByteArray("\xff\xc0", 2));
    if (sof < 0)
        return {};
    // All four size bytes become FF, so both height and width read as 0xFFFF, that is 65535. The
    // rest of the file stays that of a 16x16 picture, which means only the header makes the claim.
    for (int i = 5; i <= 8; ++i)
        jpeg[sof + i] = char(0xff);
    return jpeg;
}

// Compares channel by channel, since JPEG and H.264 are lossy and exact equality would fail. With
// the default tolerance, streamColour (230, 120, 30) matches red 206 to 254, green 96 to 144 and
// blue 6 to 54. One channel outside its range is enough to reject; alpha is not looked at.
bool near(QColor a, QColor b, int tolerance = 24)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// Share of pixels of `image` (inside `area`) close to `colour`.
double shareOf(const QImage& image, QRect area, QColor colour)
{
    // Clipping to the image keeps pixelColor() within bounds. An area that is empty, or lies
    // wholly outside, yields a share of 0 and never reaches the division below.
    area &= image.rect();
    if (area.isEmpty())
        return 0;
    int hits = 0;
    for (int y = area.top(); y <= area.bottom(); y += 2)
        for (int x = area.left(); x <= area.right(); x += 2)
            hits += near(image.pixelColor(x, y), colour) ? 1 : 0;
    // The divisor is the number of samples taken, not of pixels: with a step of 2, a width of 5 is
    // read at offsets 0, 2 and 4, and (5 + 1) / 2 is 3. Rounding down instead would let the share
    // exceed 1 for odd sizes.
    return hits / double(((area.width() + 1) / 2) * ((area.height() + 1) / 2));
}

// Saves a picture of `widget` under the build tree and checks it is not blank: it holds more
// than one colour, and `colour` fills at least `minimumShare` of `area` (when one is given).
QString screenshot(QWidget* widget, const QString& name, QRect area = {}, QColor colour = {}, double minimumShare = 0)
{
    // The result is an empty string on success and a description of the problem otherwise, so
    // callers check isEmpty() and print the text on failure. The picture is written before its
    // content is judged, which leaves a rejected one on disk to look at.
    const QString folder = QStringLiteral(QT_TESTCASE_BUILDDIR "/screenshots");
    QDir().mkpath(folder);
    const QImage picture = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!picture.save(path))
        return QStringLiteral("not saved: ") + path;
    qInfo("screenshot: %s", qPrintable(path));
    // Every fourth pixel in both directions is compared with the top left one, and both loops stop
    // at the first difference. A detail that falls between the sampled points does not count as
    // variation.
    const QRgb first = picture.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < picture.height() && !varied; y += 4)
        for (int x = 0; x < picture.width() && !varied; x += 4)
            varied = picture.pixel(x, y) != first;
    if (!varied)
        return QStringLiteral("blank: ") + path;
    // A default-constructed QColor is invalid, so callers that give no colour, as for the dialogs,
    // skip this check and only need a picture that is not blank.
    if (colour.isValid() && shareOf(picture, area, colour) < minimumShare)
        return QStringLiteral("the picture's colour is missing from ") + path;
    return {};
}

// Gives the child's rectangle in the window's coordinates, the ones a grab of that window is
// searched in by screenshot().
QRect areaOf(QWidget* child, QWidget* window)
{
    return QRect(child->mapTo(window, QPoint(0, 0)), child->size());
}

// Accepts the modal stream dialog once it runs (optionally after taking its picture).
void acceptStreamDialog(QString* shot = nullptr)
{
    // The dialog blocks its opener in an event loop of its own, so the answer has to be queued
    // beforehand; the zero timer then fires inside that loop. It fires once: if no modal dialog is
    // active at that turn, the callback returns and nothing accepts a later one. Don't run the
    // event loop between this call and the action that opens the dialog, and keep `shot` alive
    // until the callback has run.
    QTimer::singleShot(0, [shot] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // The picture is taken before the click on OK, while the dialog is still open.
        if (shot)
            *shot = screenshot(dialog, QStringLiteral("stream-dialog"));
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
}

// Each name becomes a member first and then starts a stream whose id is "s-" plus the name, such
// as "s-bob". The news still has to reach the window, so callers go on to waitForLive().
void addStreamers(ShellRig& rig, const QStringList& names)
{
    for (const QString& name : names) {
        rig.udp->addScriptedMember(scripted(name));
        rig.udp->startScriptedStream(name, QStringLiteral("s-") + name);
    }
}

bool waitForLive(ShellRig& rig, const QStringList& names)
{
    // Reads the window's user list and not the shell's cards: a card only follows with a
    // refresh(), which the tests call themselves. A row that does not exist yet counts as not
    // live, and all the names must be live at the same check.
    return QTest::qWaitFor(
        [&] {
            for (const QString& name : names) {
                UserVolumeRow* row = rig.window->userList->rows.value(name);
                if (!row || !row->streaming)
                    return false;
            }
            return true;
        },
        10000);
}

} // namespace

// Each test builds a rig of its own, so no cards, volumes or request counts carry over. The usual
// order is start, connect as ann, add streamers, wait until the user list shows them, then refresh
// the shell by hand. Checks made straight after a refresh therefore pin down what a single pass
// does.
class TestQuorlaneShellStreams : public QObject
{
    Q_OBJECT

private slots:
    void cardsFollowTheStreamersWithinOnePass()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        // cid is added ahead of bob on purpose for the order check below: cards in order of
        // arrival would put cid first.
        addStreamers(rig, {QStringLiteral("cid"), QStringLiteral("bob")});
        QVERIFY(waitForLive(rig, {QStringLiteral("cid"), QStringLiteral("bob")}));
        rig.shell->refresh();
        QCOMPARE(rig.shell->streamCards.size(), 2);
        // Same pass, nickname order; before the trailing stretch.
        QCOMPARE(rig.shell->streamsLayout->itemAt(0)->widget(), rig.card(QStringLiteral("bob")));
        QCOMPARE(rig.shell->streamsLayout->itemAt(1)->widget(), rig.card(QStringLiteral("cid")));
        QVERIFY(rig.shell->streamsLayout->itemAt(2)->spacerItem());

        testsupport::FakeWebHost host; // the viewer's page runs on a scripted browser
        QPointer<QuorlaneWebView> viewer = new QuorlaneWebView;
        // The viewer and the page's frame rate are put into the shell's maps by hand, to show that
        // the pass which removes the card also clears both entries for that nickname.
        rig.shell->viewers.insert(QStringLiteral("bob"), viewer);
        viewer->show();
        rig.shell->pageFps.insert(QStringLiteral("bob"), 30.0);
        QPointer<QuorlaneStreamCard> card = rig.card(QStringLiteral("bob"));
        rig.udp->stopScriptedStream(QStringLiteral("bob"));
        // The user list has to learn of the end first. After that, one refresh must be enough to
        // remove the card.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window->userList->rows.value(QStringLiteral("bob"))->streaming, 10000);
        rig.shell->refresh();
        QVERIFY(!rig.card(QStringLiteral("bob")));
        QVERIFY(!rig.shell->pageFps.contains(QStringLiteral("bob")));
        QVERIFY(!rig.shell->viewers.contains(QStringLiteral("bob")));
        QVERIFY(!viewer->isVisible());
        // The card leaves the shell's lookup during the pass, but the object may outlive it until
        // the event loop runs, hence a wait here where the lookup was checked at once.
        QTRY_VERIFY(!card);
        // The pass took the viewer out of the map and hid it. If the wait above already destroyed
        // it, the QPointer is null and this delete does nothing.
        delete viewer;

        // Starting again gives a fresh card, at the end.
        rig.udp->startScriptedStream(QStringLiteral("bob"), QStringLiteral("s2"));
        QVERIFY(waitForLive(rig, {QStringLiteral("bob")}));
        rig.shell->refresh();
        // cid moved up to index 0 when bob's card went. Sorting by nickname would put bob in front
        // again; index 1 shows that a new card goes behind those already there.
        QCOMPARE(rig.shell->streamsLayout->itemAt(1)->widget(), rig.card(QStringLiteral("bob")));
    }

    void buttonsFollowWatchingAndVolumeOutlivesTheWindow()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        addStreamers(rig, {QStringLiteral("bob")});
        QVERIFY(waitForLive(rig, {QStringLiteral("bob")}));
        rig.shell->refresh();
        QuorlaneStreamCard* card = rig.card(QStringLiteral("bob"));
        QVERIFY(card && !card->watching);

        card->openButton->click();
        QCOMPARE(rig.controller->streamWindows.size(), size_t(1));
        // The click has to update the card by itself: no refresh() runs between it and these
        // checks.
        QVERIFY(card->watching);
        // isHidden() reads the button's own state, so the check holds whether or not the window is
        // on screen; isVisible() would also depend on every parent.
        QVERIFY(card->openButton->isHidden());
        QVERIFY(!card->closeButton->isHidden());
        QVERIFY(card->volumeButton->isEnabled() && card->popoutButton->isEnabled() && card->fullscreenButton->isEnabled());
        Stream_Window* window = rig.controller->streamWindows.at(QStringLiteral("bob"));
        // The shell keeps the window it has connected to under the streamer's nickname. That link
        // is what the volume checks below exercise in both directions.
        QCOMPARE(rig.shell->wiredWindows.value(QStringLiteral("bob")).data(), window);

        // The popup's slider sets the card's volume and the window's own slider.
        card->volumeButton->click();
        auto* popup = card->findChild<QDialog*>();
        QVERIFY(popup);
        auto* popupSlider = popup->findChild<QSlider*>();
        QCOMPARE(popupSlider->value(), 100);
        popupSlider->setValue(40);
        QCOMPARE(card->property("volume").toInt(), 40);
        QCOMPARE(window->findChild<QSlider*>(QStringLiteral("streamAudioVolume"))->value(), 40);
        popup->close();

        card->fullscreenButton->click();
        // Held through a QPointer because closing the stream must also destroy the full-screen
        // copy, perhaps only once the event loop runs.
        QPointer<FrameView> copy = card->fullscreenView;
        QVERIFY(copy);
        card->closeButton->click();
        QVERIFY(rig.controller->streamWindows.empty());
        QVERIFY(!card->watching);
        QVERIFY(!card->openButton->isHidden());
        QVERIFY(card->closeButton->isHidden());
        QVERIFY(!card->volumeButton->isEnabled() && !card->fullscreenButton->isEnabled());
        QTRY_VERIFY(!copy);

        // A new window for the same streamer starts at the volume the user chose.
        card->openButton->click();
        Stream_Window* again = rig.controller->streamWindows.at(QStringLiteral("bob"));
        QCOMPARE(again->findChild<QSlider*>(QStringLiteral("streamAudioVolume"))->value(), 40);
        // The opposite direction to the popup: moving the slider in the stream window must reach
        // the card's volume too.
        again->findChild<QSlider*>(QStringLiteral("streamAudioVolume"))->setValue(70);
        QCOMPARE(card->property("volume").toInt(), 70);
    }

    void ownCardWhileStreaming()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        rig.window->streamFps = 60;
        // No capture runs here. The controller's flag and the user's row are set by hand, and the
        // following refresh must build the own card from that state alone.
        rig.controller->localStreaming = true;
        rig.window->userList->Set_Streaming(QStringLiteral("ann"), true);
        rig.shell->refresh();
        QuorlaneStreamCard* card = rig.card(QStringLiteral("ann"));
        QVERIFY(card);
        // The own card counts as watched although no stream window exists. That is why both the
        // open and the close button are hidden, and only full screen is available of the three
        // stream controls checked here.
        QVERIFY(card->watching);
        QVERIFY(card->openButton->isHidden());
        QVERIFY(card->closeButton->isHidden());
        QVERIFY(!card->volumeButton->isEnabled());
        QVERIFY(!card->popoutButton->isEnabled());
        QVERIFY(card->fullscreenButton->isEnabled());
        QCOMPARE(card->infoLabel->text(), QStringLiteral("Ваш экран · цель 60 FPS"));
        rig.controller->localStreaming = false;
    }

    // Ten unwatched cards: eight requests, then the other two and six from the start; never one
    // for a watched card.
    void thumbnailSweep()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        QStringList names;
        // The names s0 to s9 sort the same way as they are created, so the expected order of
        // requests can be cut straight out of this list.
        for (int i = 0; i < 10; ++i)
            names.append(QStringLiteral("s%1").arg(i));
        addStreamers(rig, names);
        QVERIFY(waitForLive(rig, names));
        QVERIFY(rig.waitForChatReady());
        rig.shell->refresh();
        // Lists the nicknames of the thumbnail requests the server has received so far. Slices of
        // it such as mid(8) pick out what came after a given sweep.
        auto asked = [&rig] {
            QStringList nicknames;
            for (const FakeChatServer::Received& request : rig.chat.receivedOfType(QStringLiteral("thumbnail")))
                nicknames.append(request.message.value(QStringLiteral("nickname")).toString());
            return nicknames;
        };
        rig.shell->thumbnailSweep();
        QVERIFY(rig.chat.waitForCount(QStringLiteral("thumbnail"), 8));
        QCOMPARE(asked(), names.mid(0, 8));
        rig.shell->thumbnailSweep();
        QVERIFY(rig.chat.waitForCount(QStringLiteral("thumbnail"), 16));
        // The second sweep continues where the first stopped: s8 and s9, then around to s0 up to
        // s5, again eight in total. The next one starts at s6.
        QCOMPARE(asked().mid(8), names.mid(8) + names.mid(0, 6));

        rig.shell->watch(QStringLiteral("s7"), true);
        const int before = int(asked().size());
        for (int pass = 0; pass < 3; ++pass)
            rig.shell->thumbnailSweep();
        // A watched card still uses up its place among the eight. From s6 the three sweeps cover
        // s6 to s3, s4 to s1 and s2 to s9; each span includes s7 and so sends seven requests, 21
        // together.
        QVERIFY(rig.chat.waitForCount(QStringLiteral("thumbnail"), before + 21));
        // Leaves a surplus request time to arrive, so that the exact count below can catch it.
        QTest::qWait(50);
        QVERIFY(!asked().mid(before).contains(QStringLiteral("s7")));
        QCOMPARE(asked().size(), before + 21);
    }

    void receivedThumbnails_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("shown");
        const QString bob = QStringLiteral("bob");
        const QByteArray good = encoded({320, 180}, "JPEG");
        // This size is the largest accepted. The 321x180 and 320x181 rows exceed it by one pixel
        // in one direction each, so width and height are both shown to be checked.
        QTest::newRow("320x180") << bob << good << true;
        QTest::newRow("1x1") << bob << encoded({1, 1}, "JPEG") << true;
        QTest::newRow("640x360") << bob << encoded({640, 360}, "JPEG") << false;
        QTest::newRow("321x180") << bob << encoded({321, 180}, "JPEG") << false;
        QTest::newRow("320x181") << bob << encoded({320, 181}, "JPEG") << false;
        QTest::newRow("empty") << bob << QByteArray() << false;
        // The size is acceptable and the picture is intact, so only its format can be the ground
        // for refusal.
        QTest::newRow("PNG") << bob << encoded({320, 180}, "PNG") << false;
        QTest::newRow("truncated") << bob << good.left(good.size() / 2) << false;
        QTest::newRow("65535x65535 header") << bob << hugeHeaderJpeg() << false;
        // Begins with the JPEG start marker and finishes with the end marker, with no picture
        // between them: the right first and last bytes must not be enough.
        QTest::newRow("garbage") << bob << QByteArray("\xff\xd8 not a picture \xff\xd9") << false;
        QTest::newRow("unknown nickname") << QStringLiteral("zed") << good << false;
        QTest::newRow("watched nickname") << QStringLiteral("watched") << good << false;
    }

    void receivedThumbnails()
    {
        QFETCH(QString, nickname);
        QFETCH(QByteArray, data);
        QFETCH(bool, shown);
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        addStreamers(rig, {QStringLiteral("bob"), QStringLiteral("watched")});
        QVERIFY(waitForLive(rig, {QStringLiteral("bob"), QStringLiteral("watched")}));
        rig.shell->refresh();
        rig.shell->watch(QStringLiteral("watched"), true);
        // zed has no card to look at, so bob's is checked instead, to show that a thumbnail for an
        // unknown nickname does not land on another card.
        const QString target = nickname == QStringLiteral("zed") ? QStringLiteral("bob") : nickname;
        QuorlaneStreamCard* card = rig.card(target);
        QVERIFY(card);
        rig.shell->onThumbnailReceived(nickname, data);
        // frameRevision goes up when the view takes a picture. These cards have received none
        // before, so it reads 1 after an accepted thumbnail and stays 0 after a refused one.
        QCOMPARE(card->view->property("frameRevision").toInt(), shown ? 1 : 0);
        if (shown)
            QCOMPARE(card->view->image.size(), QImage::fromData(data, "JPEG").size());
        // A thumbnail must not create a card for a nickname that has none.
        QVERIFY(!rig.card(QStringLiteral("zed")));
    }

    // The user's own preview frames go to the own card and, at most every 1.5 s of the wall
    // clock, to the chat server as a JPEG of at most 240x135.
    void ownPreviewAndThumbnail()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        // Thumbnails are published over the chat connection, so it has to be ready before the
        // first preview frame is sent.
        QVERIFY(QTest::qWaitFor([&] { return rig.window->chatView->chatClient->ready; }, 10000));
        rig.controller->localStreaming = true;
        rig.window->userList->Set_Streaming(QStringLiteral("ann"), true);
        rig.shell->refresh();
        QImage frame(1920, 1080, QImage::Format_RGB32);
        frame.fill(streamColour);
        emit rig.controller->PreviewFrame(frame, 1);
        QCOMPARE(rig.card(QStringLiteral("ann"))->view->property("frameRevision").toInt(), 1);
        QVERIFY(rig.chat.waitForCount(QStringLiteral("thumbnail_publish"), 1));
        // The rig's wall clock is moved by hand. At 1499 ms after the first publication, frame 2
        // is held back; one more millisecond makes 1500, and frame 3 goes out.
        rig.wallMs += 1499;
        emit rig.controller->PreviewFrame(frame, 2);
        rig.wallMs += 1;
        emit rig.controller->PreviewFrame(frame, 3);
        QVERIFY(rig.chat.waitForCount(QStringLiteral("thumbnail_publish"), 2));
        QTest::qWait(50);
        QCOMPARE(rig.chat.countOf(QStringLiteral("thumbnail_publish")), 2);
        // The limit applies to publishing only: the own card has taken all three frames while the
        // server received two.
        QCOMPARE(rig.card(QStringLiteral("ann"))->view->property("frameRevision").toInt(), 3);
        const QImage published = QImage::fromData(rig.chat.thumbnails.value(QStringLiteral("ann")), "JPEG");
        // 1920x1080 divided by 8 is exactly 240x135, so the picture fills the limit in both
        // directions with its proportions kept.
        QCOMPARE(published.size(), QSize(240, 135));
        QVERIFY(near(published.pixelColor(120, 67), streamColour));
        rig.controller->localStreaming = false;
    }

    // Two real clients: bob streams a known picture through his capturer and libx264; ann sees
    // him live with a thumbnail card, then the decoded frames when she watches. Screenshots of
    // each state and of both dialogs are saved under the build tree.
    void endToEndWithScreenshots()
    {
        ShellRig ann;
        QVERIFY(ann.start(false, {}, true));
        ShellRig bob;
        // Bob joins the servers of ann's rig, which is why his published thumbnail is looked for
        // in ann.chat below. The function passed here supplies the captured picture, 640x360 in
        // one known colour, so each later stage can be checked by size and colour.
        QVERIFY(bob.join(ann, false,
                         [](Screen_Capturer::CaptureMode, quint64) {
                             QImage picture(640, 360, QImage::Format_RGB32);
                             picture.fill(streamColour);
                             return picture;
                         },
                         true));
        for (ShellRig* rig : {&ann, &bob}) {
            // Real time here: the own thumbnail goes out every 1.5 s of the wall clock.
            rig->shell->wallClock = [] { return QDateTime::currentMSecsSinceEpoch(); };
            rig->window->resize(1260, 800);
            rig->window->show();
        }
        QVERIFY(ann.connectAs(QStringLiteral("ann")));
        QVERIFY(bob.connectAs(QStringLiteral("bob")));
        QVERIFY(ann.waitForMembers({QStringLiteral("ann"), QStringLiteral("bob")}));

        // Bob shares his screen from the shell; the stream dialog comes first.
        bob.window->streamFps = 60;
        QString dialogShot;
        // Queued before the click on the share button, because that click does not return until
        // the stream dialog has been answered.
        acceptStreamDialog(&dialogShot);
        bob.shell->refresh();
        bob.shell->shareButton->click();
        QVERIFY2(dialogShot.isEmpty(), qPrintable(dialogShot));
        QVERIFY(bob.controller->localStreaming);

        // Bob's own card shows his preview and the target rate; his thumbnail reaches the server.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The refresh is part of the polled condition, since the shell's pass does not
                // follow real time in the rig. The other waits for cards in this test do the same.
                bob.shell->refresh();
                QuorlaneStreamCard* own = bob.card(QStringLiteral("bob"));
                return own && own->view->property("frameRevision").toInt() > 0;
            },
            20000));
        QuorlaneStreamCard* own = bob.card(QStringLiteral("bob"));
        QCOMPARE(own->infoLabel->text(), QStringLiteral("Ваш экран · цель 60 FPS"));
        own->findChild<QPushButton*>(QStringLiteral("streamInfo"))->click();
        QVERIFY(QTest::qWaitFor([&] { return ann.chat.thumbnails.contains(QStringLiteral("bob")); }, 20000));
        const QImage published = QImage::fromData(ann.chat.thumbnails.value(QStringLiteral("bob")), "JPEG");
        // The limits are upper bounds here; the null check is needed as well because a failed
        // decode has size 0x0 and would pass both of them.
        QVERIFY(published.width() <= 240 && published.height() <= 135 && !published.isNull());
        QVERIFY(near(published.pixelColor(published.width() / 2, published.height() / 2), streamColour));
        bob.shell->refresh();
        QString problem = screenshot(bob.window.get(), QStringLiteral("own-stream"), areaOf(own->view, bob.window.get()),
                                     streamColour, 0.3);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        // Ann: bob is live, with a card showing his thumbnail.
        QVERIFY(QTest::qWaitFor(
            [&] {
                ann.shell->refresh();
                return ann.card(QStringLiteral("bob")) != nullptr;
            },
            20000));
        QCOMPARE(ann.roomsButtons(QStringLiteral("live")).size(), 1);
        QCOMPARE(ann.roomsButtons(QStringLiteral("live")).first()->text(), QStringLiteral("● В эфире"));
        QuorlaneStreamCard* card = ann.card(QStringLiteral("bob"));
        QVERIFY(ann.waitForChatReady());
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Every poll asks again, so a request that brought no picture does not leave the
                // card without one.
                ann.shell->thumbnailSweep();
                return card->view->property("frameRevision").toInt() > 0;
            },
            20000));
        QVERIFY(card->view->image.width() <= 320);
        problem = screenshot(ann.window.get(), QStringLiteral("live-thumbnail"), areaOf(card->view, ann.window.get()),
                             streamColour, 0.3);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        // Watching: the card shows the decoded frames at the stream's size.
        card->openButton->click();
        QCOMPARE(ann.controller->streamWindows.size(), size_t(1));
        // Thumbnails and decoded frames raise the same counter, so the count so far is the
        // starting point. The wait below asks for more than five further pictures and for 640x360,
        // a size no thumbnail can have, as those stop at 320x180.
        const int thumbnails = card->view->property("frameRevision").toInt();
        QVERIFY(QTest::qWaitFor(
            [&] {
                ann.shell->refresh();
                return card->view->property("frameRevision").toInt() > thumbnails + 5 &&
                       card->view->image.size() == QSize(640, 360);
            },
            30000));
        QVERIFY(near(card->view->image.pixelColor(320, 180), streamColour));
        QVERIFY(ann.shell->keepAwake);
        problem = screenshot(ann.window.get(), QStringLiteral("watching"), areaOf(card->view, ann.window.get()),
                             streamColour, 0.3);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        ann.shell->openVoiceSettings();
        // openVoiceSettings() returns with the dialog still open, so unlike the stream dialog it
        // can be found and photographed directly, with no queued callback.
        QDialog* voice = ann.window->findChild<QDialog*>(QStringLiteral("orvVoiceSettings"));
        QVERIFY(voice);
        problem = screenshot(voice, QStringLiteral("voice-dialog"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        voice->close();

        // Ann stops watching, bob stops streaming: the card goes within one pass after the news.
        card->closeButton->click();
        QVERIFY(ann.controller->streamWindows.empty());
        bob.shell->shareButton->click();
        QVERIFY(!bob.controller->localStreaming);
        // The news of the end has to travel from bob to ann, so ann's shell is refreshed until the
        // card is gone. `card` must not be used after this point.
        QVERIFY(QTest::qWaitFor(
            [&] {
                ann.shell->refresh();
                return !ann.card(QStringLiteral("bob"));
            },
            20000));
        QVERIFY(!ann.shell->keepAwake);
        // Many passes ran while ann was watching, yet the request was taken once and given back
        // once: it follows the change of state and not each refresh.
        QCOMPARE(ann.awake->acquireCalls, 1);
        QCOMPARE(ann.awake->releaseCalls, 1);
    }
};

// The test class is declared in a .cpp file and uses Q_OBJECT, so the moc output is included below
// it, where the full class is already known.
QUORLANE_GUI_TEST_MAIN(TestQuorlaneShellStreams)
#include "tst_quorlane_shell_streams.moc"
