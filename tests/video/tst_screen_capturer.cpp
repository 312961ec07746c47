/*
 * Checks the capturer's schedule, keyframe rule, sizes, sending pace, statistics and errors
 * against a scripted encoder on a clock that the test moves by hand, so the expected numbers are
 * exact. A test gives the rig a picture and starts it, which already takes the first capture.
 * `tick` then fires the capture timer with the clock as it stands, `runCaptureTimer` first moves
 * the clock on by the armed delay, and `advanceMs` lets fragments leave. Results are read from the
 * lists the rig fills, from the encoder script's record of opens and calls, and from the probe
 * into the capturer's state.
 */
#include "video/screen_capturer.h"

#include "tests/support/gui_test_main.h"
#include "tests/video/capture_rig.h"

#include <QRegularExpression>
#include <QTest>

using Output = FakeEncoderScript::Output;

namespace {

QImage filled(QSize size, QColor colour = Qt::darkGreen)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

class TestScreenCapturer : public QObject
{
    Q_OBJECT

private slots:
    void firstTwoCapturesRunBackToBack_data()
    {
        QTest::addColumn<bool>("afterSetFps");
        QTest::newRow("after the start") << false;
        QTest::newRow("after a rate change") << true;
    }

    void firstTwoCapturesRunBackToBack()
    {
        QFETCH(bool, afterSetFps);
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        if (afterSetFps) {
            // Brings the capture into its steady rhythm first, so that the delay of 0 below comes
            // from `setFps` and not from the start.
            for (int i = 0; i < 3; ++i)
                QVERIFY(rig.runCaptureTimer());
            rig.captures.clear();
            rig.advanceMs(10);
            // The period was 33,333 µs already: an unchanged rate restarts the schedule too.
            rig.capturer->setFps(30); // re-armed at once
            QCOMPARE(rig.capturer->armedCaptureDelayMsForTesting(), 0);
            QVERIFY(rig.tick());
        }
        QCOMPARE(rig.captures.size(), 1);
        QCOMPARE(rig.capturer->armedCaptureDelayMsForTesting(), 0);
        QVERIFY(rig.tick());
        QCOMPARE(rig.captures.size(), 2);
        QCOMPARE(rig.captures[1].timestamp, rig.captures[0].timestamp);
        // From then on one period (33,333 µs, waited as 34 ms then 33 ms) apart.
        QCOMPARE(rig.capturer->armedCaptureDelayMsForTesting(), 34);
        QVERIFY(rig.runCaptureTimer());
        QCOMPARE(rig.captures[2].timestamp - rig.captures[1].timestamp, 34);
        QCOMPARE(rig.capturer->armedCaptureDelayMsForTesting(), 33);
        // The due time grows by exact periods and not from when the timer fired. The third capture
        // ran at 34,000 µs, 667 µs late, yet the next is due at 2 * 33,333 = 66,666; that leaves
        // 32,666 µs, rounded up to 33 ms.
        QCOMPARE(rig.probe().nextCaptureDueUs() - rig.captures[1].timestamp * 1000, 66666);
    }

    // A timer that fires before the due time takes no picture and is armed for what is left.
    // Rounding up keeps it from firing early once more.
    void earlyTimerWaitsTheRest()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        QVERIFY(rig.tick()); // due again 33,333 µs from now
        rig.advanceMs(20);
        rig.capturer->captureTickForTesting();
        QCOMPARE(rig.captures.size(), 2); // nothing captured
        QCOMPARE(rig.capturer->armedCaptureDelayMsForTesting(), 14); // 13,333 µs, rounded up
    }

