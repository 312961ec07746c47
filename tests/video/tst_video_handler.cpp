/*
 * Drives a Video_Handler with fragments and whole frames on a clock the tests set by hand, and
 * checks what it decodes, holds back, drops and reports. Most tests go through a HandlerRig: feed
 * and send bring input in, advance lets time pass, and the recorded signals and the handler's
 * counters show the outcome. Fragments are joined in the reassembly, whole frames wait in a ready
 * buffer until they can be decoded in order, and a test stops at a stage by withholding a
 * fragment, an earlier frame or a key frame. Three tests build the handler without the rig, to
 * reach its setters, its packet queue and the crossing between threads.
 */
#include "video/video_handler.h"

#include "tests/support/test_main.h"
#include "tests/video/handler_rig.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>

#include <thread>

using testsupport::HandlerRig;
using testsupport::clip;

namespace {

// The optional makes a comparison fail when no number could be read, instead of matching some
// default value.
std::optional<quint32> numberOf(const QImage& picture)
{
    return testsupport::readPatternNumber(picture);
}

// Fills size / 4 whole words, so 1000 bytes take 250 of them. The same seed gives the same words
// again; the callers care about the size of a frame, not about its content.
QByteArray junk(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

} // namespace

// Qt Test runs each private slot as a test, except those ending in _data, which supply the rows
// that the slot of the same name fetches.
class TestVideoHandler : public QObject
{
    Q_OBJECT

private slots:
    // A handler without a key frame asks at its first drain and then again every 250 ms until one
    // decodes. The checks stand on both sides of the limit: nothing new 249 ms after the first
    // request, the second one at 250.
    void keyframeRequestsWhileWaiting()
    {
        HandlerRig rig;
        rig.advance(10);
        QCOMPARE(rig.keyRequests.count(), 1); // the first drain asks at once
        rig.advance(249);
        QCOMPARE(rig.keyRequests.count(), 1);
        rig.advance(1);
        QCOMPARE(rig.keyRequests.count(), 2); // 250 ms later
        rig.advance(100);
        const auto frames = clip(1);
        // The key frame comes 100 ms after the second request, before a third is due, so the count
        // of 2 holds for the rest of the test.
        rig.feed(0, frames[0]);
        QCOMPARE(rig.decodedIds(), QList<quint32>{0});
        // A step of 300 ms is longer than the 250 ms between requests, so a handler that still
        // asked would raise the count here.
        for (int i = 0; i < 5; ++i)
            rig.advance(300);
        QCOMPARE(rig.keyRequests.count(), 2); // none once a key frame decoded
        QVERIFY(!rig.handler.isWaitingForKeyframe());
    }

    // Frames before a key frame wait; the key frame decodes first, then those after it in order,
    // and the older ones leave without counting as dropped.
    void framesWaitForTheKeyFrame()
    {
        const auto frames = clip(6, {0, 3});
        HandlerRig rig;
        // The clip has key frames at 0 and 3, so 1, 4 and 5 are predicted frames with nothing
        // decoded that they could start from.
        for (quint32 id : {1u, 4u, 5u})
            rig.feed(id, frames[int(id)]);
        QVERIFY(rig.frames.isEmpty());
        QCOMPARE(rig.handler.readyFrameCount(), 3);
        rig.feed(3, frames[3]);
        QCOMPARE(rig.decodedIds(), (QList<quint32>{3, 4, 5}));
        QCOMPARE(numberOf(rig.lastPicture()), std::optional<quint32>(5));
        QCOMPARE(rig.handler.readyFrameCount(), 0);
        QCOMPARE(rig.handler.droppedFrameCount(), 0);
        // The byte count has to fall together with the frame count, also for frame 1, which left
        // the buffer without being decoded.
        QCOMPARE(rig.handler.readyByteCount(), 0);
    }

    void missingFrameAfterDecoding_data()
    {
        // Frame 5 is lost in both rows. What differs is whether 7 can be decoded without it.
        QTest::addColumn<bool>("sevenIsKey");
        QTest::newRow("6 and 7 predicted") << false;
        QTest::newRow("7 a key frame") << true;
    }

