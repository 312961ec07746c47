/*
 * Checks the mixer in two ways. Mix_Frames is called directly with frames whose sums are known by
 * hand. A mixer object is fed through Push_Frame, and a QSignalSpy on Mixed_Ready, attached before
 * Start(), catches its output from the first frame on. The tests that wait for the timer push
 * their input before the event loop runs, since the first emitted frame is the one they judge.
 */
#include "audio/test_audio_pcm_mixer.h"

#include "audio/audio_pcm_mixer.h"
#include "audio/selftest_pcm.h"

#include <QSignalSpy>
#include <QtTest/QTest>

namespace {

Audio_Pcm_Mixer::Config explicitConfig()
{
    // 20 ms at 48000 Hz in mono is 960 samples, 1920 bytes a frame.
    return {20, 48000, 1, false, 10, 5000};
}

Audio_Pcm_Mixer::Config smallQueueConfig()
{
    // Differs from explicitConfig() only in the fifth value, 2 for 10, so a third waiting frame
    // overflows the sender's queue.
    return {20, 48000, 1, false, 2, 5000};
}

// The mixer's timer ticks every 20 ms when this thread gets to it; a busy machine, or the program
// under the sanitizers, may take far longer. A bound only: the wait ends at the first tick.
constexpr int TickWaitMs = 30000;

// The pointer reads the array's own memory and is valid no longer than that, so callers keep the
// array in a named variable.
const qint16* samplesOf(const QByteArray& pcm)
{
    return reinterpret_cast<const qint16*>(pcm.constData());
}

} // namespace

Test_Audio_Pcm_Mixer::Test_Audio_Pcm_Mixer(QObject* parent)
    : QObject(parent)
{
}

QByteArray Test_Audio_Pcm_Mixer::make_Constant_Frame(qint16 value, int bytes) const
{
    return selftest::constantFrame(value, bytes);
}

void Test_Audio_Pcm_Mixer::Test_Stereo_Peaks_Preserve_Waveform()
{
    QByteArray a(8, 0);
    auto* in = reinterpret_cast<qint16*>(a.data());
    in[0] = 30000;
    in[1] = 20000;
    in[2] = -30000;
    in[3] = -20000;
    // The sums are 60000 and 40000. Both channels are scaled by the same 32767/60000, so the
    // second becomes 21844.67, cut to 21844. Clamping each on its own would make both 32767 and
    // lose the balance between them.
    const QByteArray mixed = Audio_Pcm_Mixer::Mix_Frames({a, a}, 8, true);
    const qint16* output = samplesOf(mixed);
    QCOMPARE(output[0], qint16(32767));
    QVERIFY(output[1] < output[0]);
    QCOMPARE(output[1], qint16(21844));
    QCOMPARE(output[2], qint16(-32767));
    QCOMPARE(output[3], qint16(-21844));
    QCOMPARE(Audio_Pcm_Mixer::Mix_Frames({a}, 8, true), a);
}

void Test_Audio_Pcm_Mixer::Test_Mix_Frames_Empty_Is_Silence()
{
    const int bytesPerFrame = 1920;
    // No sources still give a whole frame, so the output keeps its length.
    const QByteArray mixed = Audio_Pcm_Mixer::Mix_Frames({}, bytesPerFrame, false);
    QCOMPARE(mixed.size(), bytesPerFrame);
    QVERIFY(mixed == QByteArray(bytesPerFrame, 0));
}

void Test_Audio_Pcm_Mixer::Test_Mix_Frames_Single_Source()
{
    const int bytesPerFrame = 1920;
    const QByteArray frame = make_Constant_Frame(1000, bytesPerFrame);
    const QByteArray mixed = Audio_Pcm_Mixer::Mix_Frames({frame}, bytesPerFrame, false);
    QCOMPARE(mixed.size(), bytesPerFrame);
    const qint16* samples = samplesOf(mixed);
    QCOMPARE(samples[0], static_cast<qint16>(1000));
    QCOMPARE(samples[100], static_cast<qint16>(1000));
}

void Test_Audio_Pcm_Mixer::Test_Mix_Frames_Two_Sources_Sum_And_Clamp()
{
    const QByteArray loud = make_Constant_Frame(20000, 1920);
    const QByteArray mixed = Audio_Pcm_Mixer::Mix_Frames({loud, loud}, 1920, false);
    const qint16* samples = samplesOf(mixed);
    // With the stereo flag off the sum saturates: 40000 stops at 32767 and, below, -40000 at
    // -32768, where the scaled stereo peak is -32767.
    QCOMPARE(samples[0], static_cast<qint16>(32767));

    const QByteArray negative = make_Constant_Frame(-20000, 1920);
    const QByteArray mixedNeg = Audio_Pcm_Mixer::Mix_Frames({negative, negative}, 1920, false);
    const qint16* samplesNeg = samplesOf(mixedNeg);
    QCOMPARE(samplesNeg[0], static_cast<qint16>(-32768));
}

void Test_Audio_Pcm_Mixer::Test_Push_And_Tick_Emits_One_Frame()
{
    Audio_Pcm_Mixer mixer(explicitConfig(), nullptr);
    QSignalSpy spy(&mixer, &Audio_Pcm_Mixer::Mixed_Ready);
    mixer.Start();
    mixer.Push_Frame(QStringLiteral("alice"), make_Constant_Frame(500, mixer.Bytes_Per_Frame()));
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, TickWaitMs);
    QCOMPARE(spy.first().at(0).toByteArray().size(), mixer.Bytes_Per_Frame());
    mixer.Stop();
}

