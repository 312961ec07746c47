/*
 * Checks how an encoded frame is cut into fragments and how VideoAssembler joins them again within
 * its limits on age, bytes, open frames and remembered ids. Fragments go in through add together
 * with a time in milliseconds; the call that brings the last missing piece returns the frame. A
 * finished or dropped frame leaves its id behind, so that late fragments do not open it again. The
 * tests pass all times in themselves, so neither a clock nor an event loop takes part. Most
 * compare the public counters and an invariant check after their steps, and the last one runs
 * splitting, joining and repair together on a lossy stream.
 */
#include "video/video_packets.h"

#include "tests/support/test_main.h"
#include "tests/support/video_assembler_checks.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

namespace {

// The bytes depend on frame id, index and position, so a piece that lands in the wrong place shows
// up. In frame 1, for example, fragment 0 starts with 31 and fragment 1 with 31 + 7 = 38.
QByteArray payload(int size, quint32 frameId, int index)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((frameId * 31 + quint32(index) * 7 + quint32(i)) & 0xff);
    return bytes;
}

// The defaults agree with each other: fragments of one frame built with the same total fit
// together until a test changes the key flag or the timestamp on purpose.
VideoFragment fragment(quint32 frameId, int index, int total, int size = 100, quint8 key = 0, qint64 timestamp = 5)
{
    return VideoFragment{payload(size, frameId, index), frameId, quint16(index), quint16(total), key, timestamp};
}

// The bytes a frame of `total` default fragments joins to.
QByteArray joined(quint32 frameId, int total, int size = 100)
{
    QByteArray bytes;
    for (int i = 0; i < total; ++i)
        bytes += payload(size, frameId, i);
    return bytes;
}

// A macro and not a function, so that a failing QCOMPARE leaves the test itself and reports its
// line. The helper returns an empty string when nothing is violated.
#define VERIFY_CONSISTENT(assembler) QCOMPARE(testsupport::assemblerInvariantViolation(assembler), QString())

} // namespace

class TestVideoPackets : public QObject
{
    Q_OBJECT

private slots:
    // The rows mark the limits of split: payload sizes from 256 to 800 bytes, at most 4096
    // fragments and no empty frame. The largest frame therefore depends on the payload size: 4096
    // × 800 = 3,276,800 bytes, but 4096 × 256 = 1,048,576.
    void splitCutsIntoFixedPieces_data()
    {
        QTest::addColumn<int>("frameBytes");
        QTest::addColumn<int>("payloadSize");
        QTest::addColumn<int>("count");    // 0: refused
        QTest::addColumn<int>("lastSize");
        QTest::newRow("800 bytes at 800") << 800 << 800 << 1 << 800;
        QTest::newRow("801 bytes at 800") << 801 << 800 << 2 << 1;
        QTest::newRow("largest frame at 800") << 3276800 << 800 << 4096 << 800;
        QTest::newRow("one byte over the frame limit") << 3276801 << 800 << 0 << 0;
        QTest::newRow("1 MiB at 256") << 1048576 << 256 << 4096 << 256;
        QTest::newRow("1 MiB + 1 at 256") << 1048577 << 256 << 0 << 0;
        QTest::newRow("payload 255") << 1000 << 255 << 0 << 0;
        QTest::newRow("payload 801") << 1000 << 801 << 0 << 0;
        QTest::newRow("empty frame") << 0 << 800 << 0 << 0;
    }

    void splitCutsIntoFixedPieces()
    {
        QFETCH(int, frameBytes);
        QFETCH(int, payloadSize);
        QFETCH(int, count);
        QFETCH(int, lastSize);
        // The id close to the 32-bit limit and a timestamp above 32 bits would reveal a narrowing
        // on the way into the fragments.
        const EncodedVideoFrame frame{payload(frameBytes, 9, 0), 0xFFFFFFFEu, true, 123456789012LL};
        const QList<VideoFragment> pieces = VideoPacketizer::split(frame, payloadSize);
        QCOMPARE(pieces.size(), count);
        // Refused input gives an empty list and not a partial one, so there is nothing more to
        // check.
        if (count == 0)
            return;
        QByteArray rejoined;
        for (int i = 0; i < pieces.size(); ++i) {
            const VideoFragment& piece = pieces.at(i);
            QCOMPARE(piece.fragmentIndex, quint16(i));
            QCOMPARE(piece.totalFragments, quint16(count));
            QCOMPARE(piece.frameId, 0xFFFFFFFEu);
            QCOMPARE(piece.isKeyFragment, quint8(1));
            QCOMPARE(piece.timestamp, 123456789012LL);
            // All pieces but the last are full. 801 bytes at 800 give one of 800 and one of 1.
            QCOMPARE(piece.data.size(), i + 1 < count ? payloadSize : lastSize);
            rejoined += piece.data;
        }
        QCOMPARE(rejoined, frame.data);
    }

