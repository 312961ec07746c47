/*
 * Feeds the microphone monitor hand-made 20 ms frames on a hand-moved clock and checks what its
 * gate decides, what it reports and what the listener hears. The fixture builds the processing
 * chain without devices; frames enter at the suppressor or straight at the gate, and come out as
 * gate state, level reports and delayed playback frames. Data tables cover the settings, and each
 * row starts from a fresh fixture because the gate learns from the frames it sees. One case runs
 * the same class on real virtual devices.
 */
#include "audio/audio_noise_suppressor.h"
#include "audio/audio_player_v2.h"
#include "audio/audio_resampler.h"
#include "audio/voice_monitor.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/device_test_main.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"

#include <QTest>

#include <QAudioSink>
#include <QAudioSource>
#include <QBuffer>
#include <QJsonObject>
#include <QMediaDevices>

#include <cmath>

using namespace testsupport;

namespace {

struct Report
{
    // Fake clock in ms at the moment of the callback; the device test stores 0 here because it
    // does not look at timing.
    qint64 at;
    double level;
    double threshold;
    bool transmitting;
};

// One frame of a gate scenario: the clock moves on by `afterMs`, a frame of constant `amplitude`
// goes in, and the gate must then be in state `open`.
struct Step
{
    qint16 amplitude;
    int afterMs;
    bool open;
};

} // namespace

// Has to stand at global scope, after the unnamed namespace has closed, because the macro
// specialises a Qt template. It lets a whole step list be a column of a data table.
Q_DECLARE_METATYPE(QList<Step>)

class TestVoiceMonitor : public QObject
{
    Q_OBJECT

    // A monitor whose chain exists without devices: frames go in at the suppressor (or straight
    // into the gate), time is a counter, and when listening the played frames are collected
    // where the output converter would hand them to the player.
    struct Fixture
    {
        // Declared before the monitor, so the counter behind the clock callback is still there
        // while the monitor is destroyed.
        qint64 now = 1000;
        VoiceMonitor monitor;
        QList<Report> reports;
        QList<QByteArray> played;

        explicit Fixture(const QJsonObject& settings, bool listening = false)
            : monitor(QAudioDevice(), QAudioDevice(), listening, settings)
        {
            // Replaced before buildChain(), so the chain never sees real time; the report test
            // relies on its first report coming at 1080, 80 ms after this counter's start.
            monitor.clock = [this] { return now; };
            monitor.levelCallback = [this](double level, double threshold, bool transmitting) {
                reports.append({now, level, threshold, transmitting});
            };
            monitor.buildChain();
            if (listening) {
                // Same format on both sides, so tests can compare the collected frames byte for
                // byte with what the gate let out. The monitor is the parent and deletes it.
                monitor.outputResampler = new Audio_Resampler(voicePcmFormat(), voicePcmFormat(), &monitor);
                QObject::connect(monitor.outputResampler, &Audio_Resampler::Resampled_Ready, &monitor,
                                 [this](const QByteArray& frame) { played.append(frame); });
            }
        }
        // As if the capture had started: configure() now treats the monitor as running.
        void markRunning() { monitor.source = new QAudioSource(QAudioDevice(), voicePcmFormat(), &monitor); }
        // Moves the clock first, then hands 960 samples (20 ms) to the gate, past the suppressor,
        // and returns the gate state right after that frame. A larger `afterMs` stands for a pause
        // in which no frames came.
        bool gate(qint16 amplitude, int afterMs = 20)
        {
            now += afterMs;
            monitor.onFrame(constantPcm(amplitude, 960));
            return monitor.transmission.transmitting;
        }
        double threshold()
        {
            std::lock_guard<std::mutex> lock(monitor.transmission.mutex);
            return monitor.transmission.thresholdDbLocked();
        }
    };

private slots:
    // Silence at -96 dBFS: the automatic threshold starts 10 dB above a -60 dBFS floor and the
    // gate stays shut; the report says so and the listener hears silence.
    void silenceKeepsTheGateClosed()
    {
        Fixture f({}, true);
        QCOMPARE(f.threshold(), -50.0);
        // Twelve frames make 240 ms, enough for reports at 1080, 1160 and 1240.
        for (int i = 0; i < 12; ++i)
            QVERIFY(!f.gate(0));
        QVERIFY(!f.reports.isEmpty());
        for (const Report& report : f.reports) {
            // Digital silence has no finite level in decibels; the monitor reports -96 for it.
            QCOMPARE(report.level, -96.0);
            // The strict upper bound needs the floor to have moved before the first report. With
            // the 10 dB margin, the lower bound means the floor has not sunk past -70 within these
            // 240 ms.
            QVERIFY(report.threshold < -50.0 && report.threshold >= -60.0); // the floor sinks toward -80
            QCOMPARE(report.transmitting, false);
        }
        // The last eight frames are still held back, so 12 - 8 = 4 have come out. A shut gate does
        // not skip frames: the listener gets full-length ones of zeros.
        QCOMPARE(f.played.size(), 12 - VoiceMonitor::PlaybackLagFrames);
        for (const QByteArray& frame : f.played)
            QCOMPARE(frame, QByteArray(1920, 0));
    }

