/*
 * Exercises one viewer window on its own, with no client or server behind it. Fragments go
 * straight into the window, either junk bytes or frames of an encoded clip, and the tests read
 * back its status line, connection state, metrics, log lines and relayed signals. Tests that
 * depend on time move a clock by hand and call the status tick themselves, so the limits they
 * check are exact. The pipeline works on its own thread, so results are awaited through signals or
 * fetched with blocking calls, and the closing tests cover moving the window between parents and
 * destroying it while busy.
 */
#include "video/stream_display_widget.h"
#include "video/stream_window.h"
#include "video/video_handler.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/h264_clip.h"
#include "tests/support/log_capture.h"
#include "tests/video/stream_feed.h"

#include <QAction>
#include <QPointer>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>

using testsupport::feedWindow;

namespace {

// The texts are compared whole, both as the connection state and as the tail of the logged line,
// so a change of wording in the window has to be made here too.
const QString Waiting = QStringLiteral("Ожидание видео от сервера. Проверьте соединение и версию сервера.");
const QString PacketsOnly = QStringLiteral("Видеопакеты приходят. Ожидание полного ключевого кадра H.264…");
const QString Connected = QStringLiteral("Трансляция подключена");

// A window on a clock the test moves; it reads 0 when the window is made, as the window's own
// clock does.
struct WindowRig
{
    // Declared before the window so that it is destroyed after it: the clock given to the window
    // reads this field through the rig's address.
    qint64 now = 0;
    Stream_Window window{QStringLiteral("alice")};
    WindowRig() { window.setClock([this] { return now; }); }

    // Every call sends piece 0 of the same two-piece frame 1, not marked as key. Piece 1 never
    // follows, so however often this runs, packets and bytes arrive but no picture can come of
    // them.
    void junkFragment(int bytes = 100) { window.onVideoMessageReceived(QByteArray(bytes, 'x'), 1, 0, 2, 0, 1); }
    bool handlerProcessing()
    {
        bool processing = false;
        Video_Handler* handler = window.receiveHandler();
        // The question runs on the pipeline's thread and the caller sleeps until it is answered,
        // so the local is written before it is read. It would deadlock if called from the
        // pipeline's own thread.
        QMetaObject::invokeMethod(handler, [&] { processing = handler->isProcessing(); }, Qt::BlockingQueuedConnection);
        return processing;
    }
};

// Key frames fall at 0, keyEvery, 2 * keyEvery and so on below the frame count: 90 frames with the
// default give 0, 30 and 60. The list is emptied first so that no preset entries mix in.
QList<testsupport::H264Frame> smallClip(int frames, int keyEvery = 30)
{
    testsupport::H264ClipOptions options;
    options.size = QSize(416, 240);
    options.frames = frames;
    options.keyFrames.clear();
    for (int i = 0; i < frames; i += keyEvery)
        options.keyFrames << i;
    return testsupport::encodeH264Clip(options);
}

} // namespace

// Each test builds its own window, so no clock, metrics or pipeline state carries over from one to
// the next.
class TestStreamWindow : public QObject
{
    Q_OBJECT

private slots:
    void builtHiddenAndIdle()
    {
        Stream_Window window(QStringLiteral("alice"));
        QVERIFY(!window.isVisible());
        QVERIFY(!window.isStreamVisible());
        QCOMPARE(window.windowTitle(), QStringLiteral("alice - Video Stream"));
        QCOMPARE(window.minimumSize(), QSize(640, 480));
        QCOMPARE(window.targetFps, 0);
        auto* display = window.centralWidget()->findChild<Stream_Display_Widget*>();
        QVERIFY(display);
        QCOMPARE(display->scaling(), Qt::KeepAspectRatio);
        auto* slider = window.findChild<QSlider*>(QStringLiteral("streamAudioVolume"));
        QVERIFY(slider);
        QCOMPARE(slider->minimum(), 0);
        QCOMPARE(slider->maximum(), 200);
        QCOMPARE(slider->value(), 100);
        auto* action = window.findChild<QAction*>(QStringLiteral("toggleStreamDock"));
        QVERIFY(action);
        QVERIFY(!action->isVisible());
        // The thread runs from construction, before any display is started; the blocking calls
        // into the pipeline elsewhere in these tests would hang without it.
        QVERIFY(window.receiveThread()->isRunning());
        QCOMPARE(window.receiveHandler()->thread(), window.receiveThread());
    }