    // Fragment sequences of one frame id at one moment, and what the assembler makes of them.
    void fragmentSequences_data()
    {
        QTest::addColumn<QList<VideoFragment>>("sequence");
        QTest::addColumn<int>("completedAfter"); // position whose add returns the frame; -1: none
        QTest::addColumn<QByteArray>("data");
        // Counts the fragments stored, not those that arrive: a copy, a refused fragment or a late
        // one adds nothing. A dropped frame adds its missing fragments to `lost`, so 1 held out of
        // 3 gives 2.
        QTest::addColumn<quint64>("received");
        QTest::addColumn<quint64>("lost");
        QTest::addColumn<int>("open");
        QTest::addColumn<qint64>("missing");

        const QByteArray three = joined(1, 3);
        QTest::newRow("in order") << QList{fragment(1, 0, 3), fragment(1, 1, 3), fragment(1, 2, 3)} << 2 << three
                                  << quint64(3) << quint64(0) << 0 << qint64(0);
        QTest::newRow("reordered") << QList{fragment(1, 2, 3), fragment(1, 0, 3), fragment(1, 1, 3)} << 2 << three
                                   << quint64(3) << quint64(0) << 0 << qint64(0);
        // The frame comes out with the first add. The copy finds the id remembered and must
        // neither return the frame again nor open a new one.
        QTest::newRow("one-fragment frame, then a copy")
            << QList{fragment(1, 0, 1), fragment(1, 0, 1)} << 0 << joined(1, 1) << quint64(1) << quint64(0) << 0
            << qint64(0);
        QTest::newRow("late fragment of a completed frame")
            << QList{fragment(1, 0, 2), fragment(1, 1, 2), fragment(1, 1, 2)} << 1 << joined(1, 2) << quint64(2)
            << quint64(0) << 0 << qint64(0);
        QTest::newRow("duplicate, same bytes")
            << QList{fragment(1, 0, 3), fragment(1, 0, 3), fragment(1, 1, 3), fragment(1, 2, 3)} << 3 << three
            << quint64(3) << quint64(0) << 0 << qint64(0);

        VideoFragment changed = fragment(1, 0, 3);
        // The length stays the same, so the difference shows up in a comparison of the bytes
        // alone.
        changed.data[10] = char(changed.data[10] ^ 0x55);
        // The conflict drops the frame and its id is remembered, so fragments 1 and 2 do not open
        // it again and received stays at 1.
        QTest::newRow("duplicate, different bytes drops the frame for good")
            << QList{fragment(1, 0, 3), changed, fragment(1, 1, 3), fragment(1, 2, 3)} << -1 << QByteArray()
            << quint64(1) << quint64(2) << 0 << qint64(0);
        // The first 100 bytes equal those of the stored fragment, which leaves the length as the
        // one difference.
        VideoFragment longer = fragment(1, 0, 3, 101);
        QTest::newRow("duplicate, different length")
            << QList{fragment(1, 0, 3), longer} << -1 << QByteArray() << quint64(1) << quint64(2) << 0 << qint64(0);

        // The total of the first fragment stands, so the loss is 3 - 1 = 2. Fragment 2 would fit
        // again, but it comes after the drop.
        QTest::newRow("conflicting count") << QList{fragment(1, 0, 3), fragment(1, 1, 4), fragment(1, 2, 3)} << -1
                                           << QByteArray() << quint64(1) << quint64(2) << 0 << qint64(0);
        QTest::newRow("conflicting key flag") << QList{fragment(1, 0, 3), fragment(1, 1, 3, 100, 1)} << -1
                                              << QByteArray() << quint64(1) << quint64(2) << 0 << qint64(0);
        QTest::newRow("conflicting timestamp") << QList{fragment(1, 0, 3), fragment(1, 1, 3, 100, 0, 6)} << -1
                                               << QByteArray() << quint64(1) << quint64(2) << 0 << qint64(0);

        // The assembler takes payloads up to 1400 bytes, although split makes none above 800.
        QTest::newRow("payload of 1400 bytes") << QList{fragment(1, 0, 1, 1400)} << 0 << joined(1, 1, 1400)
                                               << quint64(1) << quint64(0) << 0 << qint64(0);
        QTest::newRow("payload of 1401 bytes") << QList{fragment(1, 0, 1, 1401)} << -1 << QByteArray() << quint64(0)
                                               << quint64(0) << 0 << qint64(0);
        // An empty fragment is ignored without harm to its frame, unlike a conflicting one: the
        // frame stays open with 1 piece missing.
        QTest::newRow("empty payload") << QList{fragment(1, 0, 2), fragment(1, 1, 2, 0)} << -1 << QByteArray()
                                       << quint64(1) << quint64(0) << 1 << qint64(1);
        // A fragment with an impossible total or index is refused before it opens a frame, so none
        // of the counters move.
        QTest::newRow("count 0") << QList{fragment(1, 0, 0)} << -1 << QByteArray() << quint64(0) << quint64(0) << 0
                                 << qint64(0);
        QTest::newRow("count 4097") << QList{fragment(1, 0, 4097)} << -1 << QByteArray() << quint64(0) << quint64(0)
                                    << 0 << qint64(0);
        // The highest index on its own opens a frame of the largest allowed total, and the other
        // 4095 are missing.
        QTest::newRow("count 4096 opens") << QList{fragment(1, 4095, 4096)} << -1 << QByteArray() << quint64(1)
                                          << quint64(0) << 1 << qint64(4095);
        QTest::newRow("index equal to the count") << QList{fragment(1, 3, 3)} << -1 << QByteArray() << quint64(0)
                                                  << quint64(0) << 0 << qint64(0);
        QTest::newRow("frame that never completes") << QList{fragment(1, 0, 5), fragment(1, 3, 5)} << -1
                                                    << QByteArray() << quint64(2) << quint64(0) << 1 << qint64(3);
    }

