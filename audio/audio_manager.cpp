/*
 * Builds the audio components, spreads them over a capture and a playback thread, and connects
 * them so that a block of sound passes through each chain as one run of direct calls. Commands
 * arrive on the manager's own thread and cross over either as queued signals or, for start and
 * stop, as blocking calls. Received packets take another way in: they are pushed into a handoff
 * queue, and a drain posted to the playback thread feeds them to the matching hub. Both chains
 * share the echo canceller, which gets the played sound from the playback thread and cleans
 * microphone frames on the capture thread. Init must come before the start slots, and the
 * destructor takes each chain apart on its own thread before that thread ends.
 */
#include "audio/audio_manager.h"

#include "app/blocking_call.h"
#include "app/thread_check.h"

#include "audio/audio_agc.h"
#include "audio/audio_encoder.h"
#include "audio/audio_engine.h"
#include "audio/audio_log.h"
#include "audio/audio_noise_suppressor.h"
#include "audio/audio_player_v2.h"
#include "audio/audio_realtime.h"
#include "audio/audio_receiver_hub.h"
#include "audio/audio_resampler.h"
#include "audio/audio_serializer.h"
#include "audio/transmit_gate.h"
#include "audio/voice_pcm_format.h"

#include <QMediaDevices>
#include <QThread>

#include <initializer_list>

#include <utility>

namespace {

// Nulling the pointer makes a repeated call harmless, which the destructor relies on: it runs both
// chain deletions a second time after the threads have ended.
template <typename T>
void deleteAndClear(T*& object)
{
    delete object;
    object = nullptr;
}

} // namespace

// The device formats read here are starting values: Init replaces captureFormat in either mode,
// and playbackFormat only when devices are disabled.
Audio_Manager::Audio_Manager(QObject* parent)
    : QObject(parent),
      voiceHandoff(std::make_shared<AudioHandoff>()),
      streamHandoff(std::make_shared<AudioHandoff>()),
      voiceFormat(voicePcmFormat()),
      captureFormat(QMediaDevices::defaultAudioInput().preferredFormat()),
      playbackFormat(QMediaDevices::defaultAudioOutput().preferredFormat())
{
}

// Each chain is deleted by a blocking call while its thread's event loop still runs, because the
// components live there; only then is the loop told to quit. Both threads have ended before the
// members are destroyed, which matters because echo, transmission and the handoffs are used from
// them.
Audio_Manager::~Audio_Manager()
{
    if (captureThread && captureThread->isRunning()) {
        runBlockingOn(engine, [this] {
            engine->Stop_Capture();
            deleteCaptureChain();
        });
        captureThread->quit();
        captureThread->wait();
    }
    if (playbackThread && playbackThread->isRunning()) {
        runBlockingOn(voicePlayer, [this] {
            voicePlayer->Stop_Playback();
            streamPlayer->Stop_Playback();
            deleteReceiveChains();
        });
        playbackThread->quit();
        playbackThread->wait();
    }

    // Whatever a thread never ran for.
    deleteCaptureChain();
    deleteReceiveChains();
    // The threads are children of this object, so deleting them here also takes them off the child
    // list and the base destructor does not delete them again.
    deleteAndClear(captureThread);
    deleteAndClear(playbackThread);
}

// transmitGate goes before the encoder and the suppressor, since it was handed pointers to both.
// The engine, where frames start, goes last.
void Audio_Manager::deleteCaptureChain()
{
    deleteAndClear(serializer);
    deleteAndClear(transmitGate);
    deleteAndClear(captureResampler);
    deleteAndClear(encoder);
    deleteAndClear(suppressor);
    deleteAndClear(agc);
    deleteAndClear(engine);
}

// Each hub goes before its player because the hub's echo handler reads the player's queue length
// through the pointer.
void Audio_Manager::deleteReceiveChains()
{
    deleteAndClear(streamHub);
    deleteAndClear(streamResampler);
    deleteAndClear(streamPlayer);
    deleteAndClear(voiceHub);
    deleteAndClear(voiceResampler);
    deleteAndClear(voicePlayer);
}

