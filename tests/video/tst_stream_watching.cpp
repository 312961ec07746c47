// A stream watched end to end. First on one hand-driven clock: alice's encoder output goes
// through her protocol object and the fake server on 127.0.0.1 to bob's protocol object, whose
// fragments feed a viewer window wired as the controller wires it; both clients and the viewer's
// pipeline run one millisecond per step, and everything in flight settles between steps, so a
// seeded loss plan gives the same run every time. Then in real time between two controllers,
// each with its protocol object on its network thread and alice's real capturer.
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"
#include "video/stream_display_widget.h"
#include "video/stream_window.h"
#include "video/video_codec.h"
#include "video/video_handler.h"
#include "video/video_packets.h"

#include "tests/session/session_fixture.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/h264_clip.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/video_pattern.h"

#include <QMutex>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QUdpSocket>

#include <atomic>
#include <map>
#include <set>

using testsupport::FakeUdpServer;

namespace {

constexpr qint64 FrameIntervalMs = 33;
const QSize PictureSize(416, 240);
const QString Alice = QStringLiteral("alice");

// The test pattern with a patch of fresh noise: frames of several fragments each, as a busy
// screen gives, so that a loss takes part of a frame (which a repair can restore) rather than all
// of it.
QImage busyPicture(quint32 n)
{
    QImage picture = testsupport::renderPattern(PictureSize, n);
    QRandomGenerator random(n);
    for (int y = 120; y < 184; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 160; x < 256; ++x)
            line[x] = random.generate() | 0xff000000u;
    }
    return picture;
}

struct SentFrame
{
    qint64 sentMs = 0;
    bool key = false;
};

struct RunResult
{
    std::map<quint32, SentFrame> sent;  // by frame id
    QList<quint32> decoded;              // in the order the pipeline handed them to the display
    QList<qint64> keyframeRequests;      // times the viewer asked
    int repairRequests = 0;
    int fragments = 0;
    QJsonObject metrics;
    std::optional<quint32> shownNumber;  // read from the blocks of the picture on show
};

// Two clients, the server between them and the viewer window; `run` streams for a while.
class WatchingRig
{
public:
    SessionFixture alice;
    SessionFixture bob;
    std::atomic<qint64> clock{0};
    std::unique_ptr<Stream_Window> window;

    bool start(const FakeUdpServer::Faults* faults)
    {
        if (!alice.start() || !bob.start())
            return false;
        bob.wrapper->SetServer(alice.server.address(), alice.server.port());
        if (!alice.connectAs(Alice) || !bob.connectAs(QStringLiteral("bob")))
            return false;
        alice.wrapper->StartStream(30, 20, 800);
        if (!QTest::qWaitFor([&] { return alice.state().streamReady && bob.state().clients.value(Alice).isStreaming; }))
            return false;
        if (!alice.settle() || !bob.settle())
            return false;
        UdpWrapperTestAccess::holdPacer(*alice.wrapper);
        if (faults)
            alice.server.setFaults(*faults);
        return encoder.open(PictureSize, 30, 20, {QStringLiteral("libx264")}, 1, true, 0, nullptr, true);
    }

