#pragma once

#include "app/monotonic_clock.h"
#include "app/settings_keys.h"
#include "audio/audio_gate.h"
#include "audio/audio_handoff.h"
#include "session/message_dispatcher.h"
#include "session/udp_transport.h"
#include "video/video_send_cache.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <limits>

class QEvent;
class QTimer;

// What the client knows of one other member of the room, keyed by nickname.
struct ClientInfo
{
    bool isStreaming = false;
    bool muted = false; // the member's voice is dropped locally
    QString streamId;
    quint16 streamPort = 0;
    int fps = 30;
    int quality = 25;
    int maxPacketSize = 1472;
};

// Elapsed time on the wrapper's clock, in the manner of QElapsedTimer; the clock is injectable
// so that the protocol's time-outs can be driven without waiting.
class ProtocolStopwatch
{
public:
    void start(qint64 nowMs) { startMs = nowMs; }
    void invalidate() { startMs = Invalid; }
    bool isValid() const { return startMs != Invalid; }
    qint64 elapsed(qint64 nowMs) const { return isValid() ? nowMs - startMs : 0; }

private:
    static constexpr qint64 Invalid = std::numeric_limits<qint64>::min();
    qint64 startMs = Invalid;
};

// The members of the protocol object, in one place so that the class can keep them private (it
// derives privately from this) while tests read them whole through UdpWrapperTestAccess.
// Touched only in the network thread unless stated otherwise.
struct UdpWrapperState
{
    // Reception statistics of one streamer's stream audio.
    struct AudioMetrics
    {
        qint64 windowStartMs = -1;
        qint64 lastArrivalMs = -1;
        quint32 lastSequence = 0;
        quint64 windowBytes = 0;
        quint64 windowPackets = 0;
        quint64 windowLost = 0;
        qint64 recovered = 0;
        double jitterMs = 0;
        QSet<quint32> received;
        QHash<quint32, qint64> missing;
    };

    // A cached video datagram waiting to be sent again.
    struct SourceRepair
    {
        QByteArray datagram;
        qint64 queuedMs = 0;
    };

    explicit UdpWrapperState(MonotonicClock clockSource);

    // First, so that the members below can be built on it.
    MonotonicClock clock;

    bool reportedMicMuted = false;
    bool reportedDeafened = false;
    AudioHandoff voiceSendQueue;       // filled on the voice capture thread
    AudioHandoff streamAudioSendQueue; // filled on the stream-audio capture thread
    std::atomic<quint64> streamAudioGeneration{0}; // written by the controller
    std::shared_ptr<AudioGate> audioGate;

    Udp_Transport* mainTransport = nullptr;
    Udp_Transport* streamTransport = nullptr;
    Udp_Transport* watchTransport = nullptr;
    Message_Dispatcher* dispatcher = nullptr;

    QString session;
    QString m_nickname;
    QString room = SettingKeys::roomId.defaultValue();
    QString nextRoom;
    QString profileId;
    QString profileSecret; // travels in "connect" only; never logged
    QHostAddress serverAddress;
    quint16 serverPort = BuiltInServerPort;
    bool connected = false;
    bool streamReady = false;
    quint16 streamPort = 0;
    int voiceLogCounter = 0;
    QHash<QString, ClientInfo> clients;
    QSet<QString> watchedStreamers;
    QTimer* tickTimer = nullptr;
    QTimer* videoDrainTimer = nullptr;

    QList<QByteArray> videoSendQueue;
    ProtocolStopwatch pacingClock;
    qint64 lastDrainMs = 0;
    int videoTokens = 0;
    bool waitingForKeyframe = false;
    VideoSendCache sendCache;
    QList<SourceRepair> repairQueue;
    qint64 repairRefillMs = 0;
    qint64 repairBudget = 32768;
    bool videoSourceRepairEnabled = false;

    QHash<QString, AudioMetrics> audioMetrics;
    QJsonObject streamMetadata;
    QJsonObject pendingStreamControl;
    QString pendingRequestId;
    int resendCount = 0;
    bool streamRequested = false;

