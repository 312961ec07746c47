#include "session/udp_wrapper.h"

#include "app/logger.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QTimer>
#include <QUuid>

namespace {

constexpr int TickIntervalMs = 500;
constexpr qint64 ConnectSilenceMs = 5000;
constexpr qint64 SessionSilenceMs = 120000;
constexpr int MaxControlResends = 10;
constexpr qint64 RepairBudgetBytes = 32768;

const QStringList StreamEncoders = {QStringLiteral("h264_nvenc"), QStringLiteral("h264_qsv"),
                                    QStringLiteral("h264_amf"), QStringLiteral("libx264")};

const QString ErrorStreamNotApproved = QStringLiteral("Сервер не подтвердил запуск трансляции");
const QString ErrorStreamChannel = QStringLiteral("Не удалось открыть канал трансляции");

void logLine(const char* signature, const QString& text, LogMessageTypes level)
{
    logMethodLine(QLatin1String(signature), text, level);
}

QString newRequestId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString stringOf(const QJsonObject& message, QLatin1String key)
{
    return message.value(key).toString();
}

// A whole JSON number, else the default (absent, wrong type, fraction or out of 64-bit range).
qint64 integerOf(const QJsonObject& message, QLatin1String key, qint64 fallback = 0)
{
    return message.value(key).toInteger(fallback);
}

bool flagOf(const QJsonObject& message, QLatin1String key)
{
    return message.value(key).toBool(false);
}

} // namespace

QString Udp_Wrapper::MessageTypeToString(MessageTypes type)
{
    switch (type) {
    case MessageConnect: return QStringLiteral("connect");
    case MessageConnectApprove: return QStringLiteral("connect_approve");
    case MessageConnectRefused: return QStringLiteral("connect_refused");
    case MessageDisconnect: return QStringLiteral("disconnect");
    case MessageUserConnected: return QStringLiteral("user_connected");
    case MessageUserDisconnected: return QStringLiteral("user_disconnected");
    case MessageVoice: return QStringLiteral("voice");
    case MessageStartStream: return QStringLiteral("start_stream");
    case MessageStopStream: return QStringLiteral("stop_stream");
    case MessageVideoData: return QStringLiteral("video_data");
    case MessageStartStreamApprove: return QStringLiteral("start_stream_approve");
    case MessageStopStreamApprove: return QStringLiteral("stop_stream_approve");
    case MessageStartedStream: return QStringLiteral("started_stream");
    case MessageStoppedStream: return QStringLiteral("stopped_stream");
    case MessageJoinStream: return QStringLiteral("join_stream");
    case MessageLeaveStream: return QStringLiteral("leave_stream");
    case MessageCheckAlive: return QStringLiteral("check_alive");
    }
    return QStringLiteral("unknown");
}

int Udp_Wrapper::StringToMessageType(const QString& type)
{
    static const QHash<QString, int> table = [] {
        QHash<QString, int> byName;
        for (int value : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 99})
            byName.insert(MessageTypeToString(MessageTypes(value)), value);
        return byName;
    }();
    return table.value(type, -1);
}

Udp_Wrapper::Udp_Wrapper(QObject* parent, MonotonicClock clockSource)
    : QObject(parent),
      clock(clockSource ? std::move(clockSource) : MonotonicClock(&monotonicNowMs)),
      voiceSendQueue(clock),
      streamAudioSendQueue(clock)
{
    mainTransport = new Udp_Transport(this);
    dispatcher = new Message_Dispatcher(this);
    serverAddress = builtInServerAddress();
    serverPort = BuiltInServerPort;
    setupHandlers();

    tickTimer = new QTimer(this);
    connect(tickTimer, &QTimer::timeout, this, &Udp_Wrapper::streamTick);
    tickTimer->start(TickIntervalMs);

    videoDrainTimer = new QTimer(this);
    videoDrainTimer->setTimerType(Qt::PreciseTimer);
    videoDrainTimer->setInterval(1);

    pacingClock.start(nowMs());
    connect(mainTransport, &Udp_Transport::DataReceived, this, &Udp_Wrapper::onDataReceived);
}

Udp_Wrapper::~Udp_Wrapper() = default;

