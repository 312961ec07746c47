/*
 * Drives a UDP session wrapper against a fake server to pin down how it sends, paces and repairs
 * video, and how it receives it. The first class plays the streamer: fragments enter a live queue
 * and a cache, requests for lost ones copy cached datagrams into a repair queue, and each
 * hand-made pacer step drains both under one token allowance. The second class plays a viewer who
 * takes another member's fragments and asks for key frames or repairs. Each test must first call
 * its class's setup helper, which connects and then clears the event log, so that later
 * comparisons see only what the test itself caused.
 */
#include "session_fixture.h"
#include "tests/support/test_main.h"

#include <QRandomGenerator>
#include <QUdpSocket>

using testsupport::FakeUdpServer;

namespace {

// Fills the payload with one letter derived from frame and index, so neighbouring fragments
// differ: frame 1, index 2 gives 7 + 2 = 9, the letter j. The letters repeat after 26, so frame 1
// index 7 and frame 2 index 0 carry the same bytes.
QByteArray payloadOf(quint32 frameId, int index, int bytes = 800)
{
    return QByteArray(bytes, char('a' + (frameId * 7 + uint(index)) % 26));
}

// The revision is text, and "1" is the one the wrapper's stream carries in these tests. The frame
// id is widened to qint64 because QJsonValue has no constructor for an unsigned 32-bit integer.
QJsonObject sourceNack(quint32 frameId, const QJsonArray& missing, const QString& revision = QStringLiteral("1"))
{
    return QJsonObject{{"type", "video_source_nack"}, {"stream_revision", revision}, {"frameId", qint64(frameId)},
                       {"missing", missing}};
}

} // namespace

// One's own stream approved on the fake server; the pacer's timer is held, so every pacer step
// is the test's own call on the hand-driven clock, and the datagrams each step writes to the
// stream socket are counted as they are written.
class TestUdpWrapperVideo : public SessionTest
{
    Q_OBJECT

    int written = 0;

    bool startStreaming(bool sourceRepair = true, bool feedback = true)
    {
        // The capabilities are set before connecting, so the session is set up with them from its
        // start.
        f->server.capabilities.videoSourceRepair = sourceRepair;
        f->server.capabilities.videoFeedback = feedback;
        if (!f->connectAs(QStringLiteral("alice")))
            return false;
        f->wrapper->StartStream(30, 20, 800);
        if (!QTest::qWaitFor([&] { return f->state().streamReady; }) || !f->settle())
            return false;
        // From here on time passes for the pacer only through step(). The counter is hooked up
        // after the stream is ready and settled, so datagrams from the setup are not counted as
        // video.
        UdpWrapperTestAccess::holdPacer(*f->wrapper);
        written = 0;
        // The wrapper is the context object, so the connection ends with it at the latest.
        QObject::connect(f->state().streamTransport->socket, &QUdpSocket::bytesWritten, f->wrapper.get(), [this] { ++written; });
        f->events.clear();
        return true;
    }

    void sendFragment(quint32 frameId, int index, int count, bool key = false, int bytes = 800)
    {
        // The timestamp is 33 ms per frame id, so frame 1 carries 33, which the datagram test
        // expects literally.
        f->wrapper->SendVideo(payloadOf(frameId, index, bytes), frameId, quint16(index), quint16(count), key ? 1 : 0,
                              qint64(frameId) * 33);
    }

    void sendFrame(quint32 frameId, int count, bool key = false)
    {
        for (int i = 0; i < count; ++i)
            sendFragment(frameId, i, count, key);
    }

    // One pacer step `ms` after the last; the datagrams it wrote. The server then reads them, so
    // its socket never overflows.
    int step(qint64 ms = 1)
    {
        // The clock moves before the drain, because the pacer earns its tokens from the time
        // passed since its last step. With 0 ms a step earns nothing and sends nothing.
        f->now += ms;
        const int before = written;
        f->wrapper->drainVideoSendQueue();
        // Events are processed so that the fake server in this same thread can read what was just
        // written.
        QCoreApplication::processEvents();
        return written - before;
    }

    // Tells whether the wrapper has its pacer running. The tests use it as the sign that something
    // is queued, live or repair.
    bool pacerBusy() const { return f->state().videoDrainTimer->isActive(); }

