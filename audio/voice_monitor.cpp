/*
 * Runs a live microphone check: captured bytes are cut into 20 ms frames, converted to the voice
 * format, cleaned, levelled and put through a voice gate of its own. The stages are joined by
 * direct connections, so one call to Resample carries a frame down to onFrame on the same thread.
 * There the gate decides, the frame may be queued for delayed playback, and the level is reported.
 * The stored settings feed the stages through configure, which can be called before start or while
 * the capture runs.
 */
#include "audio/voice_monitor.h"

#include "app/json_read.h"
#include "app/settings_keys.h"

#include "audio/audio_agc.h"
#include "audio/audio_noise_suppressor.h"
#include "audio/audio_player_v2.h"
#include "audio/audio_resampler.h"
#include "audio/voice_pcm_format.h"

#include <QAudioSource>
#include <QJsonValue>

#include <algorithm>
#include <mutex>

namespace {

namespace K = SettingKeys;

// The page's voice options carry the settings' defaults and ranges under names of their own.
float percentGain(const QJsonObject& options, const char* name, K::Int percent)
{
    // The option is a whole percentage and the result a factor, so 50 becomes 0.5.
    return float(jsonWholeIntClamped(options, QLatin1String(name), percent.fallback, percent.low, percent.high)) / 100.0f;
}

} // namespace

VoiceMonitor::VoiceMonitor(QAudioDevice input, QAudioDevice output, bool listeningArg, QJsonObject settingsArg, QObject* parent)
    : QObject(parent)
    , inputDevice(input)
    , outputDevice(output)
    , listening(listeningArg)
    , settings(settingsArg)
{
}

VoiceMonitor::~VoiceMonitor()
{
    if (playbackPlayer)
        playbackPlayer->Stop_Playback();
    // Gone before the rest: a device object may run the event loop while it closes, and nothing
    // it delivers may reach a monitor half destroyed.
    if (source) {
        QAudioSource* closing = source;
        // Both pointers are cleared and both objects disconnected before stop(), which changes the
        // state and would otherwise call back into this object. Deleting the source here also
        // keeps it from being left to the QObject base, which deletes children only after this
        // class's members are gone.
        source = nullptr;
        if (sourceIo)
            sourceIo->disconnect(this);
        sourceIo = nullptr;
        closing->disconnect(this);
        closing->stop();
        delete closing;
    }
}

void VoiceMonitor::buildChain()
{
    const QAudioFormat voice = voicePcmFormat();
    // The device's own format is used when it can't deliver voice PCM; the resampler then bridges
    // the difference, so the later stages see one format.
    const QAudioFormat capture = inputDevice.isFormatSupported(voice) ? voice : inputDevice.preferredFormat();
    inputResampler = new Audio_Resampler(capture, voice, this);
    suppressor = new Audio_NoiseSuppressor(this);
    agc = new Audio_Agc(this);

    // Must follow the creation of the stages, since configure only stores the settings while there
    // is no suppressor. As the source doesn't exist yet, this call also puts the gate into its
    // starting state.
    configure(settings);
    levelTimerStartMs = clock();

    connect(inputResampler, &Audio_Resampler::Resampled_Ready, suppressor, &Audio_NoiseSuppressor::Process, Qt::DirectConnection);
    connect(suppressor, &Audio_NoiseSuppressor::SpeechProbability, this, [this](float p) { onSpeechProbability(p); }, Qt::DirectConnection);
    connect(suppressor, &Audio_NoiseSuppressor::ProcessingError, this,
            [this](const QString& message) {
                if (errorCallback)
                    errorCallback(message);
            },
            Qt::DirectConnection);
    connect(suppressor, &Audio_NoiseSuppressor::Processed, agc, &Audio_Agc::Process, Qt::DirectConnection);
    // Nothing flows before the capture starts, so the gate can be wired with the rest.
    connect(agc, &Audio_Agc::Processed, this, [this](const QByteArray& frame) { onFrame(frame); }, Qt::DirectConnection);
}