    ProtocolStopwatch lastReceiveClock;
    ProtocolStopwatch connectClock;
    bool connecting = false;
    quint64 streamRevision = 0;
    std::atomic<int> videoInFlight{0}; // shared with the GUI thread
    QString savedSession;
    QString savedSessionNickname;
    QString heartbeatRequestId;
    QJsonObject connectMessage;
    ProtocolStopwatch ackClock;
    ProtocolStopwatch heartbeatClock;
    bool heartbeatEnabled = false;
    bool videoFeedbackEnabled = false;
    bool videoRepairEnabled = false;
    int heartbeatIntervalMs = 2000;
    int ackTimeoutMs = 10000;
};

// The client side of the server datagram protocol: owns the transports and the dispatcher, keeps
// the session, follows the room and the streams, carries voice, stream audio and video, and
// reports all of it as signals. Lives in the network thread; only the functions marked
// thread-safe may be called from elsewhere.
class Udp_Wrapper : public QObject, private UdpWrapperState
{
    Q_OBJECT

public:
    enum MessageTypes
    {
        MessageConnect = 0,
        MessageConnectApprove = 1,
        MessageConnectRefused = 2,
        MessageDisconnect = 3,
        MessageUserConnected = 4,
        MessageUserDisconnected = 5,
        MessageVoice = 6,
        MessageStartStream = 7,
        MessageStopStream = 8,
        MessageVideoData = 9,
        MessageStartStreamApprove = 10,
        MessageStopStreamApprove = 11,
        MessageStartedStream = 12,
        MessageStoppedStream = 13,
        MessageJoinStream = 14,
        MessageLeaveStream = 15,
        MessageCheckAlive = 99,
    };
    Q_ENUM(MessageTypes)

    static QString MessageTypeToString(MessageTypes type);
    // -1 for a string outside the table.
    static int StringToMessageType(const QString& type);

    using AudioMetrics = UdpWrapperState::AudioMetrics;
    using SourceRepair = UdpWrapperState::SourceRepair;

    // An empty clock means the steady clock (monotonicNowMs).
    explicit Udp_Wrapper(QObject* parent = nullptr, MonotonicClock clock = {});
    ~Udp_Wrapper() override;

    // Set by the controller before the wrapper moves to its thread; never replaced.
    void SetAudioGate(std::shared_ptr<AudioGate> gate);

    // Settings the controller writes with blocking invocations in the network thread. The room
    // changes only while neither connected nor connecting; the others in any state.
    void SetRoom(const QString& room);
    void SetNextRoom(const QString& room);
    void SetProfile(const QString& profileId, const QString& profileSecret);

    // Thread-safe: the generation of the running stream-audio capture, 0 for none. Packets of
    // any other generation are neither queued nor sent. Returns the generation it replaces.
    quint64 SetStreamAudioGeneration(quint64 generation);

    // Thread-safe: the GUI thread has taken one VideoReceived signal off its queue.
    void ReleaseVideoInFlight();

    // The custom event that drains the voice send queue in the network thread.
    static const int AudioDrainEvent;

    // Thread-safe: one encoded voice packet from the capture thread, stamped with the capture
    // generation it was encoded under. The caller holds the gate mutex (gate before queue); the
    // packet is queued and sent by the network thread only if its ticket still passes the gate
    // then and it is at most 119 ms old.
    void QueueGatedAudio(QByteArray opus, uint sequence, quint64 ticket);
    // Thread-safe: one stream-audio packet of the capture run `generation`; dropped unless that
    // run is still the current one, here and again at sending time.
    void queueStreamAudio(QByteArray opus, uint sequence, quint64 generation);

    bool event(QEvent* e) override;

    // One "voice" datagram, without any gate check; nothing while not connected.
    void SendAudio(QByteArray opus, quint32 sequence);
    // The gate check and the send in one call, in the calling thread.
    void SendGatedAudio(QByteArray opus, uint sequence, quint64 ticket);

    void sendControl(QJsonObject message, Udp_Transport* transport = nullptr);