    // Hands the message straight to the wrapper instead of sending it through the socket, so its
    // effect on the queues can be checked on return, with the clock unmoved.
    void nack(const QJsonObject& message) { UdpWrapperTestAccess::dispatch(*f->wrapper, compactJson(message)); }

private slots:
    void pacerSendsAtMostFourPerMillisecondWithBurstsOf64_data()
    {
        QTest::addColumn<int>("queued");
        QTest::addColumn<QList<int>>("steps"); // ms since the step before
        QTest::addColumn<QList<int>>("sent");

        QTest::newRow("one fragment leaves on the next step") << 1 << QList<int>{1} << QList<int>{1};
        QList<int> steady(25, 1);
        QTest::newRow("a hundred at four per millisecond") << 100 << steady << QList<int>(25, 4);
        // After 50 ms the rate would give 200 tokens, but 64 is the cap. The sum is 4 + 64 + 8 * 4
        // = 100, so the last step empties the queue.
        QTest::newRow("a stalled pacer catches up by 64 at most")
            << 100 << QList<int>{1, 50, 1, 1, 1, 1, 1, 1, 1, 1} << QList<int>{4, 64, 4, 4, 4, 4, 4, 4, 4, 4};
        QTest::newRow("ten milliseconds earn forty") << 100 << QList<int>{10, 1} << QList<int>{40, 4};
        // The last step earns 2 * 4 = 8 tokens, but only 6 of the 10 fragments are left.
        QTest::newRow("a step without time sends nothing") << 10 << QList<int>{0, 1, 0, 2} << QList<int>{0, 4, 0, 6};
    }

    void pacerSendsAtMostFourPerMillisecondWithBurstsOf64()
    {
        QFETCH(int, queued);
        QFETCH(QList<int>, steps);
        QFETCH(QList<int>, sent);
        QVERIFY(startStreaming());
        QVERIFY(!pacerBusy());
        // Ten fragments to a frame: fragment 25 of the run is index 5 of frame 3.
        for (int i = 0; i < queued; ++i)
            sendFragment(quint32(1 + i / 10), i % 10, 10);
        QCOMPARE(written, 0); // an idle pacer has earned nothing: not even the first leaves at once
        QVERIFY(pacerBusy());

        QList<int> got;
        for (int ms : steps) {
            got << step(ms);
            // The timer runs exactly while something waits.
            QCOMPARE(pacerBusy(), !f->state().videoSendQueue.isEmpty());
        }
        QCOMPARE(got, sent);
        // Unused tokens are thrown away once the queue is empty. With one fragment queued, a step
        // earns 4, spends 1 and must still end at 0, or idle time could be saved up for a later
        // burst.
        if (!pacerBusy())
            QCOMPARE(f->state().videoTokens, 0);
        QVERIFY(f->server.waitForCount("video_data", written));
    }

    void overflowDropsTheQueueAndWaitsForAKeyFrame()
    {
        QVERIFY(startStreaming());
        // 128 frames of 16 fragments make exactly 2048, the most the live queue holds. No step is
        // made, so nothing leaves meanwhile.
        for (quint32 frame = 1; frame <= 128; ++frame)
            sendFrame(frame, 16, frame == 1);
        QCOMPARE(f->state().videoSendQueue.size(), 2048);
        // Fragments are cached as they are queued, not when they are written: no datagram has left
        // yet, and the cache already has entries.
        QVERIFY(!f->state().sendCache.items.isEmpty());

        sendFragment(129, 0, 4, true); // the 2049th: everything goes, itself included
        // The overflow raises the same event as feedback from the server does, here asking for a
        // key frame at once, since later frames would build on the dropped ones.
        QCOMPARE(f->events, QStringList{"VideoFeedback 10 true"});
        QVERIFY(f->state().videoSendQueue.isEmpty());
        QVERIFY(f->state().sendCache.items.isEmpty()); // nothing sent before can be repaired any more
        QVERIFY(f->state().waitingForKeyframe);
        QVERIFY(!pacerBusy());

        // While waiting, the wrapper accepts only the first fragment of a key frame. Starting in
        // the middle of one would leave the viewers with a frame they cannot complete.
        sendFragment(130, 0, 4, false); // not a key frame
        sendFragment(131, 3, 4, true);  // a key frame, but not its first fragment
        QVERIFY(f->state().videoSendQueue.isEmpty());
        QVERIFY(f->state().waitingForKeyframe);

        // Index 0 of a key frame ends the wait. After that the rest of the frame and the ordinary
        // frame 133 pass as usual, which gives the three queued fragments.
        sendFragment(132, 0, 4, true);
        sendFragment(132, 1, 4, true);
        sendFragment(133, 0, 4, false);
        QCOMPARE(f->state().videoSendQueue.size(), 3);
        QVERIFY(!f->state().waitingForKeyframe);
        // The fragments refused during the wait raised no further request; the single event is
        // still the one from the overflow.
        QCOMPARE(f->events.size(), 1);
        // The step earns 4 tokens, but only 3 fragments wait.
        QCOMPARE(step(), 3);
        QVERIFY(f->server.waitForCount("video_data", 3));
        const QJsonObject first = f->server.receivedOfType("video_data").first().message;
        QCOMPARE(first.value("frameId"), QJsonValue(132));
        QCOMPARE(first.value("isKeyFragment"), QJsonValue(true));
    }

