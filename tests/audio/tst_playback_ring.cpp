// The ring a pull-mode sink reads from and the watchdog that tells a stalled sink, without
// devices: what fits is taken in whole frames, a dry ring hands out silence and never ends, and a
// position that stands still while frames arrive is a stall only after the limit.
#include "audio/playback_ring.h"
#include "audio/playback_watchdog.h"

#include <QtTest/QtTest>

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

        // Stereo Int16: 4-byte frames.
        QTest::newRow("fits") << 16 << 4 << QList<int>{8, 8} << QList<int>{8, 8};
        QTest::newRow("the rest of a full ring is lost") << 16 << 4 << QList<int>{12, 8, 4} << QList<int>{12, 4, 0};
        QTest::newRow("a partial frame is not taken") << 16 << 4 << QList<int>{6, 3} << QList<int>{4, 0};
        QTest::newRow("capacity rounded down to frames") << 18 << 4 << QList<int>{20} << QList<int>{16};
        QTest::newRow("no capacity") << 3 << 4 << QList<int>{4} << QList<int>{0};
        QTest::newRow("empty write") << 16 << 4 << QList<int>{0} << QList<int>{0};
    }

    void takesWholeFramesUpToItsCapacity()
    {
        QFETCH(int, capacity);
        QFETCH(int, frameBytes);
        QFETCH(QList<int>, writes);
        QFETCH(QList<int>, taken);
        PlaybackRing ring(formatOf(QAudioFormat::Int16, frameBytes / 2), capacity);
        QCOMPARE(ring.capacity(), capacity / frameBytes * frameBytes);
        qsizetype queued = 0;
        for (qsizetype i = 0; i < writes.size(); ++i) {
            QCOMPARE(ring.write(counting(writes[i])), qint64(taken[i]));
            queued += taken[i];
            QCOMPARE(ring.queued(), queued);
            QCOMPARE(ring.room(), ring.capacity() - queued);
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

    // Frames every 20 ms; the position the sink reports at each; the verdicts.
    void watchdogTellsAStall_data()
    {
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<qint64>>("positions");
        QTest::addColumn<QString>("verdicts");

        auto every20 = [](int count, qint64 from = 0) {
            QList<qint64> t;
            for (int i = 0; i < count; ++i)
                t << from + 20 * i;
            return t;
        };
        auto still = [](int count, qint64 at) { return QList<qint64>(count, at); };
        auto moving = [](int count, qint64 from) {
            QList<qint64> p;
            for (int i = 0; i < count; ++i)
                p << from + 3840 * i;
            return p;
        };
        // P = playing, W = waiting, S = stalled.
        QTest::newRow("moving") << every20(5) << moving(5, 0) << QStringLiteral("PPPPP");
        // The first still frame starts the clock; stalled once more than 500 ms have passed.
        QTest::newRow("still") << every20(28) << still(28, 7) << QStringLiteral("PW") + QString(25, QLatin1Char('W')) + QStringLiteral("S");
        QTest::newRow("exactly the limit is not yet a stall")
            << QList<qint64>{0, 100, 600} << still(3, 7) << QStringLiteral("PWW");
        // The feeding thread itself paused for 2 s: no frames, so nothing to blame on the sink.
        QTest::newRow("feeder paused") << QList<qint64>{0, 20, 2020, 2040, 2060} << QList<qint64>{0, 3840, 3840, 3840, 7680}
                                       << QStringLiteral("PPWWP");
        // A position that moves again ends the wait.
        QTest::newRow("moves again") << QList<qint64>{0, 20, 400, 450, 1000} << QList<qint64>{0, 0, 0, 3840, 3840}
                                     << QStringLiteral("PWWPW");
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

    // A sink that stays stalled after each recreation waits twice as long each time, up to 8 s;
    // once a new sink plays, the next stall is told after 500 ms again.
    void watchdogBacksOffWithinOneStall()
    {
        PlaybackWatchdog watchdog;
        qint64 now = 0;
        QList<qint64> waited;
        for (int recreation = 0; recreation < 7; ++recreation) {
            QCOMPARE(watchdog.frameArrived(now, 0), PlaybackWatchdog::Verdict::Playing); // a new sink
            const qint64 firstStill = now += 20;
            while (watchdog.frameArrived(now, 0) != PlaybackWatchdog::Verdict::Stalled)
                now += 20;
            QCOMPARE(watchdog.stalledMs(now), now - firstStill);
            waited << now - firstStill;
            watchdog.sinkRecreated();
            QCOMPARE(watchdog.stallRecreations(), recreation + 1);
        }
        QCOMPARE(waited, (QList<qint64>{520, 1020, 2020, 4020, 8020, 8020, 8020}));

        watchdog.frameArrived(now += 20, 0);
        watchdog.frameArrived(now += 20, 3840); // the new sink plays
        QCOMPARE(watchdog.stallRecreations(), 0);
        QCOMPARE(watchdog.limitMs(), PlaybackWatchdog::LimitMs);

        watchdog.sinkRecreated();
        watchdog.reset(); // playback stopped: nothing of the old stall is kept
        QCOMPARE(watchdog.stallRecreations(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPlaybackRing)
#include "tst_playback_ring.moc"
