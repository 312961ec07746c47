/*
 * Checks the gate that decides for each captured frame whether it is sent, whether it is audible,
 * whether it counts as speaking and whether the encoder must be reset. Fixture joins an
 * AudioTransmission with a shared AudioGate and passes the time in milliseconds as a plain number,
 * so deadlines can be hit exactly. A decision depends on what earlier frames left behind: the
 * noise floor, the hang-over deadline and whether a spurt is running. The order of frames within a
 * test therefore matters. The end of a spurt also advances a generation counter held in the gate.
 */
#include "audio/audio_transmission.h"

#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QTest>

#include <cmath>
#include <limits>

namespace {

// With a constant value the RMS equals its magnitude, so a frame's level is known exactly.
QByteArray constantFrame(qint16 value, int samples = 960)
{
    return testsupport::constantPcm(value, samples);
}

// A frame whose level is about `db` dBFS.
QByteArray frameAt(double db)
{
    // For -20 dB this is 32768 * 0.1 = 3276.8, rounded to 3277. The level has to be clearly below
    // 0 dB, as 32768 itself does not fit into a qint16.
    return constantFrame(qint16(std::lround(32768.0 * std::pow(10.0, db / 20.0))));
}

struct Fixture
{
    std::shared_ptr<AudioGate> gate = std::make_shared<AudioGate>();
    AudioTransmission tx;
    Fixture()
    {
        // With the gate open, a frame that is sent is also audible, so the tests need to close it
        // only where that difference matters.
        gate->captureOpen = true;
        tx.gate = gate;
        tx.gatingEnabled = true;
    }
    AudioTransmission::Decision frame(const QByteArray& pcm, qint64 now)
    {
        // gateFrameLocked expects its caller to hold the mutex, so a test must not already hold it
        // when it calls frame().
        std::lock_guard lock(tx.mutex);
        return tx.gateFrameLocked(pcm, now);
    }
    quint64 generation()
    {
        // The counter belongs to the gate and is read under the gate's own mutex, not the one in
        // tx.
        std::lock_guard lock(gate->mutex);
        return gate->captureGeneration;
    }
};

} // namespace

class TestAudioTransmission : public QObject
{
    Q_OBJECT

private slots:
    void levels_data()
    {
        // The level is 20 * log10(RMS / 32768) and goes no lower than -96: a value of 1 gives
        // -90.309 and 16384 gives -6.0206. Zeros, or data without one whole sample, have no
        // logarithm, so they get the lowest level.
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<double>("db");
        QTest::newRow("empty") << QByteArray() << -96.0;
        QTest::newRow("one byte") << QByteArray(1, '\x7f') << -96.0;
        QTest::newRow("digital silence") << constantFrame(0) << -96.0;
        QTest::newRow("one LSB") << constantFrame(1) << -90.309;
        QTest::newRow("full scale") << constantFrame(-32768) << 0.0;
        QTest::newRow("half scale") << constantFrame(16384) << -6.0206;
        QTest::newRow("odd trailing byte ignored") << constantFrame(16384) + QByteArray(1, '\x7f') << -6.0206;
    }
    void levels()
    {
        QFETCH(QByteArray, frame);
        QFETCH(double, db);
        QVERIFY2(std::abs(AudioTransmission::levelDb(frame) - db) < 1e-3,
                 qPrintable(QString::number(AudioTransmission::levelDb(frame))));
    }

    void automaticThresholdFollowsTheNoiseFloor_data()
    {
        QTest::addColumn<double>("floor");
        QTest::addColumn<double>("threshold");
        // The threshold lies 10 dB above the floor and is kept within -60 to -35. A floor of -20
        // would give -10 and is cut to -35; -75 would give -65 and is raised to -60.
        QTest::newRow("start") << -60.0 << -50.0;
        QTest::newRow("loud room") << -20.0 << -35.0;
        QTest::newRow("very quiet") << -75.0 << -60.0;
        QTest::newRow("in range") << -52.5 << -42.5;
    }
    void automaticThresholdFollowsTheNoiseFloor()
    {
        QFETCH(double, floor);
        QFETCH(double, threshold);
        Fixture f;
        f.tx.noiseFloorDb = floor;
        // The silent frame also moves the floor, but the reported threshold is still the one from
        // before that step; otherwise the first row would not give exactly -50.
        QCOMPARE(f.frame(constantFrame(0), 0).thresholdDb, threshold);
        f.tx.autoSensitivity = false;
        // A fixed threshold is used as it is, whatever the noise floor says.
        f.tx.voiceThreshold = -30;
        QCOMPARE(f.frame(constantFrame(0), 0).thresholdDb, -30.0);
    }

