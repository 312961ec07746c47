#pragma once

#include "app/monotonic_clock.h"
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

// The client side of the server datagram protocol: owns the transports and the dispatcher, keeps
// the session, follows the room and the streams and reports them as signals. Lives in the
// network thread; its members are touched only there unless stated otherwise.
class Udp_Wrapper : public QObject
{
    Q_OBJECT

    // First, so that the members below can be built on it.
    MonotonicClock clock;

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

    // An empty clock means the steady clock (monotonicNowMs).
    explicit Udp_Wrapper(QObject* parent = nullptr, MonotonicClock clock = {});
    ~Udp_Wrapper() override;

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

    void clearVideoSendQueue();

    // Milliseconds of the wrapper's clock.
    qint64 nowMs() const { return clock(); }

    bool reportedMicMuted = false;
    bool reportedDeafened = false;
    AudioHandoff voiceSendQueue;
    AudioHandoff streamAudioSendQueue;
    std::atomic<quint64> streamAudioGeneration{0}; // written by the controller
    std::shared_ptr<AudioGate> audioGate;

    Udp_Transport* mainTransport = nullptr;
    Udp_Transport* streamTransport = nullptr;
    Udp_Transport* watchTransport = nullptr;
    Message_Dispatcher* dispatcher = nullptr;

    QString session;
    QString m_nickname;
    // Written by the controller through blocking invocations in this thread; `room` only while
    // neither connected nor connecting.
    QString room = QStringLiteral("lobby");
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

private:
    void setupHandlers();
    void sendJson(Udp_Transport* transport, const QJsonObject& message, bool indented);
    void removeMember(const QString& nickname);
    void retireTransport(Udp_Transport*& transport);
};
