#include "audio/audio_agc.h"
#include "audio/audio_encoder.h"
#include "audio/audio_engine.h"
#include "audio/audio_manager.h"
#include "audio/audio_noise_suppressor.h"
#include "audio/audio_player_v2.h"
#include "audio/audio_receiver_hub.h"
#include "audio/audio_resampler.h"
#include "audio/audio_serializer.h"
#include "audio/voice_pcm_format.h"
#include "platform/audio_thread_priority.h"

#include "tests/support/device_test_main.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"
#include "tests/support/voice_rig.h"

#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <memory>
#include <mutex>
#include <vector>

using namespace testsupport;

namespace {

// Runs `work` on the thread of `context` and hands back its result.
template <typename Work>
auto onThreadOf(QObject* context, Work work)
{
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(context, work, Qt::BlockingQueuedConnection);
    } else {
        Result result{};
        QMetaObject::invokeMethod(context, [&] { result = work(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

// Everything posted to the thread of `context` so far has run when this returns.
void settle(QObject* context)
{
    onThreadOf(context, [] {});
}

// Records which threads asked for real time, and grants it.
class RecordingPriority final : public platform::AudioThreadPriority
{
public:
    Result raiseCurrentThread(int priority) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back({QThread::currentThread(), priority});
        return {Outcome::RealTime, priority, {}, 0};
    }
    std::vector<Result> raiseClientThreads(int priority) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        clientAsks.push_back({QThread::currentThread(), priority});
        return {};
    }
    struct Ask
    {
        QThread* thread;
        int priority;
    };
    std::mutex mutex;
    std::vector<Ask> asked;
    std::vector<Ask> clientAsks;
};

// An engine with its gate installed the way the controller does it.
struct Engine
{
    std::shared_ptr<AudioGate> gate = std::make_shared<AudioGate>();
    std::unique_ptr<Audio_Manager> manager = std::make_unique<Audio_Manager>();

    explicit Engine(bool devices)
    {
        manager->gate = gate;
        {
            std::lock_guard<std::mutex> lock(manager->transmission.mutex);
            manager->transmission.gate = gate;
        }
        manager->Init(devices);
    }

    void setGate(bool captureOpen, bool playbackOpen)
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->captureOpen = captureOpen;
        gate->playbackOpen = playbackOpen;
    }
    quint64 captureGeneration()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->captureGeneration;
    }
    void advancePlayback()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        ++gate->playbackGeneration;
    }
    int voiceSenders() { return onThreadOf(manager->voiceHub, [this] { return manager->voiceHub->Sender_Count(); }); }
    int streamSenders() { return onThreadOf(manager->streamHub, [this] { return manager->streamHub->Sender_Count(); }); }

    // One 20 ms microphone frame into the capture chain, as the device would deliver it.
    void captureFrame(const QByteArray& pcm)
    {
        Audio_Engine* engine = manager->engine;
        onThreadOf(engine, [engine, pcm] { emit engine->packetReady(pcm); });
    }
};

// Holds the playback thread until released, so a test can change the gate between the queueing
// of a received packet and its drain.
class PlaybackHold
{
public:
    explicit PlaybackHold(QObject* onPlaybackThread)
    {
        QMetaObject::invokeMethod(onPlaybackThread, [this] {
            entered.release();
            gate.acquire();
        }, Qt::QueuedConnection);
        entered.acquire();
    }
    ~PlaybackHold() { release(); }
    void release()
    {
        if (!released) {
            released = true;
            gate.release();
        }
    }

private:
    QSemaphore entered;
    QSemaphore gate;
    bool released = false;
};

} // namespace