void Udp_Wrapper::setupHandlers()
{
    dispatcher->RegisterHandler(QStringLiteral("stream_metadata"), [this](const QJsonObject& message) {
        if (connected)
            handleStreamMetadata(message);
    });
    dispatcher->RegisterHandler(QStringLiteral("check_alive_ack"), [this](const QJsonObject& message) {
        if (!connected || heartbeatRequestId.isEmpty())
            return;
        if (message.value(QLatin1String("request_id")).toString() != heartbeatRequestId)
            return;
        heartbeatRequestId.clear();
        ackClock.start(nowMs());
        const QJsonValue users = message.value(QLatin1String("users_list"));
        if (users.isArray())
            syncUsers(users.toArray());
    });
    dispatcher->RegisterHandler(QStringLiteral("connect_approve"), [this](const QJsonObject& m) { handleConnectApprove(m); });
    dispatcher->RegisterHandler(QStringLiteral("connect_refused"), [this](const QJsonObject& m) { handleConnectRefuse(m); });
    dispatcher->RegisterHandler(QStringLiteral("user_connected"), [this](const QJsonObject& m) { handleUserConnected(m); });
    dispatcher->RegisterHandler(QStringLiteral("user_disconnected"),
                                [this](const QJsonObject& m) { handleUserDisconnected(m); });
    dispatcher->RegisterHandler(QStringLiteral("start_stream_approve"),
                                [this](const QJsonObject& m) { handleStartStreamApproval(m); });
    dispatcher->RegisterHandler(QStringLiteral("stop_stream_approve"),
                                [this](const QJsonObject& m) { handleStopStreamApproval(m); });
    dispatcher->RegisterHandler(QStringLiteral("started_stream"), [this](const QJsonObject& m) { handleStartedStream(m); });
    dispatcher->RegisterHandler(QStringLiteral("stopped_stream"), [this](const QJsonObject& m) { handleStoppedStream(m); });
    dispatcher->RegisterHandler(QStringLiteral("check_alive"), [this](const QJsonObject& m) { handleCheckAlive(m); });
}

void Udp_Wrapper::sendJson(Udp_Transport* transport, const QJsonObject& message, bool indented)
{
    transport->SendMessage(QJsonDocument(message).toJson(indented ? QJsonDocument::Indented : QJsonDocument::Compact));
}

void Udp_Wrapper::sendControl(QJsonObject message, Udp_Transport* transport)
{
    message.insert(QLatin1String("nickname"), m_nickname);
    message.insert(QLatin1String("session"), session);
    message.insert(QLatin1String("stream_revision"), QString::number(streamRevision));
    sendJson(transport ? transport : mainTransport, message, false);
}

void Udp_Wrapper::onDataReceived(QByteArray data)
{
    lastReceiveClock.start(nowMs());
    dispatcher->Process(data);
}

void Udp_Wrapper::ConnectToServer(QString nickname)
{
    if (connected || connecting)
        return;
    connectClock.start(nowMs());
    m_nickname = nickname.trimmed();
    session.clear();

    mainTransport->Close();
    if (!mainTransport->Bind(0)) {
        emit Disconnected();
        return;
    }
    connecting = true;
    lastReceiveClock.start(nowMs());

    QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("connect")},
        {QStringLiteral("version"), 2},
        {QStringLiteral("video_transport"), QStringLiteral("shared")},
        {QStringLiteral("video_feedback"), true},
        {QStringLiteral("video_repair"), true},
        {QStringLiteral("video_source_repair"), true},
        {QStringLiteral("nickname"), m_nickname},
        {QStringLiteral("room"), room},
        {QStringLiteral("session"), savedSessionNickname == m_nickname ? savedSession : QString()},
        {QStringLiteral("request_id"), newRequestId()},
    };
    if (!profileId.isEmpty()) {
        message.insert(QStringLiteral("profile_id"), profileId);
        message.insert(QStringLiteral("profile_secret"), profileSecret);
    }
    connectMessage = message;
    sendJson(mainTransport, connectMessage, true);
}

