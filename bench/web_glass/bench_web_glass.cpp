// Glass to glass through the page: a window of another process draws numbered frames of the test
// pattern at 1920x1080 and 30 per second; alice, a process of her own as the other member is,
// takes and encodes them with her screen capturer (libx264) and her protocol object sends them
// through the stand-in server to bob, a whole client with the page as its face, whose receive
// handler decodes them; his shell publishes each picture to the main page and to the stream's
// viewer window through the frame channel, and the pages paint them. The time from the helper
// drawing frame n to each page showing frame n (read from its canvas, where the pattern's blocks
// carry n) is measured beside the widget path: bob's stream window painting the same stream in
// the same run. Where the time goes is told per stage: draw to capture, encode, network (the end
// of encoding to the last fragment's arrival, pacing included), relay (the last fragment's way
// through bob's GUI thread, where his controller hands fragments on), decode (from there to the
// decoded picture), publish (to the GUI thread), and channel with paint (publish to the page's
// canvas), of which the page's own bytes-to-draw time is paint.
// Runs on a private X display of its own, large enough to show every window side by side.
#include "app/logger.h"
#include "bench/bench_capturer.h"
#include "bench/bench_support.h"
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "video/screen_capturer.h"
#include "video/stream_display_widget.h"
#include "video/stream_window.h"
#include "video/video_handler.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/classic_form.h"
#include "tests/support/engine_gl.h"
#include "tests/support/page_harness.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/quiet_window.h"
#include "tests/support/private_servers.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_folders.h"
#include "tests/support/video_pattern.h"

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QLineEdit>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <unistd.h>

namespace {

const QSize FullHd(1920, 1080);
const QString Alice = QStringLiteral("alice");
const QString Bob = QStringLiteral("bob");
constexpr int MaxMeasureMs = 90000;
constexpr size_t WantedFrames = 120;

qint64 systemUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}


// Watches a page's canvas of a stream: each time the page has painted a frame, the number its
// blocks carry and when (milliseconds of the page's own clock, performance.now()). Checked right
// after each page message and on a short timer (pictures whose bytes come after their message are
// painted from the socket's handler). Only the strip of blocks is read back: from a WebGL canvas
// through its own context (a few kilobytes), since drawing the canvas into a 2D one copies the
// whole picture out of software GL, which took the page's main thread for longer than a frame
// and delayed the very paints it measured.
QString probeScript(const QString& canvasSelector, const QString& name)
{
    return QStringLiteral(R"js((() => {
      const found = window.__glass = { shown: [], last: -1, misses: 0 };
      const W = 400, H = 32;
      const t = document.createElement('canvas'); t.width = W; t.height = H;
      const g = t.getContext('2d', { willReadFrequently: true });
      const strip = new Uint8Array(W * H * 4);
      let painted = -1;
      // Rows top to bottom of the canvas's top W x H pixels, 4 bytes each.
      const read = c => {
        const gl = c.getContext('webgl');
        if (gl) {
          gl.readPixels(0, c.height - H, W, H, gl.RGBA, gl.UNSIGNED_BYTE, strip);
          return (x, y) => (H - 1 - y) * W + x; // GL rows run bottom to top
        }
        g.drawImage(c, 0, 0, W, H, 0, 0, W, H);
        strip.set(g.getImageData(0, 0, W, H).data);
        return (x, y) => y * W + x;
      };
      const check = () => {
        const s = window.quorlaneFrames.stats(%2);
        if (s.painted === painted) return;
        painted = s.painted;
        const c = document.querySelector(%1);
        if (!c || c.width < W) return;
        const when = performance.now();
        const at = read(c);
        // A view smaller than the stream gets it scaled down: its blocks are that much smaller.
        const k = c.width / %3;
        const grey = (x, y) => { const i = at(Math.round(x * k), Math.round(y * k)) * 4; return (strip[i] * 11 + strip[i + 1] * 16 + strip[i + 2] * 5) / 32; };
        let n = 0;
        for (let bit = 0; bit < 24; bit++) {
          const x = 16 + bit * 16 + 8;
          const set = grey(x, 8) > 128, check = grey(x, 24) > 128;
          if (set === check) { found.misses++; return; }
          if (set) n |= 1 << bit;
        }
        if (n !== found.last) { found.last = n; found.shown.push([n, when]); }
      };
      window.quorlaneHost.addEventListener('message', check);
      const tick = () => { check(); setTimeout(tick, 2); };
      tick();
    })())js")
        .arg(testsupport::jsString(canvasSelector), testsupport::jsString(name))
        .arg(FullHd.width());
}