    // 4 decoded, 5 never completes, 6 and 7 complete.
    void missingFrameAfterDecoding()
    {
        QFETCH(bool, sevenIsKey);
        const auto frames = clip(8, sevenIsKey ? QList<int>{0, 7} : QList<int>{0});
        HandlerRig rig;
        // These five decode as they arrive, which makes 5 the next frame expected and leaves 6 and
        // 7 behind a gap.
        for (quint32 id = 0; id <= 4; ++id)
            rig.feed(id, frames[int(id)]);
        QCOMPARE(rig.decodedIds().size(), 5);
        rig.feed(6, frames[6]);
        // 7 arrives 5 ms after 6, so 6 has waited 5 + 94 = 99 ms at the later check and 100 ms
        // after one more.
        rig.now += 5;
        rig.feed(7, frames[7]);
        if (sevenIsKey) {
            // Skipped at once to the key frame: one drop, 6 removed without counting.
            QCOMPARE(rig.decodedIds(), (QList<quint32>{0, 1, 2, 3, 4, 7}));
            QCOMPARE(numberOf(rig.lastPicture()), std::optional<quint32>(7));
            QCOMPARE(rig.handler.droppedFrameCount(), 1);
            QCOMPARE(rig.handler.readyFrameCount(), 0);
            return;
        }
        QCOMPARE(rig.decodedIds().size(), 5);
        rig.advance(94); // 99 ms after 6 completed: the gap may still fill
        QCOMPARE(rig.handler.droppedFrameCount(), 0);
        QCOMPARE(rig.handler.readyFrameCount(), 2);
        QVERIFY(!rig.handler.isWaitingForKeyframe());
        // At 100 ms, the default frame delay limit, the gap is taken as final. 6 and 7 leave in
        // one flush, which counts as one drop and not as two.
        rig.advance(1);
        QCOMPARE(rig.handler.droppedFrameCount(), 2); // entering the wait, and the flush
        QCOMPARE(rig.handler.readyFrameCount(), 0);
        QVERIFY(rig.handler.isWaitingForKeyframe());
        QCOMPARE(rig.decodedIds().size(), 5);
    }

    // The ready buffer takes 8 frames by default. The ninth empties it and is then stored itself,
    // so 1 frame of 1000 bytes remains and the eight that went count as a single drop.
    void ninthFrameFlushesTheEight()
    {
        HandlerRig rig;
        // None of these is flagged as a key frame, so the junk waits in the buffer instead of
        // going to the decoder.
        for (quint32 id = 1; id <= 8; ++id)
            rig.feed(id, junk(1000, id), false);
        QCOMPARE(rig.handler.readyFrameCount(), 8);
        QCOMPARE(rig.handler.droppedFrameCount(), 0);
        rig.feed(9, junk(1000, 9), false);
        QCOMPARE(rig.handler.readyFrameCount(), 1);
        QCOMPARE(rig.handler.readyByteCount(), 1000);
        QCOMPARE(rig.handler.droppedFrameCount(), 1);
        QVERIFY(rig.handler.isWaitingForKeyframe());
    }

    // The second row starts 11 ids before the wrap: 0xFFFFFFF5 + 11 is 0, so frames 0 to 10 of the
    // clip lie before it and 11 and 12 after it.
    void fragmentsOfDecodedFramesAreIgnored_data()
    {
        QTest::addColumn<quint32>("first"); // id of the clip's first frame
        QTest::newRow("ids 0 to 12") << 0u;
        QTest::newRow("across the 32-bit wrap") << 0xFFFFFFF5u; // 12 frames later the id is 1
    }

    // A fragment at or before the last decoded frame must not reach the reassembly, or it would
    // open a frame that can no longer be used. The order has to follow the wrap: in the second row
    // the old id 0xFFFFFFFF lies before the last decoded id 1, though a plain comparison calls it
    // larger.
    void fragmentsOfDecodedFramesAreIgnored()
    {
        QFETCH(quint32, first);
        const auto frames = clip(13, {0}, QSize(416, 240), first);
        HandlerRig rig;
        for (int i = 0; i <= 12; ++i)
            rig.feed(first + quint32(i), frames[i]);
        QCOMPARE(rig.decodedIds().size(), 13);
        QCOMPARE(rig.decodedIds().last(), first + 12);
        QCOMPARE(numberOf(rig.lastPicture()), std::optional<quint32>((first + 12) & 0xFFFFFF)); // the pattern carries 24 bits
        QCOMPARE(rig.handler.lastDecodedFrame(), std::optional<quint32>(first + 12));

        const quint64 before = rig.handler.reassembly().receivedFragments;
        // One id lies two behind the last decoded frame and the other is that frame itself, so the
        // limit is checked as inclusive.
        for (quint32 old : {first + 10, first + 12})
            rig.send(VideoFragment{QByteArray(100, 'x'), old, 0, 2, 0, 1});
        QCOMPARE(rig.handler.reassembly().receivedFragments, before);
        // The next id is let through. It stays open because just the first of its two fragments is
        // sent.
        rig.send(VideoFragment{QByteArray(100, 'x'), first + 13, 0, 2, 0, 1});
        QCOMPARE(rig.handler.reassembly().receivedFragments, before + 1);
        QCOMPARE(rig.handler.reassembly().openFrames(), 1);
    }