    void handleConnectApprove(const QJsonObject& message);
    void handleConnectRefuse(const QJsonObject& message);
    void handleCheckAlive(const QJsonObject& message);
    void handleUserConnected(const QJsonObject& message);
    void handleUserDisconnected(const QJsonObject& message);
    void syncUsers(const QJsonArray& users);
    void handleStartStreamApproval(const QJsonObject& message);
    void handleStopStreamApproval(const QJsonObject& message);
    void handleStartedStream(const QJsonObject& message);
    void handleStoppedStream(const QJsonObject& message);
    void handleStreamMetadata(const QJsonObject& message);
    void handleVoiceMessage(const QJsonObject& message);
    void handleVideoMessage(const QJsonObject& message);

    // Milliseconds of the wrapper's clock.
    qint64 nowMs() const { return clock(); }

signals:
    void RemoteAudioState(QString nickname, bool mic, bool deaf);
    void PublicName(QString nickname, QString display);
    void UserIdentity(QString nickname, QString profileId);
    void VideoFeedback(int keyframeSeconds, bool requestKey);
    void ChatSession(QString host, ushort port, QString session);
    void Connected();
    void ConnectionRefused();
    void StreamReady();
    void StreamError(QString error);
    void Disconnected();
    void UserJoined(QString nickname);
    void UserLeft(QString nickname);
    void UserStartedStream(QString nickname);
    void StreamTargetFps(QString nickname, int fps);
    void StreamEncoderInfo(QString nickname, QString encoder, bool fallback);
    void StreamAudioMetrics(QString nickname, QJsonObject metrics);
    void UserStoppedStream(QString nickname);
    void AudioReceived(QString senderNickname, QByteArray audioData, uint sequence);
    void StreamAudioReceived(QString sender, QByteArray data, uint sequence);
    void VideoReceived(QString senderNickname, QByteArray videoData, uint32_t frameId, uint16_t fragmentIndex,
                       uint16_t totalFragments, uint8_t isKeyFragment, qlonglong timestamp);

public slots:
    void onDataReceived(QByteArray data);
    void ConnectToServer(QString nickname);
    void DisconnectFromServer();
    void SetServer(QHostAddress address, quint16 port);
    void streamTick();

    void SendAudioState(bool micMuted, bool deafened);

    // Toggles the member's local mute (the controller's request carries no wanted state).
    void MuteUser(QString nickname);
    // Sets the member's local mute to the stated value; callers that know what they want use this.
    void SetUserMuted(QString nickname, bool muted);

    void StartStream(int fps, int quality, int maxPacketSize);
    void StopStream();
    void SetStreamEncoderInfo(QString encoder, bool fallback, int fps);
    void JoinStream(const QString& streamer);
    void LeaveStream(const QString& streamer);

    // One fragment of one's own stream, from the screen capturer.
    void SendVideo(const QByteArray& data, quint32 frameId, quint16 fragmentIndex, quint16 totalFragments,
                   quint8 isKeyFragment, qint64 timestamp);
    // One step of the 1 ms pacer.
    void drainVideoSendQueue();
    // Drops everything waiting to be sent or repaired and idles the pacer.
    void clearVideoSendQueue();
    // The viewer of a watched stream asks for a key frame, or for missing fragments of one frame.
    void RequestKeyframe(const QString& streamer);
    void RequestFragments(const QString& streamer, quint32 frameId, const QList<int>& missing);

private:
    friend class UdpWrapperTestAccess;

    void setupHandlers();
    void sendJson(Udp_Transport* transport, const QJsonObject& message, bool indented);
    void removeMember(const QString& nickname);
    void retireTransport(Udp_Transport*& transport);

    void drainVoiceSendQueue();
    void drainStreamAudioSendQueue();
    void handleAudioState(const QJsonObject& message);
    void handleStreamAudio(const QJsonObject& message);
    void updateStreamAudioMetrics(const QString& streamer, quint32 sequence, qsizetype bytes);
    void handleVideoFeedback(const QJsonObject& message);
    void handleVideoSourceNack(const QJsonObject& message);
    // Milliseconds of the pacing clock, the time base of the video and stream-audio statistics.
    qint64 pacingNowMs() const { return pacingClock.elapsed(nowMs()); }

    // The three steps of the periodic tick, in the order the tick runs them.
    void tickConnecting(qint64 now);
    bool tickHeartbeat(qint64 now); // false when the session ended
    void tickStreamControl();
};