    void datagramIsWrittenOnceAndRepairedByteForByte()
    {
        QVERIFY(startStreaming());
        sendFrame(1, 4, true);
        QCOMPARE(step(), 4);
        QVERIFY(f->server.waitForCount("video_data", 4));
        // The fragments arrive in sending order, so position 2 holds fragment 2, the one requested
        // again below.
        const FakeUdpServer::Received original = f->server.receivedOfType("video_data").at(2);
        QCOMPARE(original.toPort, f->server.members.value("alice").streamPort);
        // The bytes on the wire are the compact JSON form itself, with nothing before or after it.
        QCOMPARE(original.raw, compactJson(original.message));
        QCOMPARE(original.message,
                 (QJsonObject{{"type", "video_data"}, {"nickname", "alice"}, {"session", f->state().session},
                              {"frameId", 1}, {"fragmentIndex", 2}, {"totalFragments", 4}, {"isKeyFragment", true},
                              {"timestamp", 33}, {"video", QString::fromLatin1(payloadOf(1, 2).toBase64())},
                              {"stream_revision", "1"}}));

        // The live frame is queued before the repair is requested, so the order checked below
        // comes from the repair's precedence and not from arrival.
        sendFrame(2, 8);
        nack(sourceNack(1, {2}));
        QCOMPARE(f->state().repairQueue.size(), 1);
        QCOMPARE(step(), 4); // the repair first, then three live datagrams
        QVERIFY(f->server.waitForCount("video_data", 8));
        const QList<FakeUdpServer::Received> all = f->server.receivedOfType("video_data");
        // Position 4 is the first datagram after the four originals. Comparing raw bytes shows
        // that a repair resends the cached datagram and does not build a new one.
        QCOMPARE(all.at(4).raw, original.raw);
        QCOMPARE(all.at(5).message.value("frameId"), QJsonValue(2));
    }

    // The column "queued" is the number of repairs one request must add. A request with a
    // malformed entry is refused whole: {0, 4096} gives 0, not 1, although fragment 0 is cached.
    // Repeats within a valid request count once.
    void sourceNackRules_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<bool>("capability");
        QTest::addColumn<int>("queued");