    // The probability is handed over before each step of a row. In the first row 4 opens the gate
    // despite probability 0; 2 is too quiet, yet 100 ms later the hold keeps the gate open, and
    // after another 300 ms the hold is over.
    void gateDecisions_data()
    {
        QTest::addColumn<QJsonObject>("settings");
        QTest::addColumn<float>("probability");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<double>("threshold"); // in force before the first frame
        // 4 is about -78 dBFS, 2 about -84; 8000 about -12.
        QTest::newRow("push-to-talk setting: anything above -80 qualifies, whatever the threshold")
            << QJsonObject{{"transmissionMode", 1}, {"autoSensitivity", true}, {"voiceThreshold", 0}} << 0.0f
            << QList<Step>{{4, 20, true}, {2, 100, true}, {2, 300, false}} << -80.0;
        // Counted from the loud frame, the silent one at 240 ms is still held and does not prolong
        // the hold, so the next, at 260 ms, finds the gate shut.
        QTest::newRow("a qualifying frame holds the gate open for 250 ms")
            << QJsonObject{{"autoSensitivity", false}, {"voiceThreshold", -40}} << -1.0f
            << QList<Step>{{8000, 20, true}, {0, 240, true}, {0, 20, false}} << -40.0;
        // At about -12 dBFS the frame is 38 dB above the threshold, so the refusal can come from
        // the probability alone.
        QTest::newRow("RNNoise doubts the speech: loud is not enough")
            << QJsonObject{} << 0.4f << QList<Step>{{8000, 20, false}} << -50.0;
        // Together with the row before, this puts the limit above 0.4 and lets 0.5 itself pass.
        QTest::newRow("RNNoise sure enough") << QJsonObject{} << 0.5f << QList<Step>{{8000, 20, true}} << -50.0;
        // This row and the next two repeat the refused frame with the same 0.4. It passes because
        // the probability has no say once RNNoise is not the suppressor or its strength is 0.
        QTest::newRow("suppressor off: loudness decides") << QJsonObject{{"noise", 0}} << 0.4f << QList<Step>{{8000, 20, true}} << -50.0;
        QTest::newRow("speexdsp: loudness decides") << QJsonObject{{"noise", 1}} << 0.4f << QList<Step>{{8000, 20, true}} << -50.0;
        QTest::newRow("strength 0: loudness decides") << QJsonObject{{"noiseStrength", 0}} << 0.4f << QList<Step>{{8000, 20, true}} << -50.0;
        // 0.1 would be refused in automatic mode. The second frame, 100, is about -50 dBFS and
        // comes 300 ms later, past the hold, so it shuts the gate.
        QTest::newRow("manual threshold ignores the probability")
            << QJsonObject{{"autoSensitivity", false}, {"voiceThreshold", -20}} << 0.1f << QList<Step>{{8000, 20, true}, {100, 300, false}}
            << -20.0;
        // At -78 dBFS the frame would pass a threshold of -100 as well; the expected -80 in the
        // last column is what shows the limit.
        QTest::newRow("threshold below -80 acts as -80")
            << QJsonObject{{"autoSensitivity", false}, {"voiceThreshold", -100}} << -1.0f << QList<Step>{{4, 20, true}} << -80.0;
        // Even a full-scale frame of 32767 stays a hair below 0 dBFS and does not qualify.
        QTest::newRow("threshold above 0 acts as 0")
            << QJsonObject{{"autoSensitivity", false}, {"voiceThreshold", 10}} << -1.0f << QList<Step>{{32767, 20, false}} << 0.0;
    }

    void gateDecisions()
    {
        QFETCH(QJsonObject, settings);
        QFETCH(float, probability);
        QFETCH(QList<Step>, steps);
        QFETCH(double, threshold);
        Fixture f(settings);
        // Checked before any frame goes in, since silent frames move the automatic threshold.
        QCOMPARE(f.threshold(), threshold);
        for (int i = 0; i < steps.size(); ++i) {
            // gate() bypasses the suppressor, so the test supplies the probability itself.
            f.monitor.onSpeechProbability(probability);
            QVERIFY2(f.gate(steps[i].amplitude, steps[i].afterMs) == steps[i].open, qPrintable(QString::number(i)));
        }
    }