bool VoiceMonitor::start()
{
    // An output device is required only when the user wants to hear the result.
    if (inputDevice.isNull() || (listening && outputDevice.isNull()))
        return false;
    buildChain();

    if (listening) {
        playbackPlayer = new Audio_Player_V2(this);
        playbackPlayer->Set_Output_Device(outputDevice);
        outputResampler = new Audio_Resampler(voicePcmFormat(), outputDevice.preferredFormat(), this);
        connect(outputResampler, &Audio_Resampler::Resampled_Ready, playbackPlayer, &Audio_Player_V2::onAudioPacketReceived,
                Qt::DirectConnection);
        // Connected before playback starts, so a format change announced during the start still
        // reaches the resampler and the sink is not fed the old format.
        connect(playbackPlayer, &Audio_Player_V2::Audio_Format_Changed, outputResampler, &Audio_Resampler::onAudioFormatChanged,
                Qt::DirectConnection);
        playbackPlayer->Start_Playback();
        if (!playbackPlayer->Is_Sink_Active())
            return false;
    }

    // The source is opened in the very format the resampler expects, because readCapture passes
    // its bytes on without looking at them. The buffer asks for 40 ms, two frames.
    source = new QAudioSource(inputDevice, inputResampler->currentInputFormat(), this);
    source->setBufferSize(inputResampler->currentInputFormat().bytesForDuration(40000));
    sourceIo = source->start();
    if (!sourceIo)
        return false;
    // Connected only after a successful start: a device that fails to open is told by the return
    // value, and errorCallback is left for a loss later on.
    connect(source, &QAudioSource::stateChanged, this, [this](QAudio::State state) { onSourceStateChanged(state, source->error()); });
    connect(sourceIo, &QIODevice::readyRead, this, [this] { readCapture(); });
    return true;
}

void VoiceMonitor::onSourceStateChanged(QAudio::State state, QAudio::Error error)
{
    // Reported only; the monitor stays as it is until its owner deletes it.
    if (state == QAudio::StoppedState && error != QAudio::NoError && errorCallback)
        errorCallback(QStringLiteral("Микрофон отключён или недоступен"));
}

void VoiceMonitor::readCapture()
{
    if (!sourceIo || !inputResampler)
        return;
    pendingInput.append(sourceIo->readAll());
    // For 48 kHz mono 16-bit input a frame is 1920 bytes, so the backlog limit of 20 frames is
    // 38400 bytes, or 400 ms. A size of zero has to return here, as the loop below would never
    // end.
    const qsizetype frameBytes = inputResampler->currentInputFormat().bytesForDuration(20000);
    if (frameBytes <= 0)
        return;
    // A backlog (the GUI thread was busy) is cut to its newest frames rather than played late.
    if (pendingInput.size() > MaxPendingFrames * frameBytes)
        pendingInput = pendingInput.right(MaxPendingFrames * frameBytes);
    // The device delivers chunks of any length; a remainder shorter than a frame waits in
    // pendingInput for the next read.
    while (pendingInput.size() >= frameBytes) {
        inputResampler->Resample(pendingInput.left(frameBytes));
        pendingInput.remove(0, frameBytes);
    }
}

void VoiceMonitor::onSpeechProbability(float probability)
{
    // The probability goes to both users before the frame itself arrives at them. The gate also
    // gets the suppressor's settings, which it needs to judge what the probability is worth.
    agc->SetSpeechProbability(probability);
    transmission.setSpeechProbability(probability, suppressor->isEnabled(), suppressor->currentStrength(), suppressor->currentMode());
}