void Udp_Wrapper::handleConnectApprove(const QJsonObject& message)
{
    logLine("void Udp_Wrapper::handleConnectApprove(const QJsonObject&)", QStringLiteral("Connection approved"), LogInfo);
    if (!connecting)
        return;
    if (message.contains(QLatin1String("request_id")) &&
        stringOf(message, QLatin1String("request_id")) != stringOf(connectMessage, QLatin1String("request_id")))
        return;

    Logger::Log(QStringLiteral("Voice transition: UDP approval after %1 ms").arg(connectClock.elapsed(nowMs())), LogInfo);

    connecting = false;
    session = stringOf(message, QLatin1String("session"));
    savedSession = session;
    savedSessionNickname = m_nickname;
    connectMessage = QJsonObject();
    heartbeatRequestId.clear();

    heartbeatEnabled = flagOf(message, QLatin1String("heartbeat"));
    ackClock.start(nowMs());
    heartbeatClock.invalidate();
    videoFeedbackEnabled = flagOf(message, QLatin1String("video_feedback"));
    videoRepairEnabled = flagOf(message, QLatin1String("video_repair"));
    videoSourceRepairEnabled = flagOf(message, QLatin1String("video_source_repair"));

    connected = true;

    emit ChatSession(serverAddress.toString(), ushort(integerOf(message, QLatin1String("chat_port"))), session);
    emit Connected();

    syncUsers(message.value(QLatin1String("users_list")).toArray());
}

void Udp_Wrapper::handleConnectRefuse(const QJsonObject& message)
{
    if (message.contains(QLatin1String("request_id")) &&
        stringOf(message, QLatin1String("request_id")) != stringOf(connectMessage, QLatin1String("request_id")))
        return;
    if (!connecting)
        return;
    emit ConnectionRefused();
    DisconnectFromServer();
}

void Udp_Wrapper::handleCheckAlive(const QJsonObject&)
{
    const QJsonObject answer{
        {QStringLiteral("type"), QStringLiteral("check_alive")},
        {QStringLiteral("nickname"), m_nickname},
        {QStringLiteral("session"), session},
    };
    sendJson(mainTransport, answer, true);
}

void Udp_Wrapper::streamTick()
{
    const qint64 now = nowMs();
    if (connecting) {
        if (lastReceiveClock.elapsed(now) > ConnectSilenceMs) {
            DisconnectFromServer();
            return;
        }
        sendJson(mainTransport, connectMessage, false);
        return;
    }
    if (!connected)
        return;

    if (heartbeatEnabled) {
        if (ackClock.elapsed(now) > ackTimeoutMs) {
            DisconnectFromServer();
            return;
        }
        if (!heartbeatClock.isValid() || heartbeatClock.elapsed(now) >= heartbeatIntervalMs) {
            if (heartbeatRequestId.isEmpty())
                heartbeatRequestId = newRequestId();
            sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("check_alive")},
                                    {QStringLiteral("request_id"), heartbeatRequestId}});
            heartbeatClock.start(now);
            SendAudioState(reportedMicMuted, reportedDeafened);
            if (streamReady && !streamMetadata.isEmpty())
                sendControl(streamMetadata);
        }
    } else if (lastReceiveClock.elapsed(now) > SessionSilenceMs) {
        DisconnectFromServer();
        return;
    }

    if (!pendingStreamControl.isEmpty()) {
        ++resendCount;
        if (resendCount <= MaxControlResends) {
            sendControl(pendingStreamControl);
        } else {
            const bool wasStart = streamRequested;
            pendingStreamControl = QJsonObject();
            streamRequested = false;
            if (wasStart) {
                StopStream();
                emit StreamError(ErrorStreamNotApproved);
            }
        }
    }
    if (streamTransport && streamReady)
        sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("start_stream_approve")}}, streamTransport);
    for (const QString& streamer : std::as_const(watchedStreamers))
        sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("join_stream")},
                                {QStringLiteral("streamer_nickname"), streamer}},
                    watchTransport);
}

void Udp_Wrapper::retireTransport(Udp_Transport*& transport)
{
    if (!transport)
        return;
    // The transport may be inside its own read loop (this can run from a handler it fed):
    // closing it ends that loop, and the object itself goes once control is back in the loop.
    transport->disconnect(this);
    transport->Close();
    transport->deleteLater();
    transport = nullptr;
}

