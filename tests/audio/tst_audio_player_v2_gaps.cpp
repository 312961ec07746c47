// The output player on a live audio server of the test's own (PulseAudio or PipeWire, as the run
// says): the mixer's frames stop for 50 to 300 ms again and again and the speaker plays again
// after every gap; sinks and sources are torn down right after such gaps, over and over, and
// nothing reaches a freed object.
#include "audio/audio_engine.h"
#include "audio/audio_player_v2.h"
#include "audio/audio_resampler.h"
#include "audio/playback_ring.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/device_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"
#include "tests/support/voice_rig.h"

#include <QTest>

#include <QAudioSink>
#include <QElapsedTimer>
#include <QMediaDevices>

#include <memory>

using namespace testsupport;

namespace {

constexpr double ToneAmplitude = 8000;
// RMS of a tone is about 0.17 of full scale; what the keeper and silence give is 0.
constexpr double Heard = 0.05;

// A player behind the converter the engine puts in front of it, fed a tone of `hz` every 20 ms
// while `tick` runs.
struct TonePlayer
{
    QObject context;
    std::unique_ptr<Audio_Player_V2> player = std::make_unique<Audio_Player_V2>();
    std::unique_ptr<Audio_Resampler> converter;
    QTimer tick;
    double hz = 440;
    qint64 sample = 0;
    int framesFed = 0;

    explicit TonePlayer(const QAudioDevice& device)
    {
        player->Set_Output_Device(device);
        converter = std::make_unique<Audio_Resampler>(voicePcmFormat(), player->Playback_Format());
        wire();
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(20);
        QObject::connect(&tick, &QTimer::timeout, &context, [this] { feed(); });
    }

    void wire()
    {
        QObject::connect(converter.get(), &Audio_Resampler::Resampled_Ready, player.get(),
                         &Audio_Player_V2::onAudioPacketReceived);
        QObject::connect(player.get(), &Audio_Player_V2::Audio_Format_Changed, converter.get(),
                         &Audio_Resampler::onAudioFormatChanged);
    }

    void feed()
    {
        converter->Resample(sinePcm(hz, ToneAmplitude, 960, sample));
        sample += 960;
        ++framesFed;
    }
};

} // namespace

class TestAudioPlayerV2Gaps : public QObject
{
    Q_OBJECT

    PrivatePulse server;
    QElapsedTimer clock;
    QAudioDevice speaker;
    std::unique_ptr<SourceRecorder> ear;

    // Waits until the newest 40 ms recorded from the speaker's monitor, all recorded after
    // `sinceFrame`, carry a tone of `hz` (and not the one of `otherHz`, played before).
    bool toneHeardSince(qint64 sinceFrame, double hz, double otherHz, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] {
            const QVector<qint16> left = samplesOf(ear->latest(sinceFrame, 40), 2, 0);
            if (left.isEmpty() || rmsOf(pcmOf(left)) < Heard)
                return false;
            return toneAmplitude(left, hz) > 2 * toneAmplitude(left, otherHz);
        }, timeoutMs);
    }

    // Opens the player and feeds it a frame every 20 ms; true once the tone is heard.
    bool startTone(TonePlayer& tone)
    {
        tone.player->Start_Playback();
        if (!tone.player->Is_Sink_Active())
            return false;
        tone.tick.start();
        return toneHeardSince(ear->framesRecorded(), 440, 660, 15000);
    }

    // Feeding again after a pause, with the other tone: true once that is heard, so what is heard
    // was fed after the pause.
    bool resumeWithTheOtherTone(TonePlayer& tone)
    {
        const double before = tone.hz;
        tone.hz = before == 440 ? 660 : 440;
        const qint64 resumed = ear->framesRecorded();
        tone.tick.start();
        tone.feed();
        return toneHeardSince(resumed, tone.hz, before);
    }

