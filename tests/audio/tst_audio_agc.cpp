/*
 * Feeds synthetic 16-bit frames to the automatic gain control and compares its gain, or the
 * samples that come out, with values worked out from the expected formulas. Frames go through
 * run(), which calls Process and takes the output from the Processed signal; Current_Agc_Gain then
 * gives the state after that frame. Gain, speech level and limiter carry over between frames, so
 * expected values depend on how many frames were fed and in which order, and tests build their own
 * Audio_Agc. Some switch the AGC off so that only microphone gain and limiter shape the samples.
 */
#include "audio/audio_agc.h"

#include "audio/audio_gain.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <QSignalSpy>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

QByteArray constantFrame(qint16 value, int samples = 960)
{
    return testsupport::constantPcm(value, samples);
}

// Runs one frame and returns what came out (exactly one Processed per call).
QByteArray run(Audio_Agc& agc, const QByteArray& in)
{
    // The spy must exist before Process: the signal is expected during the call, and nothing here
    // waits for it.
    QSignalSpy spy(&agc, &Audio_Agc::Processed);
    agc.Process(in);
    if (spy.size() != 1)
        return QByteArray("wrong signal count");
    return spy.first().first().toByteArray();
}

int peakOf(const QByteArray& pcm)
{
    int peak = 0;
    // Widening to int before abs lets -32768 count as 32768, which does not fit in 16 bits.
    for (qint16 s : testsupport::samplesOf(pcm))
        peak = std::max(peak, std::abs(int(s)));
    return peak;
}

} // namespace

