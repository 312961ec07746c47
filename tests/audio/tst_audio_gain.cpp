/*
 * Table tests for the Audio_Gain functions that scale 16-bit PCM, measure its level and limit a
 * gain value. They are static calls with no shared state, so each row stands alone as an input and
 * its exact result. Many rows sit on an edge: clipping, rounding, an odd byte count, or a gain
 * that is NaN or infinite.
 */
#include "audio/audio_gain.h"

#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QTest>

#include <limits>

using namespace testsupport;

class TestAudioGain : public QObject
{
    Q_OBJECT

private slots:
    void applyScalesRoundsAndClips_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<float>("gain");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("half") << constantPcm(1000, 960) << 0.5f << constantPcm(500, 960);
        // -16384 * 2 lands exactly on -32768, the lowest sample value, so nothing is clipped in
        // this row.
        QTest::newRow("double") << pcmOf({1000, -1000, 16383, -16384}) << 2.0f << pcmOf({2000, -2000, 32766, -32768});
        QTest::newRow("clip high") << constantPcm(20000, 4) << 2.0f << constantPcm(32767, 4);
        QTest::newRow("clip low") << constantPcm(-20000, 4) << 2.0f << constantPcm(-32768, 4);
        // 3 * 0.5 = 1.5 becomes 2 and 0.5 becomes 1, with the negatives mirrored. Plain truncation
        // would give 1 and 0.
        QTest::newRow("half away from zero") << pcmOf({3, -3, 1, -1}) << 0.5f << pcmOf({2, -2, 1, -1});
        QTest::newRow("zero gain") << constantPcm(1000, 960) << 0.0f << QByteArray(1920, '\0');
        // A negative gain mutes; it does not invert the signal.
        QTest::newRow("negative gain") << constantPcm(1000, 4) << -1.0f << QByteArray(8, '\0');
        QTest::newRow("odd trailing byte kept") << pcmOf({100}) + QByteArray(1, '\x7f') << 3.0f
                                                << pcmOf({300}) + QByteArray(1, '\x7f');
        QTest::newRow("empty") << QByteArray() << 2.0f << QByteArray();
        QTest::newRow("near-unity passes through") << pcmOf({10001, -7}) << 1.000001f << pcmOf({10001, -7});
        // 30000 * 1.0001 = 30003, so the pass-through around 1 must be narrower than 0.0001.
        QTest::newRow("just off unity scales") << pcmOf({30000}) << 1.0001f << pcmOf({30003});
        // NaN would reach an undefined float-to-int cast; it is treated as no gain.
        QTest::newRow("nan") << pcmOf({1000, -1000}) << std::numeric_limits<float>::quiet_NaN() << QByteArray(4, '\0');
        // Zero times infinity is NaN, yet a silent sample must stay 0. The 1 reaching 32767 also
        // shows that Apply_Int16 does not limit the gain to 4 itself.
        QTest::newRow("infinity clips") << pcmOf({1, -1, 0}) << std::numeric_limits<float>::infinity()
                                        << pcmOf({32767, -32768, 0});
    }

    void applyScalesRoundsAndClips()
    {
        QFETCH(QByteArray, input);
        QFETCH(float, gain);
        QFETCH(QByteArray, expected);
        QCOMPARE(Audio_Gain::Apply_Int16(input, gain), expected);
    }

    // Equal data pointers prove that the QByteArray is shared and not copied at gain 1.
    void unityGainSharesTheInput()
    {
        const QByteArray pcm = constantPcm(1234, 960);
        const QByteArray out = Audio_Gain::Apply_Int16(pcm, 1.0f);
        QCOMPARE(out.constData(), pcm.constData());
    }

    // Level is relative to 32768, so 16384 gives 0.5 and -32768 gives exactly 1. Squaring keeps
    // the alternating 8192 and -8192 from cancelling out: the result is 0.25. Input without a
    // whole sample gives 0.
    void rms_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<float>("expected");
        QTest::newRow("empty") << QByteArray() << 0.0f;
        QTest::newRow("one byte") << QByteArray(1, '\x40') << 0.0f;
        QTest::newRow("half scale") << constantPcm(16384, 960) << 0.5f;
        QTest::newRow("full negative") << constantPcm(-32768, 960) << 1.0f;
        QTest::newRow("odd byte ignored") << constantPcm(16384, 10) + QByteArray(1, '\x7f') << 0.5f;
        QTest::newRow("square wave") << pcmOf({8192, -8192, 8192, -8192}) << 0.25f;
    }

    void rms()
    {
        QFETCH(QByteArray, input);
        QFETCH(float, expected);
        QCOMPARE(Audio_Gain::Rms_Int16(input), expected);
    }

    void clamp_data()
    {
        QTest::addColumn<float>("gain");
        QTest::addColumn<float>("expected");
        QTest::newRow("negative") << -1.0f << 0.0f;
        QTest::newRow("above four") << 5.0f << 4.0f;
        QTest::newRow("inside") << 2.5f << 2.5f;
        QTest::newRow("four") << 4.0f << 4.0f;
        // NaN fails ordinary comparisons, so a plain min/max limit may let it through; here it
        // must end as 0.
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << 0.0f;
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << 4.0f;
    }

    void clamp()
    {
        QFETCH(float, gain);
        QFETCH(float, expected);
        QCOMPARE(Audio_Gain::Clamp(gain), expected);
    }
};

QUORLANE_APPLESS_TEST_MAIN(TestAudioGain)
#include "tst_audio_gain.moc"