void Test_Audio_Pcm_Mixer::Test_Multi_Sender_Tick_Does_Not_Flood()
{
    Audio_Pcm_Mixer mixer(explicitConfig(), nullptr);
    QSignalSpy spy(&mixer, &Audio_Pcm_Mixer::Mixed_Ready);
    mixer.Start();
    for (int tick = 0; tick < 5; ++tick) {
        for (int user = 0; user < 10; ++user)
            mixer.Push_Frame(QStringLiteral("user%1").arg(user), make_Constant_Frame(100, mixer.Bytes_Per_Frame()));
        // The tick is run by name, and the event loop does not run in this loop, so the timer adds
        // no frames of its own. Ten senders must give one frame a tick, not ten.
        QVERIFY(QMetaObject::invokeMethod(&mixer, "on_Tick", Qt::DirectConnection));
        QCOMPARE(spy.count(), tick + 1);
    }
    QCOMPARE(spy.count(), 5);
    mixer.Stop();
}

void Test_Audio_Pcm_Mixer::Test_Queue_Overflow_Drops_Oldest()
{
    Audio_Pcm_Mixer mixer(smallQueueConfig(), nullptr);
    // Pushed before Start(), so nothing drains the queue: it holds 1 and 2, then 3 pushes out 1
    // and playback begins at 2.
    for (qint16 value : {qint16(1), qint16(2), qint16(3)})
        mixer.Push_Frame(QStringLiteral("bob"), make_Constant_Frame(value, mixer.Bytes_Per_Frame()));
    QSignalSpy spy(&mixer, &Audio_Pcm_Mixer::Mixed_Ready);
    mixer.Start();
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, TickWaitMs);
    const QByteArray first = spy.first().at(0).toByteArray();
    const qint16* samples = samplesOf(first);
    QCOMPARE(samples[0], static_cast<qint16>(2));
    mixer.Stop();
}

void Test_Audio_Pcm_Mixer::Test_Remove_Sender()
{
    Audio_Pcm_Mixer mixer(nullptr);
    mixer.Push_Frame(QStringLiteral("carol"), make_Constant_Frame(10, mixer.Bytes_Per_Frame()));
    QCOMPARE(mixer.Active_Sender_Count(), 1);
    mixer.Remove_Sender(QStringLiteral("carol"));
    QCOMPARE(mixer.Active_Sender_Count(), 0);
}

void Test_Audio_Pcm_Mixer::Test_Sender_Gain_Scales_Samples()
{
    Audio_Pcm_Mixer mixer(nullptr);
    // The gain is set before the sender has pushed anything and must hold from its first sample,
    // with no ramp: 1000 * 0.5 = 500.
    mixer.Set_Sender_Gain(QStringLiteral("alice"), 0.5f);
    QCOMPARE(mixer.Sender_Gain("alice"), 0.5f);
    mixer.Push_Frame(QStringLiteral("alice"), make_Constant_Frame(1000, mixer.Bytes_Per_Frame()));
    QSignalSpy spy(&mixer, &Audio_Pcm_Mixer::Mixed_Ready);
    mixer.Start();
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, TickWaitMs);
    const QByteArray first = spy.first().at(0).toByteArray();
    const qint16* samples = samplesOf(first);
    QCOMPARE(samples[0], static_cast<qint16>(500));
    mixer.Stop();
}

void Test_Audio_Pcm_Mixer::Test_Sender_Gain_Zero_Mutes()
{
    Audio_Pcm_Mixer mixer(nullptr);
    mixer.Set_Sender_Gain(QStringLiteral("bob"), 0.0f);
    mixer.Push_Frame(QStringLiteral("bob"), make_Constant_Frame(8000, mixer.Bytes_Per_Frame()));
    QSignalSpy spy(&mixer, &Audio_Pcm_Mixer::Mixed_Ready);
    mixer.Start();
    // A muted sender must still yield a mixed frame; without one this wait would time out.
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, TickWaitMs);
    const QByteArray first = spy.first().at(0).toByteArray();
    const qint16* samples = samplesOf(first);
    QCOMPARE(samples[0], static_cast<qint16>(0));
    mixer.Stop();
}

void Test_Audio_Pcm_Mixer::Test_Master_Gain_Scales_Mixed_Frame()
{
    Audio_Pcm_Mixer mixer(nullptr);
    mixer.Set_Master_Gain(2.0f);
    QCOMPARE(mixer.Master_Gain(), 2.0f);
    mixer.Push_Frame(QStringLiteral("dave"), make_Constant_Frame(1000, mixer.Bytes_Per_Frame()));
    QSignalSpy spy(&mixer, &Audio_Pcm_Mixer::Mixed_Ready);
    mixer.Start();
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, TickWaitMs);
    const QByteArray first = spy.first().at(0).toByteArray();
    const qint16* samples = samplesOf(first);
    // 1000 * 2 = 2000 is well inside the 16-bit range, so no limiting hides the effect of the
    // gain.
    QCOMPARE(samples[0], static_cast<qint16>(2000));
    mixer.Stop();
}