    void repairRequestsFollowDecoding()
    {
        const auto frames = clip(7, {0, 6});
        HandlerRig rig;
        rig.feed(0, frames[0]);

        // A frame after the last decoded one, missing its middle: asked for 20 ms after it opened.
        const auto pieces = HandlerRig::fragmentsOf(1, frames[1].data + QByteArray(2000, '\0'), false, 33);
        // The 2000 zero bytes lengthen the frame until it splits into three pieces, which gives it
        // a middle one to lose.
        QVERIFY(pieces.size() >= 3);
        rig.send(pieces[0]);
        rig.send(pieces[2]);
        rig.advance(19);
        QCOMPARE(rig.repairs.count(), 0);
        rig.advance(1);
        QCOMPARE(rig.repairs.count(), 1);
        // The signal carries the frame id first and then the indexes of the missing fragments.
        QCOMPARE(rig.repairs.first().at(0).toUInt(), 1u);
        QCOMPARE(rig.repairs.first().at(1).value<QList<int>>(), (QList<int>{1}));

        // Frame 5 half there when key frame 6 decodes: it falls behind and is never asked for.
        rig.repairs.clear();
        const auto five = HandlerRig::fragmentsOf(5, QByteArray(2000, '\1'), false, 5 * 33);
        rig.send(five[0]);
        rig.feed(6, frames[6]);
        QCOMPARE(rig.decodedIds(), (QList<quint32>{0, 6}));
        // These steps cover 150 ms and so pass the whole span in which a frame can be asked for,
        // 20 to 120 ms after its first fragment.
        for (int i = 0; i < 10; ++i)
            rig.advance(15);
        QCOMPARE(rig.repairs.count(), 0);
        // Frame 1 was still open as well, without its middle. Decoding 6 discards both, long
        // before either could expire by age.
        QCOMPARE(rig.handler.reassembly().openFrames(), 0);
    }

    // The rows mark the accepted ranges: 1 to 8 frames for the buffer, 20 to 500 ms for the frame
    // delay and 20 to 2000 ms for the assembly time. A value outside moves to the nearest limit,
    // so a delay of 600 becomes 500.
    void settersClamp_data()
    {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("result");
        QTest::newRow("buffer 0") << "buffer" << 0 << 1;
        QTest::newRow("buffer 20") << "buffer" << 20 << 8;
        QTest::newRow("buffer 5") << "buffer" << 5 << 5;
        QTest::newRow("delay 5") << "delay" << 5 << 20;
        QTest::newRow("delay 600") << "delay" << 600 << 500;
        QTest::newRow("assembly 5000") << "assembly" << 5000 << 2000;
        QTest::newRow("assembly 5") << "assembly" << 5 << 20;
        QTest::newRow("assembly 700") << "assembly" << 700 << 700;
    }

    // A new handler per row lets the defaults 8, 100 and 1500 be checked before a setter changes
    // one of them.
    void settersClamp()
    {
        QFETCH(QString, setter);
        QFETCH(int, value);
        QFETCH(int, result);
        Video_Handler handler;
        QCOMPARE(handler.readyLimit(), 8);
        QCOMPARE(handler.frameDelayLimit(), 100);
        QCOMPARE(handler.reassembly().maxAgeMs, 1500);
        // A name other than buffer or delay ends in the last branch, so a row for a further setter
        // needs a branch of its own.
        if (setter == "buffer") {
            handler.SetMaxJitterBufferSize(value);
            QCOMPARE(handler.readyLimit(), result);
        } else if (setter == "delay") {
            handler.SetMaxFrameDelay(value);
            QCOMPARE(handler.frameDelayLimit(), result);
        } else {
            handler.SetMaxAssemblyTime(value);
            QCOMPARE(handler.reassembly().maxAgeMs, result);
        }
    }