private slots:
    void initTestCase()
    {
        QUORLANE_REQUIRE_DEVICE(server.start(), PrivatePulse::serverKind());
        QVERIFY(!server.addRemapSource(QStringLiteral("vsink.monitor"), QStringLiteral("gmic")).isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !(speaker = audioOutputById("vsink")).isNull(); }, 10000));
        clock.start();
        ear = std::make_unique<SourceRecorder>(QStringLiteral("vsink.monitor"), 2, clock);
        QVERIFY(ear->start());
    }

    void cleanupTestCase()
    {
        ear.reset();
        server.kill();
    }

    // Frames withheld 200 times for 50 to 300 ms: the ring runs dry, the sink plays silence
    // meanwhile, and the tone is back on the speaker after every gap. (A push-mode sink is drained
    // by Qt on each of these underflows, and pipewire-pulse stops reading it after a few.)
    void soundResumesAfterEveryGap()
    {
        LogCapture log;
        TonePlayer tone(speaker);
        QVERIFY2(startTone(tone), "no tone before the first gap");

        for (int gap = 0; gap < 200; ++gap) {
            const int gapMs = 50 + (gap * 53) % 251;
            tone.tick.stop();
            QTest::qWait(gapMs); // the frames withheld: the stimulus, not a wait for an event
            QVERIFY2(resumeWithTheOtherTone(tone),
                     qPrintable(QStringLiteral("silent after gap %1 of %2 ms").arg(gap).arg(gapMs)));
        }
        tone.tick.stop();
        // Gaps are no stalls: the watchdog leaves the sink alone through them. A machine busy
        // enough to starve the audio server for half a second may still earn a recreation or
        // two in 200 gaps; one per gap would be the fault.
        const QStringList stalls = log.messages().filter(QStringLiteral("sink recreated"));
        QVERIFY2(stalls.size() <= 2, qPrintable(stalls.join(QLatin1Char('\n'))));
        tone.player->Stop_Playback();
    }

    // Nothing to play for long: the ring rests and the sink stops reading; the next frame wakes it
    // and is heard, pause after pause, without the watchdog taking the rest for a stall.
    void soundResumesAfterTheSinkRested()
    {
        LogCapture log;
        TonePlayer tone(speaker);
        QVERIFY2(startTone(tone), "no tone before the first pause");

        for (int pause = 0; pause < 5; ++pause) {
            tone.tick.stop();
            auto* ring = tone.player->findChild<PlaybackRing*>();
            QVERIFY(ring);
            QVERIFY2(QTest::qWaitFor([ring] { return ring->resting(); }, 10000),
                     qPrintable(QStringLiteral("no rest in pause %1").arg(pause)));
            const qint64 pulled = ring->pulled();
            QVERIFY2(resumeWithTheOtherTone(tone), qPrintable(QStringLiteral("silent after pause %1").arg(pause)));
            QVERIFY(ring->pulled() > pulled);
        }
        tone.tick.stop();
        const QStringList stalls = log.messages().filter(QStringLiteral("sink recreated"));
        QVERIFY2(stalls.isEmpty(), qPrintable(stalls.join(QLatin1Char('\n'))));
        tone.player->Stop_Playback();
    }

    // Frames that come faster than the speaker plays (a burst after the mixer's thread was held
    // up) wait in the ring and the server's buffer together for no more than 100 ms; the rest is
    // lost, and the tone plays on.
    void whatWaitsAheadStaysWithinTheBound()
    {
        TonePlayer tone(speaker);
        tone.player->Start_Playback();
        QVERIFY(tone.player->Is_Sink_Active());
        tone.tick.start();
        QVERIFY2(toneHeardSince(ear->framesRecorded(), 440, 660, 15000), "no tone before the bursts");
        auto* ring = tone.player->findChild<PlaybackRing*>();
        QVERIFY(ring);
        const QAudioFormat format = tone.player->Playback_Format();
        const qsizetype bound = format.bytesForDuration(Audio_Player_V2::AheadBoundUs);
        for (int burst = 0; burst < 20; ++burst) {
            for (int frame = 0; frame < 2 + burst % 8; ++frame) {
                tone.feed();
                const qsizetype ahead = ring->queued() + ring->queuedInServer();
                QVERIFY2(ahead <= bound, qPrintable(QStringLiteral("%1 ms ahead after frame %2 of burst %3")
                                                        .arg(double(ahead) * 1000 / format.bytesForDuration(1000000))
                                                        .arg(frame).arg(burst)));
            }
            const int fed = tone.framesFed;
            QVERIFY(QTest::qWaitFor([&] { return tone.framesFed >= fed + 3; }, 5000));
        }
        tone.tick.stop();
        tone.hz = 660;
        const qint64 resumed = ear->framesRecorded();
        tone.tick.start();
        QVERIFY2(toneHeardSince(resumed, 660, 440), "silent after the bursts");
        tone.tick.stop();
        tone.player->Stop_Playback();
    }

    // Closing right after the frames stopped, 200 times, through every way a sink closes (stop,
    // mute, device switch, the player deleted). Sinks go from the event loop, after what the audio
    // server's thread still had for them; the sanitizer stage reports any access to a freed one.
    void teardownRightAfterAGap()
    {
        std::unique_ptr<TonePlayer> tone = std::make_unique<TonePlayer>(speaker);
        for (int round = 0; round < 200; ++round) {
            tone->player->Set_Muted(false); // after a round that muted
            tone->player->Start_Playback();
            QVERIFY(tone->player->Is_Sink_Active());
            const int fed = tone->framesFed;
            tone->tick.start();
            QVERIFY(QTest::qWaitFor([&] { return tone->framesFed >= fed + 1 + round % 3; }, 5000));
            tone->tick.stop();
            QTest::qWait(round % 7 * 10); // the ring runs dry (or not yet) when the sink closes
            switch (round % 4) {
            case 0:
                tone->player->Stop_Playback();
                break;
            case 1:
                tone->player->Set_Output_Device(speaker); // closes and opens anew
                tone->player->Stop_Playback();
                break;
            case 2:
                tone->player->Set_Muted(true);
                break;
            case 3:
                tone = std::make_unique<TonePlayer>(speaker); // the player goes with its sink
                break;
            }
            QVERIFY(!tone->player->Is_Sink_Active());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
        // Nothing retired stays behind once the event loop ran.
        QTest::qWait(1);
        QVERIFY(tone->player->findChildren<QAudioSink*>().isEmpty());
    }

    // The same for the microphone: capture stopped and switched while it runs, 100 times.
    void captureTeardownWhileRunning()
    {
        QAudioDevice mic;
        QVERIFY(QTest::qWaitFor([&] { return !(mic = audioInputById("gmic")).isNull(); }, 10000));
        Audio_Engine engine(voicePcmFormat());
        engine.Set_Input_Device(mic);
        for (int round = 0; round < 100; ++round) {
            QVERIFY(engine.Start_Capture());
            QTest::qWait(round % 5 * 10);
            if (round % 2)
                engine.Set_Input_Device(mic); // stops and starts again
            engine.Stop_Capture();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QVERIFY(!engine.isCapturing());
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioPlayerV2Gaps)
#include "tst_audio_player_v2_gaps.moc"