class TestAudioManager : public QObject
{
    Q_OBJECT

private slots:
    void withoutDevicesNothingOpens()
    {
        Engine e(false);
        Audio_Manager& m = *e.manager;
        QVERIFY(m.captureThread->isRunning());
        QVERIFY(m.playbackThread->isRunning());
        QCOMPARE(m.captureFormat, voicePcmFormat());
        QCOMPARE(m.playbackFormat, voicePcmFormat());

        // Every component lives on its thread; the manager stays where it was made.
        for (QObject* c : std::initializer_list<QObject*>{m.engine, m.serializer, m.captureResampler, m.encoder, m.agc,
                                                          m.suppressor})
            QCOMPARE(c->thread(), m.captureThread);
        for (QObject* c : std::initializer_list<QObject*>{m.voiceHub, m.voicePlayer, m.voiceResampler, m.streamHub,
                                                          m.streamPlayer, m.streamResampler})
            QCOMPARE(c->thread(), m.playbackThread);
        QCOMPARE(m.thread(), QThread::currentThread());

        m.onStart_Capture();
        m.onStart_Playback();
        QVERIFY(!onThreadOf(m.engine, [&] { return m.engine->isCapturing(); }));
        QVERIFY(!onThreadOf(m.voicePlayer, [&] { return m.voicePlayer->Is_Sink_Active(); }));
        QVERIFY(!onThreadOf(m.streamPlayer, [&] { return m.streamPlayer->Is_Sink_Active(); }));
        // The hubs run all the same.
        QVERIFY(onThreadOf(m.voiceHub, [&] { return m.voiceHub->Mixer()->Is_Running(); }));
        QVERIFY(onThreadOf(m.streamHub, [&] { return m.streamHub->Mixer()->Is_Running(); }));
    }

    // Received voice and stream audio pass the playback side of the gate twice: when queued on the
    // network thread and again when the playback thread drains them.
    void receivedPacketsFollowThePlaybackGate()
    {
        Engine e(false);
        Audio_Manager& m = *e.manager;
        m.onStart_Playback();
        const QByteArray opus(40, '\x11');

        // Playback closed: not even queued.
        m.onHandle_Audio_Packet(QStringLiteral("kim"), opus, 1);
        m.handleStreamAudio(QStringLiteral("lee"), opus, 1);
        QCOMPARE(e.voiceSenders(), 0);
        QCOMPARE(e.streamSenders(), 0);

        e.setGate(false, true);
        m.onHandle_Audio_Packet(QStringLiteral("kim"), opus, 2);
        m.handleStreamAudio(QStringLiteral("lee"), opus, 2);
        QCOMPARE(e.voiceSenders(), 1);
        QCOMPARE(e.streamSenders(), 1);
        QCOMPARE(onThreadOf(m.streamHub, [&] { return m.streamHub->Jitter_Of(QStringLiteral("lee")) != nullptr; }),
                 true);

        // Queued under one generation, drained under the next: dropped.
        {
            PlaybackHold hold(m.voiceHub);
            m.onHandle_Audio_Packet(QStringLiteral("ann"), opus, 1);
            e.advancePlayback();
        }
        QCOMPARE(e.voiceSenders(), 1);

        // Queued while open, closed before the drain: dropped.
        {
            PlaybackHold hold(m.voiceHub);
            m.onHandle_Audio_Packet(QStringLiteral("ann"), opus, 1);
            e.setGate(false, false);
        }
        QCOMPARE(e.voiceSenders(), 1);

        // Stopping playback forgets every sender; the next packet starts a new pipeline.
        e.setGate(false, true);
        m.onStop_Playback();
        QCOMPARE(e.voiceSenders(), 0);
        QCOMPARE(e.streamSenders(), 0);
        m.onStart_Playback();
        m.onHandle_Audio_Packet(QStringLiteral("kim"), opus, 3);
        QCOMPARE(e.voiceSenders(), 1);
    }

    void removeStreamAudioReturnsWithThePipelineGone()
    {
        Engine e(false);
        Audio_Manager& m = *e.manager;
        m.onStart_Playback();
        e.setGate(false, true);
        m.handleStreamAudio(QStringLiteral("lee"), QByteArray(40, '\x11'), 1);
        QCOMPARE(e.streamSenders(), 1);
        m.removeStreamAudio(QStringLiteral("lee"));
        // No settling: the call itself waited for the playback thread.
        QCOMPARE(m.streamHub->Sender_Count(), 0);
    }

    void gainsReachTheirHubs()
    {
        Engine e(false);
        Audio_Manager& m = *e.manager;
        m.onSet_Master_Gain(0.5f);
        m.onSet_User_Gain(QStringLiteral("kim"), 1.5f);
        m.setStreamGain(QStringLiteral("lee"), 0.25f);
        settle(m.voiceHub);
        Audio_Pcm_Mixer* voice = m.voiceHub->Mixer();
        Audio_Pcm_Mixer* stream = m.streamHub->Mixer();
        QCOMPARE(voice->Master_Gain(), 0.5f);
        QCOMPARE(stream->Master_Gain(), 0.5f);
        QCOMPARE(voice->Sender_Gain(QStringLiteral("kim")), 1.5f);
        QCOMPARE(stream->Sender_Gain(QStringLiteral("kim")), 1.0f);
        QCOMPARE(stream->Sender_Gain(QStringLiteral("lee")), 0.25f);
        QCOMPARE(voice->Sender_Gain(QStringLiteral("lee")), 1.0f);
    }

