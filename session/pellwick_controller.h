#pragma once

#include "app/monotonic_clock.h"
#include "app/settings_keys.h"
#include "audio/audio_gate.h"
#include "session/auto_stream_audio.h"
#include "session/udp_transport.h"
#include "video/screen_capturer.h"

#include <QAudioDevice>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>

class Audio_Manager;
class PushToTalk;
class StreamAudioControl;
class QTabWidget;
class QThread;
class QTimer;
class Stream_Window;
class Udp_Wrapper;
namespace platform {
class KeyState;
}

// The central session controller: owns the voice engine (in the audio thread), the protocol
// object (in the network thread), the screen capturer and the stream windows (GUI thread) and
// the voice gate they share; turns the windows' requests into sessions, audio state and stream
// requests. Lives on the GUI thread; every slot and public function is called there.
class Pellwick_Controller : public QObject
{
    Q_OBJECT

public:
    explicit Pellwick_Controller(QObject* parent = nullptr, bool devicesEnabled = true,
                                 std::function<QImage(Screen_Capturer::CaptureMode, quint64)> captureOverride = {});
    ~Pellwick_Controller() override;

    // Session settings; each runs on the network thread and returns when it has.
    void setServer(QHostAddress address, quint16 port);
    void setRoom(QString room);
    void prepareRoomSwitch(QString room);
    void setProfile(QString profileId, QString profileSecret);

    // Recomputes capture and playback from the flags and applies them (blocking on the audio thread).
    void applyAudioState();
    void setVoiceBitrate(int bitsPerSecond);

    void setTransmissionOptions(int mode, bool autoSensitivity, int thresholdDb, QString const& pttKey,
                                int pttReleaseMs);
    void suppressPushToTalk(bool suppressed);
    // 0 for a key name that cannot be polled.
    static int pushToTalkVirtualKey(QString const& name);

    void setStreamAudioEnabled(bool enabled);
    void setStreamAudioMode(bool systemMix);
    void updateStreamAudio();
    void stopStreamAudio();

    void setStreamHost(QTabWidget* host);
    void setStreamDetached(const QString& streamer, bool detached);
    void closeStreamWindows();

    // Written by the web shell around the voice monitor, each write followed by applyAudioState.
    bool voiceMonitorActive = false;
    QHostAddress serverAddress;
    quint16 serverPort = BuiltInServerPort;
    QHash<QString, QJsonObject> streamEncoders;
    bool micMuted = SettingKeys::micMuted.fallback;
    bool deafened = SettingKeys::deafened.fallback;
    bool localStreaming = false;
    QString nickname;
    std::unordered_map<QString, Stream_Window*> streamWindows;

    // What the page state reads of the stream tables: the frame rate each streamer announced,
    // and whether the own stream carries the system mix instead of one program's sound.
    const QHash<QString, int>& streamTargetFpsTable() const { return streamTargetFps; }
    bool streamAudioSystem() const;

public slots:
    void onConnectionRequest(QString in_strNickname);
    void onDisconnectRequest();
    void onMuteMicRequest();
    void onMuteAllRequest();
    void setMicMuted(bool muted);
    void setDeafened(bool deafened);
    void onSetUserVolume(QString in_strNickname, float in_gain);
    void onSetMasterVolume(float in_gain);
    void onSetMicVolume(float in_gain);
    void setStreamOptions(int fps, int quality);
    void setStreamBitrate(int kbps);
    void setStreamSource(QString screenName, QString encoderPreference);
    void onStartScreenCapture(Screen_Capturer::CaptureMode in_mode, WId in_windowId);
    void onStopScreenCapture();
    void onStartedStreaming(QString in_nickname);
    void onStoppedStreaming(QString in_nickname);
    void onVideoMessageReceived(QString in_nickname, QByteArray in_packet, uint32_t in_frameId,
                                uint16_t in_fragmentIndex, uint16_t in_totalFragments, uint8_t in_isKeyFragment,
                                qlonglong in_timestamp);
    void onStartWatching(QString in_streamerNickname, QString in_watcherNickname);
    void onStopWatching(QString in_streamerNickname, QString in_watcherNickname);

signals:
    void UserIdentity(QString nickname, QString profileId);
    void ChatSession(QString host, ushort port, QString session);
    void UserJoined(QString in_strNickname);
    void UserLeft(QString in_strNickname);
    void RemoteAudioState(QString nickname, bool mic, bool deaf);
    void PublicName(QString nickname, QString display);