        const QJsonObject base = sourceNack(1, {0, 1});
        QTest::newRow("two fragments") << base << true << 2;
        QTest::newRow("same index twice") << with(base, "missing", QJsonArray{1, 1}) << true << 1;
        // The four cached fragments, named again and again.
        auto cycling = [](int count) {
            QJsonArray a;
            for (int i = 0; i < count; ++i)
                a.append(i % 4);
            return a;
        };
        QTest::newRow("24 indexes") << with(base, "missing", cycling(24)) << true << 4;
        QTest::newRow("25 indexes") << with(base, "missing", cycling(25)) << true << 0;
        QTest::newRow("index 4096 among good ones") << with(base, "missing", QJsonArray{0, 4096}) << true << 0;
        QTest::newRow("index -1") << with(base, "missing", QJsonArray{0, -1}) << true << 0;
        QTest::newRow("index as text") << with(base, "missing", QJsonArray{0, "1"}) << true << 0;
        QTest::newRow("fractional index") << with(base, "missing", QJsonArray{0, 1.5}) << true << 0;
        QTest::newRow("empty list") << with(base, "missing", QJsonArray{}) << true << 0;
        QTest::newRow("list not an array") << with(base, "missing", 1) << true << 0;
        QTest::newRow("index not cached") << with(base, "missing", QJsonArray{7}) << true << 0;
        QTest::newRow("frame not cached") << with(base, "frameId", 5) << true << 0;
        // The value is 2^32 + 1. Cut down to 32 bits it would become 1, the cached frame, so this
        // row fails if the range is not checked before the conversion.
        QTest::newRow("frame 2^32") << with(base, "frameId", 4294967297LL) << true << 0;
        QTest::newRow("frame -1") << with(base, "frameId", -1) << true << 0;
        QTest::newRow("other stream revision") << with(base, "stream_revision", "2") << true << 0;
        QTest::newRow("revision as a number") << with(base, "stream_revision", 1) << true << 0;
        QTest::newRow("repair not granted") << base << false << 0;
    }

    void sourceNackRules()
    {
        QFETCH(QJsonObject, message);
        QFETCH(bool, capability);
        QFETCH(int, queued);
        // The argument sets the source repair capability only; feedback keeps its default.
        QVERIFY(startStreaming(capability));
        sendFrame(1, 4, true);
        // The four live fragments use up the step's four tokens and empty the queue, so the pacer
        // is idle before the request arrives.
        QCOMPARE(step(), 4);
        nack(message);
        QCOMPARE(f->state().repairQueue.size(), queued);
        QCOMPARE(pacerBusy(), queued > 0);
        QCOMPARE(f->state().videoTokens, 0); // a nack starts the pacer without a step
        // A step sends two repairs at most, even though it earns four tokens and no live fragment
        // competes for them.
        QCOMPARE(step(), qMin(queued, 2));
    }

    void fragmentIsOfferedAgainOnlyAfter30ms_data()
    {
        // The second budget is smaller than one datagram, which the test confirms to be over 1000
        // bytes, so the first request cannot be paid for.
        QTest::addColumn<qint64>("budget"); // left when the first request comes
        QTest::newRow("repaired") << qint64(32768);
        QTest::newRow("refused for want of budget") << qint64(1000);
    }

    void fragmentIsOfferedAgainOnlyAfter30ms()
    {
        QFETCH(qint64, budget);
        QVERIFY(startStreaming());
        sendFrame(1, 2, true);
        QCOMPARE(step(), 2);
        // The size is taken from the cached datagram, because the budget is charged for the whole
        // JSON message and not for the 800 bytes of payload.
        const qint64 size = f->state().sendCache.items.value(VideoSendCache::keyOf(1, 0)).datagram.size();
        QVERIFY(size > 1000);
        UdpWrapperTestAccess::arrange(*f->wrapper).repairBudget = budget;
        // Marks the budget as refilled just now. Otherwise the time passed so far would add bytes
        // on the first request and spoil the exact comparison below.
        UdpWrapperTestAccess::arrange(*f->wrapper).repairRefillMs = f->state().pacingClock.elapsed(f->now);

        nack(sourceNack(1, {0}));
        const int first = budget >= size ? 1 : 0;
        QCOMPARE(f->state().repairQueue.size(), first);
        // An accepted repair is paid for when it is queued, not when it is sent. A refused one
        // costs nothing.
        QCOMPARE(f->state().repairBudget, budget >= size ? budget - size : budget);
        // At 131072 bytes per second, 29 ms add about 3800 bytes, so even the row that began with
        // 1000 can now pay for fragment 1. Fragment 0 stays blocked in both rows: a refused
        // request starts the 30 ms wait just as a repaired one does.
        f->now += 29; // the budget has grown enough by now, but the fragment waits out its 30 ms
        nack(sourceNack(1, {0, 1}));
        QCOMPARE(f->state().repairQueue.size(), first + 1); // only fragment 1
        f->now += 1;
        nack(sourceNack(1, {0}));
        // At exactly 30 ms fragment 0 is taken again. In the first row its earlier copy still
        // waits, so the queue then holds it twice.
        QCOMPARE(f->state().repairQueue.size(), first + 2);
    }

    void repairPacing_data()
    {
        QTest::addColumn<int>("repairs");
        QTest::addColumn<int>("live");
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<QList<int>>("sent");
        QTest::newRow("two repairs per step at most") << 5 << 0 << QList<int>{1, 1, 1} << QList<int>{2, 2, 1};
        // The first step sends 2 repairs and 2 live fragments, the second the last repair and 3
        // live ones. One of the nine is left over.
        QTest::newRow("repairs go first, live takes the rest") << 3 << 6 << QList<int>{1, 1} << QList<int>{4, 4};
        QTest::newRow("repair waited 99 ms: sent") << 1 << 0 << QList<int>{99} << QList<int>{1};
        // The age limit is exclusive: a repair may wait 99 ms, and at 100 it is discarded unsent.
        QTest::newRow("repair waited 100 ms: dropped") << 1 << 0 << QList<int>{100} << QList<int>{0};
        // 100 ms earn the capped 64 tokens. Had the two discarded repairs used tokens, only 62
        // live fragments would have left.
        QTest::newRow("stale repairs spend no tokens") << 2 << 70 << QList<int>{100} << QList<int>{64};
    }

    void repairPacing()
    {
        QFETCH(int, repairs);
        QFETCH(int, live);
        QFETCH(QList<int>, steps);
        QFETCH(QList<int>, sent);
        QVERIFY(startStreaming());
        sendFrame(1, 8, true);
        // Eight fragments need two steps of four. Afterwards the pacer is idle without tokens, so
        // the steps under test start from zero.
        QCOMPARE(step(), 4);
        QCOMPARE(step(), 4);
        QVERIFY(!pacerBusy());
        for (int i = 0; i < live; ++i)
            sendFragment(2 + quint32(i / 10), i % 10, 10);
        QJsonArray missing;
        for (int i = 0; i < repairs; ++i)
            missing.append(i);
        // No time passes between this request and the first step, so that step's length is exactly
        // how long the repairs have waited.
        nack(sourceNack(1, missing));
        QCOMPARE(f->state().repairQueue.size(), repairs);

        QList<int> got;
        for (int ms : steps)
            got << step(ms);
        QCOMPARE(got, sent);
    }

    void repairQueueHoldsAtMost48()
    {
        QVERIFY(startStreaming());
        // Small fragments, so that the byte budget would take more than 48.
        for (quint32 frame = 1; frame <= 3; ++frame) {
            for (int i = 0; i < 20; ++i)
                sendFragment(frame, i, 20, false, 300);
        }
        // 60 fragments at 4 per step take 15 steps.
        for (int i = 0; i < 15; ++i)
            step();
        QVERIFY(!pacerBusy());
        // Guards the test's own premise: 49 datagrams would fit into the starting budget, so the
        // limit of 48 must come from the queue length.
        QVERIFY(49 * f->state().sendCache.items.value(VideoSendCache::keyOf(1, 0)).datagram.size() < 32768);
        // Three requests of 20 stay under the 24 allowed in one message and ask for 60 in all. The
        // third adds only 8, as 20 + 20 + 8 = 48.
        for (quint32 frame = 1; frame <= 3; ++frame) {
            QJsonArray all;
            for (int i = 0; i < 20; ++i)
                all.append(i);
            nack(sourceNack(frame, all));
        }
        QCOMPARE(f->state().repairQueue.size(), 48);
    }

    // A long stream with heavy repair requests: at no time have more bytes been queued for repair
    // than 32768 plus 131072 per second, and the requests use up most of that allowance.
    void repairsStayWithinTheByteBudget()
    {
        QVERIFY(startStreaming());
        // A fixed seed makes the sequence of requests the same in each run, so a failure can be
        // repeated.
        QRandomGenerator random(7);
        const qint64 start = f->now;
        qint64 repairedBytes = 0;
        quint32 frame = 0;
        for (int ms = 0; ms < 2000; ++ms) {
            // A new frame of ten fragments about every 33 ms, as at 30 frames per second, with a
            // key frame at 1, 31 and 61.
            if (ms % 33 == 0) {
                ++frame;
                sendFrame(frame, 10, frame % 30 == 1);
            }
            if (frame > 2) {
                // Picks one of the two frames before the newest, for instance 8 or 9 when the
                // newest is 10. The loop waits for frame 3 so that the target is never below 1.
                const quint32 target = frame - 1 - random.bounded(2);
                QJsonArray missing;
                for (int i = 0; i < 3; ++i)
                    missing.append(int(random.bounded(10)));
                const qsizetype before = f->state().repairQueue.size();
                nack(sourceNack(target, missing));
                // Accepted repairs are appended at the back, and no step runs between the two size
                // readings, so the entries from the old size on are exactly those this request
                // added.
                for (qsizetype i = before; i < f->state().repairQueue.size(); ++i)
                    repairedBytes += f->state().repairQueue.at(i).datagram.size();
            }
            const qsizetype liveBefore = f->state().videoSendQueue.size();
            const int sent = step();
            // What the live queue lost in the step was sent as live video, so the rest of the
            // datagrams written were repairs.
            QVERIFY(sent - (liveBefore - f->state().videoSendQueue.size()) <= 2); // repairs per step
            // 131072 bytes per second are 131.072 per millisecond.
            const double allowance = 32768 + double(f->now - start) * 131.072;
            QVERIFY2(repairedBytes <= allowance, qPrintable(QStringLiteral("%1 > %2 at %3 ms").arg(repairedBytes).arg(allowance).arg(ms)));
        }
        // Guards against passing because too little was repaired: the full allowance after 2000 ms
        // is 32768 + 262144 = 294912 bytes, and at least 80 percent of it must have been used.
        QVERIFY(repairedBytes > 0.8 * (32768 + 2000 * 131.072));
    }

    void keyFrameFeedbackFromTheServer_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<bool>("capability");
        QTest::addColumn<QStringList>("events");
        // The base message has no "request_key", which must read as false. Of the intervals tried,
        // 1 and 10 are accepted and 5 is ignored without an event.
        const QJsonObject base{{"type", "video_feedback"}, {"stream_revision", "1"}, {"keyframe_seconds", 10}};
        QTest::newRow("ten seconds, no request") << base << true << QStringList{"VideoFeedback 10 false"};
        QTest::newRow("one second with a key frame") << with(with(base, "keyframe_seconds", 1), "request_key", true) << true
                                                     << QStringList{"VideoFeedback 1 true"};
        QTest::newRow("five seconds") << with(base, "keyframe_seconds", 5) << true << QStringList{};
        QTest::newRow("seconds as text") << with(base, "keyframe_seconds", "10") << true << QStringList{};
        QTest::newRow("seconds absent") << QJsonObject{{"type", "video_feedback"}, {"stream_revision", "1"}} << true
                                        << QStringList{};
        QTest::newRow("other stream revision") << with(base, "stream_revision", "0") << true << QStringList{};
        QTest::newRow("feedback not granted") << base << false << QStringList{};
    }

    void keyFrameFeedbackFromTheServer()
    {
        QFETCH(QJsonObject, message);
        QFETCH(bool, capability);
        QFETCH(QStringList, events);
        QVERIFY(startStreaming(true, capability));
        // Unlike the repair requests above, this message travels from the fake server over the
        // socket, hence the settle before the events are compared.
        f->sendToClient(message);
        QVERIFY(f->settle());
        QCOMPARE(f->events, events);
    }

    void stopAndDisconnectEndTheSending_data()
    {
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("stop of the stream") << false;
        QTest::newRow("disconnect") << true;
    }

    void stopAndDisconnectEndTheSending()
    {
        QFETCH(bool, disconnect);
        QVERIFY(startStreaming());
        sendFrame(1, 4, true);
        QCOMPARE(step(), 4);
        sendFrame(2, 20);
        // Leaves both queues, the cache and the repair budget in use, so that the checks below
        // show each of them being reset.
        nack(sourceNack(1, {0, 1}));
        QVERIFY(pacerBusy());
        if (disconnect)
            f->wrapper->DisconnectFromServer();
        else
            f->wrapper->StopStream();
        const UdpWrapperState& s = f->state();
        QVERIFY(!pacerBusy());
        QVERIFY(s.videoSendQueue.isEmpty() && s.repairQueue.isEmpty() && s.sendCache.items.isEmpty());
        // The budget returns to its full starting value, although the two repairs had been charged
        // to it.
        QCOMPARE(s.repairBudget, 32768);
        QCOMPARE(s.videoTokens, 0);
        // The first fragment of a key frame would be taken even while waiting for one, so only the
        // lack of a stream explains the empty queue.
        sendFragment(3, 0, 1, true); // no stream transport any more: nothing is queued
        QVERIFY(s.videoSendQueue.isEmpty());
    }
};