    void fragmentSequences()
    {
        QFETCH(QList<VideoFragment>, sequence);
        QFETCH(int, completedAfter);
        QFETCH(QByteArray, data);
        QFETCH(quint64, received);
        QFETCH(quint64, lost);
        QFETCH(int, open);
        QFETCH(qint64, missing);

        VideoAssembler assembler;
        for (int i = 0; i < sequence.size(); ++i) {
            const std::optional<EncodedVideoFrame> frame = assembler.add(sequence.at(i), 1000);
            // Checked at each position, so a frame that comes out too early or a second time fails
            // as well.
            QCOMPARE(frame.has_value(), i == completedAfter);
            if (frame) {
                QCOMPARE(frame->data, data);
                QCOMPARE(frame->frameId, sequence.at(i).frameId);
                QCOMPARE(frame->isKey, sequence.at(i).isKeyFragment != 0);
                QCOMPARE(frame->timestamp, sequence.at(i).timestamp);
            }
            VERIFY_CONSISTENT(assembler);
        }
        QCOMPARE(assembler.receivedFragments, received);
        QCOMPARE(assembler.lostFragments, lost);
        QCOMPARE(assembler.openFrames(), open);
        QCOMPARE(assembler.missingFragments(), missing);
        // No repair was requested, so not even a fragment that came out of order may count as
        // recovered.
        QCOMPARE(assembler.recoveredFragments, quint64(0));
    }

    // 1500 is the default; 20 and 2000 are the limits to which Video_Handler clamps its assembly
    // time.
    void expiresAtExactlyMaxAge_data()
    {
        QTest::addColumn<int>("maxAgeMs");
        QTest::newRow("as constructed") << 1500;
        QTest::newRow("shortest") << 20;
        QTest::newRow("longest") << 2000;
    }