    // The same frame id completes again after leaving the assembler's 256 remembered ids while
    // its first copy still waits: the count keeps one copy, and a later frame that fits is kept
    // instead of flushing the buffer.
    void frameCompletingAgainReplacesItsBytes()
    {
        HandlerRig rig;
        // Two frames of this size fit into the 8 MiB of the ready buffer and three do not. If
        // frame 100 were counted twice, 101 would bring the count to 9,000,000, above 8,388,608,
        // and cause a flush.
        const QByteArray big = junk(3000000, 7);
        rig.feed(100, big, false);
        QCOMPARE(rig.handler.readyByteCount(), 3000000);
        // 256 frames finish (dropped for a conflicting fragment), pushing id 100 out of memory.
        for (quint32 id = 1000; id < 1256; ++id) {
            rig.send(VideoFragment{QByteArray(10, 'a'), id, 0, 2, 0, 1});
            // The timestamp is 2 where the first fragment said 1. The assembler drops the frame
            // for that and remembers its id, which uses up one of the 256 places.
            rig.send(VideoFragment{QByteArray(10, 'a'), id, 1, 2, 0, 2});
        }
        QVERIFY(!rig.handler.reassembly().finishedIds.contains(100));
        // With its id forgotten, frame 100 is assembled anew and completes while the first copy
        // still waits for a key frame.
        rig.feed(100, big, false);
        QCOMPARE(rig.handler.readyFrameCount(), 1);
        QCOMPARE(rig.handler.readyByteCount(), rig.handler.readyPayloadBytes());
        QCOMPARE(rig.handler.readyByteCount(), 3000000);

        rig.feed(101, junk(3000000, 8), false);
        QCOMPARE(rig.handler.readyFrameCount(), 2);
        QCOMPARE(rig.handler.readyByteCount(), 6000000);
        QCOMPARE(rig.handler.droppedFrameCount(), 0);
    }

    // Whatever arrives, the reorder buffer holds at most 8 frames and 8 MiB and counts exactly
    // what it holds.
    void readyStaysWithinBounds()
    {
        HandlerRig rig;
        // The fixed seed makes each run take the same 300 steps.
        QRandomGenerator random(1234);
        quint32 next = 0;
        for (int step = 0; step < 300; ++step) {
            // An id lies up to 5 ahead of `next`, which moves on by 0 to 2 per step, so frames
            // come out of order, repeat and fall behind.
            const quint32 id = next + random.bounded(6);
            next += random.bounded(3);
            // About one frame in ten has 2,000,000 to 2,999,999 bytes, and at most four of those
            // fit into 8 MiB. The others, of 100 to 20,099 bytes, press on the frame count
            // instead.
            const int size = random.bounded(10) == 0 ? 2000000 + random.bounded(1000000) : 100 + random.bounded(20000);
            // About one in eight is flagged as a key frame, so junk can reach the decoder too and
            // its failures mix with the flushes.
            rig.feed(id, junk(size, quint32(step)), random.bounded(8) == 0);
            rig.advance(random.bounded(60));
            QVERIFY(rig.handler.readyFrameCount() <= 8);
            QVERIFY(rig.handler.readyByteCount() <= Video_Handler::MaxReadyBytes);
            QCOMPARE(rig.handler.readyByteCount(), rig.handler.readyPayloadBytes());
        }
        // Without a single drop the limits would not have been under pressure and the checks above
        // would prove little.
        QVERIFY(rig.handler.droppedFrameCount() > 0);
    }

    // The test calls statisticsTick itself. A tick reports what was received and lost since the
    // tick before, whereas pending is the state at that moment.
    void metricsOfOneSecond()
    {
        HandlerRig rig;
        rig.handler.statisticsTick();
        QCOMPARE(rig.metrics.count(), 1);
        QJsonObject m = rig.metrics.last().first().toJsonObject();
        const QStringList keys{"decodedFps", "loss", "jitter", "decodeMs", "recovered", "pending"};
        const QStringList present = m.keys();
        // Compared as sets: the keys have to match exactly, but their order does not matter.
        QCOMPARE(QSet<QString>(present.begin(), present.end()), QSet<QString>(keys.begin(), keys.end()));
        QCOMPARE(m.value("loss").toDouble(), 0.0); // nothing received or lost
        QCOMPARE(m.value("pending").toInteger(), 0);

        // 30 of a 40-fragment frame arrive, the frame expires: 10 lost.
        for (int i = 0; i < 30; ++i)
            rig.send(VideoFragment{QByteArray(100, 'x'), 7, quint16(i), 40, 0, 100});
        rig.handler.statisticsTick();
        m = rig.metrics.last().first().toJsonObject();
        // 40 - 30 fragments of the open frame are missing. They are pending for now and turn into
        // lost ones when the frame is given up.
        QCOMPARE(m.value("pending").toInteger(), 10);
        rig.metrics.clear();
        rig.advance(1500);
        rig.handler.statisticsTick();
        m = rig.metrics.last().first().toJsonObject();
        // Loss is lost / (lost + received) in percent, here 10 / (10 + 0).
        QCOMPARE(m.value("loss").toDouble(), 100.0); // the 30 received were counted by the tick before
        QCOMPARE(m.value("pending").toInteger(), 0);
        QCOMPARE(rig.handler.droppedFrameCount(), 1); // the expired frame
        QCOMPARE(rig.statistics.last().at(2).toInt(), 1);
        rig.handler.statisticsTick();
        // A tick with nothing received and nothing lost has to give 0 and not a division by zero.
        QCOMPARE(rig.metrics.last().first().toJsonObject().value("loss").toDouble(), 0.0);
    }

