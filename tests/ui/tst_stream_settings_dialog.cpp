// The classic stream settings dialog and the own preview tab as a user meets them, on a display
// of the test's own split into two monitors, "DP-1" (1920x1080, primary) and "HDMI-2"
// (2560x1440), each painted a colour of its own: the screen list, the live preview of the chosen
// screen, what OK stores, hands on and saves and what Cancel leaves alone, and the stream button
// with the "Ваш экран" tab.
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/user_list_widget.h"
#include "video/stream_display_widget.h"

#include "tests/support/classic_form.h"
#include "tests/support/private_display_main.h"
#include "tests/support/screenshots.h"
#include "tests/support/temp_folders.h"
#include "tests/support/test_main.h"
#include "tests/support/xtest_keys.h"
#include "tests/ui/next_dialog.h"
#include "tests/ui/window_session.h"
#include "tests/video/screen_capturer_probe.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QScreen>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <xcb/xcb.h>

#include <functional>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

// The monitors stand side by side, so the second begins at x = 1920. Being 360 rows taller, it
// leaves a strip below the primary that belongs to neither and stays black.
const QRect primaryArea(0, 0, 1920, 1080);
const QRect secondArea(1920, 0, 2560, 1440);
// The two colours are far apart in red (160) and green (120), so near() with its small tolerance
// cannot take one for the other, nor either for black.
const QColor primaryColour(200, 40, 40);
const QColor secondColour(40, 160, 60);

// Gives the root window a background of one colour per area (the rest black), which the server
// redraws by itself whenever a window over it goes away.
bool paintRoot(const QString& display, const QList<std::pair<QRect, QColor>>& areas)
{
    // xcb_connect() returns a connection object even on failure; the error has to be asked for,
    // and the object still has to be released with xcb_disconnect().
    xcb_connection_t* c = xcb_connect(display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // A background pixmap must have the depth of its window. It is made as large as the root,
    // because a smaller one would be repeated as tiles and put the colours in the wrong places.
    xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, screen->width_in_pixels, screen->height_in_pixels);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const quint32 black = 0;
    xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &black);
    const xcb_rectangle_t whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &whole);
    for (const auto& [area, colour] : areas) {
        // QColor::rgb() carries 0xff in its top byte, which is not part of the pixel value: (200,
        // 40, 40) becomes 0xc82828.
        const quint32 pixel = colour.rgb() & 0xffffff; // 24-bit TrueColor
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t r{qint16(area.x()), qint16(area.y()), quint16(area.width()), quint16(area.height())};
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &r);
    }
    // Setting the background does not repaint what is already on screen; the clear request after
    // it does. Width and height 0 there mean up to the window's edges.
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    xcb_free_gc(c, gc);
    // The client may free its pixmap now: the server keeps the contents for as long as the root
    // uses them as its background.
    xcb_free_pixmap(c, pixmap);
    // Waiting for any reply makes the server work through all the requests sent before it, so the
    // root is painted by the time this function returns. The reply is allocated with malloc and is
    // freed here.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
}

// Returns null when the dialog has no such widget; previewTabWhileStreaming() uses that to see
// that the preview label is missing altogether.
template <typename Widget>
Widget* child(QDialog& dialog, const char* name)
{
    return dialog.findChild<Widget*>(QLatin1String(name));
}

// The arrow keys on a closed combo box, as a user picks an entry without opening the list.
void choose(QComboBox* combo, int index)
{
    // The limit of 16 presses ends the loop when the wanted entry cannot be reached, for instance
    // in a disabled box. The tests then fail on the values they compare instead of hanging.
    for (int i = 0; i < 16 && combo->currentIndex() != index; ++i)
        QTest::keyClick(combo, combo->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
}

// Selects the spin box's number and types over it.
void typeInto(QSpinBox* box, const QString& text)
{
    // Typing key by key goes through the spin box's own validation, which setValue() would skip: a
    // digit that makes the number invalid is refused and the digits before it stay.
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, text);
}

// Meant to be called while the dialog is open, from a NextDialog callback. The buttons are found
// by their standard role, so their captions do not matter.
void pressOk(QDialog& dialog, bool ok)
{
    auto* box = dialog.findChild<QDialogButtonBox*>();
    QTest::mouseClick(box->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel), Qt::LeftButton);
}

// Allows a difference of up to 7 in each channel, for small rounding in grabbing and scaling: red
// 193 still passes for 200, 192 does not. Alpha is ignored.
bool near(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) < 8 && qAbs(a.green() - b.green()) < 8 && qAbs(a.blue() - b.blue()) < 8;
}