    void expiresAtExactlyMaxAge()
    {
        QFETCH(int, maxAgeMs);
        VideoAssembler assembler;
        QCOMPARE(assembler.maxAgeMs, 1500);
        assembler.maxAgeMs = maxAgeMs;
        assembler.add(fragment(7, 0, 4), 10000);
        // Arrives 5 ms before the limit. If the age ran from the latest fragment, this one would
        // keep the frame alive past the checks below.
        assembler.add(fragment(7, 2, 4), 10000 + maxAgeMs - 5);
        QCOMPARE(assembler.expire(10000 + maxAgeMs - 1), 0); // counted from the first fragment
        QCOMPARE(assembler.openFrames(), 1);
        // expire returns how many frames it gave up. The limit itself already counts as too old.
        QCOMPARE(assembler.expire(10000 + maxAgeMs), 1);
        QCOMPARE(assembler.openFrames(), 0);
        // Fragments 1 and 3 of the four did not arrive in time.
        QCOMPARE(assembler.lostFragments, quint64(2));
        QCOMPARE(assembler.bufferedBytes, 0);
        // Its id is remembered: the missing fragments arriving now are ignored.
        QVERIFY(!assembler.add(fragment(7, 1, 4), 10000 + maxAgeMs));
        QCOMPARE(assembler.openFrames(), 0);
        VERIFY_CONSISTENT(assembler);
    }

    // add removes expired frames before it looks for the one its fragment belongs to. In the other
    // order a frame exactly 1500 ms old would still complete.
    void addExpiresBeforeStoring()
    {
        VideoAssembler assembler;
        assembler.add(fragment(1, 0, 2), 0);
        // The completing fragment comes too late: the frame is gone before it is looked at.
        QVERIFY(!assembler.add(fragment(1, 1, 2), 1500));
        QCOMPARE(assembler.lostFragments, quint64(1));
        // The late fragment is not counted: by then its frame is gone and the id is remembered.
        QCOMPARE(assembler.receivedFragments, quint64(1));
        QVERIFY(assembler.finishedIds.contains(1));
    }

    void seventeenthFrameWaitsForRoom()
    {
        VideoAssembler assembler;
        // Each frame gets one of its two fragments, so all 16 stay open and fill the assembler.
        for (quint32 id = 1; id <= 16; ++id)
            assembler.add(fragment(id, 0, 2), 100);
        QCOMPARE(assembler.openFrames(), 16);
        const quint64 received = assembler.receivedFragments;
        const qint64 buffered = assembler.bufferedBytes;

        QVERIFY(!assembler.add(fragment(17, 0, 1), 100)); // even one that would complete at once
        QCOMPARE(assembler.openFrames(), 16);
        QCOMPARE(assembler.receivedFragments, received);
        QCOMPARE(assembler.bufferedBytes, buffered);
        QVERIFY(!assembler.finishedIds.contains(17)); // not remembered: it may come back

        // Completing frame 3 frees a place for another.
        QVERIFY(assembler.add(fragment(3, 1, 2), 100));
        QCOMPARE(assembler.openFrames(), 15);
        // The same fragment now succeeds, because the earlier refusal left no trace of its id.
        const std::optional<EncodedVideoFrame> seventeenth = assembler.add(fragment(17, 0, 1), 100);
        QVERIFY(seventeenth);
        QCOMPARE(seventeenth->data, joined(17, 1));
        VERIFY_CONSISTENT(assembler);
    }

    void largestFrameCompletes()
    {
        VideoAssembler assembler;
        // 4096 × 800 bytes reach the limits on fragments and on frame bytes at the same time, and
        // both have to allow their exact value.
        EncodedVideoFrame frame{payload(3276800, 4, 0), 4, true, 77};
        const QList<VideoFragment> pieces = VideoPacketizer::split(frame, 800);
        QCOMPARE(pieces.size(), 4096);
        std::optional<EncodedVideoFrame> out;
        for (const VideoFragment& piece : pieces)
            out = assembler.add(piece, 0);
        // `out` holds the result of the last add alone, so the frame has to appear with the very
        // last piece.
        QVERIFY(out);
        QCOMPARE(out->data, frame.data);
        QVERIFY(out->isKey);
        QCOMPARE(assembler.bufferedBytes, 0);
    }