    // On a running monitor the gate keeps its learnt noise floor and hang-over unless one of
    // its own keys changes; a key that appears counts as a change.
    void onlyGateKeysResetTheGate_data()
    {
        QTest::addColumn<QJsonObject>("changed");
        QTest::addColumn<bool>("reset");
        QTest::newRow("noise") << QJsonObject{{"noise", 1}} << false;
        QTest::newRow("noiseStrength") << QJsonObject{{"noiseStrength", 80}} << false;
        QTest::newRow("agc") << QJsonObject{{"agc", false}} << false;
        QTest::newRow("limiter") << QJsonObject{{"limiter", false}} << false;
        QTest::newRow("micGain") << QJsonObject{{"micGain", 150}} << false;
        QTest::newRow("outputGain") << QJsonObject{{"outputGain", 50}} << false;
        QTest::newRow("voiceThreshold") << QJsonObject{{"voiceThreshold", -30}} << true;
        QTest::newRow("voiceThreshold appears with its default") << QJsonObject{{"voiceThreshold", -45}} << true;
        QTest::newRow("transmissionMode") << QJsonObject{{"transmissionMode", 1}} << true;
        QTest::newRow("autoSensitivity") << QJsonObject{{"autoSensitivity", false}} << true;
    }

    void onlyGateKeysResetTheGate()
    {
        QFETCH(QJsonObject, changed);
        QFETCH(bool, reset);
        Fixture f({});
        f.markRunning();
        // With default settings RNNoise has a say, and without a high probability the loud frame
        // would not open the gate.
        f.monitor.onSpeechProbability(0.9f);
        QVERIFY(f.gate(8000));
        // Each gap of 400 ms is longer than the 250 ms hold, so even the first of these frames
        // finds the gate shut and counts toward the floor.
        for (int i = 0; i < 5; ++i)
            f.gate(0, 400); // closed frames teach the floor
        const double floor = f.monitor.transmission.noiseFloorDb;
        QVERIFY(floor < -60.0);
        f.monitor.onSpeechProbability(0.9f);
        // Opened again so that there is a running hang-over to lose. The clock now stands at 1000
        // + 20 + 5 × 400 + 20 = 3040, so the deadline cannot be mistaken for the 0 of a reset.
        QVERIFY(f.gate(8000));
        const qint64 hangover = f.monitor.transmission.hangoverDeadlineMs;

        f.monitor.configure(changed);
        // A reset restores all three values of a fresh gate: floor -60, no deadline, shut. Without
        // one the gate even stays open across the change.
        QCOMPARE(f.monitor.transmission.noiseFloorDb, reset ? -60.0 : floor);
        QCOMPARE(f.monitor.transmission.hangoverDeadlineMs, reset ? 0 : hangover);
        QCOMPARE(f.monitor.transmission.transmitting, !reset);
    }

    // The listener hears each frame 8 frames (160 ms) late, scaled by "outputGain" with
    // saturation.
    void playbackLagsEightFramesAndSaturates()
    {
        // Mode 1 puts the threshold at -80, so the quiet frames below, from 100 (about -50 dBFS)
        // up, pass without any probability being given.
        Fixture f({{"transmissionMode", 1}, {"outputGain", 150}}, true);
        QByteArray first = constantPcm(30000, 960);
        // One sample of each sign, to reach both limits: ±30000 × 1.5 = ±45000, which must stop at
        // 32767 and -32768 instead of wrapping round.
        reinterpret_cast<qint16*>(first.data())[1] = -30000;
        f.now += 20;
        f.monitor.onFrame(first);
        for (int k = 1; k < 12; ++k)
            f.gate(qint16(100 * k));
        QCOMPARE(f.played.size(), 4);
        const auto* samples = reinterpret_cast<const qint16*>(f.played[0].constData());
        QCOMPARE(samples[0], qint16(32767));
        QCOMPARE(samples[1], qint16(-32768));
        // Frame k went in at 100 × k and comes out at 1.5 times that: 150, 300, 450. Distinct
        // values also show that the order is kept.
        for (int k = 1; k < 4; ++k)
            QCOMPARE(f.played[k], constantPcm(qint16(150 * k), 960));
    }

    void levelReportsAtMostEvery80Ms()
    {
        Fixture f({});
        for (int i = 0; i < 3; ++i)
            f.gate(0);
        QVERIFY(f.reports.isEmpty()); // 60 ms after start
        // Twenty frames in all bring the clock to 1400. Every fourth one completes 80 ms, which
        // gives the five reports at 1080, 1160, 1240, 1320 and 1400.
        for (int i = 0; i < 17; ++i)
            f.gate(0);
        QCOMPARE(f.reports.size(), 5);
        for (int i = 0; i < f.reports.size(); ++i)
            QCOMPARE(f.reports[i].at, 1000 + 80 * (i + 1));
    }