    void statusBeforeAnyFragment()
    {
        testsupport::LogCapture log;
        WindowRig rig;
        rig.now += 1000;
        rig.window.statusTick();
        // With no picture yet the size falls back to 1280×720 and the first-frame time is a dash.
        QCOMPARE(rig.window.statusLine(), QStringLiteral("1280×720 · показ 0.0 FPS · H.264 0.00 Мбит/с · очередь 0 · "
                                                         "сборка 0 · сбросы 0 · первый кадр — мс"));
        QCOMPARE(rig.window.connectionState(), Waiting);
        // The whole object is compared, so these eight keys are all that a status tick writes by
        // itself; the pipeline's own figures join them only after its statistics arrive.
        const QJsonObject expected{{"fps", 0.0},   {"bitrate", 0.0}, {"width", 1280},   {"height", 720},
                                   {"target", 0}, {"buffer", 0},    {"assembly", 0}, {"dropped", 0}};
        QCOMPARE(rig.window.metrics, expected);
        QCOMPARE(log.messages(), QStringList{QStringLiteral("Stream receive: packets=0 frames=0; ") + Waiting});
    }

    void rateAndTargetInTheStatus()
    {
        WindowRig rig;
        rig.window.SetTargetFps(60);
        QCOMPARE(rig.window.targetFps, 60);
        // All hundred are copies of the same piece, so the rate measures bytes as they arrive,
        // repeats included, and not useful video.
        for (int i = 0; i < 100; ++i)
            rig.junkFragment(1250); // 125000 bytes in one second: 1 Mbit/s
        rig.now += 1000;
        rig.window.statusTick();
        QVERIFY(rig.window.statusLine().contains(QStringLiteral("H.264 1.00 Мбит/с")));
        QCOMPARE(rig.window.metrics.value("bitrate").toDouble(), 1.0);
        QCOMPARE(rig.window.metrics.value("target").toInt(), 60);
        rig.now += 1000;
        rig.window.statusTick(); // counted per tick
        QCOMPARE(rig.window.metrics.value("bitrate").toDouble(), 0.0);
    }

    // Fragments that never make a picture: packets arrive, then the 5000 ms rule ends that state;
    // the log gets one line per change, not one per tick.
    void connectionStateFollowsArrivals()
    {
        // Capturing starts before the window exists, so the very first state line is in the list
        // compared at the end.
        testsupport::LogCapture log;
        WindowRig rig;
        rig.window.statusTick();
        rig.junkFragment();
        rig.window.statusTick();
        QCOMPARE(rig.window.connectionState(), PacketsOnly);
        // The limit is inclusive: at exactly 5000 ms after the last fragment the packets still
        // count as arriving, and one millisecond more ends it.
        rig.now += 5000;
        rig.window.statusTick();
        QCOMPARE(rig.window.connectionState(), PacketsOnly);
        rig.now += 1;
        rig.window.statusTick();
        QCOMPARE(rig.window.connectionState(), Waiting);
        // A second tick in an unchanged state; the list below would have a fourth entry if it
        // logged again.
        rig.window.statusTick();
        QCOMPARE(log.messages(), (QStringList{QStringLiteral("Stream receive: packets=0 frames=0; ") + Waiting,
                                              QStringLiteral("Stream receive: packets=1 frames=0; ") + PacketsOnly,
                                              QStringLiteral("Stream receive: packets=1 frames=0; ") + Waiting}));
    }