    void frameAboveItsByteLimitIsDropped()
    {
        VideoAssembler assembler;
        // 2340 × 1400 = 3,276,000 bytes fit; the next 1400 would pass 3,276,800.
        for (int i = 0; i < 2340; ++i)
            QVERIFY(!assembler.add(fragment(2, i, 4096, 1400), 0));
        QCOMPARE(assembler.bufferedBytes, 2340 * 1400);
        // 2341 × 1400 is 3,277,400. The whole frame is dropped then, not just the fragment that is
        // too much.
        assembler.add(fragment(2, 2340, 4096, 1400), 0);
        QCOMPARE(assembler.openFrames(), 0);
        QCOMPARE(assembler.bufferedBytes, 0);
        // The fragment that passed the limit was not stored, so it belongs to the 1756 lost ones.
        QCOMPARE(assembler.lostFragments, quint64(4096 - 2340));
        QVERIFY(assembler.finishedIds.contains(2));
        VERIFY_CONSISTENT(assembler);
    }

    void allOpenFramesStayBelowEightMebibytes()
    {
        VideoAssembler assembler;
        // Both frames stop just short of their own limit and stay open, so the limit on the total
        // is the one that frame 12 meets.
        for (quint32 id : {10u, 11u}) {
            for (int i = 0; i < 2340; ++i)
                assembler.add(fragment(id, i, 4096, 1400), 0);
        }
        QCOMPARE(assembler.bufferedBytes, 6552000);
        // 1311 × 1400 more reach 8,387,400; the next 1400 would pass 8,388,608.
        for (int i = 0; i < 1311; ++i)
            assembler.add(fragment(12, i, 4096, 1400), 0);
        QCOMPARE(assembler.bufferedBytes, 8387400);
        // The frame this fragment belongs to has to give way. The older two keep their 6,552,000
        // bytes.
        assembler.add(fragment(12, 1311, 4096, 1400), 0);
        QCOMPARE(assembler.openFrames(), 2);
        QCOMPARE(assembler.bufferedBytes, 6552000);
        QCOMPARE(assembler.lostFragments, quint64(4096 - 1311));
        // Smaller pieces of another frame still fit.
        QVERIFY(assembler.add(fragment(13, 0, 1, 1000), 0));
        VERIFY_CONSISTENT(assembler);
    }

    // Eligibility of one frame, opened at 1000 ms with fragment 0 of 3, for a repair request.
    void repairWindows_data()
    {
        QTest::addColumn<QList<qint64>>("laterArrivals");   // fragment 1 at these times (first one counts)
        QTest::addColumn<QList<qint64>>("earlierRequests"); // requests taken before
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("valid");
        // The rows stand on both sides of each window: 20 to 120 ms after the first fragment, at
        // least 12 ms after the latest one, at least 30 ms after the last request, and three
        // requests per frame at most.
        QTest::newRow("19 ms after the first fragment") << QList<qint64>{} << QList<qint64>{} << qint64(1019) << false;
        QTest::newRow("20 ms after the first fragment") << QList<qint64>{} << QList<qint64>{} << qint64(1020) << true;
        QTest::newRow("120 ms after") << QList<qint64>{} << QList<qint64>{} << qint64(1120) << true;
        QTest::newRow("121 ms after") << QList<qint64>{} << QList<qint64>{} << qint64(1121) << false;
        QTest::newRow("11 ms after the last fragment") << QList<qint64>{1030} << QList<qint64>{} << qint64(1041)
                                                        << false;
        QTest::newRow("12 ms after the last fragment") << QList<qint64>{1030} << QList<qint64>{} << qint64(1042)
                                                        << true;
        QTest::newRow("29 ms after the last request") << QList<qint64>{} << QList<qint64>{1020} << qint64(1049)
                                                       << false;
        QTest::newRow("30 ms after the last request") << QList<qint64>{} << QList<qint64>{1020} << qint64(1050)
                                                       << true;
        QTest::newRow("third request") << QList<qint64>{} << QList<qint64>{1020, 1050} << qint64(1080) << true;
        // At 1110 the frame is 110 ms old and the last request 30 ms past, so the number of
        // requests is the one reason to refuse.
        QTest::newRow("never a fourth") << QList<qint64>{} << QList<qint64>{1020, 1050, 1080} << qint64(1110)
                                        << false;
    }