void VoiceMonitor::onFrame(const QByteArray& frame)
{
    AudioTransmission::Decision decision;
    {
        std::lock_guard<std::mutex> lock(transmission.mutex);
        decision = transmission.gateFrameLocked(frame, clock());

        if (listening && outputResampler) {
            // Read again for each frame, so a volume changed through configure is heard from the
            // next frame that enters the queue.
            const float gain = percentGain(settings, "outputGain", K::outputVolume);
            // A closed gate is heard as silence of the frame's length.
            QByteArray played = decision.transmit ? frame : QByteArray(frame.size(), 0);
            // data() detaches the byte array, so scaling the samples leaves the caller's frame
            // untouched.
            auto* samples = reinterpret_cast<qint16*>(played.data());
            // Clamped before the narrowing, which would otherwise wrap: 30000 at a gain of 1.5 is
            // 45000 and becomes 32767.
            for (qsizetype i = 0; i < played.size() / 2; ++i)
                samples[i] = qint16(std::clamp(int(float(samples[i]) * gain), -32768, 32767));
            playbackQueue.append(played);
            // Eight frames stay queued. The first is played when the ninth arrives, 8 x 20 ms =
            // 160 ms later.
            if (playbackQueue.size() > PlaybackLagFrames)
                outputResampler->Resample(playbackQueue.takeFirst());
        }
    }
    const qint64 now = clock();
    // The lock is released by now, so the callback may use the transmission block. With 20 ms
    // frames about every fourth one is reported.
    if (now - levelTimerStartMs >= LevelReportMs) {
        levelTimerStartMs = now;
        if (levelCallback)
            levelCallback(decision.levelDb, decision.thresholdDb, decision.transmit);
    }
}

void VoiceMonitor::configure(const QJsonObject& newSettings)
{
    const QJsonObject previous = settings;
    settings = newSettings;
    if (!suppressor)
        return;

    suppressor->SetMode(jsonWholeIntClamped(settings, QLatin1String("noise"), K::noiseMode.fallback, K::noiseMode.low, K::noiseMode.high));
    suppressor->SetStrength(jsonWholeInt(settings, QLatin1String("noiseStrength"), K::noiseStrength.fallback));
    agc->SetEnabled(jsonBool(settings, QLatin1String("agc"), K::agcEnabled.fallback));
    agc->SetLimiterEnabled(jsonBool(settings, QLatin1String("limiter"), K::limiterEnabled.fallback));
    agc->Set_Output_Gain(percentGain(settings, "micGain", K::micVolume));

    // Before the capture opens the gate is reset each time. Later only a change to one of these
    // three keys does it, so that moving a gain slider doesn't throw away the noise floor and
    // hang-over built up so far.
    bool resetGate = !source;
    for (const char* key : {"transmissionMode", "autoSensitivity", "voiceThreshold"})
        resetGate = resetGate || previous.value(QLatin1String(key)) != settings.value(QLatin1String(key));
    if (resetGate) {
        std::lock_guard<std::mutex> lock(transmission.mutex);
        resetGateLocked();
    }
    if (!source)
        playbackQueue.clear();
}

void VoiceMonitor::resetGateLocked()
{
    // The caller holds transmission.mutex. Both modes run as mode 0 with the key state cleared,
    // since no key is involved in the check; push-to-talk differs only in its fixed lowest
    // threshold and in having automatic sensitivity off.
    const bool pushToTalk = jsonWholeInt(settings, QLatin1String("transmissionMode"), K::transmissionMode.fallback) == 1;
    // Push-to-talk in the check: every frame from the lowest threshold up qualifies.
    transmission.voiceThreshold = pushToTalk ? K::voiceThreshold.low
                                             : jsonWholeIntClamped(settings, QLatin1String("voiceThreshold"), K::voiceThreshold.fallback,
                                                                   K::voiceThreshold.low, K::voiceThreshold.high);
    transmission.autoSensitivity = pushToTalk ? false : jsonBool(settings, QLatin1String("autoSensitivity"), K::autoSensitivity.fallback);
    transmission.gatingEnabled = true;
    transmission.transmitting = false;
    transmission.pttHeld = false;
    transmission.transmissionMode = 0;
    transmission.pttRelease = 0;
    transmission.noiseFloorDb = AudioTransmission::InitialNoiseFloorDb;
    transmission.hangoverDeadlineMs = 0;
    transmission.pttReleaseDeadlineMs = 0;
}