    // One voice-activation frame from a fresh block: does it transmit?
    void voiceActivationDecision_data()
    {
        QTest::addColumn<bool>("autoSensitivity");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<float>("probability");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("transmit");
        // Automatic: threshold -50 from the starting floor.
        QTest::newRow("auto, loud, no probability") << true << 0 << -1.0f << frameAt(-20) << true;
        QTest::newRow("auto, loud, p 0.4") << true << 0 << 0.4f << frameAt(-20) << false;
        QTest::newRow("auto, loud, p 0.5") << true << 0 << 0.5f << frameAt(-20) << true;
        // NaN is neither negative, which would mean unknown, nor at least 0.5, since comparisons
        // with it are false. The frame is held back.
        QTest::newRow("auto, loud, p NaN") << true << 0 << std::numeric_limits<float>::quiet_NaN() << frameAt(-20) << false;
        QTest::newRow("auto, below threshold, p 1") << true << 0 << 1.0f << frameAt(-55) << false;
        // Fixed threshold: the probability is not consulted.
        QTest::newRow("fixed, loud, p 0.4") << false << -45 << 0.4f << frameAt(-20) << true;
        QTest::newRow("fixed, quiet") << false << -45 << 1.0f << frameAt(-50) << false;
        // A level equal to the threshold is enough. -32768 is exactly 0 dB, while 32767 in the
        // next row is about 0.0003 dB lower and fails.
        QTest::newRow("fixed, exactly at threshold") << false << 0 << -1.0f << constantFrame(-32768) << true;
        QTest::newRow("fixed, just below threshold") << false << 0 << -1.0f << constantFrame(32767) << false;
        QTest::newRow("fixed, silence at -96") << false << -96 << -1.0f << constantFrame(0) << true;
    }
    void voiceActivationDecision()
    {
        QFETCH(bool, autoSensitivity);
        QFETCH(int, threshold);
        QFETCH(float, probability);
        QFETCH(QByteArray, frame);
        QFETCH(bool, transmit);
        Fixture f;
        f.tx.autoSensitivity = autoSensitivity;
        f.tx.voiceThreshold = threshold;
        f.tx.speechProbability = probability;
        const auto d = f.frame(frame, 1000);
        QCOMPARE(d.transmit, transmit);
        QCOMPARE(d.audible, transmit);
        QCOMPARE(f.tx.transmitting, transmit);
        // A frame that qualifies by itself sets the deadline to its own time plus 250 ms; a
        // rejected one in a fresh block leaves it at 0.
        QCOMPARE(f.tx.hangoverDeadlineMs, transmit ? qint64(1250) : qint64(0));
    }

    void gatingOffSendsEverything()
    {
        Fixture f;
        f.tx.gatingEnabled = false;
        f.tx.transmissionMode = 1; // push-to-talk with the key up: still sent
        for (const QByteArray& frame : {constantFrame(0), frameAt(-20), QByteArray()}) {
            const auto d = f.frame(frame, 0);
            QVERIFY(d.transmit);
            // The threshold is still worked out and reported, here -60 + 10.
            QCOMPARE(d.thresholdDb, -50.0);
        }
        // With gating on, the silent frame would have lowered the floor to -60.4. With gating off,
        // frames do not train it.
        QCOMPARE(f.tx.noiseFloorDb, -60.0);
    }