    void connectedWhilePicturesArrive()
    {
        testsupport::LogCapture log;
        const auto clip = smallClip(2);
        WindowRig rig;
        QSignalSpy displayed(&rig.window, &Stream_Window::frameDisplayed);
        rig.window.onStartDisplay();
        // Frame 0 is a key frame, so it can be decoded with nothing before it. The 1234 is its
        // timestamp, which has to come back with the displayed signal.
        feedWindow(rig.window, 0, clip[0], 1234);
        QVERIFY(displayed.wait(5000));
        QCOMPARE(displayed.first().at(0).toString(), QStringLiteral("alice"));
        QCOMPARE(displayed.first().at(1).toLongLong(), 1234);
        rig.window.statusTick();
        QCOMPARE(rig.window.connectionState(), Connected);
        QVERIFY(rig.window.statusLine().startsWith(QStringLiteral("416×240 ")));
        QCOMPARE(rig.window.metrics.value("width").toInt(), 416);

        // Fragments go on, pictures stop: after 5000 ms only packets arrive.
        rig.now += 5001;
        // Sent after the clock has moved, so the last packet is fresh while the last picture is
        // 5001 ms old. Without it both would be stale and the state would drop to waiting instead.
        rig.junkFragment();
        rig.window.statusTick();
        QCOMPARE(rig.window.connectionState(), PacketsOnly);
        QVERIFY(log.contains(QStringLiteral("frames=1; ") + Connected));
    }