void Udp_Wrapper::DisconnectFromServer()
{
    clearVideoSendQueue();

    if (connected) {
        QJsonObject goodbye{
            {QStringLiteral("type"), QStringLiteral("disconnect")},
            {QStringLiteral("nickname"), m_nickname},
            {QStringLiteral("session"), session},
        };
        if (!nextRoom.isEmpty())
            goodbye.insert(QStringLiteral("next_room"), nextRoom);
        const QByteArray bytes = QJsonDocument(goodbye).toJson(QJsonDocument::Indented);
        for (int i = 0; i < 3; ++i)
            mainTransport->SendMessage(bytes);
    }

    nextRoom.clear();
    connecting = false;
    connected = false;
    streamReady = false;
    connectMessage = QJsonObject();
    heartbeatRequestId.clear();
    videoRepairEnabled = false;
    heartbeatEnabled = false;
    videoFeedbackEnabled = false;
    videoSourceRepairEnabled = false;
    streamRequested = false;
    pendingStreamControl = QJsonObject();
    pendingRequestId.clear();
    clients.clear();
    watchedStreamers.clear();
    session.clear();
    streamPort = 0;

    retireTransport(streamTransport);
    retireTransport(watchTransport);
    mainTransport->Close();

    emit Disconnected();
}

void Udp_Wrapper::SetServer(QHostAddress address, quint16 port)
{
    if (connected || connecting || port == 0 || address.isNull())
        return;
    if (address != serverAddress || port != serverPort) {
        savedSession.clear();
        savedSessionNickname.clear();
    }
    serverAddress = address;
    serverPort = port;
    mainTransport->SetPeer(serverAddress, serverPort);
}

void Udp_Wrapper::SendAudioState(bool micMuted, bool deafened)
{
    reportedMicMuted = micMuted;
    reportedDeafened = deafened;
    if (!connected)
        return;
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("audio_state")},
                            {QStringLiteral("mic_muted"), micMuted},
                            {QStringLiteral("deafened"), deafened}});
}

void Udp_Wrapper::clearVideoSendQueue()
{
    const qint64 now = pacingClock.elapsed(nowMs());
    videoDrainTimer->stop();
    videoSendQueue.clear();
    sendCache.clear();
    repairQueue.clear();
    repairBudget = RepairBudgetBytes;
    waitingForKeyframe = false;
    repairRefillMs = now;
    videoTokens = 0;
    lastDrainMs = now;
}

void Udp_Wrapper::handleUserConnected(const QJsonObject& message)
{
    const QString nickname = stringOf(message, QLatin1String("nickname"));
    // Without a nickname there is no member to add: a nameless entry would show an empty
    // participant and accept voice sent under an empty name.
    if (nickname.isEmpty())
        return;
    const bool streaming = flagOf(message, QLatin1String("is_streaming"));
    emit UserJoined(nickname);
    // A repeated announcement of a known member keeps the listener's local mute: the user
    // interface still shows that member muted, so the voice must stay dropped.
    clients[nickname].isStreaming = streaming;
}

void Udp_Wrapper::removeMember(const QString& nickname)
{
    LeaveStream(nickname);
    emit UserLeft(nickname);
    clients.remove(nickname);
}

void Udp_Wrapper::handleUserDisconnected(const QJsonObject& message)
{
    const QString nickname = stringOf(message, QLatin1String("nickname"));
    if (nickname.isEmpty())
        return;
    if (nickname == m_nickname) {
        if (!message.contains(QLatin1String("session")) || stringOf(message, QLatin1String("session")) == session)
            DisconnectFromServer();
        return;
    }
    removeMember(nickname);
}