    void hangoverEndsTheSpurtExactlyOnce()
    {
        Fixture f;
        const quint64 start = f.generation();
        QVERIFY(f.frame(frameAt(-20), 1000).transmit);
        QVERIFY(f.frame(frameAt(-20), 1020).transmit); // last qualifying frame: t = 1020
        // The silent frame is sent only because of the hang-over and does not extend it. The
        // deadline stays at 1020 + 250 = 1270.
        QVERIFY(f.frame(constantFrame(0), 1040).transmit);
        // One millisecond before the deadline the frame is still sent; at 1270 itself it no longer
        // is.
        const auto last = f.frame(constantFrame(0), 1269);
        QVERIFY(last.transmit);
        QVERIFY(!last.resetEncoder);
        QCOMPARE(f.generation(), start);

        const auto stop = f.frame(constantFrame(0), 1270);
        QVERIFY(!stop.transmit);
        QVERIFY(!stop.audible);
        QVERIFY(stop.resetEncoder); // reset right before the first silent frame
        QCOMPARE(f.generation(), start + 1);

        // The reset belongs to the change from sending to silence. Repeating it on later silent
        // frames would advance the counter again and again for one spurt.
        for (qint64 t = 1290; t < 1400; t += 20) {
            const auto d = f.frame(constantFrame(0), t);
            QVERIFY(!d.transmit);
            QVERIFY(!d.resetEncoder);
        }
        QCOMPARE(f.generation(), start + 1);

        // A new spurt starts without a reset; its end advances once more.
        QVERIFY(f.frame(frameAt(-20), 2000).transmit);
        // The second spurt has its own deadline, 2000 + 250 = 2250.
        QVERIFY(!f.frame(constantFrame(0), 2250).transmit);
        QCOMPARE(f.generation(), start + 2);
    }

    void noiseFloorMovesOnlyOnQuietFrames()
    {
        Fixture f;
        // Stop decision: 2 % toward the level limited to -80..-35.
        f.frame(constantFrame(0), 0);
        // Silence measures -96 but counts as -80, so the floor becomes -58.8 - 1.6 = -60.4. The
        // small step keeps a single frame from shifting the threshold much.
        QCOMPARE(f.tx.noiseFloorDb, 0.98 * -60.0 + 0.02 * -80.0);
        // Restores the starting floor so that the next checks do not depend on the step above.
        f.tx.noiseFloorDb = -60.0;
        // Transmitting speech (p unknown or high) leaves it alone ...
        f.frame(frameAt(-20), 100);
        QCOMPARE(f.tx.noiseFloorDb, -60.0);
        f.tx.speechProbability = 0.9f;
        // This frame also matters for the next one: it sets the hang-over deadline to 120 + 250 =
        // 370.
        f.frame(frameAt(-20), 120);
        QCOMPARE(f.tx.noiseFloorDb, -60.0);
        // ... but a transmitted frame RNNoise calls noise (hang-over) counts, limited to -35.
        f.tx.speechProbability = 0.2f;
        // With a probability of 0.2 the frame does not qualify despite its level. It is sent
        // because 140 lies before the deadline of 370.
        QVERIFY(f.frame(frameAt(-10), 140).transmit);
        // The level of -10 is cut to -35, which gives -58.8 - 0.7 = -59.5. Without the limit, loud
        // noise would push the threshold up faster.
        QCOMPARE(f.tx.noiseFloorDb, 0.98 * -60.0 + 0.02 * -35.0);
    }

    void pushToTalkHoldAndRelease()
    {
        Fixture f;
        f.tx.transmissionMode = 1;
        // A value other than the starting -60, so that both a change and a reset would be noticed
        // at the end.
        f.tx.noiseFloorDb = -70.0;
        const quint64 start = f.generation();
        QVERIFY(!f.frame(frameAt(-10), 0).transmit); // loud, key up
        f.tx.pttHeld = true;
        QVERIFY(f.frame(constantFrame(0), 20).transmit); // silent, key down
        // After the key is up, the release deadline keeps the transmission going: 239 is still
        // sent, 240 is not. The test sets both fields by hand, as no key handling is involved.
        f.tx.pttHeld = false;
        f.tx.pttReleaseDeadlineMs = 240;
        QVERIFY(f.frame(constantFrame(0), 239).transmit);
        QCOMPARE(f.generation(), start);
        // The frame is loud on purpose: in this mode the level cannot prolong the transmission.
        const auto stop = f.frame(frameAt(-10), 240);
        QVERIFY(!stop.transmit);
        QVERIFY(stop.resetEncoder);
        QCOMPARE(f.generation(), start + 1);
        // Push-to-talk frames neither train the noise floor nor set the voice hang-over, whether
        // they are sent or not.
        QCOMPARE(f.tx.noiseFloorDb, -70.0);
        QCOMPARE(f.tx.hangoverDeadlineMs, qint64(0));
    }

