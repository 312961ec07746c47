/*
 * Drives a cache of sent datagrams through put, find, expire, evict and clear, checking both what
 * find returns and the cache's own fields. Items are looked up by key while a separate list of
 * ages drives removal, so verifyConsistent checks that the two and the byte total still agree
 * after changes. Time is a number passed in by the caller, so expiry is tested to the millisecond
 * without waiting. Each test builds its own cache and depends on no other.
 */
#include "tests/support/test_main.h"
#include "video/video_send_cache.h"

#include <QRandomGenerator>
#include <QTest>

class TestVideoSendCache : public QObject
{
    Q_OBJECT

    static QByteArray bytes(int size, char fill = 'x') { return QByteArray(size, fill); }

    // The invariants every operation must keep.
    static void verifyConsistent(const VideoSendCache& cache)
    {
        // A failed check returns from this helper only: the test is marked failed, but its caller
        // runs on.
        QCOMPARE(cache.items.size(), cache.ages.size());
        qint64 sum = 0;
        for (const VideoSendCache::Age& age : cache.ages) {
            // Checked before value(), which would return a default item for a missing key and hide
            // the gap.
            QVERIFY(cache.items.contains(age.key));
            sum += cache.items.value(age.key).datagram.size();
        }
        QCOMPARE(cache.bytes, sum);
        QVERIFY(cache.items.size() <= VideoSendCache::MaxItems);
        QVERIFY(cache.bytes <= VideoSendCache::MaxBytes);
    }

private slots:
    void refusesWhatCannotBeRepaired_data()
    {
        QTest::addColumn<int>("fragmentIndex");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("cached");
        // Rows come in pairs around each limit: 4095 and 1472 are the last accepted values, 4096
        // and 1473 the first refused.
        QTest::newRow("index 4095") << 4095 << 100 << true;
        QTest::newRow("index 4096") << 4096 << 100 << false;
        QTest::newRow("index -1") << -1 << 100 << false;
        QTest::newRow("1472 bytes") << 0 << 1472 << true;
        QTest::newRow("1473 bytes") << 0 << 1473 << false;
        QTest::newRow("empty") << 0 << 0 << false;
    }

    void refusesWhatCannotBeRepaired()
    {
        QFETCH(int, fragmentIndex);
        QFETCH(int, size);
        QFETCH(bool, cached);
        VideoSendCache cache;
        cache.put(7, fragmentIndex, bytes(size), 1000);
        QCOMPARE(cache.find(7, fragmentIndex) != nullptr, cached);
        QCOMPARE(cache.items.size(), cached ? 1 : 0);
        verifyConsistent(cache);
    }

    void keyKeepsFrameAndIndexApart()
    {
        VideoSendCache cache;
        cache.put(0xFFFFFFFFu, 1, bytes(10, 'a'), 0);
        cache.put(0xFFFFFFFEu, 1, bytes(10, 'b'), 0);
        cache.put(0xFFFFFFFFu, 2, bytes(10, 'c'), 0);
        // The frame is widened to 64 bits before the shift, so its top bits survive: the key here
        // is 0xFFFFFFFF0001.
        QCOMPARE(VideoSendCache::keyOf(0xFFFFFFFFu, 1), (quint64(0xFFFFFFFFu) << 16) | 1);
        QCOMPARE(cache.find(0xFFFFFFFFu, 1)->datagram, bytes(10, 'a'));
        QCOMPARE(cache.find(0xFFFFFFFEu, 1)->datagram, bytes(10, 'b'));
        QCOMPARE(cache.find(0xFFFFFFFFu, 2)->datagram, bytes(10, 'c'));
        QVERIFY(!cache.find(0xFFFFFFFFu, 4096));
    }

    void secondPutKeepsFirstDatagramAndTime()
    {
        VideoSendCache cache;
        cache.put(1, 0, bytes(10, 'a'), 1000);
        // The entry is 400 ms old and still live; the different size would show up in the byte
        // total if it were replaced.
        cache.put(1, 0, bytes(20, 'b'), 1400);
        QCOMPARE(cache.find(1, 0)->datagram, bytes(10, 'a'));
        QCOMPARE(cache.bytes, 10);
        cache.expire(1500); // aged from the first put, not the second
        QVERIFY(!cache.find(1, 0));
        verifyConsistent(cache);
    }

