// The client's window with the page as its face, as a user sees it on a display of its own (Xvfb,
// openbox): what arrives through the fake chat and datagram servers and what the user does is
// checked on pictures of the whole display, grabbed from its root window. A picture sent to the
// chat shows inline, loaded through the loopback media server; an emoji shows in colour; a
// watched stream shows the rate it is received at; the share dialog and the own stream's tile
// show all their controls at the window's default size; at the window's least size a video and
// a transfer in the chat fit.
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "video/stream_window.h"
#include "video/video_packets.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/h264_clip.h"
#include "tests/support/media_samples.h"
#include "tests/support/page_harness.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/private_display_main.h"
#include "tests/support/screenshots.h"
#include "tests/support/test_main.h"
#include "tests/support/web_window_test_main.h"
#include "tests/ui/shell_rig.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace testsupport;

namespace {

const QColor PictureColour(230, 40, 200);

// The whole display as it is now, saved under the build tree.
QImage rootShot(const QString& name)
{
    const QImage picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/page_window");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    picture.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return picture;
}

QByteArray pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPageWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<PatternWindowProcess> pattern;
    std::unique_ptr<ShellRig> rig;
    std::unique_ptr<PageHarness> page;

    FakeChatServer& server() { return rig->chat; }

    // Where an element is on the display, without scrolling anything; empty when it is not there.
    QRect onScreen(const QString& selector)
    {
        const QJsonValue box = page->eval(QStringLiteral("(e => { if (!e) return null; const r = e.getBoundingClientRect();"
                                                         " return [r.left, r.top, r.width, r.height]; })(window.__find(%1))")
                                              .arg(jsString(selector)));
        if (!box.isArray())
            return {};
        const QJsonArray r = box.toArray();
        const QRect inView = QRectF(r.at(0).toDouble(), r.at(1).toDouble(), r.at(2).toDouble(), r.at(3).toDouble()).toAlignedRect();
        return QRect(page->view().mapToGlobal(inView.topLeft()), inView.size());
    }

    // Why the element matching `selector` is not fully shown: outside the window, outside every
    // box of its ancestors that clips (scrolling or hidden overflow), or covered at its centre.
    // Empty when the user sees all of it.
    QString hidden(const QString& selector)
    {
        return page
            ->eval(QStringLiteral(
                       "(e => { if (!e) return 'missing'; const r = e.getBoundingClientRect();"
                       " if (!r.width || !r.height) return 'not displayed';"
                       " const out = (b, what) => r.left < b.left - 0.5 || r.top < b.top - 0.5 || r.right > b.right + 0.5 || r.bottom > b.bottom + 0.5"
                       "   ? `${what} ${[r.left, r.top, r.right, r.bottom].map(Math.round)} outside ${[b.left, b.top, b.right, b.bottom].map(Math.round)}` : '';"
                       " const win = out({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }, 'window:'); if (win) return win;"
                       " for (let a = e.parentElement; a; a = a.parentElement) { const s = getComputedStyle(a);"
                       "   if (s.overflowX !== 'visible' || s.overflowY !== 'visible') { const b = a.getBoundingClientRect();"
                       "     const c = { left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth,"
                       "                 bottom: b.top + a.clientTop + a.clientHeight };"
                       "     const why = out(c, (a.className || a.tagName) + ':'); if (why) return why; } }"
                       " const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);"
                       " return hit && (hit === e || e.contains(hit) || hit.contains(e)) ? '' : 'covered by ' + (hit ? hit.outerHTML.slice(0, 120) : 'nothing'); })"
                       "(window.__find(%1))")
                       .arg(jsString(selector)))
            .toString(QStringLiteral("no answer"));
    }