    void repairWindows()
    {
        QFETCH(QList<qint64>, laterArrivals);
        QFETCH(QList<qint64>, earlierRequests);
        QFETCH(qint64, now);
        QFETCH(bool, valid);
        VideoAssembler assembler;
        assembler.add(fragment(5, 0, 3), 1000);
        for (const qint64 at : laterArrivals)
            assembler.add(fragment(5, 1, 3), at);
        // These requests have to be granted, or the row would check a different state from the one
        // it names.
        for (const qint64 at : earlierRequests)
            QVERIFY(assembler.takeRepairRequest(at).valid);
        const VideoAssembler::RepairRequest request = assembler.takeRepairRequest(now);
        QCOMPARE(request.valid, valid);
        if (valid) {
            QCOMPARE(request.frameId, 5u);
            // Fragment 0 is held from the start, and a later arrival brings fragment 1.
            const QList<int> expected = laterArrivals.isEmpty() ? QList<int>{1, 2} : QList<int>{2};
            QCOMPARE(request.missing, expected);
            // Taking a request changes the frame: it raises the count and stores the time from
            // which the 30 ms to the next one run.
            QCOMPARE(assembler.assemblies.value(5).repairRequests, int(earlierRequests.size()) + 1);
            QCOMPARE(assembler.assemblies.value(5).lastRepairRequestMs, now);
        }
    }

    void repairNamesTheLowestMissingAndCountsRecovery()
    {
        VideoAssembler assembler;
        // 40 fragments of which 10 arrive: 30 missing, more than one request names.
        const QList<int> held{0, 1, 3, 4, 5, 6, 7, 8, 9, 20};
        QList<int> missing;
        for (int i = 0; i < 40; ++i) {
            if (held.contains(i))
                assembler.add(fragment(8, i, 40), 0);
            else
                missing.append(i);
        }
        QCOMPARE(missing.size(), 30);
        QCOMPARE(assembler.missingFragments(), qint64(missing.size()));
        const VideoAssembler::RepairRequest first = assembler.takeRepairRequest(20);
        QVERIFY(first.valid);
        // A request names at most 24 fragments, lowest index first: here 2, 10 to 19 and 21 to 33.
        // The six from 34 to 39 have to wait.
        QCOMPARE(first.missing, missing.mid(0, 24));

        // 11 was named in the request, so its arrival counts as recovered.
        assembler.add(fragment(8, 11, 40), 25);
        QCOMPARE(assembler.recoveredFragments, quint64(1));
        assembler.add(fragment(8, 11, 40), 26); // its repeat is no second recovery
        QCOMPARE(assembler.recoveredFragments, quint64(1));

        // A later request lists what is still not held, whether named before or not.
        const VideoAssembler::RepairRequest second = assembler.takeRepairRequest(60);
        QVERIFY(second.valid);
        QList<int> stillMissing = missing;
        stillMissing.removeOne(11);
        // With 11 held, the 24 places reach one index further, to 34.
        QCOMPARE(second.missing, stillMissing.mid(0, 24));
        VERIFY_CONSISTENT(assembler);
    }

    void repairPicksTheOldestThenTheLowestId()
    {
        VideoAssembler assembler;
        // At 130 the frames are 30, 30 and 29 ms old, so all three can be asked for and the order
        // alone decides.
        assembler.add(fragment(0xFFFFFFF0u, 0, 2), 100);
        assembler.add(fragment(5, 0, 2), 100);
        assembler.add(fragment(3, 0, 2), 101);
        // 5 comes before 3 because it is a millisecond older. Against 0xFFFFFFF0 it wins by plain
        // unsigned order, which here takes no account of the wrap.
        QCOMPARE(assembler.takeRepairRequest(130).frameId, 5u); // same millisecond: lower unsigned id
        // A frame just asked for has to pause for 30 ms, so the same call moves on to the next
        // one.
        QCOMPARE(assembler.takeRepairRequest(130).frameId, 0xFFFFFFF0u);
        QCOMPARE(assembler.takeRepairRequest(130).frameId, 3u);
        // All three were asked for at 130, so none is due.
        QVERIFY(!assembler.takeRepairRequest(130).valid);
    }

