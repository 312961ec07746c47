#include "audio/audio_jitter.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QTest>

using namespace testsupport;

namespace {

// Drives one buffer from a script and writes down what every tick released:
//   "+N" adds sequence N with payload "N"; "+A..B" adds A to B; "xN" adds an empty payload;
//   "t" ticks once, "tK" K times; "wMS" advances the clock.
// Per tick: "N" a packet, "N!" packet N flagged for recovery of the one before, "~" an empty
// payload (concealment), "." nothing.
struct ScriptRun
{
    QString released;
    int buffered = 0;
    quint32 lost = 0;
    quint32 received = 0;
    bool moreThanOnePerTick = false;
};

ScriptRun runScript(const QString& script, Audio_Jitter::JitterConfig config = {})
{
    qint64 now = 1000000;
    Audio_Jitter jitter(config);
    jitter.setClock([&now] { return now; });
    QList<QPair<QByteArray, bool>> out;
    QObject::connect(&jitter, &Audio_Jitter::Packet_Ready, &jitter,
                     [&out](const QByteArray& payload, bool recover) { out.append({payload, recover}); });

    ScriptRun run;
    QStringList ticks;
    for (const QString& token : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString arg = token.mid(1);
        switch (token.at(0).toLatin1()) {
        case '+': {
            const QStringList range = arg.split(QStringLiteral(".."));
            const quint32 first = range.first().toUInt();
            const quint32 last = range.last().toUInt();
            for (quint32 s = first;; ++s) {
                jitter.Add_Packet(QByteArray::number(s), s);
                if (s == last)
                    break;
            }
            break;
        }
        case 'x':
            jitter.Add_Packet(QByteArray(), arg.toUInt());
            break;
        case 'w':
            now += arg.toLongLong();
            break;
        case 't':
            for (int i = 0, n = arg.isEmpty() ? 1 : arg.toInt(); i < n; ++i) {
                out.clear();
                QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection);
                if (out.size() > 1)
                    run.moreThanOnePerTick = true;
                if (out.isEmpty())
                    ticks << QStringLiteral(".");
                else if (out.first().first.isEmpty())
                    ticks << QStringLiteral("~");
                else
                    ticks << QString::fromLatin1(out.first().first) + (out.first().second ? QStringLiteral("!") : QString());
            }
            break;
        }
    }
    run.released = ticks.join(QLatin1Char(' '));
    run.buffered = jitter.Buffered_Packets();
    run.lost = jitter.Lost_Count();
    run.received = jitter.Received_Count();
    return run;
}

} // namespace

class TestAudioJitter : public QObject
{
    Q_OBJECT

private slots:
    void arrivalOrders_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("released");
        QTest::addColumn<int>("buffered");
        QTest::addColumn<int>("lost");