    // Streams `seconds` of frames; bob starts watching after `joinAfterMs`, and `tailMs` of
    // steps follow the last frame so that repairs can finish.
    RunResult run(qint64 joinAfterMs, int seconds, qint64 tailMs)
    {
        RunResult result;
        QObject scope;
        QMutex decodedMutex;
        QObject::connect(alice.wrapper.get(), &Udp_Wrapper::VideoFeedback, &scope,
                         [this](int, bool requestKey) { keyRequested = keyRequested || requestKey; });

        runStart = alice.now;
        const int frames = int(joinAfterMs / FrameIntervalMs) + seconds * 30;
        const qint64 end = frames * FrameIntervalMs + tailMs;
        for (qint64 t = 0; t < end; ++t) {
            setTime(runStart + t);
            if (t == joinAfterMs)
                openWindow(result, scope, decodedMutex);
            if (t % FrameIntervalMs == 0 && t / FrameIntervalMs < frames)
                sendFrame(quint32(t / FrameIntervalMs), t, result);
            alice.wrapper->drainVideoSendQueue();
            if (!sync())
                return {};
            if (window) {
                Video_Handler* handler = window->receiveHandler();
                QMetaObject::invokeMethod(handler, [handler] { handler->drain(); }, Qt::BlockingQueuedConnection);
                if (!sync())
                    return {};
            }
        }
        Video_Handler* handler = window->receiveHandler();
        QMetaObject::invokeMethod(handler, [handler] { handler->statisticsTick(); }, Qt::BlockingQueuedConnection);
        QCoreApplication::processEvents();
        result.metrics = window->metrics;
        result.shownNumber = testsupport::readPatternNumber(window->displayWidget()->shownImage());
        QMutexLocker lock(&decodedMutex);
        return result;
    }

private:
    void setTime(qint64 ms)
    {
        alice.now = bob.now = ms;
        clock = ms;
    }

    void openWindow(RunResult& result, QObject& scope, QMutex& decodedMutex)
    {
        window = std::make_unique<Stream_Window>(Alice);
        Video_Handler* handler = window->receiveHandler();
        // The pipeline reads the shared clock and is stepped by the test alone: its timers stop.
        QMetaObject::invokeMethod(
            handler, [this, handler] { handler->setClock([this] { return clock.load(); }); },
            Qt::BlockingQueuedConnection);
        // As the controller wires a window (fragments in, requests out), by hand.
        QObject::connect(bob.wrapper.get(), &Udp_Wrapper::VideoReceived, &scope,
                         [this](const QString& sender, const QByteArray& packet, uint32_t frame, uint16_t index,
                                uint16_t total, uint8_t key, qlonglong timestamp) {
                             bob.wrapper->ReleaseVideoInFlight();
                             if (sender == Alice)
                                 window->onVideoMessageReceived(packet, frame, index, total, key, timestamp);
                         });
        QObject::connect(window.get(), &Stream_Window::keyframeRequested, &scope, [this, &result](const QString& s) {
            result.keyframeRequests << clock.load() - runStart; // as the frames' times, from the run's start
            requests << [this, s] { bob.wrapper->RequestKeyframe(s); };
        });
        QObject::connect(window.get(), &Stream_Window::fragmentsRequested, &scope,
                         [this, &result](const QString& s, uint frame, const QList<int>& missing) {
                             ++result.repairRequests;
                             requests << [this, s, frame, missing] { bob.wrapper->RequestFragments(s, frame, missing); };
                         });
        QObject::connect(
            handler, &Video_Handler::frameReady, &scope,
            [&result, &decodedMutex](const QImage&, qlonglong, int id) {
                QMutexLocker lock(&decodedMutex);
                result.decoded << quint32(id);
            },
            Qt::DirectConnection);
        bob.wrapper->JoinStream(Alice);
        window->onStartDisplay();
        QCoreApplication::processEvents();
        QMetaObject::invokeMethod(
            handler,
            [handler] {
                for (QTimer* timer : handler->findChildren<QTimer*>())
                    timer->stop();
            },
            Qt::BlockingQueuedConnection);
    }

    void sendFrame(quint32 n, qint64 t, RunResult& result)
    {
        EncodedVideoFrame frame;
        const bool force = std::exchange(keyRequested, false);
        if (!encoder.encode(busyPicture(n), frame, force, t) || frame.data.isEmpty())
            return;
        frame.frameId = n;
        frame.timestamp = t;
        result.sent[n] = SentFrame{t, frame.isKey};
        const QList<VideoFragment> fragments = VideoPacketizer::split(frame, 800);
        result.fragments += int(fragments.size());
        for (const VideoFragment& f : fragments)
            alice.wrapper->SendVideo(f.data, f.frameId, f.fragmentIndex, f.totalFragments, f.isKeyFragment, f.timestamp);
    }

