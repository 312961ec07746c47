#pragma once

#include "audio/audio_echo.h"
#include "audio/audio_gate.h"
#include "audio/audio_handoff.h"
#include "audio/audio_transmission.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QThread;
class Audio_Agc;
class Audio_Encoder;
class Audio_Engine;
class Audio_NoiseSuppressor;
class Audio_Player_V2;
class Audio_Receiver_Hub;
class Audio_Resampler;
class Audio_Serializer;
class TransmitGate;

// The voice engine as the rest of the client sees it: owns the capture chain (microphone,
// conversion, echo cancellation, noise suppression, gain control, transmit gate, Opus, sequence
// numbers) on a capture thread of its own and the two receive chains (room voices in mono, the
// watched streams' audio in stereo) on a playback thread of its own. It lives on the audio
// thread the controller moves it to, where its slots run (and check it); start and stop reach
// the two threads as blocking calls. The two receive entries are called directly on the network
// thread and only queue.
//
// The controller installs `gate` (here and in `transmission`) before `Init`; the members are
// public for it and for tests, and are never replaced after `Init`.
class Audio_Manager : public QObject
{
    Q_OBJECT

public:
    explicit Audio_Manager(QObject* parent = nullptr);
    ~Audio_Manager() override;

    // Builds, wires and starts both threads. With `devicesEnabled` false no device is ever opened:
    // the start slots only reset the processing and start the hubs.
    bool Init(bool devicesEnabled);

    // One received stream-audio packet; thread-safe (network thread).
    void handleStreamAudio(QString const& senderId, QByteArray data, uint sequenceNumber);
    // Queued to the playback thread; returns at once.
    void setStreamGain(QString const& streamer, float gain);
    // Blocking: the streamer's pipeline is gone when this returns. Never from the playback thread.
    void removeStreamAudio(QString const& streamer);

    AudioTransmission transmission;
    AudioEcho echo;
    std::shared_ptr<AudioGate> gate;
    std::shared_ptr<AudioHandoff> voiceHandoff;
    std::shared_ptr<AudioHandoff> streamHandoff;
    Audio_Receiver_Hub* streamHub = nullptr;
    Audio_Player_V2* streamPlayer = nullptr;
    Audio_Resampler* streamResampler = nullptr;
    bool devicesEnabled = true;
    QThread* captureThread = nullptr;
    QThread* playbackThread = nullptr;
    QAudioFormat voiceFormat;
    QAudioFormat captureFormat;
    QAudioFormat playbackFormat;
    Audio_Engine* engine = nullptr;
    Audio_Serializer* serializer = nullptr;
    Audio_Receiver_Hub* voiceHub = nullptr;
    Audio_Player_V2* voicePlayer = nullptr;
    Audio_Resampler* captureResampler = nullptr;
    Audio_Resampler* voiceResampler = nullptr;
    Audio_Encoder* encoder = nullptr;
    Audio_Agc* agc = nullptr;
    Audio_NoiseSuppressor* suppressor = nullptr;
    // The capture thread's gate decision, encoding and packet stamping.
    TransmitGate* transmitGate = nullptr;

public slots:
    void onStart_Capture();
    void onStop_Capture();
    void onStart_Playback();
    void onStop_Playback();
    // Direct from the network thread: only queues.
    void onHandle_Audio_Packet(QString senderId, QByteArray data, uint sequenceNumber);
    void onRemove_Sender(QString senderId);
    void onSet_User_Gain(QString senderId, float gain);
    void onSet_Master_Gain(float gain);
    void onSet_Mic_Gain(float gain);
    void onSet_NoiseSuppression(bool enabled);

signals:
    void Set_Bitrate(int bitsPerSecond);
    void Set_NoiseMode(int mode);
    void Set_NoiseStrength(int percent);
    void Set_NoiseSuppression(bool enabled);
    void Set_AgcEnabled(bool enabled);
    void Set_LimiterEnabled(bool enabled);
    void Set_Mic_Gain(float gain);
    void Set_EchoEnabled(bool enabled);
    void ChangeMicRequest(QAudioDevice in_inputDevice);
    void ChangeHeadphRequest(QAudioDevice in_audioDevice);
    void Set_User_Gain(QString senderId, float gain);
    void Set_Master_Gain(float gain);
    void Remove_Sender(QString senderId);

    void Send_Gated_Audio_Packet(QByteArray data, uint sequence, qulonglong ticket);
    void MicrophoneLevel(double db, double threshold, bool transmitting);
    void Speaking(QString nickname);
    void ProcessingError(QString message);
    void InputDeviceChanged(QAudioDevice in_inputDevice);
    void OutputDeviceChanged(QAudioDevice in_audioDevice);

private:
    void buildStreamChain();
    // In the order the destructor gives them back; each runs on the chain's own thread.
    void deleteCaptureChain();
    void deleteReceiveChains();
    void wireCaptureChain();
    void wireVoiceReceiveChain();
    void drainInto(AudioHandoff& handoff, Audio_Receiver_Hub* hub);
    void queueReceived(AudioHandoff& handoff, Audio_Receiver_Hub* hub, QString const& senderId, QByteArray data,
                       uint sequenceNumber);
};