    void PreviewFrame(QImage frame, qlonglong timestamp);
    void StreamStatistics(QString text);

    void InputDeviceChanged(QAudioDevice in_inputDevice);
    void OutputDeviceChanged(QAudioDevice in_outputDevice);
    void VoiceProcessingError(QString message);
    void MicrophoneLevel(double db, double threshold, bool transmitting);

    void ConnectionApproved();
    void Disconnected();
    void Reconnecting(int delayMs);
    void Speaking(QString nickname);
    void AudioStateChanged(bool micMuted, bool deafened);

    void UserStartedStream(QString in_strNickname);
    void UserStoppedStream(QString in_strNickname);
    void StreamingError(QString error);
    void StreamEncoderChanged(QString backend, bool fallback);
    void StreamAudioError(QString text);

    void Connect(QString in_strNickname);
    void Disconnect();
    void SendStartScreenCapture(int in_fps, int in_quality, int in_maxPacketSize);
    void SendStopScreenCapture();
    void joinStreamRequest(QString in_streamerNickname, QString in_watcherNickname);
    void leaveStreamRequest(QString in_streamerNickname, QString in_watcherNickname);
    void MuteUserRequest(QString in_strNickname);

    void StartScreenCapture(Screen_Capturer::CaptureMode in_mode, WId in_windowId);
    void StopScreenCapture();

    void EnableAudioCapture();
    void DisableAudioCapture();
    void EnableAudioPlayback();
    void DisableAudioPlayback();
    void ChangeMicRequest(QAudioDevice in_inputDevice);
    void ChangeHeadphRequest(QAudioDevice in_audioDevice);
    void SetUserGain(QString in_strNickname, float in_gain);
    void SetMasterGain(float in_gain);
    void SetMicGain(float in_gain);
    void SetNoiseSuppression(bool enabled);
    void SetNoiseMode(int mode);
    void SetNoiseStrength(int percent);
    void SetAgcEnabled(bool enabled);
    void SetLimiterEnabled(bool enabled);
    void SetEchoEnabled(bool enabled);

private:
    friend class PellwickControllerTestAccess;

    // Tests give the protocol object a clock of their own; an empty one is the steady clock.
    Pellwick_Controller(MonotonicClock protocolClock, QObject* parent, bool devicesEnabled,
                        std::function<QImage(Screen_Capturer::CaptureMode, quint64)> captureOverride);

    void setupConnections();
    // Runs `work` on the network thread and returns when it has run.
    void runOnNetworkThread(std::function<void()> work);

    void onSessionApproved();
    void onSessionLostStreams();
    void onSessionLost();
    void onConnectionRefused();
    void onReconnectTimeout();
    void onSpeaking(QString name);
    void pollPushToTalk();

    void onStreamReady();
    void onStreamFailed(QString error);
    void onOwnEncoderChanged(QString backend, bool fallback);
    void onStreamEncoderInfo(QString nickname, QString encoder, bool fallback);
    void onStreamTargetFps(QString nickname, int fps);
    void onStreamAudioMetrics(QString nickname, QJsonObject metrics);
    void onMemberLeft(QString nickname);

    QTimer* pttTimer = nullptr;
    // Push-to-talk's options, arming and key poll (transmission mode, key, suppression).
    std::unique_ptr<platform::KeyState> keyState;
    std::unique_ptr<PushToTalk> pushToTalk;
    // Stream audio's switches, pinned program, runs, retries and their timers.
    StreamAudioControl* streamAudio = nullptr;
    QString streamScreenName;
    bool devicesEnabled = true;
    bool streamReady = false;
    std::shared_ptr<AudioGate> gate;
    bool connected = false;
    bool autoReconnect = false;
    QTimer* reconnectTimer = nullptr;
    int reconnectAttempts = 0;
    QPointer<QTabWidget> streamHost;
    QSet<QString> rejoinStreams;
    QHash<QString, int> streamTargetFps;
    Audio_Manager* audioManager = nullptr;
    Udp_Wrapper* udpWrapper = nullptr;
    Screen_Capturer* capturer = nullptr;
    QThread* audioThread = nullptr;
    QThread* networkThread = nullptr;
    int streamFps = 30;
    Screen_Capturer::CaptureMode captureMode = Screen_Capturer::CaptureScreen;
    quint64 captureWindow = 0;

public:
    // The nickname the automatic reconnect sends; the main window moves it on after a profile edit.
    QString reconnectNickname;
};