    // The control is shown whole and something is drawn where it is on the display; says why not
    // unless `quiet`.
    bool shown(const QImage& display, const QString& selector, bool quiet = false)
    {
        const QString why = hidden(selector);
        if (!why.isEmpty()) {
            if (!quiet)
                qWarning("%s: %s", qPrintable(selector), qPrintable(why));
            return false;
        }
        const QRect area = onScreen(selector);
        if (!display.rect().contains(area)) {
            if (!quiet)
                qWarning("%s is off the display", qPrintable(selector));
            return false;
        }
        const QImage part = display.copy(area);
        QSet<QRgb> colours;
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x)
                colours.insert(part.pixel(x, y));
        if (colours.size() <= 2) {
            if (!quiet)
                qWarning("%s is blank on the display", qPrintable(selector));
            return false;
        }
        return true;
    }

    // The display follows the page a frame or more behind, later on a busy machine: grabbed
    // again until it shows every one of `selectors`, for at most 15 s. The last grab is returned
    // either way, for the checks on it to say what is missing.
    QImage displayShowing(const QString& name, const QStringList& selectors)
    {
        QImage display;
        // Its outcome is the checks' to judge, on the last grab.
        (void)QTest::qWaitFor([&] {
            display = rootShot(name);
            return std::all_of(selectors.cbegin(), selectors.cend(), [&](const QString& s) { return shown(display, s, true); });
        }, 15000);
        return display;
    }

    // What the page itself holds of a stream: its frame counters, and the colours in the pixels
    // of the tile's canvas (read back through a 2D copy); tells a page that never painted from a
    // display that did not show it yet.
    QString streamOnPage(const QString& name, const QString& canvas)
    {
        return page
            ->eval(QStringLiteral("(c => { let colours = 'no canvas'; if (c) { try {"
                                  " const copy = document.createElement('canvas'); copy.width = c.width; copy.height = c.height;"
                                  " const g = copy.getContext('2d'); g.drawImage(c, 0, 0); const d = g.getImageData(0, 0, copy.width, copy.height).data;"
                                  " const seen = new Set(); for (let i = 0; i < d.length && seen.size < 1000; i += 4) seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);"
                                  " colours = seen.size + ' colours in ' + c.width + 'x' + c.height; } catch (e) { colours = String(e); } }"
                                  " return JSON.stringify(window.quorlaneFrames.stats(%1)) + ', canvas: ' + colours; })(window.__find(%2))")
                       .arg(jsString(name), jsString(canvas)))
            .toString(QStringLiteral("no answer"));
    }

    // Waits until the element stays where it is across two looks.
    bool steady(const QString& selector)
    {
        return page->waitFor(QStringLiteral("(e => { if (!e) return false; const r = e.getBoundingClientRect();"
                                            " const at = [r.left, r.top, r.width, r.height].join(); const same = window.__steadyAt === at;"
                                            " window.__steadyAt = at; return same; })(window.__find(%1))")
                                 .arg(jsString(selector)));
    }

    // The notes in the corner are closed as a user closes them, so that they cover nothing.
    bool closeNotices()
    {
        for (int i = 0; i < 10 && page->exists(QStringLiteral(".notice button[aria-label=\"Закрыть\"]")); ++i)
            page->click(QStringLiteral(".notice button[aria-label=\"Закрыть\"]"));
        return page->waitFor(QStringLiteral("!document.querySelector('.notice')"));
    }

    // Lets the page draw what it holds now, and the display show it.
    void drawn()
    {
        page->settle();
        page->settle();
        QTest::qWait(200); // the compositor's next frame reaches the display; nothing to wait on
    }

    // Shares the small window from the share dialog, as a user does, checking on the display that
    // the dialog and then the own stream's tile show their controls; stops the stream from its
    // tile. `step` names the screenshots.
    void shareTheSmallWindow(const QString& step)
    {
        const QString source = QStringLiteral("window:%1").arg(quint64(pattern->window()));
        QVERIFY(page->click(QStringLiteral(".voiceBar button[aria-label='Показать экран']")));
        const QString entry = QStringLiteral(".source[data-source='%1']").arg(source);
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector(\"%1 .sourcePicture img\")").arg(entry), 30000));
        QVERIFY(page->waitFor(QStringLiteral("[...document.querySelectorAll('.source')].every(s => !!s.querySelector('.sourcePicture img'))"),
                              30000));
        QVERIFY(closeNotices());
        drawn();
        const QStringList dialogControls{QStringLiteral(".modal.share text=Транслировать звук"), QStringLiteral(".modal.share label.switch .track"),
                                         QStringLiteral(".modal.share text=Какой звук"), QStringLiteral(".modal.share text=Битрейт"),
                                         QStringLiteral(".modalFoot text=Начать трансляцию"), QStringLiteral(".modalFoot text=Отмена")};
        QImage display = displayShowing(step + QStringLiteral("-share-dialog"), dialogControls);
        for (const QString& control : dialogControls)
            QVERIFY(shown(display, control));
        // The sound switch takes a click where it is shown.
        QVERIFY(page->click(QStringLiteral(".modal.share label.switch .track")));
        QVERIFY(page->waitFor(QStringLiteral("document.querySelector('.modal.share label.switch input').checked")));
        QVERIFY(page->click(QStringLiteral(".modal.share label.switch .track")));
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.modal.share label.switch input').checked")));

        // Sharing the small window: its tile keeps its tools in view. The page's counters run on
        // from an earlier share of this test: frames of this share are those painted after now.
        QVERIFY(page->click(entry));
        QVERIFY(page->waitFor(QStringLiteral("document.querySelector(\"%1\").getAttribute('aria-pressed') === 'true'").arg(entry)));
        const int paintedBefore = page->eval(QStringLiteral("window.quorlaneFrames.stats('ann').painted")).toInt();
        QVERIFY(page->click(QStringLiteral(".modalFoot text=Начать трансляцию")));
        QTRY_VERIFY_WITH_TIMEOUT(rig->controller->localStreaming, 15000);
        const QString own = QStringLiteral(".stream.own[data-stream=ann]");
        const QString canvas = own + QStringLiteral(" canvas");
        QVERIFY2(page->waitFor(QStringLiteral("!!document.querySelector('%1') && window.quorlaneFrames.stats('ann').painted > %2 + 3"
                                              " && window.quorlaneFrames.stats('ann').height === window.quorlaneFrames.stats('ann').width")
                                   .arg(own)
                                   .arg(paintedBefore),
                               30000),
                 qPrintable(streamOnPage(QStringLiteral("ann"), canvas) + QStringLiteral(", painted before the share: %1").arg(paintedBefore)));
        QVERIFY(steady(own));
        QVERIFY(steady(own));
        QVERIFY(closeNotices());
        drawn();
        const QStringList tileParts{canvas, own + QStringLiteral(" .streamTools text=Настроить"), own + QStringLiteral(" .streamTools text=Остановить")};
        display = displayShowing(step + QStringLiteral("-own-tile"), tileParts);
        QVERIFY2(shown(display, canvas), qPrintable(streamOnPage(QStringLiteral("ann"), canvas)));
        QVERIFY(shown(display, tileParts.at(1)));
        QVERIFY(shown(display, tileParts.at(2)));
        QVERIFY(page->click(own + QStringLiteral(" .streamTools text=Остановить")));
        QTRY_VERIFY_WITH_TIMEOUT(!rig->controller->localStreaming, 10000);
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('%1')").arg(own), 10000));
    }