    void steadyRateAt144Fps()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(64, 36));
        rig.capturer->setFps(144);
        QVERIFY(rig.start());
        const qint64 startMs = rig.nowMs();
        while (rig.nowMs() < startMs + 3000)
            QVERIFY(rig.runCaptureTimer());
        // Waits are whole milliseconds, the schedule counts 6944 µs periods: 144 in every second.
        for (int second = 1; second < 3; ++second) {
            // Second 0 is left out because the pair of captures at its start gives it 145. The
            // 144th period ends at 999,936 µs and its capture runs at 1000 ms, so it opens second
            // 1.
            int inSecond = 0;
            for (const CaptureRig::Capture& capture : std::as_const(rig.captures)) {
                const qint64 at = capture.timestamp - startMs;
                inSecond += at >= second * 1000 && at < (second + 1) * 1000;
            }
            QCOMPARE(inSecond, 144);
        }
    }

    void lateTickCatchesUpOnceNotInABurst()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(64, 36));
        QVERIFY(rig.start());
        for (int i = 0; i < 4; ++i)
            QVERIFY(rig.runCaptureTimer());
        rig.captures.clear();
        // The last capture was 100 ms after the start and the next is due at 133.3 ms; this tick
        // comes at 384 ms.
        rig.advanceMs(250 + rig.capturer->armedCaptureDelayMsForTesting()); // seven periods late
        QVERIFY(rig.tick());
        QCOMPARE(rig.capturer->armedCaptureDelayMsForTesting(), 0); // the next one at once
        QVERIFY(rig.tick());
        // 34 ms is a full period from this tick. On the old grid the next slot would have been at
        // 400 ms, 16 ms away, so the missed periods are given up and the schedule starts afresh.
        QCOMPARE(rig.capturer->armedCaptureDelayMsForTesting(), 34); // then the schedule again
        // Same moment, not yet due: this tick takes no picture, and the count stays at two.
        QVERIFY(rig.tick());
        QCOMPARE(rig.captures.size(), 2);
    }

    // A key request is honoured by the first frame captured at least 250 ms after the last
    // forced keyframe; requests meanwhile change nothing.
    void keyRequestWaitsForTheHoldOff()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        const qint64 keyAt = rig.nowMs();
        QVERIFY(rig.tick());
        QCOMPARE(rig.probe().lastKeyframeMs(), keyAt);
        for (int i = 0; i < 3; ++i)
            QVERIFY(rig.runCaptureTimer()); // 34, 67, 100 ms
        rig.capturer->ApplyFeedback(1, true);
        QVERIFY(rig.probe().keyframeRequested());
        // The captures go on at 134, 167, 200, 234, 267 and 300 ms. Those up to 234 are inside the
        // 250 ms hold-off, so the request waits and is met at 267. The second one, made at 167,
        // finds the first still waiting and adds no keyframe of its own: the frame at 300 isn't
        // one.
        while (rig.nowMs() < keyAt + 300) {
            QVERIFY(rig.runCaptureTimer());
            if (rig.nowMs() - keyAt == 167)
                rig.capturer->ApplyFeedback(1, true);
        }
        const QList<FakeEncoderScript::Call> calls = rig.script->takeCalls();
        QList<qint64> keyTimes;
        for (const FakeEncoderScript::Call& call : calls) {
            if (call.forceKey)
                keyTimes.append(call.timestamp - keyAt);
        }
        QCOMPARE(keyTimes, (QList<qint64>{0, 267}));
        QVERIFY(!rig.probe().keyframeRequested());
        const QList<EncodedVideoFrame> frames = rig.sentFrames();
        QCOMPARE(frames.size(), calls.size());
        QVERIFY(frames.first().isKey);
    }

    void periodicKeyframesFollowTheInterval()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        const qint64 startMs = rig.nowMs();
        rig.capturer->ApplyFeedback(2, false);
        while (rig.nowMs() < startMs + 4500)
            QVERIFY(rig.runCaptureTimer());
        QList<qint64> keyTimes;
        for (const FakeEncoderScript::Call& call : rig.script->takeCalls()) {
            if (call.forceKey)
                keyTimes.append(call.timestamp - startMs);
        }
        // 60 periods make 1,999,980 µs, which the whole-millisecond wait turns into 2000 ms, so
        // the interval is met by that very capture and not one period later.
        QCOMPARE(keyTimes, (QList<qint64>{0, 2000, 4000}));
    }

    void feedbackSetsIntervalAndRequest_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("request");
        QTest::addColumn<int>("storedInterval");
        QTest::newRow("(0, false)") << 0 << false << 1;
        QTest::newRow("(20, true)") << 20 << true << 10;
        QTest::newRow("(5, false)") << 5 << false << 5;
    }

    void feedbackSetsIntervalAndRequest()
    {
        QFETCH(int, interval);
        QFETCH(bool, request);
        QFETCH(int, storedInterval);
        CaptureRig rig;
        rig.capturer->ApplyFeedback(3, true); // a request waiting from before
        rig.capturer->ApplyFeedback(interval, request);
        // The interval is kept within 1 to 10 seconds: 0 becomes 1 and 20 becomes 10.
        QCOMPARE(rig.probe().keyIntervalSeconds(), storedInterval);
        QVERIFY(rig.probe().keyframeRequested()); // false never clears one
        rig.capturer->StopCapture();
        // A stop puts back the interval of 1 second and drops the request, even with no capture
        // running.
        QCOMPARE(rig.probe().keyIntervalSeconds(), 1);
        QVERIFY(!rig.probe().keyframeRequested());
    }

    void encodeSizes_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<int>("quality");
        QTest::addColumn<QSize>("encoded");
        QTest::newRow("3840x2160 at Low") << QSize(3840, 2160) << 0 << QSize(852, 480);
        QTest::newRow("3840x2160 at Medium") << QSize(3840, 2160) << 1 << QSize(1280, 720);
        QTest::newRow("1366x768 at Medium") << QSize(1366, 768) << 1 << QSize(1280, 720);
        QTest::newRow("1920x1200 at High") << QSize(1920, 1200) << 2 << QSize(1728, 1080);
        QTest::newRow("1280x720 at High stays") << QSize(1280, 720) << 2 << QSize(1280, 720);
        QTest::newRow("1001x601 below the cap") << QSize(1001, 601) << 1 << QSize(1000, 600);
        QTest::newRow("3x3") << QSize(3, 3) << 1 << QSize(2, 2);
        // 2x2 is the smallest size given: rounding 1 down to even would leave 0.
        QTest::newRow("1x1") << QSize(1, 1) << 4 << QSize(2, 2);
        QTest::newRow("5120x2880 at Ultra") << QSize(5120, 2880) << 3 << QSize(2560, 1440);
        QTest::newRow("7680x4320 at Native") << QSize(7680, 4320) << 4 << QSize(3840, 2160);
        // The cap is on the height even for tall pictures: 1080 * 720 / 1920 = 405, down to the
        // even 404.
        QTest::newRow("tall 1080x1920 at Medium") << QSize(1080, 1920) << 1 << QSize(404, 720);
    }

    void encodeSizes()
    {
        QFETCH(QSize, picture);
        QFETCH(int, quality);
        QFETCH(QSize, encoded);
        QCOMPARE(Screen_Capturer::encodeSize(picture, quality), encoded);
    }

    // A new size reopens the encoder, and the reopened encoder starts with a keyframe.
    void sizeChangeReopensWithAKeyframe()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(1280, 720));
        QVERIFY(rig.start());
        QVERIFY(rig.tick());
        rig.picture = filled(QSize(1920, 1080)); // capped to the same 1280x720: no reopen
        QVERIFY(rig.runCaptureTimer());
        rig.capturer->setQuality(Screen_Capturer::QualityLow); // applies from the next encode
        QVERIFY(rig.runCaptureTimer());
        QVERIFY(rig.runCaptureTimer());
        QCOMPARE(rig.script->openSettings.size(), 2);
        QCOMPARE(rig.script->openSettings[0].size, QSize(1280, 720));
        QCOMPARE(rig.script->openSettings[1].size, QSize(852, 480));
        QVERIFY(rig.script->openSettings[1].keyframesOnDemand);
        const QList<FakeEncoderScript::Call> calls = rig.script->takeCalls();
        QList<bool> keys;
        for (const FakeEncoderScript::Call& call : calls)
            keys.append(call.forceKey);
        // One entry per capture: the start, the tick, the larger picture, then the first capture
        // after `setQuality`, which opens the second encoder and so is forced, and the one after
        // it.
        QCOMPARE(keys, (QList<bool>{true, false, false, true, false}));
        QCOMPARE(calls[2].inputSize, QSize(1920, 1080)); // the encoder scales
        QVERIFY(rig.sentFrames()[3].isKey);
    }

    void bitrateChangeReopens()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        QVERIFY(rig.tick());
        rig.capturer->setBitrateKbps(2500);
        // The size is the same as before; the new bitrate alone makes the next encode reopen.
        QVERIFY(rig.runCaptureTimer());
        QCOMPARE(rig.script->openSettings.size(), 2);
        QCOMPARE(rig.script->openSettings[1].bitrateKbps, 2500);
    }

    // After an idle stretch the bucket is full: a 300-fragment frame leaves as 32 fragments in
    // each of nine 1 ms ticks, then 4 per tick.
    void burstAfterIdle()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        rig.script->script("h264_nvenc", {Output{Output::Frame, 300 * 800, 1, {}}});
        rig.script->holdEncodes = true;
        // Started directly: `rig.start()` returns with the first encode finished, which can't
        // happen while encodes are held.
        rig.capturer->StartCapture();
        // The allowance grows by 4 a millisecond, so 64 idle milliseconds bring 256, the full
        // bucket.
        for (int ms = 0; ms < 64; ++ms)
            rig.advanceMs(1);
        QCOMPARE(rig.probe().sendTokens(), 256);
        rig.script->released.release();
        QVERIFY(rig.settle());
        QCOMPARE(rig.probe().sendingFragments(), 300);
        QList<int> perTick;
        // The bound of 100 ticks turns a stalled sender into a failed comparison and not an
        // endless loop.
        while (rig.fragments.size() < 300 && perTick.size() < 100) {
            const qsizetype before = rig.fragments.size();
            rig.advanceMs(1);
            perTick.append(int(rig.fragments.size() - before));
        }
        // A tick sends at most 32 and gets 4 back. From 256 the balance falls to 224, 196, 168,
        // 140, 112, 84, 56, 28 and 0, so nine ticks send 288; after that only the 4 new ones a
        // tick are left, and three ticks finish the 300.
        QCOMPARE(perTick, (QList<int>{32, 32, 32, 32, 32, 32, 32, 32, 32, 4, 4, 4}));
        rig.script->holdEncodes = false;
        // Leaves no encode waiting on the semaphore when the rig is taken down.
        rig.script->released.release(100);
    }

    void sendingPacesFourPerMillisecond()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        // Two frames of 40 fragments: the second waits behind the first and follows in the same tick.
        rig.script->script("h264_nvenc", {Output{Output::Frame, 40 * 800, 1, {}}, Output{Output::Frame, 40 * 800, 0, {}}});
        QVERIFY(rig.start());
        QVERIFY(rig.fragments.isEmpty());
        rig.capturer->captureTickForTesting();
        QVERIFY(rig.settle());
        // The first frame's 40 are already being sent, so these are the second frame's.
        QCOMPARE(rig.probe().waitingFragments(), 40);
        QList<int> perTick;
        while (rig.fragments.size() < 80) {
            const qsizetype before = rig.fragments.size();
            rig.advanceMs(1);
            perTick.append(int(rig.fragments.size() - before));
        }
        // With no idle time before it there is no saved allowance and so no burst: 80 fragments at
        // 4 a tick take 20 ticks.
        QCOMPARE(perTick, QList<int>(20, 4));
        // In order, and every fragment once.
        QCOMPARE(rig.sentFrames().size(), 2);
        QCOMPARE(rig.sentFrames()[1].frameId, rig.sentFrames()[0].frameId + 1);
    }

    void latestPictureWins()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        rig.script->holdEncodes = true;
        rig.capturer->StartCapture(); // picture 1 in flight
        const qint64 first = rig.nowMs();
        rig.advanceMs(40);
        rig.capturer->captureTickForTesting(); // picture 2 waits
        rig.advanceMs(40);
        rig.capturer->captureTickForTesting(); // picture 3 replaces it
        const qint64 third = rig.nowMs();
        QCOMPARE(rig.captures.size(), 3);
        // Two permits for three captures: picture 2 never reaches the encoder.
        rig.script->released.release(2);
        // The encodes run on another thread, so their count is waited for before the results are
        // collected.
        QTRY_COMPARE_WITH_TIMEOUT(rig.script->callCount(), 2, 30000);
        QVERIFY(rig.settle());
        const QList<FakeEncoderScript::Call> calls = rig.script->takeCalls();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].timestamp, first);
        QCOMPARE(calls[1].timestamp, third);
        rig.script->holdEncodes = false;
    }

    void frameIdsContinueAcrossStopAndStart()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        QVERIFY(rig.tick());
        QVERIFY(rig.runCaptureTimer());
        rig.capturer->StopCapture();
        QVERIFY(rig.start());
        QVERIFY(rig.tick());
        // Both new frames go out in this millisecond: 1000 bytes at payload 800 make 2 fragments,
        // and 4 are allowed.
        rig.advanceMs(1);
        const QList<EncodedVideoFrame> frames = rig.sentFrames();
        QCOMPARE(frames.size(), 5);
        // Ids 0 to 2 belong to the first capture and 3 and 4 to the second; a receiver sees no
        // jump back at a restart.
        for (int i = 0; i < frames.size(); ++i)
            QCOMPARE(frames[i].frameId, quint32(i));
        QVERIFY(frames[3].isKey); // a new capture starts with a keyframe
    }

    void resultOfAnEarlierCaptureIsDropped()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        rig.script->holdEncodes = true;
        rig.capturer->StartCapture();
        const qint64 old = rig.nowMs();
        rig.capturer->StopCapture();
        rig.advanceMs(5);
        QVERIFY(rig.capturer->StartCapture()); // its picture waits for the old job
        const qint64 fresh = rig.nowMs();
        QVERIFY(rig.probe().picturePending());
        rig.script->holdEncodes = false;
        rig.script->released.release(2);
        // Both jobs are encoded; the first result comes back after its capture was stopped and is
        // thrown away, without an error.
        QTRY_COMPARE_WITH_TIMEOUT(rig.script->callCount(), 2, 30000);
        QVERIFY(rig.settle());
        rig.advanceMs(1);
        const QList<EncodedVideoFrame> frames = rig.sentFrames();
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].timestamp, fresh);
        QVERIFY(frames[0].timestamp != old);
        QVERIFY(rig.errors.isEmpty());
    }

    void statisticsLine()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        const qint64 startMs = rig.nowMs();
        // Stops before the capture that would fall at 1000 ms. Two captures at 0 and 29 more from
        // 34 to 967 ms make the 31.
        while (rig.nowMs() + rig.capturer->armedCaptureDelayMsForTesting() < startMs + 1000)
            QVERIFY(rig.runCaptureTimer());
        rig.ns = (startMs + 1000) * 1000000;
        rig.capturer->statisticsTickForTesting();
        QCOMPARE(rig.statistics.size(), 1);
        // 31 captures and frames of 1000 bytes each in one second; no desktop duplication.
        static const QRegularExpression line(QStringLiteral(
            "^Захват 31\\.0 · новые DXGI — · кодирование 31\\.0 · отправка 31\\.0 FPS · H\\.264 0\\.25 Мбит/с · "
            "кодирование \\d+\\.\\d мс$"));
        // 31 frames * 1000 bytes * 8 = 248,000 bits in a second, shown as 0.25. The encode time is
        // matched only by its form.
        QVERIFY2(line.match(rig.statistics[0]).hasMatch(), qPrintable(rig.statistics[0]));
        // The window starts again.
        rig.ns += 500 * 1000000LL;
        // No capture ran in these 500 ms, so counters that weren't cleared by the first line would
        // show here.
        rig.capturer->statisticsTickForTesting();
        QVERIFY2(rig.statistics[1].startsWith("Захват 0.0 · новые DXGI — · кодирование 0.0 · отправка 0.0 FPS · H.264 0.00"),
                 qPrintable(rig.statistics[1]));
    }

    void previewsAtMostEveryHundredMilliseconds()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(1920, 1200));
        QVERIFY(rig.start());
        const qint64 startMs = rig.nowMs();
        while (rig.nowMs() + rig.capturer->armedCaptureDelayMsForTesting() < startMs + 1000)
            QVERIFY(rig.runCaptureTimer());
        // Previews come at 0, 100, 200 and so on to 900 ms. These are capture times as well,
        // because three periods of 33,333 µs round up to 100 ms.
        QCOMPARE(rig.previews.size(), 10);
        for (int i = 1; i < rig.previews.size(); ++i)
            QVERIFY(rig.previews[i].second - rig.previews[i - 1].second >= 100);
        // Scaled to 540 lines with the shape kept: 1920 * 540 / 1200 = 864.
        QCOMPARE(rig.previews[0].first.size(), QSize(864, 540));
    }

    void encoderAnnouncedOncePerCapture()
    {
        CaptureRig rig;
        rig.script->openErrors.insert("h264_nvenc", "Cannot load libcuda.so.1");
        rig.script->openErrors.insert("h264_qsv", "unsupported");
        rig.script->openErrors.insert("h264_amf", "unavailable");
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        for (int i = 0; i < 4; ++i)
            QVERIFY(rig.runCaptureTimer());
        QCOMPARE(rig.encoderChanges, QStringList{"libx264 fallback"});
        QVERIFY(rig.logs.contains("h264_nvenc: Cannot load libcuda.so.1"));
        QVERIFY(rig.logs.contains("Selected H.264 encoder: libx264"));
        // A size change reopens "libx264" alone; still announced as a fallback, not again.
        rig.picture = filled(QSize(640, 360));
        QVERIFY(rig.runCaptureTimer());
        QCOMPARE(rig.script->attempts().last(), QString("libx264"));
        QCOMPARE(rig.encoderChanges.size(), 1);
        rig.capturer->StopCapture();
        QVERIFY(rig.start());
        // The announcement belongs to a capture, so a restart repeats it although the encoder is
        // the same.
        QCOMPARE(rig.encoderChanges, (QStringList{"libx264 fallback", "libx264 fallback"}));
    }

    void failuresEndTheCapture_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("null picture") << 0 << QString("Не удалось захватить изображение");
        QTest::newRow("window capture of window 0") << 1 << QString("Источник захвата экрана недоступен");
        QTest::newRow("encoder fails") << 2 << QString("libx264: broken");
        QTest::newRow("frame too large for payload 256") << 3 << QString("Видеокадр превышает лимит передачи");
    }

    void failuresEndTheCapture()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        bool started = true;
        switch (kind) {
        case 0:
            rig.picture = QImage();
            started = rig.capturer->StartCapture();
            break;
        case 1:
            started = rig.capturer->StartCapture(Screen_Capturer::CaptureWindow, 0);
            break;
        case 2:
            // With a single candidate there is nothing to fall back to, so its failure becomes the
            // capture's error.
            rig.capturer->setEncoderCandidates({"libx264"});
            rig.script->openErrors.insert("libx264", "broken");
            started = rig.start();
            break;
        case 3:
            rig.capturer->setPayloadSize(256);
            // 1048577 is 4096 * 256 + 1, so the last byte needs fragment 4097, one above the limit
            // of 4096.
            rig.script->script("h264_nvenc", {Output{Output::Frame, 1048577, 1, {}}});
            started = rig.start();
            break;
        }
        // Encoder failures and oversized frames are found after the start, so outstanding results
        // are let in before the checks.
        QVERIFY(rig.settle());
        QCOMPARE(rig.errors, QStringList{error});
        QVERIFY(!rig.probe().capturing());
        QVERIFY(rig.fragments.isEmpty());
        QCOMPARE(StreamingClock::liveUsers(), 0);
        if (kind == 1)
            QVERIFY(!started);
        if (kind == 0)
            QCOMPARE(rig.captures.size(), 1); // reported before the capture stops
    }

    void largestFrameFitsAtPayload800()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        // 3276800 / 800 = 4096 fragments, exactly the limit.
        rig.script->script("h264_nvenc", {Output{Output::Frame, 3276800, 1, {}}});
        QVERIFY(rig.start());
        QCOMPARE(rig.probe().sendingFragments(), 4096);
        QVERIFY(rig.errors.isEmpty());
    }

    void startOffTheGuiThreadFails()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        bool started = true;
        QThread* thread = QThread::create([&] { started = rig.capturer->StartCapture(); });
        thread->start();
        QVERIFY(thread->wait(30000));
        delete thread;
        QVERIFY(!started);
        QVERIFY(!rig.probe().capturing());
        // The error is waited for, since a signal from another thread reaches the rig through the
        // event loop.
        QTRY_COMPARE_WITH_TIMEOUT(rig.errors, QStringList{"Источник захвата экрана недоступен"}, 30000);
    }

    void streamingClockCountsCaptures()
    {
        CaptureRig first;
        CaptureRig second;
        first.picture = second.picture = filled(QSize(64, 36));
        QCOMPARE(StreamingClock::liveUsers(), 0);
        QVERIFY(first.start());
        QVERIFY(first.start()); // already running: nothing changes
        QCOMPARE(StreamingClock::liveUsers(), 1);
        QVERIFY(second.start());
        QCOMPARE(StreamingClock::liveUsers(), 2);
        first.capturer->StopCapture();
        QCOMPARE(StreamingClock::liveUsers(), 1);
        // Destroying a running capturer gives up its use of the clock as a stop does.
        second.capturer.reset();
        QCOMPARE(StreamingClock::liveUsers(), 0);
    }

    void settingsIgnoredWhileCapturing()
    {
        CaptureRig rig;
        rig.picture = filled(QSize(320, 180));
        QVERIFY(rig.start());
        rig.capturer->setCrf(30);
        rig.capturer->setEncoderCandidates({"h264_qsv"});
        QVERIFY(rig.runCaptureTimer());
        rig.capturer->StopCapture();
        QVERIFY(rig.start());
        // The restart still opens with 20: a value set during a capture is ignored, not kept for
        // the next one.
        QCOMPARE(rig.script->openSettings.last().crf, 20);
        QCOMPARE(rig.script->attempts().last(), QString("h264_nvenc"));
    }
};

QUORLANE_GUI_TEST_MAIN(TestScreenCapturer)
#include "tst_screen_capturer.moc"