// The viewer's side: a watched streamer's fragments, and the requests for key frames and repairs.
class TestUdpWrapperVideoViewer : public SessionTest
{
    Q_OBJECT

    bool watchBob(bool repair = true, bool feedback = true)
    {
        f->server.capabilities.videoRepair = repair;
        f->server.capabilities.videoFeedback = feedback;
        for (const char* name : {"bob", "carol", "dave"})
            f->addScriptedMember(QLatin1String(name));
        if (!f->connectAs(QStringLiteral("alice")) || !f->server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("s-bob")))
            return false;
        // Dave's stream was announced without an id.
        f->sendToClient(QJsonObject{{"type", "started_stream"}, {"nickname", "dave"}, {"port", 41001}});
        if (!f->settle())
            return false;
        f->wrapper->JoinStream(QStringLiteral("bob"));
        f->wrapper->JoinStream(QStringLiteral("dave"));
        // Both joins must have reached the server and settled before the log is cleared, or their
        // own events could show up in a test.
        if (!f->server.waitForCount("join_stream", 2) || !f->settle())
            return false;
        f->events.clear();
        return true;
    }

    // The default payload is three bytes of 7, which the event log prints as 070707.
    static QJsonObject fragment(const QString& from, qint64 frame, qint64 index, qint64 total, int bytes = 3)
    {
        return QJsonObject{{"type", "video_data"}, {"nickname", from},       {"stream_id", "s-bob"},
                           {"frameId", frame},     {"fragmentIndex", index}, {"totalFragments", total},
                           {"isKeyFragment", false}, {"timestamp", 5},       {"video", QString::fromLatin1(QByteArray(bytes, '\x07').toBase64())}};
    }