private slots:
    void initTestCase()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        QVERIFY2(platform::webHost().available(), "the engine's helper program is missing");
        QVERIFY(folder.isValid());

        // A small window of another program, to share.
        pattern = std::make_unique<PatternWindowProcess>(QSize(300, 300), QPoint(1500, 700), 30);
        pattern->setTitle(QStringLiteral("Маленькое окно"));
        QVERIFY(pattern->start());

        rig = std::make_unique<ShellRig>();
        rig->widgetFace = false;
        rig->realCapture = true;
        QVERIFY(rig->startServers());
        server().rooms = QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Зал"}, {"voiceBitrate", 64}}};
        rig->udp->addScriptedMember(scripted(QStringLiteral("bob")));
        QVERIFY(rig->openWindow(false, {}, true));
        MainWindow& window = *rig->window;
        runsAsForAUser(*rig);
        window.quitApplication = [] {};
        window.chatView->downloadsDir = folder.filePath(QStringLiteral("downloads"));
        // The window at the size it opens with.
        window.move(0, 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000)); // the window manager is slow on a busy machine
        QCOMPARE(window.size(), QSize(1260, 800));
        page = std::make_unique<PageHarness>();
        QVERIFY(page->attach(*rig->shell->webView));
        QVERIFY(rig->connectAs(QStringLiteral("ann")));
        QVERIFY(rig->waitForChatReady());
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.member[data-name=bob]')"), 15000));
    }

    void pictureInTheChatShowsInline()
    {
        QImage image(240, 160, QImage::Format_RGB32);
        image.fill(PictureColour);
        const QJsonObject attachment = server().addFile(QStringLiteral("закат.png"), pngOf(image));
        const QJsonObject message = server().postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QString(), true, attachment);
        const QString picture = QStringLiteral("li.message[data-id=\"%1\"] .attachment .picture img").arg(message.value("id").toString());
        // Loaded whole through the loopback media server.
        QVERIFY(page->waitFor(QStringLiteral("(i => !!i && i.complete && i.naturalWidth === 240 && i.naturalHeight === 160"
                                             " && i.src.startsWith('http://127.0.0.1:'))(document.querySelector('%1'))")
                                  .arg(picture),
                              15000));
        QVERIFY(steady(picture));
        QVERIFY(steady(picture));
        QVERIFY(closeNotices());
        drawn();
        // The display follows the page a frame or more behind: looked at again until they agree.
        QImage display;
        int same = 0, looked = 0;
        QVERIFY2(QTest::qWaitFor([&] {
                     display = rootShot(QStringLiteral("1-picture"));
                     const QRect area = onScreen(picture).adjusted(8, 8, -8, -8);
                     same = looked = 0;
                     for (int y = area.top(); y <= area.bottom(); y += 4)
                         for (int x = area.left(); x <= area.right(); x += 4) {
                             const QColor c = display.pixelColor(x, y);
                             ++looked;
                             same += qAbs(c.red() - PictureColour.red()) <= 12 && qAbs(c.green() - PictureColour.green()) <= 12 &&
                                     qAbs(c.blue() - PictureColour.blue()) <= 12;
                         }
                     return looked > 100 && same > looked * 9 / 10;
                 }, 10000),
                 qPrintable(QStringLiteral("%1 of %2 points show the picture").arg(same).arg(looked)));
        QVERIFY(shown(display, picture));
        // The file row stays, with the file's name.
        QCOMPARE(page->textOf(QStringLiteral("li.message[data-id=\"%1\"] .fileName").arg(message.value("id").toString())),
                 QStringLiteral("закат.png"));
    }

    void emojiShowsInColour()
    {
        const QJsonObject message = server().postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QStringLiteral("ура 🎉🙂🍒"));
        const QString body = QStringLiteral("li.message[data-id=\"%1\"] .body").arg(message.value("id").toString());
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('%1')").arg(body)));
        QVERIFY(page->eval(QStringLiteral("getComputedStyle(document.querySelector('%1')).fontFamily.includes('Noto Color Emoji')").arg(body)).toBool());
        QVERIFY(steady(body));
        QVERIFY(steady(body));
        drawn();
        // The display follows the page a frame or more behind, and the unread mark may still move
        // the row: looked at again until the two agree.
        QImage display;
        int coloured = 0;
        QVERIFY2(QTest::qWaitFor([&] {
                     display = rootShot(QStringLiteral("2-emoji"));
                     coloured = colouredPixels(display, onScreen(body));
                     return coloured > 60;
                 }, 10000),
                 qPrintable(QStringLiteral("%1 coloured pixels in the message").arg(coloured)));
        QVERIFY(shown(display, body));
    }

    void watchedStreamShowsTheRateItArrivesAt()
    {
        QVERIFY(rig->udp->startScriptedStream(QStringLiteral("bob"), QStringLiteral("s-bob")) != 0);
        const QString tile = QStringLiteral(".stream[data-stream=bob]");
        QVERIFY(page->click(tile + QStringLiteral(" .streamTools button.primary")));
        QVERIFY(QTest::qWaitFor([&] { return rig->udp->members.value(QStringLiteral("ann")).watching.contains(QStringLiteral("bob")); },
                                10000));
        QTRY_VERIFY_WITH_TIMEOUT(rig->controller->streamWindows.count(QStringLiteral("bob")) == 1, 10000);
        Stream_Window* watched = rig->controller->streamWindows.at(QStringLiteral("bob"));
        QTimer* statusTimer = watched->findChild<QTimer*>(QStringLiteral("statusTimer"), Qt::FindDirectChildrenOnly);
        QVERIFY(statusTimer);

        // bob's frames, relayed by the server, at about 3 Mbit/s.
        H264ClipOptions options;
        options.size = QSize(1280, 720);
        options.frames = 30;
        options.keyFrames.clear();
        for (int i = 0; i < options.frames; ++i)
            options.keyFrames << i;
        const QList<H264Frame> clip = encodeH264Clip(options);
        QCOMPARE(clip.size(), 30);
        qint64 clipBytes = 0;
        for (const H264Frame& frame : clip)
            clipBytes += frame.data.size();
        QVERIFY2(clipBytes > 30 * 1000, qPrintable(QString::number(clipBytes)));
        constexpr qint64 TargetBitsPerMs = 3000;
        const int intervalMs = int(std::clamp<qint64>(clipBytes * 8 / clip.size() / TargetBitsPerMs, 10, 200));
        qint64 sent = 0;
        quint32 id = 0;
        QElapsedTimer clock;
        clock.start();
        // What the receiver's figure covers: the bytes sent between two of its status steps, which
        // run on this thread, as the sender does.
        struct Span
        {
            double shown = 0; // Mbit/s
            qint64 bytes = 0;
            qint64 ms = 0;
        };
        QList<Span> spans;
        qint64 sentAtStep = 0;
        qint64 stepAt = 0;
        QTimer frames;
        // A timer that fires late on a busy machine would send less than it claims: each firing
        // sends what the time since the start asks for, a few frames at most.
        connect(&frames, &QTimer::timeout, &frames, [&] {
            for (int burst = 0; burst < 8 && sent * 8 < TargetBitsPerMs * clock.elapsed(); ++burst) {
                const H264Frame& frame = clip.at(id % clip.size());
                ++id;
                for (const VideoFragment& f : VideoPacketizer::split(EncodedVideoFrame{frame.data, id, frame.isKey, clock.elapsed()}, 800)) {
                    rig->udp->relayVideo(QStringLiteral("bob"),
                                         QJsonObject{{"frameId", qint64(f.frameId)}, {"fragmentIndex", int(f.fragmentIndex)},
                                                     {"totalFragments", int(f.totalFragments)}, {"isKeyFragment", f.isKeyFragment != 0},
                                                     {"timestamp", f.timestamp}, {"video", QString::fromLatin1(f.data.toBase64())}});
                    sent += f.data.size();
                }
            }
        });
        QObject stepWatch; // ends the connection below before the locals it reads
        // Connected after the window's own status step, so it runs right after it.
        connect(statusTimer, &QTimer::timeout, &stepWatch, [&] {
            const qint64 now = clock.elapsed();
            spans.append(Span{watched->metrics.value(QStringLiteral("bitrate")).toDouble(), sent - sentAtStep, now - stepAt});
            sentAtStep = sent;
            stepAt = now;
        });
        frames.start(intervalMs);
        // The rate the page shows, read once the stream has run a few seconds.
        const QString figure = tile + QStringLiteral(" .metrics .metric.bitrate");
        QVERIFY2(page->waitFor(QStringLiteral("!!document.querySelector('%1 canvas') && window.quorlaneFrames.stats('bob').painted > 10").arg(tile),
                               20000),
                 qPrintable(page->eval(QStringLiteral("JSON.stringify(window.quorlaneFrames.stats('bob')) + ' ' + document.querySelector('%1 .metrics').textContent").arg(tile)).toString()
                            + QStringLiteral(" sent %1 bytes in %2 frames").arg(sent).arg(id)));
        QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() > 4000; }, 6000));
        QVERIFY(page->waitFor(QStringLiteral("/^\\d+\\.\\d Мбит\\/с$/.test(document.querySelector('%1').textContent)").arg(figure)));
        const double shownRate = page->textOf(figure).section(QLatin1Char(' '), 0, 0).toDouble();
        drawn();
        const QImage display = rootShot(QStringLiteral("3-stream"));
        const double sentSinceStart = double(sent) * 8.0 / double(clock.elapsed()) / 1000.0;
        // The span the page's figure stands for: the latest whose figure it shows (the first
        // span began before this test looked, so it is left out).
        const auto found = std::find_if(spans.crbegin(), spans.crend() - std::min<qsizetype>(1, spans.size()),
                                        [&](const Span& s) { return qAbs(s.shown - shownRate) < 0.05 + 1e-9; });
        QStringList seen;
        for (const Span& s : std::as_const(spans))
            seen << QStringLiteral("%1 Mbit/s for %2 bytes in %3 ms").arg(s.shown, 0, 'f', 2).arg(s.bytes).arg(s.ms);
        QVERIFY2(found != spans.crend() - std::min<qsizetype>(1, spans.size()),
                 qPrintable(QStringLiteral("the page shows %1 Mbit/s; the receiver's spans: %2").arg(shownRate).arg(seen.join(QStringLiteral("; ")))));
        const double sentRate = double(found->bytes) * 8.0 / double(qMax<qint64>(1, found->ms)) / 1000.0;
        qInfo("stream rate: the page shows %.1f Mbit/s, sent %.2f Mbit/s in the same %lld ms, %.2f Mbit/s since the start",
              shownRate, sentRate, found->ms, sentSinceStart);
        QVERIFY2(sentRate > 0.5, qPrintable(QString::number(sentRate)));
        QVERIFY2(shownRate > sentRate * 0.6 && shownRate < sentRate * 1.5,
                 qPrintable(QStringLiteral("shown %1, sent %2").arg(shownRate).arg(sentRate)));
        // Judged while the stream still runs: a second without bytes takes the figure away.
        QVERIFY(shown(display, figure));
        frames.stop();

        QVERIFY(page->click(tile + QStringLiteral(" button[aria-label=\"Не смотреть\"]")));
        rig->udp->stopScriptedStream(QStringLiteral("bob"));
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('%1')").arg(tile), 15000));
    }

    void shareDialogAndOwnTileShowTheirControls()
    {
        QCOMPARE(rig->window->size(), QSize(1260, 800));
        shareTheSmallWindow(QStringLiteral("4"));
    }

    void leastWindowFitsAVideoAndATransfer()
    {
        MainWindow& window = *rig->window;
        window.resize(window.minimumSize());
        QTRY_COMPARE_WITH_TIMEOUT(window.size(), QSize(960, 620), 10000);
        QVERIFY(page->waitFor(QStringLiteral("innerWidth === 960 && innerHeight === 620")));

        const QString name = QStringLiteral("запись экрана.mp4");
        const QString made = folder.filePath(QStringLiteral("made.mp4"));
        QString error;
        QVERIFY2(writeMediaSample(made, {"mp4", "libx264", "aac", 2000, 640, 360}, &error), qPrintable(error));
        const QJsonObject attachment = server().addFile(name, fileBytes(made));
        const QJsonObject message = server().postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QString(), true, attachment);
        const QString row = QStringLiteral("li.message[data-id=\"%1\"]").arg(message.value("id").toString());
        QVERIFY(page->waitFor(QStringLiteral("(v => !!v && v.readyState >= 1 && v.videoWidth > 0)(document.querySelector('%1 video'))").arg(row),
                              15000));
        QVERIFY(steady(row + QStringLiteral(" video")));
        QVERIFY(steady(row + QStringLiteral(" video")));
        // Downloaded from its row: the transfer bar tells it is done.
        // The chat may still scroll to the grown row: a press that met a moving row is pressed again.
        const QString download = row + QStringLiteral(" .fileRow button[aria-label=\"Скачать\"]");
        const qsizetype from = page->mark();
        QJsonObject asked;
        for (int attempt = 0; attempt < 3 && asked.isEmpty(); ++attempt) {
            QVERIFY(steady(download));
            QVERIFY(steady(download));
            QVERIFY(page->click(download));
            asked = page->waitAction("downloadFile", from, 3000);
        }
        QCOMPARE(asked.value("id").toString(), message.value("id").toString());
        QVERIFY2(page->waitFor(QStringLiteral("(e => !!e && e.textContent === 'Загружено')(document.querySelector('.transfer .transferStatus'))"),
                               15000),
                 qPrintable(page->eval(QStringLiteral("(e => e ? e.textContent : 'no transfer bar')(document.querySelector('.transfer'))")).toString()));
        QVERIFY2(page->waitFor(QStringLiteral("(l => l.scrollTop + l.clientHeight >= l.scrollHeight - 1)(document.querySelector('ol.messages'))")),
                 qPrintable(page->eval(QStringLiteral("(l => `the chat stands ${l.scrollTop} + ${l.clientHeight} of ${l.scrollHeight}, `"
                                                      " + (document.querySelector('.toLatest') ? 'shown as away from the end' : 'held at the end'))"
                                                      "(document.querySelector('ol.messages'))"))
                                .toString()));
        QVERIFY(closeNotices());
        drawn();
        QStringList rowParts{row + QStringLiteral(" video")};
        for (const char* label : {"Открыть", "Скачать", "Показать в папке", "Открыть в окне", "Во весь экран"})
            rowParts << row + QStringLiteral(" .fileRow button[aria-label=\"%1\"]").arg(QString::fromUtf8(label));
        rowParts << row + QStringLiteral(" .fileName");
        const QStringList barParts{QStringLiteral(".transfer .transferName"), QStringLiteral(".transfer .transferStatus"),
                                   QStringLiteral(".transfer .transferBytes"), QStringLiteral(".transfer text=Скрыть")};
        const QStringList besides{QStringLiteral("textarea.messageField"), QStringLiteral(".voiceBar button[aria-label='Показать экран']"),
                                  QStringLiteral("li.member[data-name=bob] .memberName")};
        const QImage display = displayShowing(QStringLiteral("6-least-size"), rowParts + barParts + besides);

        // No sideways scrolling in the chat, and nothing of the row beyond its right edge.
        const QJsonObject list = page->eval(QStringLiteral("(l => ({ scroll: l.scrollWidth, client: l.clientWidth }))(document.querySelector('ol.messages'))")).toObject();
        QVERIFY2(list.value("scroll").toInt() <= list.value("client").toInt(),
                 qPrintable(QStringLiteral("the chat is %1 wide in %2").arg(list.value("scroll").toInt()).arg(list.value("client").toInt())));
        for (const QString& part : rowParts)
            QVERIFY(shown(display, part));
        QVERIFY2(onScreen(row + QStringLiteral(" video")).width() > 300, "the video shows smaller than the chat has room for");

        // The transfer bar: the whole name, its status on one line, its button.
        QVERIFY(shown(display, barParts.at(0)));
        QCOMPARE(page->textOf(QStringLiteral(".transfer .transferName")), name);
        QVERIFY(page->eval(QStringLiteral("(e => e.scrollWidth <= e.clientWidth)(document.querySelector('.transfer .transferName'))")).toBool());
        QVERIFY(shown(display, barParts.at(1)));
        QCOMPARE(page->eval(QStringLiteral("(e => { const r = document.createRange(); r.selectNodeContents(e);"
                                           " return new Set([...r.getClientRects()].map(b => Math.round(b.top))).size; })"
                                           "(document.querySelector('.transfer .transferStatus'))")).toInt(),
                 1);
        QVERIFY(shown(display, barParts.at(2)));
        QVERIFY(shown(display, barParts.at(3)));
        // The message field and the side columns are there too.
        for (const QString& part : besides)
            QVERIFY(shown(display, part));

        // Sharing at this size too: the dialog and the own stream's tile still show their controls.
        shareTheSmallWindow(QStringLiteral("7-least-size"));
    }

    void pageRaisedNoError() { QCOMPARE(page->pageErrors(), QStringList()); }

    void cleanupTestCase()
    {
        page.reset();
        rig.reset();
        pattern.reset();
    }
};

// The private display with a window manager, large enough for the window at its first size; the
// browser's scheme before the application object, and the browsers' profiles in a folder of the
// test's own.
QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    PrivateDisplay display;
    display.screenSize = QSize(1920, 1080);
    if (!usePrivateDisplay(display, false))
        return 1;
    QUORLANE_RUN_WEB_WINDOW_TEST(TestPageWindow, display);
}

#include "tst_page_window.moc"