        QTest::newRow("in order") << "+0..3 t5" << "0 1 2 3 ." << 0 << 0;
        QTest::newRow("fills to the target first") << "+0..2 t2 +3 t" << ". . 0" << 3 << 0;
        QTest::newRow("reorder") << "+0 +3 +1 +2 t4" << "0 1 2 3" << 0 << 0;
        QTest::newRow("loss of one: recovery then the packet")
            << "+0 +1 +3 +4 t6" << "0 1 3! 3 4 ." << 0 << 1;
        QTest::newRow("loss of two") << "+0 +1 +4 +5 t6" << "0 1 ~ 4! 4 5" << 0 << 2;
        QTest::newRow("loss of three") << "+0 +1 +5 +6 t7" << "0 1 ~ ~ 5! 5 6" << 0 << 3;
        QTest::newRow("loss of four") << "+0 +1 +6 +7 t8" << "0 1 ~ ~ ~ 6! 6 7" << 0 << 4;
        QTest::newRow("gap beyond four jumps") << "+0 +1 +20 +21 t8" << "0 1 ~ ~ ~ 20! 20 21" << 0 << 4;
        QTest::newRow("late packet after the gap is dropped")
            << "+0 +1 +5 +6 t7 +4 t" << "0 1 ~ ~ 5! 5 6 ." << 0 << 3;
        QTest::newRow("burst after a pause")
            << "+0..3 t2 w200 +4..9 t8" << "0 1 2 3 4 5 6 7 8 9" << 0 << 0;
        QTest::newRow("wrap") << "+4294967294 +4294967295 +0 +1 t4 +4294967295 +2 t2"
                              << "4294967294 4294967295 0 1 2 ." << 0 << 0;
        QTest::newRow("wrap with a loss across it")
            << "+4294967294 +0 +1 +2 t5" << "4294967294 0! 0 1 2" << 0 << 1;
        QTest::newRow("first packet fixes the sequence") << "+1 +0 +2..4 t5" << "1 2 3 4 ." << 0 << 0;
        QTest::newRow("late after release") << "+0..3 t2 +0 +1 t3" << "0 1 2 3 ." << 0 << 0;
        QTest::newRow("duplicates") << "+0 +0 +1 +1 +2..3 +3 t5" << "0 1 2 3 ." << 0 << 0;
        QTest::newRow("overflow keeps the newest") << "+0..99 t" << "81" << 18 << 0;
        QTest::newRow("stall skips the aged backlog") << "+0..3 w450 +4..7 t" << "4" << 3 << 0;
        QTest::newRow("stall while arriving")
            << "+0 w20 +1 w20 +2 w20 +3 w200 +4 t" << "4" << 0 << 0;
        // The skipped audio counts as a gap before the next packet.
        QTest::newRow("everything expired releases nothing")
            << "+0..3 w300 t2 +4 t5" << ". . ~ ~ ~ 4! 4" << 0 << 4;
        QTest::newRow("network stall while playing") << "+0..3 t6 +4 t" << "0 1 2 3 . . 4" << 0 << 0;
        QTest::newRow("empty payloads start nothing") << "x0 x1 x2 x3 x4 t" << "." << 0 << 0;
        QTest::newRow("jump of 2^31 resynchronises")
            << "+0..3 t2 +2147483650 t7 +4 t" << "0 1 2 3 ~ ~ ~ 2147483650! 2147483650 ." << 0 << 4;
        QTest::newRow("jump of 2^31 at the wrap")
            << "+2147483646..2147483649 t4 +1 +2 t4" << "2147483646 2147483647 2147483648 2147483649 ~ ~ ~ 1!"
            << 2 << 4;
    }

    void arrivalOrders()
    {
        QFETCH(QString, script);
        QFETCH(QString, released);
        QFETCH(int, buffered);
        QFETCH(int, lost);
        const ScriptRun run = runScript(script);
        QCOMPARE(run.released, released);
        QVERIFY(!run.moreThanOnePerTick);
        QCOMPARE(run.buffered, buffered);
        QCOMPARE(int(run.lost), lost);
    }

    void floodNeverGrowsBeyondTheLimit()
    {
        // A sender that floods (also with sequences jumping by 2^31 back and forth) keeps at most
        // maxBufferedPackets packets between calls, however the configuration sets the target.
        for (const Audio_Jitter::JitterConfig config : {Audio_Jitter::JitterConfig{},
                                                        Audio_Jitter::JitterConfig{40, 200, 2000, 20, 30, 0.1f, 4}}) {
            qint64 now = 0;
            Audio_Jitter jitter(config);
            jitter.setClock([&now] { return now; });
            int maxSeen = 0;
            for (quint32 i = 0; i < 5000; ++i) {
                jitter.Add_Packet(QByteArray(1500, 'x'), (i % 2) ? i : i + 0x80000000u);
                maxSeen = qMax(maxSeen, jitter.Buffered_Packets());
                if (i % 7 == 0)
                    jitter.on_Timer_Timeout();
                now += 1;
            }
            QVERIFY2(maxSeen <= config.maxBufferedPackets, qPrintable(QString::number(maxSeen)));
        }
    }

    void statisticsFollowNormalReleases()
    {
        qint64 now = 0;
        Audio_Jitter jitter({});
        jitter.setClock([&now] { return now; });
        QSignalSpy stats(&jitter, &Audio_Jitter::Jitter_Statistics);
        for (quint32 s : {0u, 1u, 3u, 4u})
            jitter.Add_Packet("p", s);
        for (int i = 0; i < 5; ++i)
            jitter.on_Timer_Timeout();
        // Releases of 0, 1, 3 and 4; the recovery tick reports nothing.
        QCOMPARE(stats.size(), 4);
        QCOMPARE(stats.at(0).at(1).toInt(), 3);
        QCOMPARE(stats.at(3).at(1).toInt(), 0);
        QCOMPARE(stats.at(1).at(2).toFloat(), 0.0f);
        QCOMPARE(stats.at(3).at(2).toFloat(), 20.0f); // 1 lost of 5
        QCOMPARE(stats.at(3).at(0).toInt(), jitter.Current_Delay());
    }

    void delayAdaptsWithinItsBounds()
    {
        qint64 now = 0;
        Audio_Jitter deep({});
        deep.setClock([&now] { return now; });
        for (quint32 s = 0; s < 30; ++s)
            deep.Add_Packet("p", s);
        // A deep buffer lowers the reported delay one frame per tick, never below minDelay.
        for (int i = 0; i < 6; ++i)
            deep.on_Timer_Timeout();
        QCOMPARE(deep.Current_Delay(), 40);

        Audio_Jitter shallow({});
        shallow.setClock([&now] { return now; });
        quint32 next = 0;
        for (; next < 4; ++next)
            shallow.Add_Packet("p", next);
        for (int i = 0; i < 3; ++i)
            shallow.on_Timer_Timeout();
        QCOMPARE(shallow.Current_Delay(), 100);
        // A shallow one raises it, never above maxDelay.
        for (int i = 0; i < 10; ++i) {
            shallow.Add_Packet("p", next++);
            shallow.Add_Packet("p", next++);
            shallow.on_Timer_Timeout();
            shallow.on_Timer_Timeout();
        }
        QCOMPARE(shallow.Current_Delay(), 200);
    }

    // Every 1500th delay change writes one trace line; the jitter reads as a plain number.
    void delayLineEvery1500thChange()
    {
        LogCapture log;
        qint64 now = 0;
        Audio_Jitter jitter({});
        jitter.setClock([&now] { return now; });
        quint32 next = 0;
        for (; next < 8; ++next)
            jitter.Add_Packet("p", next);
        // One packet in, one out: nine wait at every adjustment, so every tick is a "Reducing"
        // change (held at minDelay once it is reached).
        for (int change = 1; change <= 1500; ++change) {
            now += 20;
            jitter.Add_Packet("p", next++);
            jitter.on_Timer_Timeout();
        }
        QCOMPARE(log.count(QStringLiteral("adjust_Delay")), 0);
        now += 27; // the newest packet comes 7 ms late: jitter 7 / 8 pairs / 20 ms
        jitter.Add_Packet("p", next++);
        jitter.on_Timer_Timeout();
        QCOMPARE(log.count(QStringLiteral("adjust_Delay")), 1);
        QVERIFY(log.contains(QStringLiteral("[void Audio_Jitter::adjust_Delay()] - Reducing delay: 40ms (buffer: 9 "
                                            "packets, jitter: 0.04375)")));
    }

    // A packet that waited beyond maxDelay (possible when the target is longer) is concealed.
    void packetTooOldIsConcealedAndLogged()
    {
        LogCapture log;
        const ScriptRun run = runScript("+0..14 w150 t +15 t", {40, 100, 300, 20, 30, 0.1f, 4});
        QCOMPARE(run.released, QStringLiteral("~ ~"));
        QVERIFY(log.contains(QStringLiteral("[void Audio_Jitter::process_Next_Packet()] - Packet too old! seq=0, "
                                            "age=150ms")));
        QVERIFY(log.contains(QStringLiteral("Packet too old! seq=1, age=150ms")));
    }

    void stopForgetsAndRestarts()
    {
        LogCapture log;
        qint64 now = 0;
        Audio_Jitter jitter({});
        jitter.setClock([&now] { return now; });
        for (quint32 s = 100; s < 104; ++s)
            jitter.Add_Packet("old", s);
        QVERIFY(jitter.Is_Playing());
        jitter.Stop_Jitter();
        QVERIFY(!jitter.Is_Playing());
        QCOMPARE(jitter.Buffered_Packets(), 0);
        QVERIFY(log.contains(QStringLiteral("[void Audio_Jitter::Stop_Jitter()] - Jitter buffer stopped")));
        QSignalSpy spy(&jitter, &Audio_Jitter::Packet_Ready);
        jitter.on_Timer_Timeout();
        QCOMPARE(spy.size(), 0);

        // A lower sequence is not late any more: the sequence starts afresh.
        for (quint32 s = 0; s < 4; ++s)
            jitter.Add_Packet(QByteArray::number(s), s);
        QVERIFY(jitter.Is_Playing());
        jitter.on_Timer_Timeout();
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().first().toByteArray(), QByteArray("0"));
        QCOMPARE(jitter.Received_Count(), 8u);
    }

    void constructorLogsItsSettings()
    {
        LogCapture log;
        Audio_Jitter jitter({120, 300, 160, 20, 30, 0.1f, 4});
        QVERIFY(log.contains(QStringLiteral("[Audio_Jitter::Audio_Jitter(const Audio_Jitter::JitterConfig&, QObject*)] - "
                                            "Jitter buffer inited: targetDelay = 160ms, minDelay = 120ms, maxDelay = 300ms")));
    }

    void ownTimerReleasesOnceStarted()
    {
        Audio_Jitter jitter({});
        QSignalSpy spy(&jitter, &Audio_Jitter::Packet_Ready);
        for (quint32 s = 0; s < 3; ++s)
            jitter.Add_Packet(QByteArray(1920, 'a'), s);
        QVERIFY(!jitter.Is_Playing());
        jitter.Add_Packet(QByteArray(1920, 'a'), 3);
        QVERIFY(jitter.Is_Playing());
        QCOMPARE(spy.size(), 0); // adding never releases
        QVERIFY(spy.wait(2000));
    }

    void zeroFrameLengthIsUsable()
    {
        // A frame length of 0 would divide by zero and spin a 0 ms timer; it counts as 1 ms, and a
        // target beyond the packet limit starts playout once the limit is reached.
        const ScriptRun run = runScript("+0..3 t4", {40, 200, 80, 0, 30, 0.1f, 4});
        QCOMPARE(run.released, QStringLiteral(". . . ."));
        const ScriptRun started = runScript("+0..79 t", {40, 200, 80, 0, 30, 0.1f, 4});
        QCOMPARE(started.released, QStringLiteral("50"));
        QCOMPARE(started.buffered, 29);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioJitter)
#include "tst_audio_jitter.moc"