// The order matters: the engine supplies the capture format, the resamplers need both formats, and
// everything is wired before a thread starts. Components are created without a parent because Qt
// refuses to move an object that has one to another thread. Call it once; a second call would
// overwrite the pointers to running components.
bool Audio_Manager::Init(bool devicesEnabledArg)
{
    devicesEnabled = devicesEnabledArg;
    captureThread = new QThread(this);
    captureThread->setObjectName(QStringLiteral("voice capture"));
    playbackThread = new QThread(this);
    playbackThread->setObjectName(QStringLiteral("voice playback"));

    engine = new Audio_Engine(voiceFormat);
    voiceHub = new Audio_Receiver_Hub(voiceFormat);
    voicePlayer = new Audio_Player_V2;
    serializer = new Audio_Serializer;

    // Without devices both ends use the voice format, so the resamplers have the same format on
    // either side.
    if (devicesEnabled) {
        captureFormat = engine->captureFormat();
    } else {
        captureFormat = voiceFormat;
        playbackFormat = voiceFormat;
    }

    captureResampler = new Audio_Resampler(captureFormat, voiceFormat);
    voiceResampler = new Audio_Resampler(voiceFormat, playbackFormat);

    // Needs playbackThread and the final playbackFormat, so it cannot move further up.
    buildStreamChain();

    encoder = new Audio_Encoder(voiceFormat);
    agc = new Audio_Agc;
    suppressor = new Audio_NoiseSuppressor;
    connect(suppressor, &Audio_NoiseSuppressor::ProcessingError, this, &Audio_Manager::ProcessingError,
            Qt::DirectConnection);

    wireCaptureChain();
    wireVoiceReceiveChain();

    // Automatic connections choose between direct and queued when the signal is emitted, not when
    // they are made. Connecting before moveToThread therefore still gives queued delivery to the
    // component's thread.
    connect(this, &Audio_Manager::ChangeMicRequest, engine, &Audio_Engine::Set_Input_Device);
    connect(this, &Audio_Manager::ChangeHeadphRequest, voicePlayer, &Audio_Player_V2::Set_Output_Device);
    // Reports leave from whichever thread they arise on; their receivers decide how to cross.
    connect(engine, &Audio_Engine::InputDeviceChanged, this, &Audio_Manager::InputDeviceChanged,
            Qt::DirectConnection);
    connect(voicePlayer, &Audio_Player_V2::Output_Device_Changed, this, &Audio_Manager::OutputDeviceChanged,
            Qt::DirectConnection);

    // transmitGate exists only once wireCaptureChain has run, so the move has to follow the
    // wiring. The stream chain was already moved by buildStreamChain.
    for (QObject* component : std::initializer_list<QObject*>{engine, serializer, captureResampler, encoder, agc,
                                                              suppressor, transmitGate})
        component->moveToThread(captureThread);
    for (QObject* component : std::initializer_list<QObject*>{voiceHub, voicePlayer, voiceResampler})
        component->moveToThread(playbackThread);

    // Each thread asks for real-time scheduling as it starts: on a busy machine an audio thread
    // scheduled like everything else waits its turn past its 20 ms period.
    for (QThread* thread : {captureThread, playbackThread})
        connect(thread, &QThread::started, thread, [thread] { raiseAudioThread(thread->objectName()); },
                Qt::DirectConnection);
    // The started handler must be direct: a QThread object belongs to the thread that created it,
    // so a queued handler would run there instead of on the new thread.
    captureThread->start(QThread::InheritPriority);
    playbackThread->start(QThread::InheritPriority);
    return true;
}