// Whether all four corners and the centre of a picture show `colour`.
bool showsOnly(const QPixmap& picture, const QColor& colour)
{
    const QImage image = picture.toImage();
    // An empty picture counts as not matching, so this can be polled while the preview has not
    // arrived yet.
    if (image.isNull())
        return false;
    // The last column and row, not the size: for 480 x 270 the points run to (479, 269) with the
    // centre at (239, 134). The corners are where a strip of the neighbouring screen would show
    // up.
    const int r = image.width() - 1;
    const int b = image.height() - 1;
    for (const QPoint& p : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b), QPoint(r / 2, b / 2)})
        if (!near(image.pixelColor(p), colour))
            return false;
    return true;
}

// A file that cannot be opened reads as empty bytes, which saved() turns into an empty JSON
// object.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A classic window (built in test mode: no shell) connected to the fake server, that grabs
// previews and saves its settings into a folder of the test's own, as a normal run does.
struct StreamWindow : WindowSession
{
    TemporaryFolder folder;

    bool start()
    {
        // The base has to start first, since it creates the window whose settings are then
        // redirected into the folder. If it fails, the window is not touched.
        return WindowSession::start() && saveSettingsTo(*window, folder.filePath(QStringLiteral("settings.json")));
    }

    // The profile registration needs the chat server; the voice connection is asked for directly.
    bool connectAs(const QString& name)
    {
        // Fills in the name and emits the request itself, then waits up to ten seconds for the
        // window to report the connection.
        nick()->setText(name);
        emit window->sendConnectionRequest(name);
        return QTest::qWaitFor([this] { return window->connected; }, 10000);
    }

    QPushButton* streamButton() { return testsupport::classicWidget<QPushButton>(*window, QStringLiteral("startStreamButton")); }
    // Reads the file anew on each call, so it shows what has really been written and not what the
    // window holds in memory.
    QJsonObject saved() { return QJsonDocument::fromJson(fileBytes(window->settingsPath)).object(); }
    QWidget* previewTab() { return window->findChild<QWidget*>(QStringLiteral("ownStreamPreview")); }
};

} // namespace

