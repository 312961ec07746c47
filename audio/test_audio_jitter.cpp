#include "audio/test_audio_jitter.h"

#include "audio/audio_jitter.h"
#include "audio/selftest_pcm.h"

#include <QSignalSpy>
#include <QtTest/QTest>

namespace {

Audio_Jitter::JitterConfig defaultConfig()
{
    return {40, 200, 80, 20, 30, 0.1f, 4};
}

// Room for a long hole: packets may wait a second before they count as too old.
Audio_Jitter::JitterConfig wideConfig()
{
    return {40, 1000, 80, 20, 30, 0.1f, 4};
}

// A buffer whose clock stands still: packets never age, so a tick may come as late as a busy
// machine makes it and still finds them as they came. Only the stall test moves time, by hand.
void stopClock(Audio_Jitter& jitter)
{
    jitter.setClock([] { return qint64(0); });
}

} // namespace

Test_Audio_Jitter::Test_Audio_Jitter(QObject* parent)
    : QObject(parent)
{
}

QByteArray Test_Audio_Jitter::gen_packet()
{
    return selftest::sineFrame440(960, 48000, 32767);
}

void Test_Audio_Jitter::reorderedPacketsAreNotConcealed()
{
    Audio_Jitter jitter(defaultConfig(), nullptr);
    stopClock(jitter);
    QSignalSpy frames(&jitter, &Audio_Jitter::Packet_Ready);
    for (uint sequence : {0u, 3u, 1u, 2u})
        jitter.Add_Packet(QByteArray::number(sequence), sequence);
    for (int i = 0; i < 4; ++i) {
        QVERIFY(QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection));
        QCOMPARE(frames.last()[0].toByteArray(), QByteArray::number(i));
        QVERIFY(!frames.last()[1].toBool());
    }
}

void Test_Audio_Jitter::burstLossUsesFecOnlyForAdjacentFrame()
{
    Audio_Jitter jitter(defaultConfig(), nullptr);
    stopClock(jitter);
    QSignalSpy frames(&jitter, &Audio_Jitter::Packet_Ready);
    for (uint sequence : {0u, 1u, 5u, 6u})
        jitter.Add_Packet(QByteArray::number(sequence), sequence);
    for (int i = 0; i < 7; ++i)
        QVERIFY(QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection));
    QCOMPARE(frames.size(), 7);
    QVERIFY(frames[2][0].toByteArray().isEmpty());
    QVERIFY(frames[3][0].toByteArray().isEmpty());
    QCOMPARE(frames[4][0].toByteArray(), QByteArray("5"));
    QVERIFY(frames[4][1].toBool());
    QCOMPARE(frames[5][0].toByteArray(), QByteArray("5"));
    QVERIFY(!frames[5][1].toBool());

    jitter.Add_Packet(QByteArray("late"), 4);
    QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection);
    QCOMPARE(frames.size(), 7);
}

void Test_Audio_Jitter::overflowKeepsLiveAudio()
{
    Audio_Jitter jitter(defaultConfig(), nullptr);
    stopClock(jitter);
    QSignalSpy played(&jitter, &Audio_Jitter::Packet_Ready);
    for (uint sequence = 0; sequence < 100; ++sequence)
        jitter.Add_Packet(QByteArray::number(sequence), sequence);
    QVERIFY(QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection));
    QCOMPARE(played.size(), 1);
    QVERIFY(played.first().first().toByteArray().toInt() >= 80);
}

void Test_Audio_Jitter::schedulerStallSkipsExpiredBacklog()
{
    // The stall is 450 ms of the buffer's clock, moved by hand: a real sleep would let a busy
    // machine stall the "live" packets too.
    qint64 nowMs = 0;
    Audio_Jitter jitter(defaultConfig(), nullptr);
    jitter.setClock([&nowMs] { return nowMs; });
    QSignalSpy played(&jitter, &Audio_Jitter::Packet_Ready);
    for (uint sequence = 0; sequence < 4; ++sequence)
        jitter.Add_Packet(QByteArray("old"), sequence);
    nowMs += 450;
    for (uint sequence = 4; sequence < 8; ++sequence)
        jitter.Add_Packet(QByteArray("live"), sequence);
    QVERIFY(QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection));
    QCOMPARE(played.size(), 1);
    QCOMPARE(played.first().first().toByteArray(), QByteArray("live"));
}