    // Loopback delivers a datagram into its receiver's socket as it is written: nothing is in
    // flight when no socket of the server or of either client holds one unread.
    bool quiet()
    {
        if (alice.server.hasPendingDatagrams())
            return false;
        for (SessionFixture* client : {&alice, &bob}) {
            for (Udp_Transport* transport : {client->state().mainTransport, client->state().streamTransport,
                                             client->state().watchTransport})
                if (transport && transport->socket->hasPendingDatagrams())
                    return false;
        }
        return true;
    }

    // Lets the network, the viewer's pipeline thread and its requests come to rest at this time.
    // The requests the pipeline makes wait until the network is quiet and then go out in the
    // order it made them, so the server meets the datagrams in the same order in every run.
    bool sync()
    {
        for (int round = 0; round < 1000; ++round) {
            const QDeadlineTimer deadline(5000);
            while (!quiet() && !deadline.hasExpired())
                QCoreApplication::processEvents();
            if (!quiet())
                return false;
            if (!window)
                return true;
            Video_Handler* handler = window->receiveHandler();
            QMetaObject::invokeMethod(handler, [] {}, Qt::BlockingQueuedConnection);
            QCoreApplication::processEvents(); // the pipeline's relayed requests, into `requests`
            if (!quiet())
                continue;
            if (!requests.isEmpty()) {
                for (const std::function<void()>& send : std::exchange(requests, {}))
                    send();
                continue;
            }
            if (handler->queuedPackets() == 0)
                return true;
        }
        return false;
    }

    VideoEncoder encoder;
    qint64 runStart = 0;
    bool keyRequested = false;
    QList<std::function<void()>> requests;
};

} // namespace