    void firstFrameTimeIsTheFirstPaint()
    {
        const auto clip = smallClip(1);
        WindowRig rig;
        rig.window.resize(640, 480);
        // The window must really be on screen, since the time under test is taken at a paint and a
        // hidden widget gets none.
        rig.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window));
        QSignalSpy painted(rig.window.displayWidget(), &Stream_Display_Widget::framePainted);
        rig.window.onStartDisplay();
        // The display started at 0 on the hand-moved clock and the frame arrives at 250, so the
        // status must say 250 ms however long decoding really takes.
        rig.now += 250;
        feedWindow(rig.window, 0, clip[0], 1);
        QVERIFY(painted.wait(5000));
        rig.window.statusTick();
        QVERIFY2(rig.window.statusLine().endsWith(QStringLiteral("первый кадр 250 мс")), qPrintable(rig.window.statusLine()));
    }

    void volumeSliderGain_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<float>("gain");
        QTest::newRow("0") << 0 << 0.0f;
        QTest::newRow("100") << 100 << 1.0f;
        QTest::newRow("200") << 200 << 2.0f;
        QTest::newRow("35") << 35 << 0.35f;
    }

    void volumeSliderGain()
    {
        QFETCH(int, value);
        QFETCH(float, gain);
        Stream_Window window(QStringLiteral("alice"));
        auto* slider = window.findChild<QSlider*>(QStringLiteral("streamAudioVolume"));
        // A slider emits nothing when set to the value it already has. It starts at 100, so the
        // row for 100 first moves it to 50; this happens before the spy exists, leaving exactly
        // one signal to count. The gain is the value over 100, so 35 gives 0.35.
        slider->setValue(value == 100 ? 50 : 100);
        QSignalSpy gains(&window, &Stream_Window::audioGainChanged);
        slider->setValue(value);
        QCOMPARE(gains.count(), 1);
        QCOMPARE(gains.first().at(0).toString(), QStringLiteral("alice"));
        QCOMPARE(gains.first().at(1).toFloat(), gain);
    }

    void dockStateAndToggle_data()
    {
        QTest::addColumn<bool>("detached");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("text");
        QTest::newRow("detached, offered") << true << true << QStringLiteral("Вернуть в приложение");
        QTest::newRow("docked, not offered") << false << false << QStringLiteral("Открыть отдельно");
        QTest::newRow("docked, offered") << false << true << QStringLiteral("Открыть отдельно");
    }

    void dockStateAndToggle()
    {
        QFETCH(bool, detached);
        QFETCH(bool, visible);
        QFETCH(QString, text);
        Stream_Window window(QStringLiteral("alice"));
        // The two flags act apart: the first picks the action's text, the second only whether the
        // action is offered.
        window.setDockState(detached, visible);
        auto* action = window.findChild<QAction*>(QStringLiteral("toggleStreamDock"));
        QCOMPARE(action->isVisible(), visible);
        QCOMPARE(action->text(), text);
        QSignalSpy toggles(&window, &Stream_Window::dockToggleRequested);
        // The request is expected in the hidden row as well, because hiding an action does not
        // stop it from being triggered by code.
        action->trigger();
        QCOMPARE(toggles.count(), 1);
        QCOMPARE(toggles.first().first().toString(), QStringLiteral("alice"));
    }

    void closingHidesAndStops()
    {
        WindowRig rig;
        Stream_Window& window = rig.window;
        QSignalSpy shown(&window, &Stream_Window::windowShown);
        QSignalSpy closed(&window, &Stream_Window::windowClosed);
        QSignalSpy stops(&window, &Stream_Window::stopDisplayRequested);
        window.showStream();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("alice"));
        window.onStartDisplay();
        QVERIFY(rig.handlerProcessing());

        window.showStream(); // already visible: nothing
        QCOMPARE(shown.count(), 1);

        // The return value tells only that the close event was refused; that the window hides
        // itself all the same has to be checked separately.
        QVERIFY(!window.close()); // the close is ignored: the window stays
        QVERIFY(!window.isVisible());
        QCOMPARE(stops.count(), 1);
        QCOMPARE(closed.count(), 1);
        QCOMPARE(closed.first().first().toString(), QStringLiteral("alice"));
        // Hiding is not enough: the pipeline must have stopped too, or it would go on working for
        // a window nobody sees.
        QVERIFY(!rig.handlerProcessing());

        window.showStream();
        QVERIFY(window.isStreamVisible());
        QCOMPARE(shown.count(), 2);
        window.hideStream();
        QVERIFY(!window.isStreamVisible());
    }

    // The pipeline's signals reach the window's users with the streamer's name.
    void relaysCarryTheStreamer()
    {
        WindowRig rig;
        QSignalSpy keyframes(&rig.window, &Stream_Window::keyframeRequested);
        QSignalSpy errors(&rig.window, &Stream_Window::decoderError);
        QSignalSpy drops(&rig.window, &Stream_Window::frameDropped);
        QSignalSpy repairs(&rig.window, &Stream_Window::fragmentsRequested);
        QSignalSpy statistics(&rig.window, &Stream_Window::statisticsUpdated);
        // Starting the display is enough to make the pipeline ask for a key frame; no fragment has
        // been fed yet.
        rig.window.onStartDisplay();
        QVERIFY(keyframes.wait(5000));
        QCOMPARE(keyframes.first().first().toString(), QStringLiteral("alice"));

        // Piece 0 of 1 makes the frame complete at once, so the junk reaches the decoder and fails
        // there. The error is already counted when the drop arrives, which is why it needs no wait
        // of its own.
        rig.window.onVideoMessageReceived(QByteArray(500, '\x55'), 3, 0, 1, 1, 77); // a key frame of junk
        QVERIFY(drops.wait(5000));
        QCOMPARE(drops.first().at(0).toString(), QStringLiteral("alice"));
        QCOMPARE(drops.first().at(1).toLongLong(), 77);
        QCOMPARE(drops.first().at(2).toString(), QStringLiteral("Ожидание ключевого кадра после ошибки декодирования"));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(0).toString(), QStringLiteral("alice"));

        // Only piece 0 of 3 of frame 9 arrives, so the repair request must name exactly pieces 1
        // and 2.
        rig.window.onVideoMessageReceived(QByteArray(500, 'a'), 9, 0, 3, 0, 90); // two fragments never come
        QVERIFY(repairs.wait(5000));
        QCOMPARE(repairs.first().at(0).toString(), QStringLiteral("alice"));
        QCOMPARE(repairs.first().at(1).toUInt(), 9u);
        QCOMPARE(repairs.first().at(2).value<QList<int>>(), (QList<int>{1, 2}));

        Video_Handler* handler = rig.window.receiveHandler();
        // The tick is run by hand on the pipeline's thread. Its figures still have to travel to
        // the window's thread, so the checks after it retry while events are processed.
        QMetaObject::invokeMethod(handler, [handler] { handler->statisticsTick(); }, Qt::BlockingQueuedConnection);
        QTRY_COMPARE(statistics.count(), 1);
        QCOMPARE(statistics.first().at(0).toString(), QStringLiteral("alice"));
        QCOMPARE(statistics.first().at(3).toInt(), 1); // the failed frame
        QTRY_VERIFY(rig.window.metrics.contains("decodedFps"));
        for (const char* key : {"loss", "jitter", "decodeMs", "recovered", "pending"})
            QVERIFY(rig.window.metrics.contains(key));
        QCOMPARE(rig.window.metrics.value("pending").toInt(), 2);
        rig.window.statusTick();
        QCOMPARE(rig.window.metrics.value("dropped").toInt(), 1);
        // Eight keys from the status tick plus six from the pipeline: decodedFps and the five
        // looped over above. The later status tick must therefore add to the object and not
        // replace it.
        QCOMPARE(rig.window.metrics.size(), 14);
        // Ten characters are exactly the length of the expected text, so a count of 11 would shift
        // the cut and fail.
        QCOMPARE(rig.window.displayWidget()->overlayText().right(10), QStringLiteral("Dropped: 1"));
    }

    // Docked into a tab widget and floated again while frames arrive, the picture keeps updating.
    void keepsUpdatingWhenDockedAndFloated()
    {
        const auto clip = smallClip(90);
        QCOMPARE(clip.size(), 90);
        QTabWidget host;
        host.resize(800, 600);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // Held by a plain pointer because ownership moves: the test has it first, the tab widget
        // while it is docked, and the test again once the parent is cleared.
        auto* window = new Stream_Window(QStringLiteral("alice"));
        QSignalSpy painted(window->displayWidget(), &Stream_Display_Widget::framePainted);
        window->showStream();
        window->onStartDisplay();
        quint32 next = 0;
        // Feeds frames until a few more pictures were painted than before.
        auto feedUntilPainted = [&](int more) {
            // The frame counter lives outside this lambda, so each call goes on with the next
            // frame id and the stream stays unbroken across docking and floating.
            const qsizetype target = painted.count() + more;
            // Bounded at 300 turns of 10 ms, about three seconds, so a window that stops painting
            // fails the check and does not hang. Once the 90 frames are used up it only waits for
            // paints still to come.
            for (int guard = 0; guard < 300 && painted.count() < target; ++guard) {
                if (next < 90) {
                    feedWindow(*window, next, clip[int(next)], next * 33);
                    ++next;
                }
                QTest::qWait(10);
            }
            return painted.count() >= target;
        };
        QVERIFY(feedUntilPainted(3));

        // Changing a widget's parent hides it, so both moves are followed by showStream before any
        // paint can be expected.
        window->setParent(&host);
        host.addTab(window, QStringLiteral("alice"));
        host.setCurrentWidget(window);
        window->setDockState(false, true);
        window->showStream();
        QVERIFY(feedUntilPainted(3));

        host.removeTab(host.indexOf(window));
        // Removing the tab does not delete the page or free it from the host; clearing the parent
        // with the window flag makes it a top-level window again.
        window->setParent(nullptr, Qt::Window);
        window->setDockState(true, true);
        window->showStream();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(feedUntilPainted(3));
        // A readable number shows that the picture is the decoded test pattern and not a blank
        // surface.
        QCOMPARE(testsupport::readPatternNumber(window->displayWidget()->shownImage()).has_value(), true);
        delete window;
    }

    // Destroying a window whose pipeline is busy stops it and joins its thread; the pipeline is
    // deleted with the thread.
    void destructionJoinsTheBusyThread()
    {
        testsupport::H264ClipOptions options;
        options.size = QSize(1280, 720);
        options.frames = 6;
        const auto clip = testsupport::encodeH264Clip(options);
        QCOMPARE(clip.size(), 6);
        // Where the pipeline stands when the delete lands depends on thread timing, so one round
        // would try only one such moment.
        for (int round = 0; round < 3; ++round) {
            auto* window = new Stream_Window(QStringLiteral("alice"));
            // The guarded pointer turns null when the pipeline is destroyed, so it can be asked
            // after the delete, when a plain pointer would dangle.
            QPointer<Video_Handler> handler = window->receiveHandler();
            QThread* thread = window->receiveThread();
            QSignalSpy finished(thread, &QThread::finished);
            window->onStartDisplay();
            // No events are processed between feeding and deleting, so the window is destroyed
            // without waiting for these 1280×720 frames to be shown.
            for (int i = 0; i < clip.size(); ++i)
                feedWindow(*window, quint32(i), clip[i], i);
            delete window;
            // Read straight after the delete with no event loop in between: the thread must have
            // finished inside the destructor. The spy keeps its own record, so it can be read even
            // if the thread object is gone.
            QCOMPARE(finished.count(), 1);
            QVERIFY(handler.isNull());
        }
    }
};

QUORLANE_GUI_TEST_MAIN(TestStreamWindow)
#include "tst_stream_window.moc"