void Udp_Wrapper::syncUsers(const QJsonArray& users)
{
    QSet<QString> seen;
    for (const QJsonValue& value : users) {
        const QJsonObject entry = value.toObject();
        const QString nickname = stringOf(entry, QLatin1String("nickname"));
        if (nickname.isEmpty())
            continue;

        const QString profile = stringOf(entry, QLatin1String("profile_id"));
        if (!QUuid::fromString(profile).isNull())
            emit UserIdentity(nickname, profile);
        emit RemoteAudioState(nickname, flagOf(entry, QLatin1String("mic_muted")), flagOf(entry, QLatin1String("deafened")));
        const QJsonValue display = entry.value(QLatin1String("display_name"));
        emit PublicName(nickname, display.isString() ? display.toString() : nickname);

        seen.insert(nickname);
        if (nickname == m_nickname)
            continue;
        if (!clients.contains(nickname))
            handleUserConnected(QJsonObject{{QStringLiteral("nickname"), nickname}, {QStringLiteral("is_streaming"), false}});

        const ClientInfo before = clients.value(nickname);
        const bool now = flagOf(entry, QLatin1String("is_streaming"));
        const bool samePort = integerOf(entry, QLatin1String("port")) == before.streamPort;
        const bool sameId = samePort && stringOf(entry, QLatin1String("stream_id")) == before.streamId;
        if (before.isStreaming) {
            if (now && samePort && sameId) {
                handleStreamMetadata(entry);
            } else {
                handleStoppedStream(entry);
                if (now) {
                    handleStartedStream(entry);
                    handleStreamMetadata(entry);
                }
            }
        } else if (now) {
            handleStartedStream(entry);
            handleStreamMetadata(entry);
        }
    }

    const QStringList known = clients.keys();
    for (const QString& nickname : known) {
        if (!seen.contains(nickname))
            handleUserDisconnected(QJsonObject{{QStringLiteral("nickname"), nickname}});
    }
}

void Udp_Wrapper::MuteUser(QString nickname)
{
    const auto it = clients.find(nickname);
    if (it != clients.end())
        it->muted = !it->muted;
}

void Udp_Wrapper::SetUserMuted(QString nickname, bool muted)
{
    const auto it = clients.find(nickname);
    if (it != clients.end())
        it->muted = muted;
}

void Udp_Wrapper::StartStream(int fps, int quality, int maxPacketSize)
{
    if (!connected || streamRequested)
        return;
    streamRequested = true;
    streamMetadata = QJsonObject();
    ++streamRevision;
    pendingRequestId = newRequestId();
    pendingStreamControl = QJsonObject{
        {QStringLiteral("type"), QStringLiteral("start_stream")},
        {QStringLiteral("fps"), fps},
        {QStringLiteral("quality"), quality},
        {QStringLiteral("maxPacketSize"), maxPacketSize},
        {QStringLiteral("request_id"), pendingRequestId},
    };
    resendCount = 0;
    sendControl(pendingStreamControl);
}

void Udp_Wrapper::StopStream()
{
    clearVideoSendQueue();
    streamRequested = false;
    streamReady = false;
    streamMetadata = QJsonObject();
    retireTransport(streamTransport);
    streamPort = 0;
    if (!connected)
        return;
    ++streamRevision;
    pendingRequestId = newRequestId();
    pendingStreamControl = QJsonObject{{QStringLiteral("type"), QStringLiteral("stop_stream")},
                                       {QStringLiteral("request_id"), pendingRequestId}};
    resendCount = 0;
    sendControl(pendingStreamControl);
}

void Udp_Wrapper::handleStartStreamApproval(const QJsonObject& message)
{
    if (!connected || !streamRequested)
        return;
    if (stringOf(message, QLatin1String("request_id")) != pendingRequestId)
        return;
    const qint64 port = integerOf(message, QLatin1String("port"));
    if (port < 1 || port > 65535)
        return;
    if (streamTransport)
        return;

    streamTransport = new Udp_Transport(this);
    streamPort = quint16(port);
    streamTransport->SetPeer(serverAddress, streamPort);
    if (!streamTransport->Bind(0)) {
        StopStream();
        emit StreamError(ErrorStreamChannel);
        return;
    }
    streamReady = true;
    pendingStreamControl = QJsonObject();
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("start_stream_approve")}}, streamTransport);
    emit StreamReady();
}

void Udp_Wrapper::handleStopStreamApproval(const QJsonObject& message)
{
    if (!streamRequested && stringOf(message, QLatin1String("request_id")) == pendingRequestId)
        pendingStreamControl = QJsonObject();
}

void Udp_Wrapper::SetStreamEncoderInfo(QString encoder, bool fallback, int fps)
{
    if (!StreamEncoders.contains(encoder))
        return;
    streamMetadata = QJsonObject{
        {QStringLiteral("type"), QStringLiteral("stream_metadata")},
        {QStringLiteral("encoder"), encoder},
        {QStringLiteral("encoder_fallback"), fallback},
        {QStringLiteral("fps"), qBound(1, fps, 144)},
    };
    if (connected && streamReady)
        sendControl(streamMetadata);
}