    // 30 received and 10 lost within one tick.
    void lossOverOneTick()
    {
        HandlerRig rig;
        rig.handler.statisticsTick();
        for (int i = 0; i < 30; ++i)
            rig.send(VideoFragment{QByteArray(100, 'x'), 7, quint16(i), 40, 0, 100});
        // No tick falls between arrival and expiry, so both land in the same one: 10 / (10 + 30)
        // is 25 percent.
        rig.advance(1500);
        rig.handler.statisticsTick();
        QCOMPARE(rig.metrics.last().first().toJsonObject().value("loss").toDouble(), 25.0);
    }

    void decodedRateJitterAndRecovered()
    {
        const auto frames = clip(5, {0});
        HandlerRig rig;
        rig.handler.statisticsTick();
        // Frames arrive exactly 33 ms apart as stamped: no jitter.
        for (quint32 id = 0; id < 4; ++id) {
            rig.feed(id, frames[int(id)]);
            rig.now += 33;
        }
        // One arrives 50 ms late: the smoothed jitter moves by 1/16 of it.
        rig.now += 50;
        // The zero bytes make the frame long enough to have a fragment 1 to withhold. The stamp 4
        // * 33 keeps to the 33 ms rhythm, so the 50 ms are pure delay.
        const auto pieces = HandlerRig::fragmentsOf(4, frames[4].data + QByteArray(1600, '\0'), false, 4 * 33);
        for (int i = 0; i < pieces.size(); ++i)
            if (i != 1)
                rig.send(pieces[i]);
        rig.advance(20); // asks for fragment 1 ...
        QCOMPARE(rig.repairs.count(), 1);
        QCOMPARE(rig.repairs.first().at(1).value<QList<int>>(), QList<int>{1});
        rig.send(pieces[1]); // ... which then counts as recovered
        QCOMPARE(rig.decodedIds().size(), 5);
        // 4 × 33 + 50 + 20 = 202 ms have passed since the first tick, so the clock now stands
        // exactly 1000 ms after it.
        rig.now = rig.now + 1000 - 202;
        rig.handler.statisticsTick();
        const QJsonObject m = rig.metrics.last().first().toJsonObject();
        QCOMPARE(m.value("decodedFps").toDouble(), 5.0 * 1000.0 / 1000.0);
        // The jitter was 0 before the late frame, so 3.125 is left. The repaired fragment, another
        // 20 ms later, must not add to it.
        QCOMPARE(m.value("jitter").toDouble(), 50 * 0.0625);
        QCOMPARE(m.value("recovered").toInteger(), 1);
        QVERIFY(m.value("decodeMs").toDouble() > 0);
        QCOMPARE(rig.statistics.last().at(3).toFloat(), 5.0f);
    }

    // A payload above 1400 bytes is refused before it is queued, so of these two packets one is
    // counted.
    void enqueueDropsOversizedPayloads()
    {
        Video_Handler handler;
        handler.startProcessing();
        handler.enqueueVideoPacket(QByteArray(1400, 'a'), 1, 0, 2, 0, 1);
        handler.enqueueVideoPacket(QByteArray(1401, 'b'), 2, 0, 2, 0, 1);
        QCOMPARE(handler.queuedPackets(), 1);
        // Queued packets are handled from a posted event. Delivering it by hand takes the place of
        // a running event loop.
        QCoreApplication::sendPostedEvents(&handler);
        QCOMPARE(handler.queuedPackets(), 0);
        QCOMPARE(handler.reassembly().receivedFragments, 1u);
        QVERIFY(handler.reassembly().assemblies.contains(1));
    }