    void expiresAtFiveHundredMilliseconds()
    {
        VideoSendCache cache;
        cache.put(1, 0, bytes(10), 1000);
        cache.put(1, 1, bytes(10), 1200);
        // Age 499 stays; at 1500 the first entry reaches 500 and goes, while the second is only
        // 300 old.
        cache.expire(1499);
        QVERIFY(cache.find(1, 0));
        cache.expire(900); // a time before the oldest entry removes nothing
        QCOMPARE(cache.items.size(), 2);
        cache.expire(1500);
        QVERIFY(!cache.find(1, 0));
        QVERIFY(cache.find(1, 1));
        cache.put(2, 0, bytes(10), 1700); // put expires first
        QVERIFY(!cache.find(1, 1));
        QCOMPARE(cache.items.size(), 1);
        verifyConsistent(cache);
    }

    void countLimitEvictsOldest()
    {
        VideoSendCache cache;
        // Gives 256 frames of 16 fragments, so 4096 distinct keys with few bytes.
        for (int i = 0; i < 4096; ++i)
            cache.put(uint(i / 16), i % 16, bytes(10), 0);
        QCOMPARE(cache.items.size(), 4096);
        QVERIFY(cache.find(0, 0));
        // One millisecond later nothing has expired, so only the count limit can remove the first
        // entry.
        cache.put(9999, 0, bytes(10), 1);
        QCOMPARE(cache.items.size(), 4096);
        QVERIFY(!cache.find(0, 0));
        QVERIFY(cache.find(0, 1));
        QVERIFY(cache.find(9999, 0));
        verifyConsistent(cache);
    }

    void byteLimitEvictsOldest()
    {
        VideoSendCache cache;
        // 1424 items make 2096128 bytes and one more would pass the byte limit, far below 4096
        // items.
        for (int i = 0; i < 1424; ++i)
            cache.put(uint(i), 0, bytes(1472), 0);
        QCOMPARE(cache.items.size(), 1424);
        QCOMPARE(cache.bytes, 1424 * 1472);
        cache.put(5000, 0, bytes(1472), 0);
        QCOMPARE(cache.items.size(), 1424);
        QVERIFY(!cache.find(0, 0));
        QVERIFY(cache.find(1, 0));
        verifyConsistent(cache);
    }

    void freshItemMayBeResentAtOnceAndIsChangedInPlace()
    {
        VideoSendCache cache;
        cache.put(3, 2, bytes(10), 5);
        VideoSendCache::Item* item = cache.find(3, 2);
        QVERIFY(item);
        QCOMPARE(item->lastSentMs, -1000);
        // The start value of -1000 makes the gap 1005; starting from 0 it would be 5, too short
        // for a resend.
        QVERIFY(5 - item->lastSentMs >= 30);
        item->lastSentMs = 5;
        QCOMPARE(cache.find(3, 2)->lastSentMs, 5);
    }

    void clearEmptiesEverything()
    {
        VideoSendCache cache;
        cache.put(1, 0, bytes(10), 0);
        cache.put(1, 1, bytes(10), 0);
        cache.clear();
        QVERIFY(cache.items.isEmpty());
        QVERIFY(cache.ages.isEmpty());
        QCOMPARE(cache.bytes, 0);
        cache.evict(); // nothing left: no effect
        verifyConsistent(cache);
    }

    void mixedLoadKeepsInvariants()
    {
        VideoSendCache cache;
        QRandomGenerator random(7);
        qint64 now = 0;
        for (int i = 0; i < 20000; ++i) {
            // Steps of 0 to 2 ms never run backwards and carry the load through many expiry
            // periods.
            now += random.bounded(3);
            // Sizes run from 1 to 1600, so some puts are refused, and keys can repeat.
            cache.put(random.bounded(400u), int(random.bounded(40u)), bytes(1 + int(random.bounded(1600u))), now);
            if (i % 97 == 0)
                cache.evict();
        }
        verifyConsistent(cache);
        for (const VideoSendCache::Age& age : cache.ages)
            QVERIFY(now - age.timeMs < 500);
    }
};

// The class is defined in this source file, so moc's output has to be included after it.
QUORLANE_GUILESS_TEST_MAIN(TestVideoSendCache)
#include "tst_video_send_cache.moc"
