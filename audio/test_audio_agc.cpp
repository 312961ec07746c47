/*
 * Checks gain scaling and automatic gain control on constant frames of 1920 bytes, 960 samples. A
 * QSignalSpy collects what Processed emits. The counts are compared right after Process returns,
 * with no event loop run, so each call must emit its one frame synchronously.
 */
#include "audio/test_audio_agc.h"

#include "audio/audio_agc.h"
#include "audio/audio_gain.h"
#include "audio/selftest_pcm.h"

#include <QSignalSpy>
#include <QtTest/QTest>

Test_Audio_Agc::Test_Audio_Agc(QObject* parent)
    : QObject(parent)
{
}

QByteArray Test_Audio_Agc::make_Constant_Frame(qint16 value, int bytes) const
{
    return selftest::constantFrame(value, bytes);
}

void Test_Audio_Agc::Test_Apply_Gain_Scales_And_Mutes()
{
    const QByteArray frame = make_Constant_Frame(1000, 1920);
    const QByteArray scaled = Audio_Gain::Apply_Int16(frame, 0.5f);
    const auto* samples = reinterpret_cast<const qint16*>(scaled.constData());
    QCOMPARE(samples[0], static_cast<qint16>(500));

    const QByteArray muted = Audio_Gain::Apply_Int16(frame, 0.0f);
    QVERIFY(muted == QByteArray(frame.size(), 0));
}

void Test_Audio_Agc::Test_Agc_Boosts_Quiet_Speech()
{
    Audio_Agc agc(nullptr);
    QSignalSpy spy(&agc, &Audio_Agc::Processed);
    const QByteArray frame = make_Constant_Frame(1500, 1920);
    const float inRms = Audio_Gain::Rms_Int16(frame);
    // The gain may need time to rise, so 40 frames run and only the last is judged: an input RMS
    // of 1500 must come out above 2250.
    for (int i = 0; i < 40; ++i)
        agc.Process(frame);
    QCOMPARE(spy.count(), 40);
    const float outRms = Audio_Gain::Rms_Int16(spy.last().at(0).toByteArray());
    QVERIFY(outRms > inRms * 1.5f);
    QVERIFY(agc.Current_Agc_Gain() > 1.5f);
}

void Test_Audio_Agc::Test_Output_Gain_Zero_Mutes()
{
    Audio_Agc agc(nullptr);
    QSignalSpy spy(&agc, &Audio_Agc::Processed);
    agc.Set_Output_Gain(0.0f);
    agc.Process(make_Constant_Frame(8000, 1920));
    QCOMPARE(spy.count(), 1);
    // Muting still emits a full frame of zeros, not an empty one.
    QVERIFY(spy.first().at(0).toByteArray() == QByteArray(1920, 0));
}