void Audio_Manager::buildStreamChain()
{
    const QAudioFormat streamFormat = voicePcmFormat(2);
    streamHub = new Audio_Receiver_Hub(streamFormat);
    streamPlayer = new Audio_Player_V2;
    streamResampler = new Audio_Resampler(streamFormat, playbackFormat);

    // Qt calls slots in the order they were connected, so the block has been through the resampler
    // before the echo handler below asks how much the player holds. The voice chain uses the
    // opposite order.
    connect(streamHub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, streamResampler, &Audio_Resampler::Resample);
    connect(streamResampler, &Audio_Resampler::Resampled_Ready, streamPlayer, &Audio_Player_V2::onAudioPacketReceived);
    // When the output format changes, the resampler has to produce the new one, or the player
    // would get samples in the old layout.
    connect(streamPlayer, &Audio_Player_V2::Audio_Format_Changed, streamResampler,
            &Audio_Resampler::onAudioFormatChanged);
    // voicePlayer listens to the same request, so one headphone change moves both voices and
    // streams.
    connect(this, &Audio_Manager::ChangeHeadphRequest, streamPlayer, &Audio_Player_V2::Set_Output_Device);
    connect(this, &Audio_Manager::Set_Master_Gain, streamHub, &Audio_Receiver_Hub::Set_Master_Gain);
    // After the resampler: the echo canceller hears the stream as it is played, once what the
    // player holds ahead of it has been heard.
    connect(streamHub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, streamHub,
            [this](const QByteArray& pcm) { echo.streamPlayback(pcm, streamPlayer->Queued_Ahead_Ms()); });

    for (QObject* component : std::initializer_list<QObject*>{streamHub, streamPlayer, streamResampler})
        component->moveToThread(playbackThread);
}

// A frame goes from the engine through resampler, echo canceller, suppressor, gain control and
// gate to the encoder, then the serializer and back to the gate for stamping. All of them live on
// the capture thread, so the automatic connections between them are direct and the next stage runs
// inside the previous one's emit.
void Audio_Manager::wireCaptureChain()
{
    transmitGate = new TransmitGate(transmission, gate, encoder);
    transmitGate->setSuppressor(suppressor);

    // Explicitly queued, so the change is applied from the capture thread's event loop, between
    // frames, even if the signal is emitted on that thread.
    connect(this, &Audio_Manager::Set_Bitrate, encoder, &Audio_Encoder::setBitrate, Qt::QueuedConnection);
    connect(this, &Audio_Manager::Set_NoiseMode, suppressor, &Audio_NoiseSuppressor::SetMode);
    connect(this, &Audio_Manager::Set_NoiseStrength, suppressor, &Audio_NoiseSuppressor::SetStrength);
    connect(this, &Audio_Manager::Set_NoiseSuppression, suppressor, &Audio_NoiseSuppressor::SetEnabled);
    connect(this, &Audio_Manager::Set_AgcEnabled, agc, &Audio_Agc::SetEnabled);
    connect(this, &Audio_Manager::Set_LimiterEnabled, agc, &Audio_Agc::SetLimiterEnabled);
    connect(this, &Audio_Manager::Set_Mic_Gain, agc, &Audio_Agc::Set_Output_Gain);
    // The engine serves as context object so that the switch runs on the capture thread, the same
    // one that calls echo.process.
    connect(this, &Audio_Manager::Set_EchoEnabled, engine, [this](bool enabled) { echo.setEnabled(enabled); });

    connect(engine, &Audio_Engine::packetReady, captureResampler, &Audio_Resampler::Resample);
    connect(captureResampler, &Audio_Resampler::Resampled_Ready, captureResampler, [this](const QByteArray& frame) {
        const QByteArray cleaned = echo.process(frame, engine->Capture_Origin_Us());
        // The canceller may return nothing for a frame; the chain then ends here for this call.
        if (!cleaned.isEmpty())
            suppressor->Process(cleaned);
    });
    // The suppressor emits SpeechProbability just before Processed for the same frame, so gain
    // control and gate already hold the matching value when the samples arrive. With suppression
    // off or strength 0 that value is 1.0.
    connect(suppressor, &Audio_NoiseSuppressor::SpeechProbability, agc, &Audio_Agc::SetSpeechProbability);
    connect(suppressor, &Audio_NoiseSuppressor::SpeechProbability, transmitGate, &TransmitGate::onSpeechProbability);
    // One call to the suppressor can yield no frame, one or several, because it collects input
    // until a whole frame is there and keeps the remainder for the next call.
    connect(suppressor, &Audio_NoiseSuppressor::Processed, agc, &Audio_Agc::Process);
    connect(agc, &Audio_Agc::Processed, transmitGate, &TransmitGate::onProcessedFrame);
    connect(encoder, &Audio_Encoder::Encoded_Ready, serializer, &Audio_Serializer::Pack);
    connect(serializer, &Audio_Serializer::Packet_Serialized, transmitGate, &TransmitGate::stampPacket,
            Qt::DirectConnection);
    // The encoded packet leaves on the capture thread, within the frame's one call chain.
    connect(transmitGate, &TransmitGate::Send_Gated_Audio_Packet, this, &Audio_Manager::Send_Gated_Audio_Packet,
            Qt::DirectConnection);
    connect(transmitGate, &TransmitGate::MicrophoneLevel, this, &Audio_Manager::MicrophoneLevel,
            Qt::DirectConnection);
    connect(transmitGate, &TransmitGate::Speaking, this, &Audio_Manager::Speaking, Qt::DirectConnection);

    connect(engine, &Audio_Engine::CaptureFormatChanged, captureResampler, &Audio_Resampler::onInputFormatChanged);
    // Reset also drops the partly collected frame, so samples from before the format change are
    // not joined to those after it.
    connect(engine, &Audio_Engine::CaptureFormatChanged, suppressor, &Audio_NoiseSuppressor::Reset);
    connect(engine, &Audio_Engine::CaptureFormatChanged, engine, [this] { echo.reset(); });
    // Another microphone: a new capture stream, placed afresh; the filter stays.
    connect(engine, &Audio_Engine::InputDeviceChanged, engine, [this] { echo.restartCapture(); });
}