class TestAudioAgc : public QObject
{
    Q_OBJECT

private slots:
    void emitsOncePerCallWithTheInputsSize_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray(1, '\x55');
        QTest::newRow("odd size") << constantFrame(1200) + QByteArray(1, '\x7f');
        QTest::newRow("voice frame") << constantFrame(1500);
        QTest::newRow("ten frames at once") << constantFrame(1500, 9600);
    }
    void emitsOncePerCallWithTheInputsSize()
    {
        QFETCH(QByteArray, input);
        Audio_Agc agc;
        const QByteArray out = run(agc, input);
        QCOMPARE(out.size(), input.size());
        if (input.size() % 2)
            QCOMPARE(out.back(), input.back()); // a trailing odd byte is carried over
    }

    void microphoneGainZeroOrNanGivesSilence_data()
    {
        QTest::addColumn<float>("gain");
        QTest::newRow("zero") << 0.0f;
        QTest::newRow("negative") << -2.0f;
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN();
    }
    void microphoneGainZeroOrNanGivesSilence()
    {
        QFETCH(float, gain);
        Audio_Agc agc;
        agc.Set_Output_Gain(gain);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(run(agc, constantFrame(-20000)), QByteArray(1920, '\0'));
    }

    // Constant 1500 (speech probability at its default 1.0): the gain climbs toward
    // 0.12 / (1500 / 32768) = 2.62 by 5 % of the distance per frame.
    void speechGainRisesSlowlyTowardTheTarget()
    {
        Audio_Agc agc;
        const QByteArray in = constantFrame(1500);
        const double target = 0.12 / (1500.0 / 32768.0);
        QByteArray out;
        for (int n = 1; n <= 40; ++n) {
            out = run(agc, in);
            // The distance to the target starts at target - 1 and shrinks to 95 % per frame, which
            // gives this closed form. After 40 frames 0.95^40 is about 0.129, so the gain is about
            // 2.62 - 1.62 * 0.129 = 2.41.
            const double expected = target - (target - 1.0) * std::pow(0.95, n);
            QVERIFY2(std::abs(agc.Current_Agc_Gain() - expected) < 1e-3,
                     qPrintable(QStringLiteral("frame %1: %2 vs %3").arg(n).arg(agc.Current_Agc_Gain()).arg(expected)));
        }
        QVERIFY(agc.Current_Agc_Gain() > 1.5);
        QVERIFY(Audio_Gain::Rms_Int16(out) > 1.5 * Audio_Gain::Rms_Int16(in));
    }

    // The speech level is smoothed, 5 % new against 95 % old, and the first level is taken as
    // it is: a step from 1500 to 3000 moves the target only a little.
    void speechLevelIsSmoothed()
    {
        Audio_Agc agc;
        run(agc, constantFrame(1500));
        const double afterFirst = 1.0 + (0.12 / (1500.0 / 32768.0) - 1.0) * 0.05;
        QVERIFY(std::abs(agc.Current_Agc_Gain() - afterFirst) < 1e-4);
        run(agc, constantFrame(3000));
        // The second level is (150 + 1425) / 32768 = 0.048, so the target is about 2.50 and the
        // gain goes from 1.081 to about 1.152. Without smoothing the target would be 1.31 and the
        // gain only about 1.093, far outside the tolerance.
        const double smoothed = (3000.0 * 0.05 + 1500.0 * 0.95) / 32768.0;
        const double expected = afterFirst + (0.12 / smoothed - afterFirst) * 0.05;
        QVERIFY2(std::abs(agc.Current_Agc_Gain() - expected) < 1e-4,
                 qPrintable(QStringLiteral("%1 vs %2").arg(agc.Current_Agc_Gain()).arg(expected)));
    }

    void loudSpeechPullsTheGainDownFast()
    {
        Audio_Agc agc;
        run(agc, constantFrame(16000)); // level 0.49: target 0.25 (limited)
        // 0.12 / 0.488 would be 0.246, so the lower limit of 0.25 applies. A falling gain covers
        // 18 % of the distance per frame instead of 5 %: 1 - 0.75 * 0.18 = 0.865.
        QVERIFY(std::abs(agc.Current_Agc_Gain() - (1.0f + (0.25f - 1.0f) * 0.18f)) < 1e-6);
    }

    // Silence, low level or non-speech never pushes the gain up; it relaxes toward 1 by 2 %.
    void nonSpeechRelaxesTowardUnity_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<float>("probability");
        // 250 / 32768 is 0.0076, just under the level limit, so even probability 1 does not make
        // it speech.
        QTest::newRow("below 0.008") << constantFrame(250) << 1.0f;
        QTest::newRow("silence") << constantFrame(0) << 1.0f;
        QTest::newRow("probability 0.59") << constantFrame(1500) << 0.59f;
        QTest::newRow("probability NaN") << constantFrame(1500) << std::numeric_limits<float>::quiet_NaN();
    }
    void nonSpeechRelaxesTowardUnity()
    {
        QFETCH(QByteArray, frame);
        QFETCH(float, probability);
        Audio_Agc agc;
        for (int i = 0; i < 30; ++i)
            run(agc, constantFrame(1500));
        agc.SetSpeechProbability(probability);
        float gain = agc.Current_Agc_Gain();
        // Thirty speech frames bring the gain to about 2.27, far enough from 1 for the relaxing
        // steps to show.
        QVERIFY(gain > 2.0f);
        for (int i = 0; i < 10; ++i) {
            run(agc, frame);
            const float expected = gain + (1.0f - gain) * 0.02f;
            QCOMPARE(agc.Current_Agc_Gain(), expected);
            gain = expected;
        }
        // From unity, such frames leave the gain at 1.
        Audio_Agc fresh;
        fresh.SetSpeechProbability(probability);
        for (int i = 0; i < 10; ++i)
            run(fresh, frame);
        QCOMPARE(fresh.Current_Agc_Gain(), 1.0f);
    }

    // A loud frame after the gain has reached its ceiling of 8: the limiter holds the peak at
    // 0.98 of full scale, then recovers by 2 % of the distance per frame.
    void limiterHoldsPeaksAndRecovers()
    {
        Audio_Agc agc;
        for (int i = 0; i < 400; ++i)
            run(agc, constantFrame(300)); // level 0.009: target 8
        QVERIFY(agc.Current_Agc_Gain() > 7.99f);

        QByteArray loud = constantFrame(300);
        // The two bytes are 0x3000 in little-endian order, written at sample 100. At gain 8 the
        // spike would reach 98304, three times full scale, while one sample in 960 barely moves
        // the frame's level, so the gain stays at its ceiling.
        std::memcpy(loud.data() + 200, "\x00\x30", 2); // one spike of 12288
        const QByteArray limited = run(agc, loud);
        QVERIFY2(std::abs(peakOf(limited) - 0.98 * 32768) < 2, qPrintable(QString::number(peakOf(limited))));

        Audio_Agc plain;
        plain.SetEnabled(false);
        plain.Set_Output_Gain(4.0f);
        // 16384 * 4 is twice full scale, so the limiter has to drop to 0.98 / 2 = 0.49, the value
        // the recovery below starts from.
        const QByteArray spike = run(plain, constantFrame(16384));
        QCOMPARE(peakOf(spike), int(std::lround(0.98 * 32768)));
        // Recovery: wanted 1 for quiet frames, limiter gain += 2 % of the distance.
        double limiter = 0.98 / 2.0;
        for (int i = 0; i < 20; ++i) {
            // The step comes before the comparison because a frame is already scaled with the
            // recovered value: the first one uses 0.49 + 0.51 * 0.02 = 0.5002, giving samples near
            // 2001.
            limiter += (1.0 - limiter) * 0.02;
            const QByteArray out = run(plain, constantFrame(1000));
            QVERIFY(std::abs(testsupport::samplesOf(out)[0] - 4000.0 * limiter) <= 1.0);
        }
    }

    void withoutLimiterPeaksClip()
    {
        Audio_Agc agc;
        agc.SetEnabled(false);
        agc.SetLimiterEnabled(false);
        agc.Set_Output_Gain(3.0f);
        QCOMPARE(peakOf(run(agc, constantFrame(16384))), 32767);
    }

    void disablingResetsAndLeavesOnlyMicGainAndLimiter()
    {
        Audio_Agc agc;
        for (int i = 0; i < 20; ++i)
            run(agc, constantFrame(1500));
        QVERIFY(agc.Current_Agc_Gain() > 1.5f);
        agc.SetEnabled(false);
        QCOMPARE(agc.Current_Agc_Gain(), 1.0f);
        agc.Set_Output_Gain(2.0f);
        const QByteArray in = testsupport::voicePcm(960);
        // The bytes must match plain gain exactly, so neither a leftover AGC gain nor the limiter
        // may touch this signal.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(run(agc, in), Audio_Gain::Apply_Int16(in, 2.0f));
        QCOMPARE(agc.Current_Agc_Gain(), 1.0f);

        agc.SetEnabled(true); // back on: starts from unity again
        run(agc, constantFrame(1500));
        // The expected gain, about 1.081, comes from the raw level of 1500 with no factor for the
        // microphone gain of 2 set above. A level measured after that gain would give only about
        // 1.016.
        QVERIFY(std::abs(agc.Current_Agc_Gain() - (1.0f + (0.12f / (1500.0f / 32768.0f) - 1.0f) * 0.05f)) < 1e-4);
    }

    void microphoneGainIsLimitedToFour()
    {
        Audio_Agc agc;
        agc.SetEnabled(false);
        agc.SetLimiterEnabled(false);
        agc.Set_Output_Gain(10.0f);
        QCOMPARE(testsupport::samplesOf(run(agc, constantFrame(1000)))[0], qint16(4000));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioAgc)
#include "tst_audio_agc.moc"