// Where a page's performance.now() lies on the steady clock, in microseconds to add: read from
// the page between two readings of the steady clock, from the quickest of several round trips
// (the page read its clock somewhere between them). The page's clock is not compared with the
// system clock: its time origin is a wall-clock figure the browser fixes once, and the two
// drift apart.
struct PageClock
{
    qint64 offsetUs = 0;
    qint64 uncertaintyUs = 0;
    double wallSkewMs = 0; // how far timeOrigin + now() lay from the system clock
};

PageClock pageClock(testsupport::PageHarness& page)
{
    PageClock best;
    best.uncertaintyUs = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 25; ++i) {
        const qint64 before = steadyUs();
        const qint64 wallBefore = systemUs();
        const QJsonArray read = page.eval(QStringLiteral("[performance.now(), performance.timeOrigin + performance.now()]")).toArray();
        const qint64 after = steadyUs();
        if (read.size() != 2)
            continue;
        const qint64 half = (after - before) / 2;
        if (half >= best.uncertaintyUs)
            continue;
        best.uncertaintyUs = half;
        best.offsetUs = before + half - qint64(read.at(0).toDouble() * 1000.0);
        best.wallSkewMs = read.at(1).toDouble() - double(wallBefore + half) / 1000.0;
    }
    return best;
}

// Frame number -> when a page painted it, in microseconds of the steady clock.
std::map<quint32, qint64> pagePaints(testsupport::PageHarness& page, qint64 pageToSteadyUs)
{
    std::map<quint32, qint64> paints;
    const QJsonArray shown = page.eval(QStringLiteral("window.__glass.shown.splice(0)"), 20000).toArray();
    for (const QJsonValue& entry : shown) {
        const QJsonArray pair = entry.toArray();
        paints.emplace(quint32(pair.at(0).toInteger()), qint64(pair.at(1).toDouble() * 1000.0) + pageToSteadyUs);
    }
    return paints;
}

// The page's own time from a frame's bytes to its draw, averaged over the reports it sent.
double pageUploadMs(const QList<QJsonObject>& actions, qsizetype from)
{
    double sum = 0;
    int count = 0;
    for (qsizetype i = from; i < actions.size(); ++i)
        if (actions.at(i).value("action") == QLatin1String("displayFps") && actions.at(i).value("painted").toDouble() > 0 &&
            actions.at(i).value("fps").toDouble() > 0) {
            sum += actions.at(i).value("uploadMs").toDouble();
            ++count;
        }
    return count ? sum / count : 0;
}

// Alice's side, run by this executable with "--alice <address> <port> <window>": her protocol
// object on a thread of its own and her screen capturer on her GUI thread, which is hers alone as
// in the member's own client. Each encoded frame's times go to standard output ("encode <us>",
// "encoder <us>"); "streaming" once the capture runs; the end of standard input ends her.
int runAlice(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());
    const QHostAddress address(QString::fromLatin1(argv[2]));
    const quint16 port = quint16(QByteArray(argv[3]).toUInt());
    const WId window = WId(QByteArray(argv[4]).toULongLong());
    const auto fail = [](const char* why) {
        std::fprintf(stderr, "alice: %s\n", why);
        return 1;
    };

    OnThread<Udp_Wrapper> sender([] { return new Udp_Wrapper; });
    QSignalSpy senderConnected(sender.object, &Udp_Wrapper::Connected);
    QSignalSpy streamReady(sender.object, &Udp_Wrapper::StreamReady);
    sender.run([address, port](Udp_Wrapper& u) { u.SetServer(address, port); });
    sender.run([](Udp_Wrapper& u) { u.ConnectToServer(Alice); });
    if (!spin(5000, [&] { return senderConnected.count() > 0; }))
        return fail("did not connect");
    sender.run([](Udp_Wrapper& u) { u.StartStream(30, 20, 800); });
    if (!spin(5000, [&] { return streamReady.count() > 0; }))
        return fail("the stream was not approved");

    Screen_Capturer capturer;
    setUpGlassCapturer(capturer, Screen_Capturer::QualityHigh, sender.object);
    QObject::connect(&capturer, &Screen_Capturer::framePipelineTiming, &capturer, [](qlonglong, qlonglong encodeUs) {
        std::printf("encode %lld\n", encodeUs);
        std::fflush(stdout);
    });
    QObject::connect(&capturer, &Screen_Capturer::frameEncoded, &capturer, [](qlonglong encoderUs) {
        std::printf("encoder %lld\n", encoderUs);
        std::fflush(stdout);
    });
    if (!capturer.StartCapture(Screen_Capturer::CaptureWindow, window))
        return fail("the capture did not start");
    std::puts("streaming");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            app.quit();
        }
    });
    app.exec();
    capturer.StopCapture();
    return 0;
}