    void settingsReachTheCaptureChain()
    {
        Engine e(false);
        Audio_Manager& m = *e.manager;
        emit m.Set_Bitrate(64000);
        emit m.Set_NoiseMode(1);
        emit m.Set_NoiseStrength(40);
        m.onSet_NoiseSuppression(false);
        emit m.Set_AgcEnabled(false);
        emit m.Set_EchoEnabled(true);
        settle(m.engine);
        QCOMPARE(m.encoder->currentBitrate(), 64000);
        QCOMPARE(m.suppressor->currentMode(), 1);
        QCOMPARE(m.suppressor->currentStrength(), 40);
        QVERIFY(!m.suppressor->isEnabled());
        QVERIFY(m.echo.isEnabled());
    }

    // A frame entering the capture chain comes out encoded, stamped with the capture ticket, on
    // the capture thread; a stop of capture ends the spurt and advances the generation.
    void capturedFramesLeaveStamped()
    {
        struct Sent
        {
            uint sequence;
            qulonglong ticket;
            bool onCaptureThread;
        };
        // Declared before the engine, whose capture thread writes them until it has ended.
        QMutex sentMutex;
        QList<Sent> sent;
        Engine e(false);
        Audio_Manager& m = *e.manager;
        connect(&m, &Audio_Manager::Send_Gated_Audio_Packet, &m,
                [&](const QByteArray& data, uint sequence, qulonglong ticket) {
                    QVERIFY(!data.isEmpty());
                    QMutexLocker lock(&sentMutex);
                    sent.append({sequence, ticket, QThread::currentThread() == m.captureThread});
                },
                Qt::DirectConnection);
        m.onStart_Capture();

        e.captureFrame(voicePcm(960));
        e.setGate(true, false);
        e.captureFrame(voicePcm(960, 960));
        m.onStop_Capture();
        QCOMPARE(e.captureGeneration(), quint64(2));
        e.captureFrame(voicePcm(960, 1920));

        QMutexLocker lock(&sentMutex);
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent[0].ticket, 0ull); // capture closed
        QCOMPARE(sent[1].ticket, 1ull);
        QCOMPARE(sent[2].ticket, 2ull);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(sent[i].sequence, uint(i));
            QVERIFY(sent[i].onCaptureThread);
        }
    }

    void destructionEndsBothThreads()
    {
        Engine e(false);
        QSignalSpy captureEnded(e.manager->captureThread, &QThread::finished);
        QSignalSpy playbackEnded(e.manager->playbackThread, &QThread::finished);
        e.manager->onStart_Playback();
        e.manager->onStart_Capture();
        e.manager.reset();
        QCOMPARE(captureEnded.size(), 1);
        QCOMPARE(playbackEnded.size(), 1);
    }

    // Each audio thread asks for real-time scheduling once, on itself, as it starts.
    void audioThreadsAskForRealTime()
    {
        RecordingPriority layer;
        platform::AudioThreadPriority::setForTesting(&layer);
        const auto restore = qScopeGuard([] { platform::AudioThreadPriority::setForTesting(nullptr); });
        Engine e(false);
        onThreadOf(e.manager->engine, [] {});
        onThreadOf(e.manager->voicePlayer, [] {});
        std::lock_guard<std::mutex> lock(layer.mutex);
        QCOMPARE(layer.asked.size(), size_t(2));
        QSet<QThread*> threads;
        for (const RecordingPriority::Ask& ask : layer.asked) {
            QCOMPARE(ask.priority, platform::AudioThreadPriority::VoicePriority);
            threads.insert(ask.thread);
        }
        QCOMPARE(threads, (QSet<QThread*>{e.manager->captureThread, e.manager->playbackThread}));
    }

    void destroyingAnUninitialisedEngineIsQuiet()
    {
        Audio_Manager m;
        m.onStart_Capture();
        m.onStop_Capture();
        m.onStart_Playback();
        m.onStop_Playback();
        m.onHandle_Audio_Packet(QStringLiteral("kim"), QByteArray(4, 'x'), 1);
        m.removeStreamAudio(QStringLiteral("kim"));
        m.setStreamGain(QStringLiteral("kim"), 1.0f);
    }

    // As the microphone and each player start, the audio client library's threads are asked for
    // as well, from the thread that started the device: a library that reconnected to its server
    // has a new one by then.
    void startingDevicesAsksForTheClientThreads()
    {
        QUORLANE_REQUIRE_DEVICE(!audioInputById("vmic").isNull() && !audioOutputById("vsink").isNull(),
                                QStringLiteral("vmic and vsink"));
        RecordingPriority layer;
        platform::AudioThreadPriority::setForTesting(&layer);
        const auto restore = qScopeGuard([] { platform::AudioThreadPriority::setForTesting(nullptr); });
        Engine e(true);
        Audio_Manager& m = *e.manager;
        m.onStart_Capture();
        m.onStart_Playback();
        QVERIFY(onThreadOf(m.engine, [&] { return m.engine->isCapturing(); }));
        QVERIFY(onThreadOf(m.voicePlayer, [&] { return m.voicePlayer->Is_Sink_Active(); }));
        QVERIFY(onThreadOf(m.streamPlayer, [&] { return m.streamPlayer->Is_Sink_Active(); }));
        std::lock_guard<std::mutex> lock(layer.mutex);
        // The microphone, the voice player and the stream player.
        QVERIFY2(layer.clientAsks.size() >= 3, qPrintable(QString::number(layer.clientAsks.size())));
        QSet<QThread*> threads;
        for (const RecordingPriority::Ask& ask : layer.clientAsks) {
            QCOMPARE(ask.priority, platform::AudioThreadPriority::VoicePriority);
            threads.insert(ask.thread);
        }
        QCOMPARE(threads, (QSet<QThread*>{m.captureThread, m.playbackThread}));
    }

    // With real devices the start slots open the microphone and both players, an output change
    // switches both players and only the voice player's is reported.
    void devicesOpenAndFollowRequests()
    {
        const QAudioDevice mic = audioInputById("vmic");
        const QAudioDevice speaker = audioOutputById("vsink");
        QUORLANE_REQUIRE_DEVICE(!mic.isNull() && !speaker.isNull(), QStringLiteral("vmic and vsink"));

        Engine e(true);
        Audio_Manager& m = *e.manager;
        QSignalSpy outputChanged(&m, &Audio_Manager::OutputDeviceChanged);
        QSignalSpy inputChanged(&m, &Audio_Manager::InputDeviceChanged);
        emit m.ChangeMicRequest(mic);
        settle(m.engine);
        QCOMPARE(inputChanged.size(), 1);

        m.onStart_Capture();
        m.onStart_Playback();
        QVERIFY(onThreadOf(m.engine, [&] { return m.engine->isCapturing(); }));
        QVERIFY(onThreadOf(m.voicePlayer, [&] { return m.voicePlayer->Is_Sink_Active(); }));
        QVERIFY(onThreadOf(m.streamPlayer, [&] { return m.streamPlayer->Is_Sink_Active(); }));

        emit m.ChangeHeadphRequest(speaker);
        settle(m.voicePlayer);
        QCOMPARE(outputChanged.size(), 1);
        QCOMPARE(onThreadOf(m.voicePlayer, [&] { return m.voicePlayer->Output_Device().id(); }), speaker.id());
        QCOMPARE(onThreadOf(m.streamPlayer, [&] { return m.streamPlayer->Output_Device().id(); }), speaker.id());
        QVERIFY(onThreadOf(m.streamPlayer, [&] { return m.streamPlayer->Is_Sink_Active(); }));

        m.onStop_Capture();
        m.onStop_Playback();
        QVERIFY(!onThreadOf(m.engine, [&] { return m.engine->isCapturing(); }));
        QVERIFY(!onThreadOf(m.voicePlayer, [&] { return m.voicePlayer->Is_Sink_Active(); }));
        QVERIFY(!onThreadOf(m.streamPlayer, [&] { return m.streamPlayer->Is_Sink_Active(); }));

        // Destroyed while running: stops and joins before returning.
        m.onStart_Capture();
        m.onStart_Playback();
        e.manager.reset();
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioManager)
#include "tst_audio_manager.moc"