// The stream dialog blocks its caller while it is open. So each test creates a NextDialog first,
// whose callback works the dialog, and then does what opens it; checking `ran` afterwards catches
// a dialog that never came up.
class TestStreamSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Skipping here skips the whole class. The pointer is null when the entry function could
        // not set up its display and fell back to the offscreen platform.
        if (!privateDisplay())
            QSKIP("no display of the test's own (Xvfb, xrandr)");
        // Everything below relies on Qt seeing two separate screens and not one large desktop.
        QCOMPARE(QGuiApplication::screens().size(), 2);
    }

    // The whole path: the stream button (clicked through the X server), every choice made with
    // the keyboard, the preview following the screen row, OK; then the capture runs with what
    // was chosen, the settings file holds it and the "Ваш экран" tab shows the outgoing picture.
    void chooseEverythingAndStart()
    {
        StreamWindow w;
        QVERIFY(w.start());
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        w.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QVERIFY(w.streamButton()->isEnabled());

        // The callback stores its findings in these variables and they are checked after the
        // dialog has closed. A failed QVERIFY inside the lambda would leave just the lambda, and
        // the dialog would stay open without its OK.
        QStringList screens;
        bool previewOfPrimary = false;
        bool previewOfSecond = false;
        QImage shot;
        NextDialog dialog([&](QDialog& d) {
            QCOMPARE(d.windowTitle(), QStringLiteral("Трансляция экрана"));
            auto* screen = child<QComboBox>(d, "streamScreen");
            for (int i = 0; i < screen->count(); ++i)
                screens << screen->itemText(i);
            // The primary screen at first; the dialog itself sits on it, its far corner does not.
            auto* preview = child<QLabel>(d, "capturePreview");
            // At 1920 to 480 each preview pixel stands for 4 x 4 screen pixels, so (479, 269)
            // shows the very corner of the primary screen. showsOnly() would not do here, because
            // the dialog covers part of that screen.
            previewOfPrimary = QTest::qWaitFor([&] {
                const QImage image = preview->pixmap().toImage();
                return image.size() == QSize(480, 270) && near(image.pixelColor(479, 269), primaryColour);
            }, 10000);
            // Entry 0 stands for the primary screen, whichever it is; the entries after it name
            // the actual screens, so 2 is "HDMI-2".
            choose(screen, 2);
            previewOfSecond = QTest::qWaitFor([&] { return showsOnly(preview->pixmap(), secondColour); }, 10000);
            // The quality is stored as its row number, so row 2 stays 2. The next two rows stand
            // for values: frame rate row 2 is stored as 60 and encoder row 1 as "libx264".
            choose(child<QComboBox>(d, "streamQuality"), 2);
            choose(child<QComboBox>(d, "streamFps"), 2);
            choose(child<QComboBox>(d, "streamEncoder"), 1);
            typeInto(child<QSpinBox>(d, "streamBitrate"), QStringLiteral("300"));
            // The sound is off in a new window, so one press of the space bar turns it on.
            QTest::keyClick(child<QCheckBox>(d, "streamAudioEnabled"), Qt::Key_Space);
            shot = d.grab().toImage();
            pressOk(d, true);
        });
        // The X server wants root window coordinates, so the button's centre is mapped to global
        // ones first. The window therefore has to be on screen, which the wait for its exposure
        // above makes sure of.
        const QPoint centre = w.streamButton()->mapToGlobal(w.streamButton()->rect().center());
        xtestClick(privateDisplay()->name(), centre.x(), centre.y());
        // A click sent through the X server returns before the window has handled it, unlike
        // QTest::mouseClick(), so the test waits both for the callback to finish and for the
        // dialog to be gone.
        QVERIFY(QTest::qWaitFor([&] { return dialog.ran && !QApplication::activeModalWidget(); }, 20000));

        QCOMPARE(screens, (QStringList{QStringLiteral("Основной экран"), QStringLiteral("Экран 1 · 1920 × 1080"),
                                       QStringLiteral("Экран 2 · 2560 × 1440")}));
        QVERIFY(previewOfPrimary);
        QVERIFY(previewOfSecond);
        QVERIFY(notBlank(shot));

        // Stored: 300 kbit/s is below the floor and becomes 500.
        QCOMPARE(w.window->streamScreen, QStringLiteral("HDMI-2"));
        QCOMPARE(w.window->streamQuality, 2);
        QCOMPARE(w.window->streamFps, 60);
        QCOMPARE(w.window->streamEncoder, QStringLiteral("libx264"));
        QCOMPARE(w.window->streamBitrate, 500);
        QVERIFY(w.window->streamAudio);
        // Handed to the controller.
        ScreenCapturerProbe capturer(*Access::capturer(*w.controller));
        // These checks go past the window's own fields to the object that captures, so a choice
        // that is stored but never handed on is caught.
        QCOMPARE(capturer.fps(), 60);
        QCOMPARE(capturer.quality(), 2);
        QCOMPARE(capturer.bitrateKbps(), 500);
        QCOMPARE(capturer.screenName(), QStringLiteral("HDMI-2"));
        // Naming an encoder leaves it as the one candidate; no other is tried in its place.
        QCOMPARE(capturer.encoderCandidates(), QStringList{QStringLiteral("libx264")});
        QVERIFY(Access::streamAudio(*w.controller).streamAudioEnabled);
        // Saved.
        const QJsonObject saved = w.saved();
        // The file is read back separately because storing a value in the window and saving it are
        // two steps. None of the values expected here equals what a missing key would give.
        QCOMPARE(saved.value(QStringLiteral("streamScreen")).toString(), QStringLiteral("HDMI-2"));
        QCOMPARE(saved.value(QStringLiteral("streamQuality")).toInt(), 2);
        QCOMPARE(saved.value(QStringLiteral("streamFps")).toInt(), 60);
        QCOMPARE(saved.value(QStringLiteral("streamEncoder")).toString(), QStringLiteral("libx264"));
        QCOMPARE(saved.value(QStringLiteral("streamBitrate")).toInt(), 500);
        QCOMPARE(saved.value(QStringLiteral("streamAudio")).toBool(), true);

        // Sharing: the button says so and the preview tab shows the outgoing picture.
        QVERIFY(w.controller->localStreaming);
        QVERIFY(w.streamButton()->isChecked());
        QCOMPARE(w.streamButton()->text(), QStringLiteral("Остановить трансляцию"));
        QWidget* tab = w.previewTab();
        QVERIFY(tab);
        QCOMPARE(w.window->workspaceTabs->currentWidget(), tab);
        QCOMPARE(w.window->workspaceTabs->tabText(w.window->workspaceTabs->currentIndex()), QStringLiteral("Ваш экран"));
        auto* display = tab->findChild<Stream_Display_Widget*>();
        // Starting returns before the first picture has been captured and shown, so the test polls
        // for it. The statistics below likewise keep their placeholder text until there is
        // something to report.
        QVERIFY(QTest::qWaitFor([&] { return !display->shownImage().isNull(); }, 20000));
        auto* statistics = tab->findChild<QLabel*>(QStringLiteral("senderStreamStatistics"));
        QVERIFY(QTest::qWaitFor(
            [&] { return statistics->text() != QStringLiteral("Статистика появится после начала передачи"); }, 20000));
        QVERIFY(notBlank(w.window->grab().toImage()));

        // Stopping from the button ends the capture and takes the tab away.
        QTest::mouseClick(w.streamButton(), Qt::LeftButton);
        // No waiting here: by the time the click returns, sharing has ended, the button is reset
        // and the tab is gone.
        QVERIFY(!w.controller->localStreaming);
        QVERIFY(!w.streamButton()->isChecked());
        QCOMPARE(w.streamButton()->text(), QStringLiteral("Показать экран"));
        QCOMPARE(w.message(), QStringLiteral("Трансляция остановлена"));
        QVERIFY(!w.window->ownPreview);
        QCOMPARE(w.window->workspaceTabs->indexOf(tab), -1);
    }

    // Cancel from the stream button: no member, controller setting or settings byte changes and
    // nothing starts.
    void cancelChangesNothing()
    {
        StreamWindow w;
        QVERIFY(w.start());
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        // A named screen and a bitrate other than the default make an unwanted reset visible as
        // well, not just an unwanted change.
        w.window->streamScreen = QStringLiteral("DP-1");
        w.window->streamBitrate = 2500;
        // The settings have to be written before their bytes are remembered, or there would be no
        // file contents to compare with.
        QVERIFY(w.window->SaveSettings());
        const QByteArray before = fileBytes(w.window->settingsPath);
        ScreenCapturerProbe capturer(*Access::capturer(*w.controller));
        const int fpsBefore = capturer.fps();
        const int bitrateBefore = capturer.bitrateKbps();

        NextDialog dialog([&](QDialog& d) {
            // Each choice differs from the current value: entry 2 instead of "DP-1", quality 4
            // instead of 1, another rate than 30, 9000 instead of 2500, and the sound switched. If
            // one were equal, Cancel could store it unnoticed.
            choose(child<QComboBox>(d, "streamScreen"), 2);
            choose(child<QComboBox>(d, "streamQuality"), 4);
            choose(child<QComboBox>(d, "streamFps"), 3);
            typeInto(child<QSpinBox>(d, "streamBitrate"), QStringLiteral("9000"));
            QTest::keyClick(child<QCheckBox>(d, "streamAudioEnabled"), Qt::Key_Space);
            pressOk(d, false);
        });
        // This click returns once the dialog has closed, so the results can be checked straight
        // away.
        QTest::mouseClick(w.streamButton(), Qt::LeftButton);
        QVERIFY(dialog.ran);

        QCOMPARE(w.window->streamScreen, QStringLiteral("DP-1"));
        // Quality 1, 30 frames and no sound are the values of a new window; the test did not set
        // them.
        QCOMPARE(w.window->streamQuality, 1);
        QCOMPARE(w.window->streamFps, 30);
        QCOMPARE(w.window->streamBitrate, 2500);
        QVERIFY(!w.window->streamAudio);
        QCOMPARE(fileBytes(w.window->settingsPath), before);
        QCOMPARE(capturer.fps(), fpsBefore);
        QCOMPARE(capturer.bitrateKbps(), bitrateBefore);
        QVERIFY(!w.controller->localStreaming);
        QVERIFY(!w.streamButton()->isChecked());
        QCOMPARE(w.streamButton()->text(), QStringLiteral("Показать экран"));
        QVERIFY(!w.previewTab());
    }

    void choicesAsStored_data()
    {
        // The first four columns are what the window holds before the dialog opens, the next two
        // what the user does to the bitrate, then come the texts shown at opening and last the
        // values expected after OK.
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<QString>("encoder");
        QTest::addColumn<QString>("typedBitrate");
        QTest::addColumn<int>("bitrateUp");
        QTest::addColumn<QString>("shownScreen");
        QTest::addColumn<QString>("shownFps");
        QTest::addColumn<QString>("shownBitrate");
        QTest::addColumn<QString>("shownEncoder");
        QTest::addColumn<int>("storedFps");
        QTest::addColumn<int>("storedBitrate");
        const QString gone = QStringLiteral("Выбранный экран отключён — выберите другой");
        // An empty screen name means the primary screen, and bitrate 0 means automatic, shown as a
        // word instead of a number.
        QTest::newRow("primary, defaults") << QString() << 30 << 0 << QStringLiteral("auto") << QString() << 0
                                           << QStringLiteral("Основной экран") << QStringLiteral("30")
                                           << QStringLiteral("Авто") << QStringLiteral("Автоматически") << 30 << 0;
        QTest::newRow("second screen by name") << QStringLiteral("HDMI-2") << 60 << 4000 << QStringLiteral("libx264")
                                               << QString() << 0 << QStringLiteral("Экран 2 · 2560 × 1440")
                                               << QStringLiteral("60") << QStringLiteral("4000 кбит/с")
                                               << QStringLiteral("Программный H.264") << 60 << 4000;
        // No screen is called "DP-9", so the dialog adds a row saying so and selects it. OK keeps
        // the name, and the choice holds again when that screen comes back.
        QTest::newRow("screen gone stays chosen") << QStringLiteral("DP-9") << 100 << 0 << QStringLiteral("h264_qsv")
                                                  << QString() << 0 << gone << QStringLiteral("100")
                                                  << QStringLiteral("Авто") << QStringLiteral("Intel Quick Sync") << 100
                                                  << 0;
        // A rate missing from the list selects the first entry, so pressing OK turns 144 into 15.
        QTest::newRow("144 fps is not offered") << QString() << 144 << 0 << QStringLiteral("auto") << QString() << 0
                                                << QStringLiteral("Основной экран") << QStringLiteral("15")
                                                << QStringLiteral("Авто") << QStringLiteral("Автоматически") << 15 << 0;
        QTest::newRow("unknown encoder: the first") << QString() << 30 << 0 << QStringLiteral("vp9") << QString() << 0
                                                    << QStringLiteral("Основной экран") << QStringLiteral("30")
                                                    << QStringLiteral("Авто") << QStringLiteral("Автоматически") << 30
                                                    << 0;
        // The box accepts 300 while it is being typed, but anything above 0 and under 500 is
        // raised to 500 when stored.
        QTest::newRow("300 typed becomes 500") << QString() << 30 << 0 << QStringLiteral("auto")
                                               << QStringLiteral("300") << 0 << QStringLiteral("Основной экран")
                                               << QStringLiteral("30") << QStringLiteral("Авто")
                                               << QStringLiteral("Автоматически") << 30 << 500;
        // Zero is exempt from the floor of 500: it is stored as 0 and so switches a fixed 3000
        // back to automatic.
        QTest::newRow("0 typed is automatic") << QString() << 30 << 3000 << QStringLiteral("auto") << QStringLiteral("0")
                                              << 0 << QStringLiteral("Основной экран") << QStringLiteral("30")
                                              << QStringLiteral("3000 кбит/с") << QStringLiteral("Автоматически") << 30
                                              << 0;
        // The three presses of the Up key after 19000 stop at the maximum of 20000.
        QTest::newRow("no step beyond 20000") << QString() << 30 << 0 << QStringLiteral("auto")
                                              << QStringLiteral("19000") << 3 << QStringLiteral("Основной экран")
                                              << QStringLiteral("30") << QStringLiteral("Авто")
                                              << QStringLiteral("Автоматически") << 30 << 20000;
        // The digits 2500 are accepted; one more 0 would make 25000, above the maximum of 20000,
        // so that key is refused and 2500 is stored.
        QTest::newRow("no sixth digit") << QString() << 30 << 0 << QStringLiteral("auto") << QStringLiteral("25000")
                                        << 0 << QStringLiteral("Основной экран") << QStringLiteral("30")
                                        << QStringLiteral("Авто") << QStringLiteral("Автоматически") << 30 << 2500;
    }

    // What the dialog shows for stored values (the bitrate as opened), and what OK makes of them
    // and of typed bitrates.
    void choicesAsStored()
    {
        QFETCH(QString, screen);
        QFETCH(int, fps);
        QFETCH(int, bitrate);
        QFETCH(QString, encoder);
        QFETCH(QString, typedBitrate);
        QFETCH(int, bitrateUp);
        QFETCH(QString, shownScreen);
        QFETCH(QString, shownFps);
        QFETCH(QString, shownBitrate);
        QFETCH(QString, shownEncoder);
        QFETCH(int, storedFps);
        QFETCH(int, storedBitrate);
        StreamWindow w;
        QVERIFY(w.start());
        // The fields are set directly, so values that the dialog itself would never produce, such
        // as 144 frames or an unknown encoder, can be tried. No connection is needed for this.
        w.window->streamScreen = screen;
        w.window->streamFps = fps;
        w.window->streamBitrate = bitrate;
        w.window->streamEncoder = encoder;

        QString screenText, fpsText, bitrateText, encoderText;
        int screenItems = 0;
        NextDialog dialog([&](QDialog& d) {
            auto* screenRow = child<QComboBox>(d, "streamScreen");
            screenText = screenRow->currentText();
            screenItems = screenRow->count();
            fpsText = child<QComboBox>(d, "streamFps")->currentText();
            encoderText = child<QComboBox>(d, "streamEncoder")->currentText();
            auto* rate = child<QSpinBox>(d, "streamBitrate");
            // The text is read before anything is typed, because the expected column describes the
            // bitrate as the dialog opened with it.
            bitrateText = rate->text();
            // An empty text means the row leaves the bitrate alone; typing "0" is a change of its
            // own.
            if (!typedBitrate.isEmpty())
                typeInto(rate, typedBitrate);
            for (int i = 0; i < bitrateUp; ++i)
                QTest::keyClick(rate, Qt::Key_Up);
            pressOk(d, true);
        });
        QVERIFY(w.window->configureStream());
        QVERIFY(dialog.ran);
        QCOMPARE(screenText, shownScreen);
        // Normally there are three entries, the primary and the two screens. The fourth appears
        // when the stored name matches no screen.
        QCOMPARE(screenItems, shownScreen == QStringLiteral("Выбранный экран отключён — выберите другой") ? 4 : 3);
        QCOMPARE(fpsText, shownFps);
        QCOMPARE(bitrateText, shownBitrate);
        QCOMPARE(encoderText, shownEncoder);
        // The screen has to come through unchanged in each row: an empty name is not replaced by
        // "DP-1", and "DP-9" is not dropped.
        QCOMPARE(w.window->streamScreen, screen);
        QCOMPARE(w.window->streamFps, storedFps);
        QCOMPARE(w.window->streamBitrate, storedBitrate);
        QCOMPARE(w.saved().value(QStringLiteral("streamBitrate")).toInt(), storedBitrate);
        QCOMPARE(w.saved().value(QStringLiteral("streamScreen")).toString(), screen);
    }

    void grabStreamPreview_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("empty: the primary screen") << QString() << primaryColour;
        QTest::newRow("the primary by name") << QStringLiteral("DP-1") << primaryColour;
        QTest::newRow("the second by name") << QStringLiteral("HDMI-2") << secondColour;
        // A name that is not found gives the primary screen instead of an empty picture. The last
        // row shows that a different case already counts as not found.
        QTest::newRow("a name no screen has: the primary") << QStringLiteral("DP-9") << primaryColour;
        QTest::newRow("names are case-sensitive") << QStringLiteral("hdmi-2") << primaryColour;
    }

    // The preview grabs the whole chosen screen, nothing of its neighbour, and fits it to 480x270.
    void grabStreamPreview()
    {
        QFETCH(QString, screen);
        QFETCH(QColor, colour);
        // A static function, so no window is needed. With none in the way the painted root is all
        // there is on each screen, and every checked point must have its colour.
        const QPixmap preview = MainWindow::grabStreamPreview(screen);
        // Both screens are 16:9 and fill the box exactly: 1920 / 4 and 2560 / 5.33 both give 480.
        QCOMPARE(preview.size(), QSize(480, 270));
        QVERIFY(showsOnly(preview, colour));
    }

    void fitStreamPreview_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("fitted");
        QTest::newRow("16:9 1080p") << QSize(1920, 1080) << QSize(480, 270);
        QTest::newRow("16:9 1440p") << QSize(2560, 1440) << QSize(480, 270);
        // The height limits and the width is cut, not rounded: 270 * 1280 / 1024 = 337.5 gives
        // 337. The portrait row does the same with 151.9, which gives 151.
        QTest::newRow("5:4") << QSize(1280, 1024) << QSize(337, 270);
        QTest::newRow("portrait") << QSize(1080, 1920) << QSize(151, 270);
        // Here the width limits: 480 * 1080 / 2560 = 202.5, cut to 202.
        QTest::newRow("21:9") << QSize(2560, 1080) << QSize(480, 202);
        // Pictures smaller than the box are enlarged: 240 rows become 270, and 320 columns become
        // 360.
        QTest::newRow("small 4:3 grows") << QSize(320, 240) << QSize(360, 270);
        QTest::newRow("exactly the box") << QSize(480, 270) << QSize(480, 270);
        QTest::newRow("no picture") << QSize() << QSize(0, 0);
    }

    void fitStreamPreview()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, fitted);
        QPixmap source;
        // An invalid size leaves the pixmap null, which is the "no picture" case. A pixmap made
        // with a size has undefined contents until it is filled.
        if (picture.isValid()) {
            source = QPixmap(picture);
            source.fill(secondColour);
        }
        const QPixmap result = MainWindow::fitStreamPreview(source);
        QCOMPARE(result.size(), fitted);
        if (!fitted.isEmpty())
            QVERIFY(showsOnly(result, secondColour));
    }

    // In test mode the dialog grabs nothing: the preview label stays empty and no timer runs.
    void noPreviewInTestMode()
    {
        StreamWindow w;
        QVERIFY(w.start());
        w.window->testMode = true;
        // Both flags start at the value that fails the test, so they pass only if the callback has
        // really looked.
        bool empty = false;
        bool timers = true;
        NextDialog dialog([&](QDialog& d) {
            auto* preview = child<QLabel>(d, "capturePreview");
            empty = preview && preview->pixmap().isNull();
            // The search covers the dialog's children at every depth, so a timer owned by one of
            // its widgets counts too.
            timers = !d.findChildren<QTimer*>().isEmpty();
        });
        // The callback presses neither button, so the dialog ends without being accepted and the
        // function returns false.
        QVERIFY(!w.window->configureStream());
        QVERIFY(dialog.ran);
        QVERIFY(empty);
        QVERIFY(!timers);
    }

    // The preview tab while sharing: its gear opens the dialog with the screen and encoder rows
    // locked and no preview, a new frame rate and quality reach the running capture, and closing
    // the tab stops sharing.
    void previewTabWhileStreaming()
    {
        StreamWindow w;
        QVERIFY(w.start());
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        w.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        // The software encoder is chosen by name so that the stream does not depend on the
        // graphics hardware of the machine.
        w.window->streamEncoder = QStringLiteral("libx264");
        // Accepts the dialog as it opens, so sharing begins with the window's defaults of 30
        // frames and quality 1.
        NextDialog start([](QDialog& d) { pressOk(d, true); });
        QTest::mouseClick(w.streamButton(), Qt::LeftButton);
        QVERIFY(start.ran);
        QVERIFY(w.controller->localStreaming);
        QWidget* tab = w.previewTab();
        QVERIFY(tab);
        auto* gear = tab->findChild<QPushButton*>(QStringLiteral("liveStreamSettings"));
        QVERIFY(gear);
        // The button has an icon and no text, so the tooltip and the accessible name are what
        // tells a user, or a screen reader, what it does.
        QCOMPARE(gear->toolTip(), QStringLiteral("Настроить текущую трансляцию"));
        QCOMPARE(gear->accessibleName(), QStringLiteral("Настроить текущую трансляцию"));
        QVERIFY(gear->text().isEmpty());
        QVERIFY(!gear->icon().isNull());

        // Back to the chat: showing the preview again selects the one tab there is.
        w.window->workspaceTabs->setCurrentIndex(0);
        w.window->showOwnPreview();
        QCOMPARE(w.window->workspaceTabs->currentWidget(), tab);
        // One tab for the chat and one for the preview: asking for the preview again must not add
        // a second.
        QCOMPARE(w.window->workspaceTabs->count(), 2);

        bool locked = false;
        bool noPreview = false;
        NextDialog live([&](QDialog& d) {
            // The two rows that stay enabled are the settings that can change while the capture
            // runs.
            locked = !child<QComboBox>(d, "streamScreen")->isEnabled() && !child<QComboBox>(d, "streamEncoder")->isEnabled()
                     && child<QComboBox>(d, "streamQuality")->isEnabled() && child<QComboBox>(d, "streamFps")->isEnabled();
            // While sharing, the label is not created at all; in test mode it exists but stays
            // empty.
            noPreview = !child<QLabel>(d, "capturePreview");
            // Row 0 is 15 frames per second. Both choices differ from the running values, so the
            // checks below show that they were passed on.
            choose(child<QComboBox>(d, "streamFps"), 0);
            choose(child<QComboBox>(d, "streamQuality"), 0);
            pressOk(d, true);
        });
        QTest::mouseClick(gear, Qt::LeftButton);
        QVERIFY(live.ran);
        QVERIFY(locked);
        QVERIFY(noPreview);
        ScreenCapturerProbe capturer(*Access::capturer(*w.controller));
        QCOMPARE(capturer.fps(), 15);
        QCOMPARE(capturer.quality(), 0);
        // The new values were applied to the running stream, not by ending it.
        QVERIFY(w.controller->localStreaming);

        // Closing the tab with its close button stops the stream.
        w.window->userList->Set_Streaming(QStringLiteral("ann"), true);
        // Clicks the tab's real close button, so the whole path from the tab bar to the controller
        // is tested and not just its last step.
        QWidget* close = w.window->workspaceTabs->tabBar()->tabButton(w.window->workspaceTabs->indexOf(tab), QTabBar::RightSide);
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(!w.controller->localStreaming);
        QVERIFY(!w.streamButton()->isChecked());
        QCOMPARE(w.streamButton()->text(), QStringLiteral("Показать экран"));
        // The row was marked as streaming by hand just before, so this shows that closing the tab
        // clears the mark.
        QVERIFY(!w.window->userList->row(QStringLiteral("ann"))->streaming);
        QVERIFY(!w.window->ownPreview);
    }

    // A button that is disabled by the time OK is pressed starts nothing; a controller that
    // refuses to start leaves the button as it was.
    void nothingStarts_data()
    {
        QTest::addColumn<bool>("disableDuringDialog");
        QTest::newRow("button disabled meanwhile") << true;
        QTest::newRow("controller not connected") << false;
    }

    void nothingStarts()
    {
        QFETCH(bool, disableDuringDialog);
        StreamWindow w;
        QVERIFY(w.start());
        // In the other row the window stays unconnected, which is what makes the controller
        // refuse.
        if (disableDuringDialog)
            QVERIFY(w.connectAs(QStringLiteral("ann")));
        // A disabled button ignores clicks, so it is enabled by hand to make sure the dialog opens
        // in the unconnected case too.
        w.streamButton()->setEnabled(true);
        NextDialog dialog([&](QDialog& d) {
            // Changes the button while the dialog is open; its state therefore has to be looked at
            // again after OK, not just at the click.
            if (disableDuringDialog)
                w.streamButton()->setEnabled(false);
            pressOk(d, true);
        });
        QTest::mouseClick(w.streamButton(), Qt::LeftButton);
        QVERIFY(dialog.ran);
        QVERIFY(!w.controller->localStreaming);
        // The click itself may have checked the button, so a start that does not happen has to
        // undo that along with leaving the text alone.
        QVERIFY(!w.streamButton()->isChecked());
        QCOMPARE(w.streamButton()->text(), QStringLiteral("Показать экран"));
        QVERIFY(!w.previewTab());
    }
};