private slots:
    // The event text lists sender, payload in hex, frame id, index/total, key flag and timestamp.
    // Indexes go up to 4095 of 4096, and frame ids up to 4294967295, the largest 32-bit value.
    void fragmentsAtTheBoundsAreTaken_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("event");
        QTest::newRow("last of 4096") << fragment("bob", 1, 4095, 4096) << "VideoReceived bob 070707 1 4095/4096 0 5";
        QTest::newRow("largest frame id") << fragment("bob", 4294967295LL, 0, 1)
                                          << "VideoReceived bob 070707 4294967295 0/1 0 5";
        QTest::newRow("1400 bytes") << fragment("bob", 2, 0, 1, 1400)
                                    << "VideoReceived bob " + QString::fromLatin1(QByteArray(1400, '\x07').toHex()) + " 2 0/1 0 5";
        QTest::newRow("key fragment") << with(fragment("bob", 3, 0, 2), "isKeyFragment", true)
                                      << "VideoReceived bob 070707 3 0/2 1 5";
        // With no id known for dave's stream there is nothing to compare with, so a fragment with
        // another id is still delivered.
        QTest::newRow("stream id unknown: any is taken") << with(fragment("dave", 4, 0, 1), "stream_id", "anything")
                                                         << "VideoReceived dave 070707 4 0/1 0 5";
        QTest::newRow("timestamp not a number reads as 0")
            << with(fragment("bob", 5, 0, 1), "timestamp", "late") << "VideoReceived bob 070707 5 0/1 0 0";
    }

    void fragmentsAtTheBoundsAreTaken()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, event);
        QVERIFY(watchBob());
        f->sendToClient(message);
        QVERIFY(f->settle());
        QCOMPARE(f->events, QStringList{event});
        // A delivered fragment stays counted as in flight until ReleaseVideoInFlight is called,
        // which nothing has done here.
        QCOMPARE(f->state().videoInFlight.load(), 1);
    }

    void atMost1024FragmentsWaitForTheGuiThread()
    {
        QVERIFY(watchBob());
        // Starting at 1022 leaves room for two of the four fragments. The other two are dropped
        // and must not be counted, so the counter stops at 1024.
        UdpWrapperTestAccess::arrange(*f->wrapper).videoInFlight = 1022;
        for (int i = 0; i < 4; ++i)
            UdpWrapperTestAccess::dispatch(*f->wrapper, compactJson(fragment("bob", 9, i, 4)));
        QCOMPARE(f->events.size(), 2);
        QCOMPARE(f->state().videoInFlight.load(), 1024);
        // One release brings the counter to 1023, which makes room for exactly one more fragment.
        f->wrapper->ReleaseVideoInFlight(); // the GUI thread took one
        UdpWrapperTestAccess::dispatch(*f->wrapper, compactJson(fragment("bob", 9, 3, 4)));
        QCOMPARE(f->events.size(), 3);
        QCOMPARE(f->state().videoInFlight.load(), 1024);
    }

    void viewerRequests_data()
    {
        QTest::addColumn<QString>("streamer");
        QTest::addColumn<bool>("keyframe");  // else fragments
        QTest::addColumn<QList<int>>("missing");
        QTest::addColumn<bool>("capability");
        QTest::addColumn<QJsonObject>("sent"); // empty: nothing sent

        QJsonArray all24;
        QList<int> list24;
        for (int i = 0; i < 24; ++i) {
            // The list runs from 23 down to 0, so the row also fails if the wrapper sorts the
            // indexes.
            all24.append(23 - i);
            list24 << 23 - i;
        }
        QTest::newRow("key frame") << "bob" << true << QList<int>{} << true
                                   << QJsonObject{{"type", "video_feedback"}, {"streamer_nickname", "bob"}, {"stream_id", "s-bob"}};
        // The request still goes out for dave, with an empty stream id in place of the unknown
        // one.
        QTest::newRow("key frame of an unknown stream id") << "dave" << true << QList<int>{} << true
                                   << QJsonObject{{"type", "video_feedback"}, {"streamer_nickname", "dave"}, {"stream_id", ""}};
        QTest::newRow("key frame, not watched") << "carol" << true << QList<int>{} << true << QJsonObject{};
        QTest::newRow("key frame, feedback not granted") << "bob" << true << QList<int>{} << false << QJsonObject{};
        QTest::newRow("fragments in the caller's order")
            << "bob" << false << QList<int>{3, 1, 4095} << true
            << QJsonObject{{"type", "video_nack"}, {"streamer_nickname", "bob"}, {"stream_id", "s-bob"},
                           {"frameId", 77}, {"missing", QJsonArray{3, 1, 4095}}};
        QTest::newRow("24 fragments") << "bob" << false << list24 << true
                                      << QJsonObject{{"type", "video_nack"}, {"streamer_nickname", "bob"}, {"stream_id", "s-bob"},
                                                     {"frameId", 77}, {"missing", all24}};
        // One index too many suppresses the whole request; it is not cut to 24. An index outside 0
        // to 4095 does the same, even beside a good one.
        QTest::newRow("25 fragments") << "bob" << false << (list24 + QList<int>{0}) << true << QJsonObject{};
        QTest::newRow("no fragments") << "bob" << false << QList<int>{} << true << QJsonObject{};
        QTest::newRow("fragment -1") << "bob" << false << QList<int>{1, -1} << true << QJsonObject{};
        QTest::newRow("fragment 4096") << "bob" << false << QList<int>{4096} << true << QJsonObject{};
        QTest::newRow("fragments, not watched") << "carol" << false << QList<int>{1} << true << QJsonObject{};
        QTest::newRow("fragments, repair not granted") << "bob" << false << QList<int>{1} << false << QJsonObject{};
    }

    void viewerRequests()
    {
        QFETCH(QString, streamer);
        QFETCH(bool, keyframe);
        QFETCH(QList<int>, missing);
        QFETCH(bool, capability);
        QFETCH(QJsonObject, sent);
        // One flag switches both capabilities, so a row without the grant covers whichever request
        // it makes.
        QVERIFY(watchBob(capability, capability));
        if (keyframe)
            f->wrapper->RequestKeyframe(streamer);
        else
            f->wrapper->RequestFragments(streamer, 77, missing);
        // A marker behind the request on the same socket: once it is in, so is the request.
        f->wrapper->sendControl(QJsonObject{{"type", "marker"}}, f->state().watchTransport);
        QVERIFY(f->server.waitForCount("marker", 1));

        QList<FakeUdpServer::Received> requests = f->server.receivedOfType("video_feedback") + f->server.receivedOfType("video_nack");
        // Both request types are collected, so a request of the wrong type is caught as well.
        QCOMPARE(requests.size(), sent.isEmpty() ? 0 : 1);
        if (sent.isEmpty())
            return;
        // Requests must leave from the socket that watches streams, not from another one of the
        // session.
        QCOMPARE(requests.first().fromPort, f->state().watchTransport->localPort());
        // The fields common to the requests are added here, because the session value is known
        // only once connected. The revision is "0" in this class, where alice has no stream of her
        // own.
        QJsonObject expected = sent;
        expected.insert("nickname", "alice");
        expected.insert("session", f->state().session);
        expected.insert("stream_revision", "0");
        QCOMPARE(requests.first().message, expected);
    }
};

QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        // Each test object lives in its own block, so the first is destroyed before the second is
        // created. The results are combined with |=, so a failure in the first run is not lost
        // when the second passes.
        TestUdpWrapperVideo sender;
        status |= QTest::qExec(&sender, argc, argv);
    }
    {
        TestUdpWrapperVideoViewer viewer;
        status |= QTest::qExec(&viewer, argc, argv);
    }
    return status;
}

#include "tst_udp_wrapper_video.moc"