// Alice's process, seen from the bench: started on the pattern window, her frame times read as
// they come.
struct AliceProcess
{
    QProcess process;
    QByteArray pending;
    bool streaming = false;
    std::vector<double> encodeMs, encoderMs;

    bool start(const QHostAddress& address, quint16 port, WId window)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--alice"), address.toString(), QString::number(port), QString::number(window)});
        if (!process.waitForStarted(10000))
            return false;
        spin(30000, [&] {
            read();
            return streaming || process.state() != QProcess::Running;
        });
        return streaming && process.state() == QProcess::Running;
    }
    void read()
    {
        pending += process.readAllStandardOutput();
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QList<QByteArray> words = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 1 && words[0] == "streaming")
                streaming = true;
            else if (words.size() == 2 && words[0] == "encode")
                encodeMs.push_back(words[1].toDouble() / 1000.0);
            else if (words.size() == 2 && words[0] == "encoder")
                encoderMs.push_back(words[1].toDouble() / 1000.0);
        }
    }
    void clearTimings()
    {
        read();
        encodeMs.clear();
        encoderMs.clear();
    }
    // Ends the capture and the process.
    void stop()
    {
        process.closeWriteChannel();
        spin(10000, [&] { return process.state() != QProcess::Running; });
    }
    ~AliceProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