    // "micGain" in percent, limited to 0..200, through the chain from the suppressor on.
    void microphoneGainIsLimited_data()
    {
        QTest::addColumn<int>("micGain");
        QTest::addColumn<qint16>("heard");
        QTest::newRow("150 %") << 150 << qint16(1500);
        QTest::newRow("250 acts as 200") << 250 << qint16(2000);
        // Without the lower limit the samples would come out inverted, at 1000 × -0.05 = -50.
        QTest::newRow("-5 acts as 0") << -5 << qint16(0);
    }

    void microphoneGainIsLimited()
    {
        QFETCH(int, micGain);
        QFETCH(qint16, heard);
        // Suppression, automatic gain and limiter are off so that the gain alone changes the
        // samples; mode 1 keeps the gate from holding back the frame.
        Fixture f({{"noise", 0}, {"agc", false}, {"limiter", false}, {"transmissionMode", 1}, {"micGain", micGain}}, true);
        // Nine frames, because the first is heard only once eight more have followed it. They
        // enter at the suppressor, since gate() would bypass the gain.
        for (int i = 0; i < 9; ++i) {
            f.now += 20;
            f.monitor.suppressor->Process(constantPcm(1000, 960));
        }
        QCOMPARE(f.played.size(), 1);
        QCOMPARE(reinterpret_cast<const qint16*>(f.played[0].constData())[0], heard);
    }

    void startRefusesMissingDevices()
    {
        const QAudioDevice anyInput = QMediaDevices::defaultAudioInput();
        VoiceMonitor noInput(QAudioDevice(), QAudioDevice(), false, {});
        QVERIFY(!noInput.start());
        // Without a real input start() would fail for the same reason as above and say nothing
        // about the output.
        if (anyInput.isNull())
            return;
        VoiceMonitor noOutput(anyInput, QAudioDevice(), true, {});
        QVERIFY(!noOutput.start());
    }

    // On the real virtual microphone: a tone played into the null sink is reported loud and
    // passed by the gate, and the listener's copy goes to an open sink.
    void monitorsTheVirtualMicrophone()
    {
        const QAudioDevice mic = findAudioDevice(QMediaDevices::audioInputs(), "vmic");
        const QAudioDevice output = findAudioDevice(QMediaDevices::audioOutputs(), "vsink");
        QUORLANE_REQUIRE_DEVICE(!mic.isNull() && !output.isNull(), QStringLiteral("PulseAudio vsink/vmic"));
        // Twenty seconds of tone outlast the 15 s wait below. QBuffer reads this array in place,
        // so it must live as long as the sink plays.
        QByteArray tone = sinePcm(440, 12000, 48000 * 20);
        QBuffer toneSource(&tone);
        toneSource.open(QIODevice::ReadOnly);
        QAudioSink sink(output, voicePcmFormat());
        sink.start(&toneSource);

        QList<Report> reports;
        // A steady tone is not speech: suppression could remove it, and a manual threshold keeps
        // the probability out of the decision.
        VoiceMonitor monitor(mic, output, true, {{"noise", 0}, {"autoSensitivity", false}, {"voiceThreshold", -40}});
        monitor.setProperty("inputId", mic.id()); // owners keep their own notes on it
        monitor.levelCallback = [&](double level, double threshold, bool transmitting) { reports.append({0, level, threshold, transmitting}); };
        QVERIFY(monitor.start());
        QVERIFY(monitor.playbackPlayer->Is_Sink_Active());
        QCOMPARE(monitor.source->format(), voicePcmFormat());
        // The wait runs the event loop, which the tone's sink needs as well. Level, threshold and
        // gate state must all fit within one report.
        const bool heard = QTest::qWaitFor(
            [&] {
                for (const Report& r : reports)
                    if (r.transmitting && r.level > -30.0 && r.threshold == -40.0)
                        return true;
                return false;
            },
            15000);
        sink.stop();
        QVERIFY2(heard, qPrintable(QStringLiteral("%1 reports").arg(reports.size())));
        QCOMPARE(monitor.property("inputId").toByteArray(), QByteArray("vmic"));
    }

    // The capture stopping with an error is reported in the page's words; a plain stop is not.
    void lostMicrophoneIsReported()
    {
        Fixture f({});
        QStringList errors;
        f.monitor.errorCallback = [&](const QString& message) { errors.append(message); };
        // Neither half is enough alone: first a stop without an error, then an error without a
        // stop. Only the two together, further down, produce the message.
        f.monitor.onSourceStateChanged(QAudio::StoppedState, QAudio::NoError);
        f.monitor.onSourceStateChanged(QAudio::IdleState, QAudio::IOError);
        QCOMPARE(errors, QStringList());
        f.monitor.onSourceStateChanged(QAudio::StoppedState, QAudio::IOError);
        QCOMPARE(errors, QStringList{"Микрофон отключён или недоступен"});
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestVoiceMonitor)
#include "tst_voice_monitor.moc"
