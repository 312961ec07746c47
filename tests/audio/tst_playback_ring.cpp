// The ring a pull-mode sink reads from and the watchdog that tells a stalled sink, without
// devices: what fits is taken in whole frames, a dry ring hands out silence and never ends (it
// rests after a long dry spell), and a position that stands still while frames arrive is a stall
// only after the limit.
#include "audio/playback_ring.h"
#include "audio/playback_watchdog.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>

namespace {

QAudioFormat formatOf(QAudioFormat::SampleFormat sampleFormat, int channels)
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(channels);
    format.setSampleFormat(sampleFormat);
    return format;
}

QByteArray counting(qsizetype size, int from = 1)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((from + i) % 100 + 1);
    return bytes;
}

} // namespace

class TestPlaybackRing : public QObject
{
    Q_OBJECT

private slots:
    void takesWholeFramesUpToItsCapacity_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("frameBytes");
        QTest::addColumn<QList<int>>("writes");
        QTest::addColumn<QList<int>>("taken");
        QTest::addColumn<int>("aheadLimit"); // -1: none

        // Stereo Int16: 4-byte frames.
        QTest::newRow("fits") << 16 << 4 << QList<int>{8, 8} << QList<int>{8, 8} << -1;
        QTest::newRow("the rest of a full ring is lost") << 16 << 4 << QList<int>{12, 8, 4} << QList<int>{12, 4, 0} << -1;
        QTest::newRow("a partial frame is not taken") << 16 << 4 << QList<int>{6, 3} << QList<int>{4, 0} << -1;
        QTest::newRow("capacity rounded down to frames") << 18 << 4 << QList<int>{20} << QList<int>{16} << -1;
        QTest::newRow("no capacity") << 3 << 4 << QList<int>{4} << QList<int>{0} << -1;
        QTest::newRow("empty write") << 16 << 4 << QList<int>{0} << QList<int>{0} << -1;
        QTest::newRow("the bound ahead cuts a write") << 16 << 4 << QList<int>{8, 8} << QList<int>{8, 4} << 12;
        QTest::newRow("a bound past the capacity") << 16 << 4 << QList<int>{20} << QList<int>{16} << 40;
        QTest::newRow("nothing ahead allowed") << 16 << 4 << QList<int>{4} << QList<int>{0} << 0;
    }

    void takesWholeFramesUpToItsCapacity()
    {
        QFETCH(int, capacity);
        QFETCH(int, frameBytes);
        QFETCH(QList<int>, writes);
        QFETCH(QList<int>, taken);
        QFETCH(int, aheadLimit);
        PlaybackRing ring(formatOf(QAudioFormat::Int16, frameBytes / 2), capacity);
        if (aheadLimit >= 0)
            ring.setAheadLimit(aheadLimit);
        QCOMPARE(ring.capacity(), capacity / frameBytes * frameBytes);
        qsizetype queued = 0;
        for (qsizetype i = 0; i < writes.size(); ++i) {
            QCOMPARE(ring.write(counting(writes[i])), qint64(taken[i]));
            queued += taken[i];
            QCOMPARE(ring.queued(), queued);
            QCOMPARE(ring.room(), aheadLimit < 0 ? ring.capacity() - queued
                                                 : qBound<qsizetype>(0, aheadLimit - queued, ring.capacity() - queued));
        }
    }

    // Bytes come out in order across the wrap, each exactly once.
    void readsInOrderAcrossTheWrap()
    {
        PlaybackRing ring(formatOf(QAudioFormat::Int16, 2), 40);
        QByteArray written;
        QByteArray read;
        int next = 1;
        for (int round = 0; round < 50; ++round) {
            const QByteArray chunk = counting(4 * (1 + round % 7), next);
            const qint64 taken = ring.write(chunk);
            written += chunk.left(taken);
            next += int(taken);
            QByteArray out(4 * (1 + round % 5), 'x');
            const qsizetype before = ring.queued();
            const qint64 got = ring.read(out.data(), out.size());
            if (before == 0) {
                QCOMPARE(got, qint64(out.size()));
                QVERIFY(std::all_of(out.begin(), out.end(), [](char c) { return c == 0; }));
            } else {
                QCOMPARE(got, qint64(std::min(out.size(), before)));
                read += out.left(got);
            }
        }
        QVERIFY(read.size() > 100);
        QVERIFY(written.startsWith(read));
        QCOMPARE(written.size() - read.size(), ring.queued());
    }

    // A dry ring hands out silence of the format (unsigned 8-bit silence is 0x80) and never ends:
    // the sink that reads it never drains its stream.
    void dryRingGivesSilenceAndNeverEnds_data()
    {
        QTest::addColumn<int>("sampleFormat");
        QTest::addColumn<char>("silence");
        QTest::newRow("Int16") << int(QAudioFormat::Int16) << char(0);
        QTest::newRow("Float") << int(QAudioFormat::Float) << char(0);
        QTest::newRow("UInt8") << int(QAudioFormat::UInt8) << char(0x80);
    }

    void dryRingGivesSilenceAndNeverEnds()
    {
        QFETCH(int, sampleFormat);
        QFETCH(char, silence);
        const QAudioFormat format = formatOf(QAudioFormat::SampleFormat(sampleFormat), 2);
        PlaybackRing ring(format, format.bytesForDuration(40000));
        QVERIFY(ring.isSequential());
        QVERIFY(!ring.atEnd());

        const int frame = format.bytesPerFrame();
        QCOMPARE(ring.write(QByteArray(3 * frame, '\x11')), qint64(3 * frame));
        QByteArray out(5 * frame + 1, 'x');
        // What is queued comes first and alone: silence is not appended to audio.
        QCOMPARE(ring.read(out.data(), out.size()), qint64(3 * frame));
        QVERIFY(std::all_of(out.begin(), out.begin() + 3 * frame, [](char c) { return c == '\x11'; }));
        QCOMPARE(ring.read(out.data(), out.size()), qint64(5 * frame));
        QVERIFY(std::all_of(out.begin(), out.begin() + 5 * frame, [silence](char c) { return c == silence; }));
        QVERIFY(!ring.atEnd());
        QCOMPARE(ring.pulled(), qint64(8 * frame));
        QCOMPARE(ring.silencePulled(), qint64(5 * frame));
    }

    // Dry for long, the ring rests: it hands out nothing (still not at its end) until a write, which
    // ends the rest with one readyRead; a short dry spell does not count towards the next one.
    void longDryRingRestsUntilWritten()
    {
        const QAudioFormat format = formatOf(QAudioFormat::Int16, 2);
        PlaybackRing ring(format, format.bytesForDuration(40000));
        QSignalSpy ready(&ring, &QIODevice::readyRead);
        const qint64 period = format.bytesForDuration(20000);
        const qint64 periodsToRest = PlaybackRing::RestAfterUs / 20000;
        QByteArray out(period, 'x');
        auto readPeriods = [&](qint64 periods) {
            for (qint64 i = 0; i < periods; ++i)
                if (ring.read(out.data(), period) != period)
                    return false;
            return true;
        };

        // Dry for all but the last period, then audio: the count starts again.
        QVERIFY(readPeriods(periodsToRest - 1));
        QCOMPARE(ring.write(QByteArray(period, '\x11')), period);
        QVERIFY(readPeriods(1));
        QVERIFY(readPeriods(periodsToRest));
        QVERIFY(!ring.resting());

        QCOMPARE(ring.read(out.data(), period), qint64(0));
        QVERIFY(ring.resting());
        QVERIFY(!ring.atEnd());
        QCOMPARE(ring.read(out.data(), period), qint64(0));
        const qint64 pulled = ring.pulled();
        QCOMPARE(ready.count(), 0);

        QCOMPARE(ring.write(QByteArray(period, '\x22')), period);
        QCOMPARE(ready.count(), 1);
        QVERIFY(!ring.resting());
        QCOMPARE(ring.read(out.data(), period), period);
        QVERIFY(std::all_of(out.begin(), out.end(), [](char c) { return c == '\x22'; }));
        QCOMPARE(ring.pulled(), pulled + period);
        // Dry again at once: silence, not another rest.
        QCOMPARE(ring.read(out.data(), period), period);
        QCOMPARE(ring.write(QByteArray(period, '\x33')), period);
        QCOMPARE(ready.count(), 1);
    }

    // Frames every 20 ms (unless given); the position the sink reports at each; the verdicts.
    void watchdogTellsAStall_data()
    {
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<qint64>>("positions");
        QTest::addColumn<QString>("verdicts");

        auto every20 = [](int count) {
            QList<qint64> t;
            for (int i = 0; i < count; ++i)
                t << 20 * i;
            return t;
        };
        // P = playing, W = waiting, S = stalled.
        QTest::newRow("moving") << every20(4) << QList<qint64>{0, 3840, 7680, 11520} << QStringLiteral("PPPP");
        // Played, then still: the first still frame starts the clock; a stall once more than
        // 500 ms have passed.
        QList<qint64> stops(30, 3840);
        stops[0] = 0;
        QTest::newRow("stops") << every20(30) << stops
                               << QStringLiteral("PP") + QString(26, QLatin1Char('W')) + QStringLiteral("SS");
        QTest::newRow("exactly the limit is not yet a stall")
            << QList<qint64>{0, 20, 100, 600} << QList<qint64>{0, 3840, 3840, 3840} << QStringLiteral("PPWW");
        // A sink that never started (a device still waking up) is not watched.
        QTest::newRow("never started") << QList<qint64>{0, 20, 2000, 5000} << QList<qint64>(4, 0)
                                       << QStringLiteral("PWWW");
        // The feeding thread itself paused for 2 s: no frames, so nothing to blame on the sink.
        QTest::newRow("feeder paused") << QList<qint64>{0, 20, 2020, 2040, 2060} << QList<qint64>{0, 3840, 3840, 3840, 7680}
                                       << QStringLiteral("PPWWP");
        // A position that moves again ends the wait.
        QTest::newRow("moves again") << QList<qint64>{0, 20, 40, 400, 450, 1000}
                                     << QList<qint64>{0, 3840, 3840, 3840, 7680, 7680} << QStringLiteral("PPWWPW");
    }

    void watchdogTellsAStall()
    {
        QFETCH(QList<qint64>, times);
        QFETCH(QList<qint64>, positions);
        QFETCH(QString, verdicts);
        PlaybackWatchdog watchdog;
        QString seen;
        for (qsizetype i = 0; i < times.size(); ++i) {
            switch (watchdog.frameArrived(times[i], positions[i])) {
            case PlaybackWatchdog::Verdict::Playing: seen += QLatin1Char('P'); break;
            case PlaybackWatchdog::Verdict::Waiting: seen += QLatin1Char('W'); break;
            case PlaybackWatchdog::Verdict::Stalled: seen += QLatin1Char('S'); break;
            }
        }
        QCOMPARE(seen, verdicts);
    }

    // After a reset (a new sink) nothing of the old one counts: the new sink is watched only once
    // it has played.
    void watchdogStartsAnewWithANewSink()
    {
        PlaybackWatchdog watchdog;
        watchdog.frameArrived(0, 0);
        watchdog.frameArrived(20, 3840);
        watchdog.frameArrived(40, 3840);
        QCOMPARE(watchdog.frameArrived(600, 3840), PlaybackWatchdog::Verdict::Stalled);
        QCOMPARE(watchdog.stalledMs(600), qint64(560));
        watchdog.reset();
        QCOMPARE(watchdog.stalledMs(600), qint64(0));
        QCOMPARE(watchdog.frameArrived(620, 0), PlaybackWatchdog::Verdict::Playing);
        QCOMPARE(watchdog.frameArrived(3000, 0), PlaybackWatchdog::Verdict::Waiting);
        QCOMPARE(watchdog.frameArrived(3020, 960), PlaybackWatchdog::Verdict::Playing);
        QCOMPARE(watchdog.frameArrived(3040, 960), PlaybackWatchdog::Verdict::Waiting);
        QCOMPARE(watchdog.frameArrived(3541, 960), PlaybackWatchdog::Verdict::Stalled);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestPlaybackRing)
#include "tst_playback_ring.moc"