class TestStreamWatching : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::quietCodecLogs(); }

    void watchedThroughTheServer_data()
    {
        QTest::addColumn<bool>("faulty");
        QTest::addColumn<int>("seconds");
        QTest::newRow("5 % loss and reordering") << true << 20;
        QTest::newRow("no faults") << false << 5;
    }

    void watchedThroughTheServer()
    {
        QFETCH(bool, faulty);
        QFETCH(int, seconds);
        FakeUdpServer::Faults faults;
        faults.types = {"video_data", "video_nack", "video_source_nack", "video_feedback"};
        faults.dropOutgoing = 0.05;
        faults.reorder = true;
        faults.seed = 424242;
        WatchingRig rig;
        QVERIFY(rig.start(faulty ? &faults : nullptr));
        const RunResult r = rig.run(500, seconds, 400);
        QVERIFY(!r.sent.empty());

        // The start-up request is answered: no key frame goes out unasked after the first, and
        // the viewer's first picture is the key frame sent after its first request.
        QVERIFY(!r.keyframeRequests.isEmpty());
        QVERIFY(!r.decoded.isEmpty());
        const quint32 first = r.decoded.first();
        QVERIFY(r.sent.at(first).key);
        QVERIFY(r.sent.at(first).sentMs >= r.keyframeRequests.first());
        QVERIFY(first > 0);

        // Every frame from the first picture on is shown, or its loss led to a key frame request
        // that a key frame, shown, answered.
        const std::set<quint32> decoded(r.decoded.begin(), r.decoded.end());
        int expected = 0;
        int missing = 0;
        for (auto it = r.sent.find(first); it != r.sent.end(); ++it) {
            ++expected;
            if (decoded.count(it->first))
                continue;
            ++missing;
            const auto request = std::find_if(r.keyframeRequests.begin(), r.keyframeRequests.end(),
                                              [&](qint64 at) { return at >= it->second.sentMs; });
            QVERIFY2(request != r.keyframeRequests.end(), qPrintable(QStringLiteral("frame %1 lost unasked").arg(it->first)));
            bool served = false;
            for (auto later = r.sent.upper_bound(it->first); later != r.sent.end() && !served; ++later)
                served = later->second.key && later->second.sentMs >= *request && decoded.count(later->first);
            QVERIFY2(served, qPrintable(QStringLiteral("frame %1: no key frame answered").arg(it->first)));
        }
        const double share = 100.0 * (expected - missing) / expected;
        qInfo("%d frames of %.1f fragments on average sent after the first picture, %.2f %% shown; %d repair "
              "requests, %lld recovered, %d key frame requests",
              expected, r.fragments / double(r.sent.size()), share, r.repairRequests,
              r.metrics.value("recovered").toInteger(), int(r.keyframeRequests.size()));
        QCOMPARE(r.decoded.size(), qsizetype(decoded.size())); // none twice
        QVERIFY(std::is_sorted(r.decoded.begin(), r.decoded.end()));

        const quint32 last = r.sent.rbegin()->first;
        QCOMPARE(r.shownNumber, std::optional<quint32>(last & 0xFFFFFF));
        if (faulty) {
            QVERIFY(share >= 99.0);
            QVERIFY(r.metrics.value("recovered").toInteger() > 0);
            QVERIFY(r.repairRequests > 0);
        } else {
            QCOMPARE(missing, 0);
            QCOMPARE(r.keyframeRequests.size(), 1);
            QCOMPARE(r.repairRequests, 0);
        }
    }

    // The whole client on both sides: alice's controller captures a moving pattern with its real
    // capturer and encoder, bob's controller opens the viewer window when he starts watching, and
    // the window shows alice's latest frames.
    void watchedBetweenTwoControllers()
    {
        FakeUdpServer server;
        QVERIFY(server.start());
        std::atomic<quint32> drawn{0};
        std::unique_ptr<Pellwick_Controller> alice(PellwickControllerTestAccess::create(
            false, monotonicNowMs, [&drawn](Screen_Capturer::CaptureMode, quint64) {
                return testsupport::renderPattern(QSize(640, 360), ++drawn);
            }));
        std::unique_ptr<Pellwick_Controller> bob(PellwickControllerTestAccess::create(false, monotonicNowMs));
        for (Pellwick_Controller* c : {alice.get(), bob.get()})
            c->setServer(server.address(), server.port());
        QSignalSpy aliceIn(alice.get(), &Pellwick_Controller::ConnectionApproved);
        QSignalSpy bobIn(bob.get(), &Pellwick_Controller::ConnectionApproved);
        alice->onConnectionRequest(Alice);
        bob->onConnectionRequest(QStringLiteral("bob"));
        QVERIFY(QTest::qWaitFor([&] { return aliceIn.size() && bobIn.size(); }, 5000));

        QSignalSpy started(bob.get(), &Pellwick_Controller::UserStartedStream);
        alice->onStartScreenCapture(Screen_Capturer::CaptureScreen, 0);
        QVERIFY(started.wait(5000));
        bob->onStartWatching(Alice, QStringLiteral("bob"));
        QCOMPARE(bob->streamWindows.size(), size_t(1));
        Stream_Window* window = bob->streamWindows.at(Alice);
        QSignalSpy displayed(window, &Stream_Window::frameDisplayed);
        // A bound a sanitizer build on a busy machine meets: capture, encoding and decoding all
        // run in this process.
        QVERIFY(QTest::qWaitFor([&] { return displayed.size() >= 30; }, 60000));

        // The window keeps up: a frame captured now is shown (or overtaken by a later one) soon.
        const quint32 target = drawn.load();
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto shown = testsupport::readPatternNumber(window->displayWidget()->shownImage());
                return shown && *shown >= target;
            },
            10000));
        window->statusTick();
        QCOMPARE(window->metrics.value("width").toInt(), 640);
        QCOMPARE(window->connectionState(), QStringLiteral("Трансляция подключена"));

        alice->onStopScreenCapture();
        bob->onStopWatching(Alice, QStringLiteral("bob"));
        QVERIFY(bob->streamWindows.empty());
    }
};

QUORLANE_GUI_TEST_MAIN(TestStreamWatching)
#include "tst_stream_watching.moc"