// The display is set up here and not in a test, because Qt reads the platform and display name
// when the application object is created.
QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    PrivateDisplay display;
    // QRect::right() and bottom() are the last column and row inside the area, 4479 and 1439,
    // hence the + 1 for a size of 4480 x 1440.
    display.screenSize = QSize(secondArea.right() + 1, secondArea.bottom() + 1);
    // The order matters: the server has to run before it can be split into monitors, and the root
    // is painted last, at its final size.
    if (display.start(false) && display.setMonitors({{QStringLiteral("DP-1"), primaryArea}, {QStringLiteral("HDMI-2"), secondArea}})
        && paintRoot(display.name(), {{primaryArea, primaryColour}, {secondArea, secondColour}})) {
        qputenv("DISPLAY", display.name().toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Points to a local object, which is valid because the tests run inside this function.
        privateDisplay() = &display;
    } else if (qEnvironmentVariableIsSet("QUORLANE_REQUIRE_DEVICES")) {
        std::fprintf(stderr, "no display of the test's own (Xvfb with two RandR monitors through xrandr)\n");
        return 1;
    } else {
        // The offscreen platform lets the application start without a display, so that
        // initTestCase() can report the skip.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        TestStreamSettingsDialog tc;
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&tc, argc, argv);
    }
    display.stop();
    exitWithoutFinalizers(result);
}

#include "tst_stream_settings_dialog.moc"