    // With the handler's thread held, fragments from another thread queue up to 4096; the rest
    // are dropped, and the queued ones are all handled once the thread runs again.
    void queueIntoTheHandlerThreadIsBounded()
    {
        QThread thread;
        // It has no parent, because a QObject with one cannot be moved to another thread.
        // deleteLater frees it when the thread finishes.
        auto* handler = new Video_Handler;
        // The clock stands still, so no frame can reach an age limit, however slowly the test
        // runs.
        handler->setClock([] { return qint64(5000); });
        handler->moveToThread(&thread);
        connect(&thread, &QThread::finished, handler, &QObject::deleteLater);
        thread.start();
        // Blocks until the handler is started in its own thread, so that the fragments sent later
        // are not ignored.
        QMetaObject::invokeMethod(handler, [handler] { handler->startProcessing(); }, Qt::BlockingQueuedConnection);

        QSemaphore hold;
        // Keeps the handler's thread busy until `hold` is released; events posted after this one
        // have to wait.
        QMetaObject::invokeMethod(handler, [&hold] { hold.acquire(); }, Qt::QueuedConnection);
        // However the test ends, the held thread goes on and ends before `hold` and `thread` go.
        bool held = true;
        const auto end = qScopeGuard([&] {
            // Without this release the wait below would not return after a failed check, since the
            // thread would still sit in acquire().
            if (held)
                hold.release();
            thread.quit();
            thread.wait();
        });
        // i / 1000 is the frame id and i % 1000 the index, which makes five frames of 1000
        // fragments. The 4096th fragment is index 95 of frame 4.
        std::thread sender([handler] {
            for (int i = 0; i < 5000; ++i)
                handler->enqueueVideoPacket(QByteArray(10, char(i)), quint32(i / 1000), quint16(i % 1000), 1000, 0, 1);
        });
        sender.join();
        QCOMPARE(handler->queuedPackets(), 4096);
        hold.release();
        held = false;

        quint64 received = 0;
        int openFrames = 0;
        int readyFrames = 0;
        // Reads the values in the handler's thread, so its state is not touched from two threads
        // at once. The locals can be captured by reference because the call blocks until the
        // lambda has run.
        QMetaObject::invokeMethod(
            handler,
            [&] {
                received = handler->reassembly().receivedFragments;
                openFrames = handler->reassembly().openFrames();
                readyFrames = handler->readyFrameCount();
            },
            Qt::BlockingQueuedConnection);
        QCOMPARE(handler->queuedPackets(), 0);
        QCOMPARE(received, 4096u); // frames 0 to 3 whole, 96 fragments of frame 4
        // The four whole frames stay in the buffer because none is flagged as a key frame.
        QCOMPARE(readyFrames, 4);
        QCOMPARE(openFrames, 1);
    }

    void stopAndResetForgetTheStream()
    {
        const auto frames = clip(3, {0});
        HandlerRig rig;
        rig.feed(0, frames[0]);
        // Frame 1 is missing, so 2 waits and gives stopProcessing something to clear.
        rig.feed(2, frames[2]);
        QCOMPARE(rig.handler.readyFrameCount(), 1);
        rig.handler.stopProcessing();
        QVERIFY(!rig.handler.isProcessing());
        QCOMPARE(rig.handler.readyFrameCount(), 0);
        QVERIFY(rig.handler.isWaitingForKeyframe());
        QCOMPARE(rig.handler.lastDecodedFrame(), std::nullopt);
        rig.feed(1, frames[1]); // ignored while stopped
        QCOMPARE(rig.handler.reassembly().openFrames(), 0);
        rig.handler.startProcessing();
        QCOMPARE(rig.handler.reassembly().receivedFragments, 0u);
        QCOMPARE(rig.handler.droppedFrameCount(), 0);
        // Id 0 was decoded before the stop. It decodes a second time because the last decoded id
        // is forgotten; otherwise its fragments would be ignored as old.
        rig.feed(0, frames[0]);
        QCOMPARE(rig.decodedIds(), (QList<quint32>{0, 0}));
    }
};

// The class with Q_OBJECT stands in a .cpp file, so the moc output has to be included after it.
QUORLANE_GUILESS_TEST_MAIN(TestVideoHandler)
#include "tst_video_handler.moc"