    void discardThroughFollowsTheWrap()
    {
        VideoAssembler assembler;
        // 4294967294 lies two ids before 0 when the count wraps, and 1 lies right after it.
        assembler.add(fragment(4294967294u, 0, 2), 0);
        assembler.add(fragment(1, 0, 2), 0);
        // Discards the open frames at or before id 0. A plain comparison would take 4294967294 for
        // the newer one and keep it.
        assembler.discardThrough(0);
        QVERIFY(!assembler.assemblies.contains(4294967294u));
        QVERIFY(assembler.assemblies.contains(1));
        // A discarded frame is remembered like a finished one, so its late fragments cannot open
        // it again.
        QVERIFY(assembler.finishedIds.contains(4294967294u));
        QVERIFY(!assembler.finishedIds.contains(1));
        QCOMPARE(assembler.lostFragments, quint64(1));
        QVERIFY(frameIdAtOrBefore(4294967295u, 0));
        QVERIFY(!frameIdAtOrBefore(1, 0));
        QVERIFY(frameIdAtOrBefore(7, 7));
        VERIFY_CONSISTENT(assembler);
    }

    void rememberKeepsTheLast256Ids()
    {
        VideoAssembler assembler;
        // Ids 0 to 255 fill the memory exactly, with 0 as the oldest.
        for (quint32 id = 0; id < 256; ++id)
            assembler.remember(id);
        assembler.remember(3); // known already: nothing moves
        QCOMPARE(assembler.finishedOrder.first(), 0u);
        // The 257th id pushes out the oldest. The lookup set and the ordered list have to lose it
        // together, or the two would drift apart.
        assembler.remember(256);
        QVERIFY(!assembler.finishedIds.contains(0));
        QCOMPARE(assembler.finishedOrder.size(), 256);
        // The forgotten id may open a new frame again; a remembered one may not.
        QVERIFY(assembler.add(fragment(0, 0, 1), 0));
        QVERIFY(!assembler.add(fragment(200, 0, 1), 0));
        VERIFY_CONSISTENT(assembler);
    }

    void clearKeepsTheCounters()
    {
        VideoAssembler assembler;
        assembler.add(fragment(1, 0, 3), 0);
        assembler.discard(1);
        assembler.add(fragment(2, 0, 3), 0);
        // Gives up frame 2 while it is still open, and forgets the id of frame 1.
        assembler.clear();
        QCOMPARE(assembler.openFrames(), 0);
        QCOMPARE(assembler.bufferedBytes, 0);
        QVERIFY(assembler.finishedIds.isEmpty() && assembler.finishedOrder.isEmpty());
        QCOMPARE(assembler.receivedFragments, quint64(2));
        // Both come from discarding frame 1, which held 1 of 3. clear does not count the two
        // missing fragments of frame 2, or this would be 4.
        QCOMPARE(assembler.lostFragments, quint64(2));
        QVERIFY(assembler.add(fragment(1, 0, 1), 0)); // forgotten, so it opens again
    }