void BM_GlassToGlassThroughThePage1080p(benchmark::State& state)
{
    for (auto _ : state) {
        OnThread<testsupport::StandInServer> server([] {
            auto* s = new testsupport::StandInServer;
            s->setKeepRecords(false);
            s->start();
            return s;
        });
        const QHostAddress address = server.object->address();
        const quint16 port = server.object->port();

        // Bob: the whole client with the page as its face, on the real engine.
        testsupport::TemporaryFolder settings;
        Pellwick_Controller* controller = PellwickControllerTestAccess::create(false, MonotonicClock(monotonicNowMs));
        controller->setServer(address, port);
        auto window = std::make_unique<MainWindow>(nullptr, controller, false, settings.path());
        QuorlaneShell* shell = window->shell;
        if (!shell || !shell->webView) {
            state.SkipWithError("the page is not the window's face");
            return;
        }
        testsupport::silenceNotifications(*window);
        window->quitApplication = [] {};
        window->setGeometry(1920, 0, 1280, 800);
        window->show();
        testsupport::PageHarness page;
        if (!page.attach(*shell->webView)) {
            state.SkipWithError("the main page did not come up");
            return;
        }
        testsupport::classicWidget<QLineEdit>(*window, QStringLiteral("nickNameEdit"))->setText(Bob);
        window->connectToServer();
        if (!spin(10000, [&] { return window->connected; })) {
            state.SkipWithError("bob did not connect");
            return;
        }

        testsupport::PatternWindowProcess helper(FullHd, QPoint(0, 0), 30, true);
        if (!helper.start()) {
            state.SkipWithError("the pattern window did not start");
            return;
        }
        AliceProcess alice;
        if (!alice.start(address, port, helper.window())) {
            state.SkipWithError("alice did not start streaming");
            return;
        }

        // Bob watches in the main page and in a viewer window.
        if (!spin(10000, [&] {
                shell->refresh();
                return shell->streamCards.contains(Alice);
            })) {
            state.SkipWithError("bob never saw the stream");
            return;
        }
        shell->watch(Alice, true);
        if (!spin(10000, [&] { return controller->streamWindows.count(Alice) > 0; })) {
            state.SkipWithError("bob's stream window did not open");
            return;
        }
        // The widget path: the stream window on its own, painting beside the pages.
        if (!controller->streamWindows.at(Alice)->isWindow())
            controller->setStreamDetached(Alice, true);
        Stream_Window* streamWindow = controller->streamWindows.at(Alice);
        streamWindow->setGeometry(1920, 820, 960, 560);
        streamWindow->showStream();
        shell->openViewer(Alice, false);
        QuorlaneWebView* viewerView = shell->viewers.value(Alice);
        if (!viewerView) {
            state.SkipWithError("no viewer window");
            return;
        }
        viewerView->setGeometry(0, 1100, 1100, 680);
        testsupport::PageHarness viewer;
        if (!viewer.attach(*viewerView)) {
            state.SkipWithError("the viewer page did not come up");
            return;
        }
        const QString tileCanvas = QStringLiteral(".stream[data-stream=\"alice\"] canvas");
        if (!page.waitFor(QStringLiteral("window.quorlaneFrames.stats('alice').painted > 10 && !!document.querySelector(%1)")
                              .arg(testsupport::jsString(tileCanvas)),
                          30000) ||
            !viewer.waitFor(QStringLiteral("window.quorlaneFrames.stats('alice').painted > 10"), 30000)) {
            state.SkipWithError("the pages paint no frames");
            return;
        }
        page.eval(probeScript(tileCanvas, Alice));
        viewer.eval(probeScript(QStringLiteral("canvas"), Alice));

        // Per stage, keyed by the capture time the fragments carry (ms, steady clock).
        Udp_Wrapper* bobWrapper = PellwickControllerTestAccess::udpWrapper(*controller);
        QMutex mutex;
        std::map<qint64, qint64> receivedUs, decodedUs;
        QObject::connect(
            bobWrapper, &Udp_Wrapper::VideoReceived, bobWrapper,
            [&](const QString& from, const QByteArray&, uint32_t, uint16_t, uint16_t, uint8_t, qlonglong timestamp) {
                if (from != Alice)
                    return;
                const qint64 now = steadyUs();
                QMutexLocker lock(&mutex);
                receivedUs[timestamp] = now; // the last fragment's arrival wins
            },
            Qt::DirectConnection);
        // Queued to the GUI thread right behind the controller's own relay of the same fragment.
        std::map<qint64, qint64> relayedUs;
        QObject::connect(
            bobWrapper, &Udp_Wrapper::VideoReceived, window.get(),
            [&](const QString& from, const QByteArray&, uint32_t, uint16_t, uint16_t, uint8_t, qlonglong timestamp) {
                if (from == Alice)
                    relayedUs[timestamp] = steadyUs();
            },
            Qt::QueuedConnection);
        QObject::connect(
            streamWindow->receiveHandler(), &Video_Handler::frameReady, streamWindow->receiveHandler(),
            [&](const QImage&, qlonglong timestamp, int) {
                const qint64 now = steadyUs();
                QMutexLocker lock(&mutex);
                decodedUs.emplace(timestamp, now);
            },
            Qt::DirectConnection);
        Stream_Display_Widget* display = streamWindow->displayWidget();
        std::map<quint32, qint64> publishedUs;
        std::map<quint32, qint64> capturedMsByNumber;
        struct WidgetPaint
        {
            qint64 paintedUs;
            qint64 captureMs;
            std::optional<quint32> number;
        };
        std::vector<WidgetPaint> widgetPaints;
        bool measuring = false;
        QObject::connect(display, &Stream_Display_Widget::imageReady, display, [&](const QImage& image) {
            if (const auto n = testsupport::readPatternNumber(image); n && measuring)
                publishedUs.emplace(*n, steadyUs());
        });
        QObject::connect(display, &Stream_Display_Widget::framePainted, display, [&](qlonglong timestamp) {
            if (!measuring)
                return;
            const auto n = testsupport::readPatternNumber(display->shownImage());
            widgetPaints.push_back({steadyUs(), timestamp, n});
            if (n)
                capturedMsByNumber.emplace(*n, timestamp);
        });

        spin(2000);
        helper.takeDrawTimes();
        pagePaints(page, 0);
        pagePaints(viewer, 0);
        alice.clearTimings();
        const qsizetype pageActions = page.mark();
        const qsizetype viewerActions = viewer.mark();
        // The pages' clocks, before and after; the reading with the quicker round trip is used.
        const PageClock mainClockBefore = pageClock(page);
        const PageClock viewerClockBefore = pageClock(viewer);
        measuring = true;
        QHash<quint32, qint64> drawn;
        std::map<quint32, qint64> mainPainted, viewerPainted;
        // Until every path has shown enough frames (a loaded machine shows fewer per second).
        const qint64 end = steadyUs() + qint64(MaxMeasureMs) * 1000;
        while (steadyUs() < end) {
            spin(1000);
            drawn.insert(helper.takeDrawTimes());
            alice.read();
            mainPainted.merge(pagePaints(page, 0));
            viewerPainted.merge(pagePaints(viewer, 0));
            if (mainPainted.size() >= WantedFrames && viewerPainted.size() >= WantedFrames &&
                widgetPaints.size() >= WantedFrames)
                break;
        }
        measuring = false;
        alice.read();
        alice.stop();
        spin(300);
        drawn.insert(helper.takeDrawTimes());
        const PageClock mainClockAfter = pageClock(page);
        const PageClock viewerClockAfter = pageClock(viewer);
        const auto better = [](const PageClock& a, const PageClock& b) { return a.uncertaintyUs <= b.uncertaintyUs ? a : b; };
        const PageClock mainClock = better(mainClockBefore, mainClockAfter);
        const PageClock viewerClock = better(viewerClockBefore, viewerClockAfter);
        const auto onSteadyClock = [](const std::map<quint32, qint64>& pageTimes, const PageClock& clock) {
            std::map<quint32, qint64> out;
            for (const auto& [n, at] : pageTimes)
                out.emplace(n, at + clock.offsetUs);
            return out;
        };
        mainPainted = onSteadyClock(mainPainted, mainClock);
        viewerPainted = onSteadyClock(viewerPainted, viewerClock);

        auto totals = [&](const std::map<quint32, qint64>& painted) {
            std::vector<double> out;
            for (const auto& [n, at] : painted)
                if (drawn.contains(n))
                    out.push_back(double(at - drawn.value(n)) / 1000.0);
            return out;
        };
        const std::vector<double> mainTotal = totals(mainPainted);
        const std::vector<double> viewerTotal = totals(viewerPainted);
        std::vector<double> widgetTotal, toCapture, network, relay, decode, publish, channelMain, channelViewer;
        std::set<quint32> seen;
        const double encodeMedian = percentile(alice.encodeMs, 0.5);
        {
            QMutexLocker lock(&mutex);
            for (const WidgetPaint& p : widgetPaints) {
                if (!p.number || !drawn.contains(*p.number) || !seen.insert(*p.number).second)
                    continue;
                const qint64 drawUs = drawn.value(*p.number);
                widgetTotal.push_back(double(p.paintedUs - drawUs) / 1000.0);
                toCapture.push_back(double(p.captureMs * 1000 - drawUs) / 1000.0);
                const auto received = receivedUs.find(p.captureMs);
                const auto decoded = decodedUs.find(p.captureMs);
                if (received != receivedUs.end())
                    network.push_back(double(received->second - p.captureMs * 1000) / 1000.0 - encodeMedian);
                const auto relayed = relayedUs.find(p.captureMs);
                if (received != receivedUs.end() && relayed != relayedUs.end())
                    relay.push_back(double(relayed->second - received->second) / 1000.0);
                if (relayed != relayedUs.end() && decoded != decodedUs.end())
                    decode.push_back(double(decoded->second - relayed->second) / 1000.0);
                const auto published = publishedUs.find(*p.number);
                if (decoded != decodedUs.end() && published != publishedUs.end())
                    publish.push_back(double(published->second - decoded->second) / 1000.0);
                if (published != publishedUs.end()) {
                    if (const auto m = mainPainted.find(*p.number); m != mainPainted.end())
                        channelMain.push_back(double(m->second - published->second) / 1000.0);
                    if (const auto v = viewerPainted.find(*p.number); v != viewerPainted.end())
                        channelViewer.push_back(double(v->second - published->second) / 1000.0);
                }
            }
        }
        if (mainTotal.size() < 100 || viewerTotal.size() < 100 || widgetTotal.size() < 100) {
            const std::string why = QStringLiteral("fewer than 100 frames measured: page %1, viewer %2, widget %3")
                                        .arg(mainTotal.size())
                                        .arg(viewerTotal.size())
                                        .arg(widgetTotal.size())
                                        .toStdString();
            state.SkipWithError(why.c_str());
            return;
        }
        const double widgetMedian = percentile(widgetTotal, 0.5);
        state.counters["seconds"] = double(steadyUs() - (end - qint64(MaxMeasureMs) * 1000)) / 1e6;
        state.counters["frames_page"] = double(mainTotal.size());
        state.counters["frames_viewer"] = double(viewerTotal.size());
        state.counters["frames_widget"] = double(widgetTotal.size());
        state.counters["page_median_ms"] = percentile(mainTotal, 0.5);
        state.counters["page_p95_ms"] = percentile(mainTotal, 0.95);
        state.counters["viewer_median_ms"] = percentile(viewerTotal, 0.5);
        state.counters["viewer_p95_ms"] = percentile(viewerTotal, 0.95);
        state.counters["widget_median_ms"] = widgetMedian;
        state.counters["widget_p95_ms"] = percentile(widgetTotal, 0.95);
        state.counters["page_over_widget"] = widgetMedian > 0 ? percentile(mainTotal, 0.5) / widgetMedian : 0;
        state.counters["viewer_over_widget"] = widgetMedian > 0 ? percentile(viewerTotal, 0.5) / widgetMedian : 0;
        state.counters["draw_to_capture_ms"] = percentile(toCapture, 0.5);
        state.counters["encode_ms"] = encodeMedian;
        state.counters["encoder_ms"] = percentile(alice.encoderMs, 0.5);
        state.counters["network_ms"] = percentile(network, 0.5);
        state.counters["relay_ms"] = percentile(relay, 0.5);
        state.counters["decode_ms"] = percentile(decode, 0.5);
        state.counters["publish_ms"] = percentile(publish, 0.5);
        state.counters["channel_paint_page_ms"] = percentile(channelMain, 0.5);
        state.counters["channel_paint_viewer_ms"] = percentile(channelViewer, 0.5);
        // The page clocks' mapping: its uncertainty, how far it moved during the run, and how far
        // the page's wall-clock time lay from the system clock (what an earlier mapping used).
        state.counters["clock_uncertainty_ms"] =
            double(std::max(mainClock.uncertaintyUs, viewerClock.uncertaintyUs)) / 1000.0;
        state.counters["clock_drift_ms"] = double(std::max(std::abs(mainClockAfter.offsetUs - mainClockBefore.offsetUs),
                                                           std::abs(viewerClockAfter.offsetUs - viewerClockBefore.offsetUs))) /
                                           1000.0;
        state.counters["wall_skew_page_ms"] = mainClock.wallSkewMs;
        state.counters["wall_skew_viewer_ms"] = viewerClock.wallSkewMs;
        // The page's share: waiting for a frame's bytes after its message, and the draw calls.
        const QJsonObject pageStats = page.eval(QStringLiteral("window.quorlaneFrames.stats('alice')")).toObject();
        state.counters["page_wait_ms"] = pageStats.value("waitMs").toDouble();
        state.counters["page_draw_ms"] = pageStats.value("drawMs").toDouble();
        state.counters["unread_page"] = page.eval(QStringLiteral("window.__glass.misses")).toDouble();
        state.counters["paint_page_ms"] = pageUploadMs(page.actions, pageActions);
        state.counters["paint_viewer_ms"] = pageUploadMs(viewer.actions, viewerActions);
        state.SetLabel(page.eval(QStringLiteral("window.quorlaneFrames.stats('alice').renderer")).toString().toStdString());

        shell->watch(Alice, false);
        spin(300);
        window.reset();
    }
}
BENCHMARK(BM_GlassToGlassThroughThePage1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && qstrcmp(argv[1], "--alice") == 0)
        return runAlice(argc, argv);
    // A display of its own, wide enough for the shared window, the main page, the stream window
    // and the viewer side by side.
    testsupport::PrivateDisplay display;
    display.screenSize = QSize(3200, 1800);
    if (!display.start(false)) {
        std::fprintf(stderr, "no private display (Xvfb)\n");
        return 1;
    }
    qputenv("DISPLAY", display.name().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    testsupport::enableEngineGl();
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QTemporaryDir browserData;
    if (browserData.isValid())
        qputenv("XDG_DATA_HOME", browserData.path().toUtf8());
    platform::prepareWebBrowsers();
    int result = 0;
    {
        QApplication app(argc, argv);
        QTemporaryDir logs;
        Logger::setDirectoryForTesting(logs.path());
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            result = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    display.stop();
    return result;
}