void Udp_Wrapper::handleStartedStream(const QJsonObject& message)
{
    const QString nickname = stringOf(message, QLatin1String("nickname"));
    if (nickname.isEmpty())
        return;
    const ClientInfo before = clients.value(nickname);
    if (before.isStreaming && (integerOf(message, QLatin1String("port")) != before.streamPort ||
                               stringOf(message, QLatin1String("stream_id")) != before.streamId))
        handleStoppedStream(message);

    ClientInfo& info = clients[nickname];
    info.streamId = stringOf(message, QLatin1String("stream_id"));
    info.isStreaming = true;
    info.streamPort = quint16(integerOf(message, QLatin1String("port")));
    info.fps = int(integerOf(message, QLatin1String("fps")));
    info.quality = int(integerOf(message, QLatin1String("quality")));
    info.maxPacketSize = int(integerOf(message, QLatin1String("maxPacketSize")));
    const int fps = info.fps;

    emit StreamTargetFps(nickname, fps);
    emit UserStartedStream(nickname);
    handleStreamMetadata(message);
}

void Udp_Wrapper::handleStoppedStream(const QJsonObject& message)
{
    const QString nickname = stringOf(message, QLatin1String("nickname"));
    if (nickname.isEmpty())
        return;
    LeaveStream(nickname);

    ClientInfo& info = clients[nickname];
    info.isStreaming = false;
    info.streamId.clear();
    info.streamPort = 0;
    info.fps = 30;
    info.quality = 25;
    info.maxPacketSize = 1472;

    logLine("void Udp_Wrapper::handleStoppedStream(const QJsonObject&)", QStringLiteral("User %1 stopped stream").arg(nickname),
            LogInfo);
    emit UserStoppedStream(nickname);
}

void Udp_Wrapper::handleStreamMetadata(const QJsonObject& message)
{
    const QString nickname = stringOf(message, QLatin1String("nickname"));
    const auto it = clients.constFind(nickname);
    if (it == clients.constEnd() || !it->isStreaming || stringOf(message, QLatin1String("stream_id")) != it->streamId)
        return;
    const QString encoder = stringOf(message, QLatin1String("encoder"));
    if (!encoder.isEmpty() && !StreamEncoders.contains(encoder))
        return;
    emit StreamEncoderInfo(nickname, encoder, flagOf(message, QLatin1String("encoder_fallback")));
    const qint64 fps = integerOf(message, QLatin1String("fps"));
    if (fps >= 1 && fps <= 144)
        emit StreamTargetFps(nickname, int(fps));
}

void Udp_Wrapper::JoinStream(const QString& streamer)
{
    const auto it = clients.constFind(streamer);
    if (it == clients.constEnd() || !connected || !it->isStreaming)
        return;
    const quint16 port = it->streamPort;
    if (!watchTransport) {
        watchTransport = new Udp_Transport(this);
        watchTransport->SetPeer(serverAddress, serverPort);
        connect(watchTransport, &Udp_Transport::DataReceived, this, &Udp_Wrapper::onDataReceived);
        if (!watchTransport->Bind(0)) {
            delete watchTransport;
            watchTransport = nullptr;
            return;
        }
    }
    watchTransport->allowedPorts.insert(port);
    watchedStreamers.insert(streamer);
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("join_stream")},
                            {QStringLiteral("streamer_nickname"), streamer}},
                watchTransport);
}

void Udp_Wrapper::LeaveStream(const QString& streamer)
{
    audioMetrics.remove(streamer);
    if (!watchedStreamers.remove(streamer))
        return;
    if (!watchTransport)
        return;
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("leave_stream")},
                            {QStringLiteral("streamer_nickname"), streamer}},
                watchTransport);
    const quint16 port = clients.value(streamer).streamPort;
    for (const QString& other : std::as_const(watchedStreamers)) {
        if (clients.value(other).streamPort == port)
            return;
    }
    if (port == watchTransport->peerPort)
        return;
    watchTransport->allowedPorts.remove(port);
}