    void audibleNeedsAnOpenGate()
    {
        Fixture f;
        f.gate->captureOpen = false;
        const auto closed = f.frame(frameAt(-20), 0);
        // The decision to send does not look at the gate; a closed gate only makes the frame
        // inaudible.
        QVERIFY(closed.transmit);
        QVERIFY(!closed.audible);

        AudioTransmission noGate;
        // The lock is held to the end of the test, so the Locked methods are called directly and
        // not through a helper that takes it again.
        std::lock_guard lock(noGate.mutex);
        QVERIFY(noGate.gateFrameLocked(frameAt(-20), 0).audible);
        noGate.releaseResetLocked(); // no gate: nothing to advance, no crash
        // The encoder reset is still requested, as it does not depend on the gate.
        QVERIFY(noGate.resetEncoderPending);
    }

    void releaseResetEndsEverything()
    {
        Fixture f;
        f.frame(frameAt(-20), 0);
        {
            // The inner block gives the mutex back before frame() takes it again. The fields are
            // set to values unlike their defaults, so the checks below prove that the release has
            // restored them.
            std::lock_guard lock(f.tx.mutex);
            f.tx.pttHeld = true;
            f.tx.pttReleaseDeadlineMs = 999;
            f.tx.noiseFloorDb = -44;
            f.tx.releaseResetLocked();
        }
        QCOMPARE(f.generation(), quint64(2));
        QVERIFY(!f.tx.transmitting && !f.tx.pttHeld);
        QCOMPARE(f.tx.hangoverDeadlineMs, qint64(0));
        QCOMPARE(f.tx.pttReleaseDeadlineMs, qint64(0));
        QCOMPARE(f.tx.noiseFloorDb, -60.0);
        // The pending reset is carried out on the next frame, whatever it is.
        QVERIFY(f.frame(frameAt(-20), 10).resetEncoder);
        // The release has already advanced the counter, and carrying out the pending reset must
        // not count a second time.
        QCOMPARE(f.generation(), quint64(2));
    }

    void speechProbabilityOnlyFromRnnoise_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("strength");
        QTest::addColumn<int>("mode");
        QTest::addColumn<float>("stored");
        // The probability is kept only when processing is enabled, the strength is above 0 and the
        // mode is 2. Otherwise -1 is stored, and the level decides alone instead of relying on an
        // outdated value.
        QTest::newRow("rnnoise") << true << 100 << 2 << 0.3f;
        QTest::newRow("rnnoise, strength 1") << true << 1 << 2 << 0.3f;
        QTest::newRow("strength 0") << true << 0 << 2 << -1.0f;
        QTest::newRow("speexdsp") << true << 100 << 1 << -1.0f;
        QTest::newRow("disabled") << false << 100 << 2 << -1.0f;
    }
    void speechProbabilityOnlyFromRnnoise()
    {
        QFETCH(bool, enabled);
        QFETCH(int, strength);
        QFETCH(int, mode);
        QFETCH(float, stored);
        AudioTransmission tx;
        tx.setSpeechProbability(0.3f, enabled, strength, mode);
        QCOMPARE(tx.speechProbability, stored);
    }

    void speakingNeedsRmsAbove0008()
    {
        Fixture f;
        f.tx.gatingEnabled = false; // every frame transmits and is audible
        // 262 / 32768 = 0.007996 stays below the limit, while 263 / 32768 = 0.008026 lies above
        // it.
        QVERIFY(!f.frame(constantFrame(262), 0).speaking); // 0.0080
        QVERIFY(f.frame(constantFrame(263), 20).speaking);
        QVERIFY(!f.frame(QByteArray(1, '\x7f'), 40).speaking);
        f.gate->captureOpen = false;
        // This frame has the level that counted as speaking at t = 20. With the gate closed it is
        // not audible, so it no longer counts.
        QVERIFY(!f.frame(constantFrame(263), 60).speaking);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioTransmission)
#include "tst_audio_transmission.moc"
