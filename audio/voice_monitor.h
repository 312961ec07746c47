#pragma once

#include "app/monotonic_clock.h"
#include "audio/audio_transmission.h"

#include <QAudio>
#include <QAudioDevice>
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class Audio_Agc;
class Audio_NoiseSuppressor;
class Audio_Player_V2;
class Audio_Resampler;
class QAudioSource;

// The settings page's live microphone check: one input through a private copy of the capture
// clean-up chain and the voice-activation gate, a level report about every 80 ms and, when
// listening, the gated voice played back 160 ms late. Encodes and sends nothing; touches no part
// of the voice engine. Runs on the thread that owns it; the owner deletes it to stop it.
class VoiceMonitor : public QObject
{
public:
    VoiceMonitor(QAudioDevice input, QAudioDevice output, bool listening, QJsonObject settings, QObject* parent = nullptr);
    ~VoiceMonitor() override;

    // Builds the chain and opens the devices; false leaves a half-built monitor to delete.
    bool start();
    void configure(const QJsonObject& settings);

    // Both are called synchronously from the processing; an owner that deletes the monitor in
    // reaction defers that to the event loop.
    std::function<void(double levelDb, double thresholdDb, bool transmitting)> levelCallback;
    std::function<void(QString message)> errorCallback;

    QAudioDevice inputDevice;
    QAudioDevice outputDevice;
    bool listening = false;

    static constexpr int LevelReportMs = 80;
    static constexpr int PlaybackLagFrames = 8;
    static constexpr int MaxPendingFrames = 20;

private:
    void buildChain();
    void readCapture();
    void onSpeechProbability(float probability);
    void onFrame(const QByteArray& frame);
    void onSourceStateChanged(QAudio::State state, QAudio::Error error);
    void resetGateLocked();

    friend class TestVoiceMonitor;

    QJsonObject settings;
    QAudioSource* source = nullptr;
    QIODevice* sourceIo = nullptr;
    Audio_Resampler* inputResampler = nullptr;
    Audio_Resampler* outputResampler = nullptr;
    Audio_NoiseSuppressor* suppressor = nullptr;
    Audio_Agc* agc = nullptr;
    Audio_Player_V2* playbackPlayer = nullptr;
    AudioTransmission transmission;
    QByteArray pendingInput;
    QList<QByteArray> playbackQueue;
    // Time base of the gate's hang-over and of the level reports; tests drive it.
    MonotonicClock clock = monotonicNowMs;
    qint64 levelTimerStartMs = 0;
};