void Test_Audio_Jitter::sequenceWrapAndLatePacket()
{
    Audio_Jitter jitter(defaultConfig(), nullptr);
    stopClock(jitter);
    QSignalSpy played(&jitter, &Audio_Jitter::Packet_Ready);
    for (uint sequence : {4294967294u, 4294967295u, 0u, 1u})
        jitter.Add_Packet(QByteArray::number(sequence), sequence);
    for (int i = 0; i < 4; ++i)
        QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection);
    QCOMPARE(played.size(), 4);
    QCOMPARE(played.at(2).first().toByteArray(), QByteArray("0"));

    jitter.Add_Packet(QByteArray("late"), 4294967295u);
    jitter.Add_Packet(QByteArray("new"), 2);
    QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection);
    QCOMPARE(played.size(), 5);
    QCOMPARE(played.last().first().toByteArray(), QByteArray("new"));
}

void Test_Audio_Jitter::Test_AddPacket_ValidPacket()
{
    Audio_Jitter jitter(defaultConfig(), nullptr);
    stopClock(jitter);
    for (uint sequence = 0; sequence < 5; ++sequence)
        jitter.Add_Packet(gen_packet(), sequence);
    QSignalSpy spy(&jitter, &Audio_Jitter::Packet_Ready);
    // Generous: the program runs this under the sanitizers too, on a busy machine.
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() > 0, 30000);
    qDebug() << "spy count" << spy.count();
}

void Test_Audio_Jitter::Test_AddPacket_EmptyData()
{
    Audio_Jitter jitter(defaultConfig(), nullptr);
    stopClock(jitter);
    for (uint sequence = 0; sequence < 5; ++sequence)
        jitter.Add_Packet(QByteArray(), sequence);
    QSignalSpy spy(&jitter, &Audio_Jitter::Packet_Ready);
    // Nothing waits and no playout started, so nothing can ever come: no wait to judge it by.
    QCOMPARE(jitter.Buffered_Packets(), 0);
    QVERIFY(!jitter.Is_Playing());
    QVERIFY(spy.count() == 0);
}

void Test_Audio_Jitter::Test_PLC()
{
    Audio_Jitter jitter(defaultConfig(), nullptr);
    stopClock(jitter);
    for (uint sequence = 0; sequence < 25; ++sequence)
        jitter.Add_Packet(gen_packet(), sequence);
    QSignalSpy spy(&jitter, &Audio_Jitter::Packet_Ready);
    qDebug() << "spy count" << spy.count();
    // Generous: the program runs this under the sanitizers too, on a busy machine.
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() > 0, 30000);
    qDebug() << "spy count" << spy.count();
}

void Test_Audio_Jitter::Test_Wait_1_lost()
{
    Audio_Jitter jitter(defaultConfig(), nullptr);
    stopClock(jitter);
    const QByteArray data = gen_packet();
    QSignalSpy spy(&jitter, &Audio_Jitter::Packet_Ready);
    for (uint sequence = 0; sequence < 25; ++sequence)
        if (sequence != 17)
            jitter.Add_Packet(data, sequence);
    for (int i = 0; i < 25; ++i)
        QVERIFY(QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection));
    QCOMPARE(spy.count(), 25);
    for (int i = 0; i < spy.count(); ++i) {
        QCOMPARE(spy.at(i).at(0).toByteArray(), data);
        QCOMPARE(spy.at(i).at(1).toBool(), i == 17);
    }
    QVERIFY(QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection));
    QCOMPARE(spy.count(), 25);
}

void Test_Audio_Jitter::Test_Wait_4_lost()
{
    Audio_Jitter jitter(wideConfig(), nullptr);
    stopClock(jitter);
    for (uint sequence = 0; sequence < 25; ++sequence)
        if (sequence < 17 || sequence > 20)
            jitter.Add_Packet(gen_packet(), sequence);
    QSignalSpy spy(&jitter, &Audio_Jitter::Packet_Ready);
    qDebug() << "spy count" << spy.count();
    // The playout timer's ticks come late on a busy machine: wait for them, not for a fixed time.
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 21, 30000);
    qDebug() << "spy count" << spy.count();
}