void Audio_Manager::wireVoiceReceiveChain()
{
    // The gate raises the same Speaking signal from the capture thread, so receivers must expect
    // it from two threads.
    connect(voiceHub, &Audio_Receiver_Hub::Speaking, this, &Audio_Manager::Speaking, Qt::DirectConnection);
    // The far end first, due when what the player already holds has been heard; then the way to
    // the speaker.
    connect(voiceHub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, voiceHub, [this](const QByteArray& pcm) {
        // Stays empty when the player can't give a position; echo then has only the queued
        // milliseconds to go by.
        std::optional<AudioEcho::OutputPosition> position;
        if (const auto at = voicePlayer->Output_Position())
            position = AudioEcho::OutputPosition{at->nextUs, at->playedUs, at->ranDry};
        echo.playback(pcm, voicePlayer->Queued_Ahead_Ms(), position);
    });
    // Connected after the echo handler on purpose. If the player holds 40 ms, echo is told 40 for
    // this block; the other way round, the block itself could already be counted in.
    connect(voiceHub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, voiceResampler, &Audio_Resampler::Resample);
    connect(voiceResampler, &Audio_Resampler::Resampled_Ready, voicePlayer, &Audio_Player_V2::onAudioPacketReceived);
    connect(voicePlayer, &Audio_Player_V2::Audio_Format_Changed, voiceResampler,
            &Audio_Resampler::onAudioFormatChanged);

    // Applies to room voices only; a stream's gain goes through setStreamGain, while the master
    // gain reaches both hubs.
    connect(this, &Audio_Manager::Set_User_Gain, voiceHub, &Audio_Receiver_Hub::Set_Sender_Gain);
    connect(this, &Audio_Manager::Set_Master_Gain, voiceHub, &Audio_Receiver_Hub::Set_Master_Gain);
    connect(this, &Audio_Manager::Remove_Sender, voiceHub, &Audio_Receiver_Hub::Remove_Sender);
}

// The resets and the start share one blocking call on the capture thread, so no frame can slip in
// between and the first one meets fresh state. Init must have run.
void Audio_Manager::onStart_Capture()
{
    checkOwnThread(this);
    runBlockingOn(engine, [this] {
        suppressor->Reset();
        agc->Reset();
        echo.restartCapture();
        if (devicesEnabled)
            engine->Start_Capture();
    });
}

void Audio_Manager::onStop_Capture()
{
    checkOwnThread(this);
    if (!engine)
        return;
    // Comes before the blocking stop, so frames the engine still delivers until then are handled
    // after the release.
    transmission.releaseReset();
    runBlockingOn(engine, [this] {
        engine->Stop_Capture();
        transmitGate->reportSilence(); // after the last frame's report: same thread
    });
}

// The hubs start even without devices, so received packets are still processed. Each blocking call
// returns once its chain has started, streams first.
void Audio_Manager::onStart_Playback()
{
    checkOwnThread(this);
    runBlockingOn(streamPlayer, [this] {
        streamHub->Start();
        if (devicesEnabled)
            streamPlayer->Start_Playback();
    });
    runBlockingOn(voicePlayer, [this] {
        voiceHub->Start();
        if (devicesEnabled)
            voicePlayer->Start_Playback();
    });
}