    // A stream through a bad network: fragments shuffled across neighbouring frames, repeated and
    // thinned out, the thinned ones resent when the assembler asks. Every frame must come out
    // once, byte for byte, with nothing counted lost.
    void shuffledRepeatedThinnedStream_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<quint32>("firstId");
        QTest::newRow("seed 1") << 1u << 0u;
        // 0xFFFFFF80 lies 128 ids before the wrap, so frame 128 of the 240 gets id 0.
        QTest::newRow("seed 2, ids across the wrap") << 2u << 0xFFFFFF80u;
        QTest::newRow("seed 3") << 3u << 1000u;
    }

    void shuffledRepeatedThinnedStream()
    {
        QFETCH(quint32, seed);
        QFETCH(quint32, firstId);
        QRandomGenerator random(seed);
        constexpr int Frames = 240;
        constexpr int SlotMs = 10;

        // A fragment on its way, with the millisecond at which it reaches the assembler.
        struct Delivery
        {
            qint64 at;
            VideoFragment fragment;
        };
        QList<EncodedVideoFrame> frames;
        QHash<quint32, QList<VideoFragment>> sent;
        QList<Delivery> deliveries;
        int thinned = 0;
        for (int n = 0; n < Frames; ++n) {
            EncodedVideoFrame frame;
            frame.frameId = firstId + quint32(n);
            frame.isKey = n % 30 == 0;
            frame.timestamp = 50000 + n * 33;
            // Key frames of 20,000 to 39,999 bytes make 25 to 50 fragments at 800 bytes; the
            // others, of 1 to 6000 bytes, make at most 8.
            const int size = frame.isKey ? 20000 + int(random.bounded(20000)) : 1 + int(random.bounded(6000));
            frame.data = payload(size, frame.frameId, n);
            const QList<VideoFragment> pieces = VideoPacketizer::split(frame, 800);
            QVERIFY(!pieces.isEmpty());
            // Holds all pieces, also the ones withheld below, because the answers to repair
            // requests are taken from here.
            sent.insert(frame.frameId, pieces);
            frames.append(frame);
            // Each frame's pieces land somewhere within three slots, so neighbours interleave.
            const qint64 base = qint64(n) * SlotMs;
            bool kept = false;
            for (int i = 0; i < pieces.size(); ++i) {
                // At least one piece of a frame has to arrive. Without any the assembler would not
                // know of the frame and could not ask for it.
                const bool lastChance = i + 1 == pieces.size() && !kept;
                // Holds back about one piece in ten, which can then arrive just as the answer to a
                // request.
                if (!lastChance && random.bounded(10) == 0) {
                    ++thinned;
                    continue;
                }
                kept = true;
                const qint64 at = base + random.bounded(3 * SlotMs);
                deliveries.append({at, pieces.at(i)});
                // About one piece in eight comes a second time up to 29 ms later, perhaps after
                // its frame is complete.
                if (random.bounded(8) == 0)
                    deliveries.append({at + random.bounded(3 * SlotMs), pieces.at(i)});
            }
        }
        // Makes sure that the seed withheld enough pieces to put the repair to work.
        QVERIFY(thinned > 20);

        VideoAssembler assembler;
        QHash<quint32, int> completions;
        // The last slot starts at 2390 ms and the loop runs to 2800, which leaves room for late
        // copies and for repairs.
        const qint64 end = qint64(Frames) * SlotMs + 400;
        for (qint64 now = 0; now <= end; ++now) {
            // Arrivals of this millisecond in a random order.
            QList<VideoFragment> arriving;
            // takeAt moves the next entry to position i, so i goes on only when nothing was taken.
            for (qsizetype i = 0; i < deliveries.size();) {
                if (deliveries.at(i).at == now) {
                    arriving.append(deliveries.takeAt(i).fragment);
                } else {
                    ++i;
                }
            }
            // The test's own generator does the shuffling, so the order follows from the seed too.
            std::shuffle(arriving.begin(), arriving.end(), random);
            for (const VideoFragment& piece : std::as_const(arriving)) {
                if (const std::optional<EncodedVideoFrame> frame = assembler.add(piece, now)) {
                    // The 32-bit subtraction comes before the widening, so the index is right
                    // across the wrap: id 0 minus 0xFFFFFF80 is 128.
                    const qint64 index = qint64(frame->frameId - firstId);
                    QVERIFY(index >= 0 && index < Frames);
                    const EncodedVideoFrame& original = frames.at(index);
                    QCOMPARE(frame->data, original.data);
                    QCOMPARE(frame->isKey, original.isKey);
                    QCOMPARE(frame->timestamp, original.timestamp);
                    ++completions[frame->frameId];
                }
            }
            // The sender answers a request 4 ms later.
            const VideoAssembler::RepairRequest request = assembler.takeRepairRequest(now);
            if (request.valid) {
                for (const int index : request.missing)
                    deliveries.append({now + 4, sent.value(request.frameId).at(index)});
            }
            VERIFY_CONSISTENT(assembler);
        }

        // As many ids as frames, and the loop below finds each of them completed once.
        QCOMPARE(completions.size(), Frames);
        for (auto it = completions.cbegin(); it != completions.cend(); ++it)
            QCOMPARE(it.value(), 1);
        QCOMPARE(assembler.lostFragments, quint64(0));
        QCOMPARE(assembler.openFrames(), 0);
        // At least, because a request can also name a piece that is merely still on its way, and
        // that one counts as recovered when it arrives.
        QVERIFY(assembler.recoveredFragments >= quint64(thinned));
        qsizetype total = 0;
        for (const QList<VideoFragment>& pieces : std::as_const(sent))
            total += pieces.size();
        // The second copies add nothing, so the number equals the pieces of all frames taken once.
        QCOMPARE(assembler.receivedFragments, quint64(total));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestVideoPackets)
#include "tst_video_packets.moc"