// The hub stops before its player, so no further mix is pushed into a player that has already
// stopped.
void Audio_Manager::onStop_Playback()
{
    checkOwnThread(this);
    runBlockingOn(streamPlayer, [this] {
        streamHub->Stop();
        streamPlayer->Stop_Playback();
    });
    runBlockingOn(voicePlayer, [this] {
        voiceHub->Stop();
        voicePlayer->Stop_Playback();
    });
}

// Runs on the network thread and never touches the hub's state there. The packet goes into the
// handoff under the gate's playback side, and the hub sees it only in a later drain.
void Audio_Manager::queueReceived(AudioHandoff& handoff, Audio_Receiver_Hub* hub, QString const& senderId,
                                  QByteArray data, uint sequenceNumber)
{
    // Before Init, or with no gate installed, packets are silently dropped.
    if (!gate || !hub)
        return;
    AudioHandoff::Packet packet;
    packet.senderId = senderId;
    packet.data = std::move(data);
    packet.sequence = sequenceNumber;
    const GatedPush pushed = pushThroughGate(gate.get(), AudioGate::Side::Playback, handoff, std::move(packet));
    // Only a push that asks for it posts a drain, so packets can share one. With the hub as
    // context the drain runs on the playback thread, and Qt discards it if the hub is deleted
    // first. The handoff is captured by reference and must outlive the posted call.
    if (pushed.scheduleDrain)
        QMetaObject::invokeMethod(hub, [this, &handoff, hub] { drainInto(handoff, hub); }, Qt::QueuedConnection);
}

// Runs on the playback thread. The gate is dereferenced unchecked because queueReceived, which
// posts this, has already tested it.
void Audio_Manager::drainInto(AudioHandoff& handoff, Audio_Receiver_Hub* hub)
{
    drainThroughGate(*gate, AudioGate::Side::Playback, handoff, handoff.now(),
                     [hub](const AudioHandoff::Packet& p) { hub->Add_Packet(p.senderId, p.data, p.sequence); });
}

void Audio_Manager::onHandle_Audio_Packet(QString senderId, QByteArray data, uint sequenceNumber)
{
    queueReceived(*voiceHandoff, voiceHub, senderId, std::move(data), sequenceNumber);
}

void Audio_Manager::handleStreamAudio(QString const& senderId, QByteArray data, uint sequenceNumber)
{
    queueReceived(*streamHandoff, streamHub, senderId, std::move(data), sequenceNumber);
}

// The name is copied into the call because it runs after this function has returned.
void Audio_Manager::setStreamGain(QString const& streamer, float gain)
{
    if (!streamHub)
        return;
    Audio_Receiver_Hub* hub = streamHub;
    QMetaObject::invokeMethod(hub, [hub, streamer, gain] { hub->Set_Sender_Gain(streamer, gain); },
                              Qt::QueuedConnection);
}

// Capturing the name by reference is fine here, since the caller waits until the lambda has
// finished.
void Audio_Manager::removeStreamAudio(QString const& streamer)
{
    runBlockingOn(streamHub, [this, &streamer] { streamHub->Remove_Sender(streamer); });
}

// Like the setters below, this only re-emits the request as a signal that is queued to the
// component's thread, so it returns before the hub has acted, unlike removeStreamAudio.
void Audio_Manager::onRemove_Sender(QString senderId)
{
    checkOwnThread(this);
    emit Remove_Sender(senderId);
}

void Audio_Manager::onSet_User_Gain(QString senderId, float gain)
{
    checkOwnThread(this);
    emit Set_User_Gain(senderId, gain);
}

void Audio_Manager::onSet_Master_Gain(float gain)
{
    checkOwnThread(this);
    emit Set_Master_Gain(gain);
}

void Audio_Manager::onSet_Mic_Gain(float gain)
{
    checkOwnThread(this);
    emit Set_Mic_Gain(gain);
}

// Switching on while the suppressor's mode is 0 selects mode 2, RNNoise. An actual change of state
// also resets the suppressor, while repeating the current state does not.
void Audio_Manager::onSet_NoiseSuppression(bool enabled)
{
    checkOwnThread(this);
    emit Set_NoiseSuppression(enabled);
}
