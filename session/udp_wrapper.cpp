/*
 * Runs the client's side of a voice and streaming session over UDP, with JSON datagrams for
 * control, audio and video alike. Datagrams from the main and watch transports enter through
 * onDataReceived; the dispatcher hands them to the registered handlers, which check them against
 * the session state and report the result as signals. Since UDP may lose messages, a 500 ms tick
 * repeats connect, stream control and join requests and detects a dead connection. Audio is handed
 * over through queues and drained on the object's own thread, while outgoing video waits in a
 * queue paced by a 1 ms timer. The order for a broadcaster is ConnectToServer, approval,
 * StartStream, StreamReady, then SendVideo; DisconnectFromServer resets the session from any
 * state.
 */
#include "session/udp_wrapper.h"

#include "app/json_read.h"
#include "app/logger.h"
#include "app/thread_check.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTimer>
#include <QUuid>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>

namespace {

// Period of streamTick and so the resend interval for connect, stream start and stop, and join
// messages. A silent server therefore gets about ten connect messages before ConnectSilenceMs runs
// out.
constexpr int TickIntervalMs = 500;
constexpr qint64 ConnectSilenceMs = 5000;
constexpr qint64 SessionSilenceMs = 120000;
// Counted in ticks: ten resends at 500 ms take about 5 s, and the tick after the tenth gives the
// request up.
constexpr int MaxControlResends = 10;
constexpr qint64 RepairBudgetBytes = 32768;
// Sent and received voice packets advance the same counter, so a trace line stands for about this
// many packets in both directions together.
constexpr int VoiceTraceEvery = 1500;
// The largest quint32. Sequence and frame numbers are read as qint64 and held to this range before
// they are narrowed.
constexpr qint64 MaxSequence = 4294967295LL;
constexpr int MaxStreamAudioBytes = 1000;
// Stream-audio statistics: 20 ms per sequence step, gaps up to 63 are marked missing, a mark
// counts as lost after 120 ms, duplicates are recognised among the last 129 numbers, and a report
// covers at least 1000 ms.
constexpr qint64 StreamAudioFrameMs = 20;
constexpr qint32 MaxMarkedGap = 63;
constexpr qint64 MissingLostAfterMs = 120;
constexpr quint32 ReceivedWindow = 129;
// Compared with "greater than", so 999 makes the shortest reported window 1000 ms.
constexpr qint64 MetricsWindowMs = 999;

constexpr int MaxVideoSendQueue = 2048;
// One token sends one datagram whatever its size, so the pace is about 4000 datagrams per second.
constexpr int VideoTokensPerMs = 4;
// Caps the burst after a late timer: the bucket is full after 16 ms, and a longer pause earns
// nothing more.
constexpr int MaxVideoTokens = 64;
constexpr int MaxRepairsPerStep = 2;
// Compared with "greater than", so a repair is dropped once it has waited 100 ms.
constexpr qint64 MaxRepairWaitMs = 99;
constexpr int MaxRepairQueue = 48;
constexpr qint64 RepairIntervalMs = 30; // a fragment is sent again at most this often
constexpr int MaxRequestedFragments = 24;
// Highest index possible in a frame of MaxTotalFragments fragments; the two limits must be changed
// together.
constexpr qint64 MaxRequestedIndex = 4095;
constexpr qint64 MaxTotalFragments = 4096;
constexpr int MaxReceivedVideoBytes = 1400;
// Limits the fragments emitted by VideoReceived and not yet given back through
// ReleaseVideoInFlight.
constexpr int MaxVideoInFlight = 1024;

const QString VoiceSignature = QStringLiteral("void Udp_Wrapper::handleVoiceMessage(const QJsonObject&)");
const QString VideoSignature = QStringLiteral("void Udp_Wrapper::handleVideoMessage(const QJsonObject&)");

// Accepted encoder names, applied both to one's own SetStreamEncoderInfo and to metadata from
// other streamers. A new encoder has to be added here or its metadata is dropped in both
// directions.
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
    // Built once, on the first call, by running MessageTypeToString over the listed values, so the
    // names are spelled only in that switch. A new message type needs its number in this list as
    // well, otherwise its name yields -1 like an unknown one.
    static const QHash<QString, int> table = [] {
        QHash<QString, int> byName;
        for (int value : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 99})
            byName.insert(MessageTypeToString(MessageTypes(value)), value);
        return byName;
    }();
    return table.value(type, -1);
}

// An empty clock source falls back to monotonicNowMs. Both queues are built from the clock, so it
// must be declared before them: members are initialised in declaration order, not in the order
// written here.
UdpWrapperState::UdpWrapperState(MonotonicClock clockSource)
    : clock(clockSource ? std::move(clockSource) : MonotonicClock(&monotonicNowMs)),
      voiceSendQueue(clock),
      streamAudioSendQueue(clock)
{
}

Udp_Wrapper::Udp_Wrapper(QObject* parent, MonotonicClock clockSource)
    : QObject(parent), UdpWrapperState(std::move(clockSource))
{
    mainTransport = new Udp_Transport(this);
    dispatcher = new Message_Dispatcher(this);
    serverAddress = builtInServerAddress();
    serverPort = BuiltInServerPort;
    setupHandlers();

    // Runs for the object's whole life; streamTick returns at once while neither connecting nor
    // connected.
    tickTimer = new QTimer(this);
    connect(tickTimer, &QTimer::timeout, this, &Udp_Wrapper::streamTick);
    tickTimer->start(TickIntervalMs);

    // Only configured here. SendVideo or handleVideoSourceNack starts it when there is something
    // to send, and it stops again when both video queues are empty. The precise type matters
    // because a coarse timer may be off by several milliseconds, which would turn the pacing into
    // bursts.
    videoDrainTimer = new QTimer(this);
    videoDrainTimer->setTimerType(Qt::PreciseTimer);
    videoDrainTimer->setInterval(1);
    connect(videoDrainTimer, &QTimer::timeout, this, &Udp_Wrapper::drainVideoSendQueue);

    pacingClock.start(nowMs());
    connect(mainTransport, &Udp_Transport::DataReceived, this, &Udp_Wrapper::onDataReceived);
}

Udp_Wrapper::~Udp_Wrapper() = default;

void Udp_Wrapper::SetAudioGate(std::shared_ptr<AudioGate> gate)
{
    audioGate = std::move(gate);
}

void Udp_Wrapper::SetRoom(const QString& newRoom)
{
    checkOwnThread(this);
    // The room travels in the connect message, so a change during an attempt or a session would
    // leave the stored room different from the one the server was told.
    if (connected || connecting)
        return;
    room = newRoom;
}

// Remembered for the next DisconnectFromServer, which adds it to the goodbye and then clears it,
// so it applies to one disconnect.
void Udp_Wrapper::SetNextRoom(const QString& newRoom)
{
    checkOwnThread(this);
    nextRoom = newRoom;
}

// Takes effect with the next ConnectToServer; an attempt under way goes on resending the message
// it was built with.
void Udp_Wrapper::SetProfile(const QString& id, const QString& secret)
{
    checkOwnThread(this);
    profileId = id;
    profileSecret = secret;
}

// Swaps the value atomically and returns the previous one. Queued stream audio that carries
// another generation is dropped when it is drained, and generation 0 stops queueStreamAudio from
// accepting packets.
quint64 Udp_Wrapper::SetStreamAudioGeneration(quint64 generation)
{
    return streamAudioGeneration.exchange(generation);
}

// Counterpart of the increment in handleVideoMessage. The receiver of VideoReceived has to call it
// once per signal: a missed call uses up one of the 1024 places, and an extra one raises the
// limit.
void Udp_Wrapper::ReleaseVideoInFlight()
{
    videoInFlight.fetch_sub(1);
}

void Udp_Wrapper::setupHandlers()
{
    dispatcher->RegisterHandler(QStringLiteral("video_source_nack"), [this](const QJsonObject& m) { handleVideoSourceNack(m); });
    // The connected test sits here because handleStreamMetadata has none of its own; syncUsers and
    // handleStartedStream also call it directly.
    dispatcher->RegisterHandler(QStringLiteral("stream_metadata"), [this](const QJsonObject& message) {
        if (connected)
            handleStreamMetadata(message);
    });
    dispatcher->RegisterHandler(QStringLiteral("audio_state"), [this](const QJsonObject& m) { handleAudioState(m); });
    dispatcher->RegisterHandler(QStringLiteral("stream_audio"), [this](const QJsonObject& m) { handleStreamAudio(m); });
    dispatcher->RegisterHandler(QStringLiteral("video_feedback"), [this](const QJsonObject& m) { handleVideoFeedback(m); });
    dispatcher->RegisterHandler(QStringLiteral("check_alive_ack"), [this](const QJsonObject& message) {
        if (!connected || heartbeatRequestId.isEmpty())
            return;
        // Only the answer to the outstanding heartbeat counts. tickHeartbeat keeps the same id
        // until it is answered, so a late answer to an earlier copy still matches.
        if (jsonText(message, QLatin1String("request_id")) != heartbeatRequestId)
            return;
        // An empty id makes the next heartbeat draw a new one and makes a duplicate of this answer
        // fall out at the first test.
        heartbeatRequestId.clear();
        ackClock.start(nowMs());
        const QJsonValue users = message.value(QLatin1String("users_list"));
        // An answer without a list must leave the members alone: syncUsers would take an empty
        // array to mean that everybody has left.
        if (users.isArray())
            syncUsers(users.toArray());
    });
    dispatcher->RegisterHandler(QStringLiteral("connect_approve"), [this](const QJsonObject& m) { handleConnectApprove(m); });
    dispatcher->RegisterHandler(QStringLiteral("connect_refused"), [this](const QJsonObject& m) { handleConnectRefuse(m); });
    dispatcher->RegisterHandler(QStringLiteral("user_connected"), [this](const QJsonObject& m) { handleUserConnected(m); });
    dispatcher->RegisterHandler(QStringLiteral("user_disconnected"),
                                [this](const QJsonObject& m) { handleUserDisconnected(m); });
    dispatcher->RegisterHandler(QStringLiteral("voice"), [this](const QJsonObject& m) { handleVoiceMessage(m); });
    dispatcher->RegisterHandler(QStringLiteral("video_data"), [this](const QJsonObject& m) { handleVideoMessage(m); });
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

// Stamps the current nickname, session and stream revision on the message, replacing such fields
// if the caller set them. The message is a copy, so a stored one such as pendingStreamControl
// stays unstamped and gets fresh values at each resend. A null transport means the main one.
void Udp_Wrapper::sendControl(QJsonObject message, Udp_Transport* transport)
{
    checkOwnThread(this);
    message.insert(QLatin1String("nickname"), m_nickname);
    message.insert(QLatin1String("session"), session);
    message.insert(QLatin1String("stream_revision"), QString::number(streamRevision));
    sendJson(transport ? transport : mainTransport, message, false);
}

void Udp_Wrapper::onDataReceived(QByteArray data)
{
    checkOwnThread(this);
    // Restarted before the content is looked at, so any datagram the transport lets through counts
    // as a sign of life, even one no handler accepts.
    lastReceiveClock.start(nowMs());
    dispatcher->Process(data);
}

void Udp_Wrapper::ConnectToServer(QString nickname)
{
    checkOwnThread(this);
    if (connected || connecting)
        return;
    connectClock.start(nowMs());
    m_nickname = nickname.trimmed();
    session.clear();

    // Closes the socket of an earlier session first, so its remaining datagrams are not read as
    // answers to this attempt.
    mainTransport->Close();
    if (!mainTransport->Bind(0)) {
        // Reported as Disconnected although no connection existed. The connecting flag is still
        // false, so the caller can try again.
        emit Disconnected();
        return;
    }
    connecting = true;
    // Gives the new attempt its full 5 s; otherwise the silence since the last session would count
    // against it.
    lastReceiveClock.start(nowMs());

    // The saved session is offered only under the nickname it was granted to; under another
    // nickname the field is empty.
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
    // Stored whole for tickConnecting, so every resend carries the same request_id and an answer
    // to any copy is recognised.
    connectMessage = message;
    sendJson(mainTransport, connectMessage, true);
}

void Udp_Wrapper::handleConnectApprove(const QJsonObject& message)
{
    checkOwnThread(this);
    logLine("void Udp_Wrapper::handleConnectApprove(const QJsonObject&)", QStringLiteral("Connection approved"), LogInfo);
    // Resent connects can bring several approvals. The first one clears the flag, and the later
    // ones end here without resetting the session.
    if (!connecting)
        return;
    // An approval without a request_id is accepted; one with a different id belongs to an earlier
    // attempt.
    if (message.contains(QLatin1String("request_id")) &&
        jsonText(message, QLatin1String("request_id")) != jsonText(connectMessage, QLatin1String("request_id")))
        return;

    Logger::Log(QStringLiteral("Voice transition: UDP approval after %1 ms").arg(connectClock.elapsed(nowMs())), LogInfo);

    connecting = false;
    session = jsonText(message, QLatin1String("session"));
    // Survives DisconnectFromServer, unlike session, so that a reconnect under the same nickname
    // can offer it again.
    savedSession = session;
    savedSessionNickname = m_nickname;
    connectMessage = QJsonObject();
    heartbeatRequestId.clear();

    heartbeatEnabled = jsonBool(message, QLatin1String("heartbeat"));
    ackClock.start(nowMs());
    // An invalid clock makes the next tick send a heartbeat at once instead of waiting for a full
    // interval.
    heartbeatClock.invalidate();
    videoFeedbackEnabled = jsonBool(message, QLatin1String("video_feedback"));
    videoRepairEnabled = jsonBool(message, QLatin1String("video_repair"));
    videoSourceRepairEnabled = jsonBool(message, QLatin1String("video_source_repair"));

    // Set before the signals, so a directly connected slot can already call methods that require a
    // connection.
    connected = true;

    emit ChatSession(serverAddress.toString(), ushort(jsonWholeInteger(message, QLatin1String("chat_port"))), session);
    emit Connected();

    // A missing list reads as an empty array here and would remove the members known so far.
    syncUsers(message.value(QLatin1String("users_list")).toArray());
}

void Udp_Wrapper::handleConnectRefuse(const QJsonObject& message)
{
    checkOwnThread(this);
    if (message.contains(QLatin1String("request_id")) &&
        jsonText(message, QLatin1String("request_id")) != jsonText(connectMessage, QLatin1String("request_id")))
        return;
    if (!connecting)
        return;
    // Emitted before the reset, so listeners see ConnectionRefused first and Disconnected second.
    // No goodbye goes out, because connected is still false.
    emit ConnectionRefused();
    DisconnectFromServer();
}

// Answers the server's own probe at once, with whatever nickname and session are current. It is
// separate from the heartbeat, which this client starts and which carries a request_id.
void Udp_Wrapper::handleCheckAlive(const QJsonObject&)
{
    checkOwnThread(this);
    const QJsonObject answer{
        {QStringLiteral("type"), QStringLiteral("check_alive")},
        {QStringLiteral("nickname"), m_nickname},
        {QStringLiteral("session"), session},
    };
    sendJson(mainTransport, answer, true);
}

void Udp_Wrapper::streamTick()
{
    checkOwnThread(this);
    const qint64 now = nowMs();
    if (connecting) {
        tickConnecting(now);
        return;
    }
    if (!connected)
        return;
    // A false result means the session has just been ended, so the stream control below must not
    // run on the cleared state.
    if (!tickHeartbeat(now))
        return;
    tickStreamControl();
}

// The attempt fails after 5 s in which nothing at all came back; until then "connect" is resent.
void Udp_Wrapper::tickConnecting(qint64 now)
{
    if (lastReceiveClock.elapsed(now) > ConnectSilenceMs) {
        DisconnectFromServer();
        return;
    }
    sendJson(mainTransport, connectMessage, false);
}

// With the heartbeat granted: the answer time-out and the next heartbeat, which carries the audio
// state and the stream's metadata again. Without it: the silence time-out.
bool Udp_Wrapper::tickHeartbeat(qint64 now)
{
    // This mode sends no heartbeats and so expects no answers; any datagram within 120 s keeps the
    // session alive.
    if (!heartbeatEnabled) {
        if (lastReceiveClock.elapsed(now) > SessionSilenceMs) {
            DisconnectFromServer();
            return false;
        }
        return true;
    }
    // Measured from the approval or the last matching answer. Other traffic does not help here:
    // voice may still arrive while the heartbeat goes unanswered, and the session ends all the
    // same.
    if (ackClock.elapsed(now) > ackTimeoutMs) {
        DisconnectFromServer();
        return false;
    }
    if (!heartbeatClock.isValid() || heartbeatClock.elapsed(now) >= heartbeatIntervalMs) {
        // An unanswered id is used again, so an answer that takes longer than one interval is
        // still accepted.
        if (heartbeatRequestId.isEmpty())
            heartbeatRequestId = newRequestId();
        sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("check_alive")},
                                {QStringLiteral("request_id"), heartbeatRequestId}});
        heartbeatClock.start(now);
        SendAudioState(reportedMicMuted, reportedDeafened);
        if (streamReady && !streamMetadata.isEmpty())
            sendControl(streamMetadata);
    }
    return true;
}

// The pending start or stop of one's own stream (resent until approved, at most ten times), the
// stream transport's greeting and one "join_stream" per watched streamer.
void Udp_Wrapper::tickStreamControl()
{
    if (!pendingStreamControl.isEmpty()) {
        ++resendCount;
        if (resendCount <= MaxControlResends) {
            sendControl(pendingStreamControl);
        } else {
            // Read before the flag is cleared, as it tells a failed start from a failed stop. A
            // start that ran out of resends goes through StopStream, which puts a stop request
            // with its own ten resends in its place; a stop that ran out is dropped without a
            // signal.
            const bool wasStart = streamRequested;
            pendingStreamControl = QJsonObject();
            streamRequested = false;
            if (wasStart) {
                StopStream();
                emit StreamError(ErrorStreamNotApproved);
            }
        }
    }
    // Repeated on every tick for as long as the stream runs, from the stream's own socket rather
    // than the main one.
    if (streamTransport && streamReady)
        sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("start_stream_approve")}}, streamTransport);
    // No answer to a join is tracked, so it is repeated until LeaveStream or a disconnect takes
    // the streamer out of the set.
    for (const QString& streamer : std::as_const(watchedStreamers))
        sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("join_stream")},
                                {QStringLiteral("streamer_nickname"), streamer}},
                    watchTransport);
}

// Takes the pointer by reference and sets it to null, so the callers' null tests hold at once
// although the object is deleted later. A null pointer is accepted.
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

// Can be called in any state, and emits Disconnected even when nothing was connected. The goodbye
// has to come first, since it needs the session, the nickname and the open main socket that the
// steps below take away.
void Udp_Wrapper::DisconnectFromServer()
{
    checkOwnThread(this);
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
        // Nothing is resent after this point, so three copies are sent at once to make the loss of
        // all of them less likely.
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
    // Members go without a UserLeft signal each; listeners have to empty their lists on
    // Disconnected.
    clients.clear();
    watchedStreamers.clear();
    session.clear();
    streamPort = 0;

    retireTransport(streamTransport);
    retireTransport(watchTransport);
    mainTransport->Close();

    // Comes last, so a directly connected slot finds everything reset and can call SetServer or
    // ConnectToServer straight away.
    emit Disconnected();
}

void Udp_Wrapper::SetServer(QHostAddress address, quint16 port)
{
    checkOwnThread(this);
    // A null address or port 0 is ignored, and the server cannot be changed during an attempt or a
    // session.
    if (connected || connecting || port == 0 || address.isNull())
        return;
    // A session saved from one server means nothing to another. Setting the same server again
    // keeps it, so a reconnect can still use it.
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
    checkOwnThread(this);
    // Stored even while disconnected: tickHeartbeat sends these values again, so the server learns
    // them after the next connect and recovers from a lost update.
    reportedMicMuted = micMuted;
    reportedDeafened = deafened;
    if (!connected)
        return;
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("audio_state")},
                            {QStringLiteral("mic_muted"), micMuted},
                            {QStringLiteral("deafened"), deafened}});
}

// Brings the whole video sending side back to its starting state: no queued or cached datagrams, a
// full repair budget and no send tokens.
void Udp_Wrapper::clearVideoSendQueue()
{
    checkOwnThread(this);
    const qint64 now = pacingNowMs();
    videoDrainTimer->stop();
    videoSendQueue.clear();
    sendCache.clear();
    repairQueue.clear();
    repairBudget = RepairBudgetBytes;
    // SendVideo sets this flag to true after calling this method on overflow; setting it before
    // the call would be undone here.
    waitingForKeyframe = false;
    repairRefillMs = now;
    // Zero tokens together with a fresh lastDrainMs mean that the time before the reset earns no
    // credit.
    videoTokens = 0;
    lastDrainMs = now;
}

void Udp_Wrapper::handleUserConnected(const QJsonObject& message)
{
    checkOwnThread(this);
    const QString nickname = jsonText(message, QLatin1String("nickname"));
    // Without a nickname there is no member to add: a nameless entry would show an empty
    // participant and accept voice sent under an empty name.
    if (nickname.isEmpty())
        return;
    const bool streaming = jsonBool(message, QLatin1String("is_streaming"));
    // Emitted before a new member has an entry, so a directly connected slot that calls
    // SetUserMuted here finds nobody to mute. A repeated announcement emits it again.
    emit UserJoined(nickname);
    // A repeated announcement of a known member keeps the listener's local mute: the user
    // interface still shows that member muted, so the voice must stay dropped.
    clients[nickname].isStreaming = streaming;
}

// LeaveStream looks up the streamer's port in clients, so the entry must be removed last;
// otherwise the port could not be taken off the accepted ones.
void Udp_Wrapper::removeMember(const QString& nickname)
{
    LeaveStream(nickname);
    emit UserLeft(nickname);
    clients.remove(nickname);
}

void Udp_Wrapper::handleUserDisconnected(const QJsonObject& message)
{
    checkOwnThread(this);
    const QString nickname = jsonText(message, QLatin1String("nickname"));
    if (nickname.isEmpty())
        return;
    if (nickname == m_nickname) {
        // Our own nickname ends the connection if the message names no session or the current one.
        // A different session is some other login under this nickname and is ignored.
        if (!message.contains(QLatin1String("session")) || jsonText(message, QLatin1String("session")) == session)
            DisconnectFromServer();
        return;
    }
    removeMember(nickname);
}

// Brings the member list in line with the server's full list, which makes up for lost join, leave
// and stream messages. It goes through the ordinary handlers, so listeners get the same signals as
// for single messages. An empty array removes everyone.
void Udp_Wrapper::syncUsers(const QJsonArray& users)
{
    checkOwnThread(this);
    QSet<QString> seen;
    for (const QJsonValue& value : users) {
        const QJsonObject entry = value.toObject();
        const QString nickname = jsonText(entry, QLatin1String("nickname"));
        if (nickname.isEmpty())
            continue;

        const QString profile = jsonText(entry, QLatin1String("profile_id"));
        // An identity is reported only if the text parses as a non-null UUID.
        if (!QUuid::fromString(profile).isNull())
            emit UserIdentity(nickname, profile);
        emit RemoteAudioState(nickname, jsonBool(entry, QLatin1String("mic_muted")), jsonBool(entry, QLatin1String("deafened")));
        emit PublicName(nickname, jsonText(entry, QLatin1String("display_name"), nickname));

        // Our own entry is marked as seen and produces the signals above, but it is not added to
        // clients.
        seen.insert(nickname);
        if (nickname == m_nickname)
            continue;
        // Announced as not streaming even if the entry says otherwise, so that the branch below
        // sees a change and runs handleStartedStream, which records the port and stream id.
        if (!clients.contains(nickname))
            handleUserConnected(QJsonObject{{QStringLiteral("nickname"), nickname}, {QStringLiteral("is_streaming"), false}});

        // A copy, because the handlers called below change the entry in clients.
        const ClientInfo before = clients.value(nickname);
        const bool now = jsonBool(entry, QLatin1String("is_streaming"));
        const bool samePort = jsonWholeInteger(entry, QLatin1String("port")) == before.streamPort;
        const bool sameId = samePort && jsonText(entry, QLatin1String("stream_id")) == before.streamId;
        if (before.isStreaming) {
            // The same stream only refreshes its metadata. If the port or the id differs, the old
            // stream is stopped and the new one started: known as port 5000 with id "a", listed as
            // port 5000 with id "b", it gives UserStoppedStream and then UserStartedStream.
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

    // The keys are copied because handleUserDisconnected removes entries during the loop. The
    // message it gets carries no session, so if our own nickname is in clients but absent from the
    // list, this ends the connection.
    const QStringList known = clients.keys();
    for (const QString& nickname : known) {
        if (!seen.contains(nickname))
            handleUserDisconnected(QJsonObject{{QStringLiteral("nickname"), nickname}});
    }
}

// Toggles the local mute of a known member. Nothing is sent; handleVoiceMessage drops that
// member's packets while it is set.
void Udp_Wrapper::MuteUser(QString nickname)
{
    checkOwnThread(this);
    const auto it = clients.find(nickname);
    if (it != clients.end())
        it->muted = !it->muted;
}

void Udp_Wrapper::SetUserMuted(QString nickname, bool muted)
{
    checkOwnThread(this);
    const auto it = clients.find(nickname);
    if (it != clients.end())
        it->muted = muted;
}

void Udp_Wrapper::StartStream(int fps, int quality, int maxPacketSize)
{
    checkOwnThread(this);
    // A second start is ignored until StopStream, a failed start or a disconnect clears the flag.
    if (!connected || streamRequested)
        return;
    streamRequested = true;
    streamMetadata = QJsonObject();
    // Feedback and repair requests carry the revision they refer to, so raising it makes those for
    // an earlier stream fail the comparison.
    ++streamRevision;
    pendingRequestId = newRequestId();
    // Replaces a stop request that is still pending, which is then no longer resent.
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

// Takes the local side down first and unconditionally, so it works after a failed start and while
// disconnected as well. Only a connected client also sends a stop request, which tickStreamControl
// repeats until it is approved.
void Udp_Wrapper::StopStream()
{
    checkOwnThread(this);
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
    checkOwnThread(this);
    if (!connected || !streamRequested)
        return;
    // An approval for an earlier start must not open a channel for the present one.
    if (jsonText(message, QLatin1String("request_id")) != pendingRequestId)
        return;
    const qint64 port = jsonWholeInteger(message, QLatin1String("port"));
    if (port < 1 || port > 65535)
        return;
    // Each resent start can be approved again; once the transport exists, the repeats are ignored.
    if (streamTransport)
        return;

    // Used only for sending: its DataReceived is not connected, so repair requests and feedback
    // are handled when they come in through the other two transports.
    streamTransport = new Udp_Transport(this);
    streamPort = quint16(port);
    streamTransport->SetPeer(serverAddress, streamPort);
    if (!streamTransport->Bind(0)) {
        // Retires the unbound transport and tells the server to stop, so it does not keep a stream
        // that will never send.
        StopStream();
        emit StreamError(ErrorStreamChannel);
        return;
    }
    streamReady = true;
    // Ends the resending of the start request.
    pendingStreamControl = QJsonObject();
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("start_stream_approve")}}, streamTransport);
    emit StreamReady();
}

void Udp_Wrapper::handleStopStreamApproval(const QJsonObject& message)
{
    checkOwnThread(this);
    // Clears the pending request only if it is the stop being answered. After a newer StartStream
    // the flag is set, so a late stop approval cannot cancel the resending of that start.
    if (!streamRequested && jsonText(message, QLatin1String("request_id")) == pendingRequestId)
        pendingStreamControl = QJsonObject();
}

void Udp_Wrapper::SetStreamEncoderInfo(QString encoder, bool fallback, int fps)
{
    checkOwnThread(this);
    if (!StreamEncoders.contains(encoder))
        return;
    // Kept for the heartbeat, which sends it again while the stream is ready, so it may be set
    // before the approval. StartStream and StopStream clear it, so it has to be set after the
    // start. The rate is clamped to 1 to 144: 240 becomes 144 and 0 becomes 1.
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
    checkOwnThread(this);
    const QString nickname = jsonText(message, QLatin1String("nickname"));
    if (nickname.isEmpty())
        return;
    const ClientInfo before = clients.value(nickname);
    // A new stream from someone already streaming is ended as a stop first, which also leaves the
    // old one if it was watched. An announcement of the same stream only refreshes the fields and
    // emits the signals again.
    if (before.isStreaming && (jsonWholeInteger(message, QLatin1String("port")) != before.streamPort ||
                               jsonText(message, QLatin1String("stream_id")) != before.streamId))
        handleStoppedStream(message);

    // Taken after handleStoppedStream, which can itself insert into clients and so make an earlier
    // reference invalid.
    ClientInfo& info = clients[nickname];
    info.streamId = jsonText(message, QLatin1String("stream_id"));
    info.isStreaming = true;
    info.streamPort = quint16(jsonWholeInteger(message, QLatin1String("port")));
    info.fps = int(jsonWholeInteger(message, QLatin1String("fps")));
    info.quality = int(jsonWholeInteger(message, QLatin1String("quality")));
    info.maxPacketSize = int(jsonWholeInteger(message, QLatin1String("maxPacketSize")));
    // Copied before the signals, because a slot may change clients and leave the reference
    // dangling.
    const int fps = info.fps;

    emit StreamTargetFps(nickname, fps);
    emit UserStartedStream(nickname);
    handleStreamMetadata(message);
}

void Udp_Wrapper::handleStoppedStream(const QJsonObject& message)
{
    checkOwnThread(this);
    const QString nickname = jsonText(message, QLatin1String("nickname"));
    if (nickname.isEmpty())
        return;
    // Has to run while the old port is still recorded, since LeaveStream uses it to decide whether
    // that port stays accepted.
    LeaveStream(nickname);

    ClientInfo& info = clients[nickname];
    info.isStreaming = false;
    info.streamId.clear();
    info.streamPort = 0;
    // Falls back to default stream settings, so values of the ended stream do not linger until the
    // next start.
    info.fps = 30;
    info.quality = 25;
    info.maxPacketSize = 1472;

    logLine("void Udp_Wrapper::handleStoppedStream(const QJsonObject&)", QStringLiteral("User %1 stopped stream").arg(nickname),
            LogInfo);
    emit UserStoppedStream(nickname);
}

void Udp_Wrapper::handleStreamMetadata(const QJsonObject& message)
{
    checkOwnThread(this);
    const QString nickname = jsonText(message, QLatin1String("nickname"));
    const auto it = clients.constFind(nickname);
    // The stream_id must match, so late metadata of a previous stream is not applied to the
    // current one.
    if (it == clients.constEnd() || !it->isStreaming || jsonText(message, QLatin1String("stream_id")) != it->streamId)
        return;
    const QString encoder = jsonText(message, QLatin1String("encoder"));
    // An unknown encoder discards the whole message, frame rate included. An empty name passes and
    // is reported as empty.
    if (!encoder.isEmpty() && !StreamEncoders.contains(encoder))
        return;
    emit StreamEncoderInfo(nickname, encoder, jsonBool(message, QLatin1String("encoder_fallback")));
    const qint64 fps = jsonWholeInteger(message, QLatin1String("fps"));
    // A frame rate outside 1 to 144 is left out, while the encoder information above has already
    // been reported.
    if (fps >= 1 && fps <= 144)
        emit StreamTargetFps(nickname, int(fps));
}

void Udp_Wrapper::JoinStream(const QString& streamer)
{
    checkOwnThread(this);
    const auto it = clients.constFind(streamer);
    if (it == clients.constEnd() || !connected || !it->isStreaming)
        return;
    const quint16 port = it->streamPort;
    // One transport serves all watched streams. It is made by the first join and stays until the
    // disconnect, even after the last LeaveStream.
    if (!watchTransport) {
        watchTransport = new Udp_Transport(this);
        watchTransport->SetPeer(serverAddress, serverPort);
        connect(watchTransport, &Udp_Transport::DataReceived, this, &Udp_Wrapper::onDataReceived);
        if (!watchTransport->Bind(0)) {
            // Deleted directly rather than through retireTransport: it was never bound, so no read
            // loop of it can be running.
            delete watchTransport;
            watchTransport = nullptr;
            return;
        }
    }
    // The transport passes on only datagrams from accepted source ports, so the stream's port must
    // be added before its data can come through.
    watchTransport->allowedPorts.insert(port);
    watchedStreamers.insert(streamer);
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("join_stream")},
                            {QStringLiteral("streamer_nickname"), streamer}},
                watchTransport);
}

void Udp_Wrapper::LeaveStream(const QString& streamer)
{
    checkOwnThread(this);
    // Dropped even if the streamer is not watched, so a later join starts its statistics afresh.
    audioMetrics.remove(streamer);
    // Ends here for a streamer who is not watched, so callers may call this for any member without
    // sending a leave message.
    if (!watchedStreamers.remove(streamer))
        return;
    if (!watchTransport)
        return;
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("leave_stream")},
                            {QStringLiteral("streamer_nickname"), streamer}},
                watchTransport);
    // The port may be closed only when nobody else needs it. With two watched streamers on port
    // 5000, leaving the first keeps it and leaving the second removes it.
    const quint16 port = clients.value(streamer).streamPort;
    for (const QString& other : std::as_const(watchedStreamers)) {
        if (clients.value(other).streamPort == port)
            return;
    }
    // The server's main port stays accepted even if a stream used it, since the transport's peer
    // itself answers from there.
    if (port == watchTransport->peerPort)
        return;
    watchTransport->allowedPorts.remove(port);
}

// ---- Voice and stream audio ----

const int Udp_Wrapper::AudioDrainEvent = QEvent::registerEventType();

// Hands captured audio to this object's thread: the packet goes into the queue, and the posted
// event runs drainVoiceSendQueue there. A drain is posted only when push asks for one. The high
// priority puts it ahead of ordinary posted events, and the ticket is checked only when the packet
// is sent.
void Udp_Wrapper::QueueGatedAudio(QByteArray opus, uint sequence, quint64 ticket)
{
    AudioHandoff::Packet packet{QString(), std::move(opus), sequence, ticket, voiceSendQueue.now()};
    if (voiceSendQueue.push(std::move(packet)))
        QCoreApplication::postEvent(this, new QEvent(QEvent::Type(AudioDrainEvent)), Qt::HighEventPriority);
}

void Udp_Wrapper::queueStreamAudio(QByteArray opus, uint sequence, quint64 generation)
{
    // An early exit for audio of a capture that has already been replaced.
    // drainStreamAudioSendQueue tests again, as the generation can change while the packet waits.
    if (generation == 0 || generation != streamAudioGeneration.load())
        return;
    AudioHandoff::Packet packet{QString(), std::move(opus), sequence, generation, streamAudioSendQueue.now()};
    if (streamAudioSendQueue.push(std::move(packet)))
        QMetaObject::invokeMethod(this, [this] { drainStreamAudioSendQueue(); }, Qt::QueuedConnection);
}

bool Udp_Wrapper::event(QEvent* e)
{
    if (e->type() == AudioDrainEvent) {
        drainVoiceSendQueue();
        return true;
    }
    return QObject::event(e);
}

void Udp_Wrapper::drainVoiceSendQueue()
{
    // The queue's lock is released before the gate's is taken, once per packet.
    const QList<AudioHandoff::Packet> fresh = voiceSendQueue.takeFresh(voiceSendQueue.now());
    for (const AudioHandoff::Packet& packet : fresh)
        SendGatedAudio(packet.data, packet.sequence, packet.ticket);
}

void Udp_Wrapper::SendGatedAudio(QByteArray opus, uint sequence, quint64 ticket)
{
    checkOwnThread(this);
    // Without a gate nothing can vouch for the ticket, so the packet is dropped; no queued voice
    // goes out before SetAudioGate.
    if (!audioGate)
        return;
    // Held while sending, so a mute that closes the gate cannot slip in between check and send.
    std::lock_guard<std::mutex> lock(audioGate->mutex);
    if (audioGate->passesLocked(AudioGate::Side::Capture, ticket))
        SendAudio(std::move(opus), sequence);
}

void Udp_Wrapper::SendAudio(QByteArray opus, quint32 sequence)
{
    checkOwnThread(this);
    if (!connected)
        return;
    // Binary audio has to be Base64 inside JSON, which makes it a third longer: 120 bytes become
    // 160 characters.
    const QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("voice")},
        {QStringLiteral("nickname"), m_nickname},
        {QStringLiteral("session"), session},
        {QStringLiteral("sequence"), qint64(sequence)},
        {QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch()},
        {QStringLiteral("audio"), QString::fromLatin1(opus.toBase64())},
    };
    sendJson(mainTransport, message, false);
    // The counter is shared with handleVoiceMessage, so whichever direction finds it at 1500
    // writes its trace and sets it back to 1.
    if (voiceLogCounter == VoiceTraceEvery) {
        logMethodLine(QStringLiteral("void Udp_Wrapper::SendAudio(QByteArray, quint32)"), QStringLiteral("Sending audio data"),
                      LogDebug, LogDash::Hyphen);
        voiceLogCounter = 1;
    } else {
        ++voiceLogCounter;
    }
}

void Udp_Wrapper::drainStreamAudioSendQueue()
{
    const QList<AudioHandoff::Packet> fresh = streamAudioSendQueue.takeFresh(streamAudioSendQueue.now());
    for (const AudioHandoff::Packet& packet : fresh) {
        // Without a connection the rest of the batch is useless and is dropped, while a packet of
        // an old generation is skipped on its own, since newer ones may follow it. The generation
        // is loaded for each packet because it can change during the loop.
        if (!connected)
            return;
        if (!streamReady || packet.ticket != streamAudioGeneration.load())
            continue;
        sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("stream_audio")},
                                {QStringLiteral("sequence"), qint64(packet.sequence)},
                                {QStringLiteral("audio"), QString::fromLatin1(packet.data.toBase64())}});
    }
}

void Udp_Wrapper::handleVoiceMessage(const QJsonObject& message)
{
    checkOwnThread(this);
    // All four fields must be present, although timestamp is not read further down.
    for (const char* key : {"nickname", "sequence", "timestamp", "audio"}) {
        if (!message.contains(QLatin1String(key))) {
            logMethodLine(VoiceSignature, QStringLiteral("Invalid voice packet: missing fields"), LogError);
            return;
        }
    }
    const QString sender = jsonText(message, QLatin1String("nickname"));
    const auto client = clients.constFind(sender);
    // Voice from somebody not in clients is dropped silently, so a speaker becomes audible only
    // after being announced or listed.
    if (client == clients.constEnd())
        return;
    if (client->muted) {
        logMethodLine(VoiceSignature, QStringLiteral("User muted"), LogInfo);
        return;
    }
    // The default of -1 makes an unusable value fail the range test below instead of passing as
    // sequence 0.
    const qint64 sequence = jsonWholeInteger(message, QLatin1String("sequence"), -1);
    if (sequence < 0 || sequence > MaxSequence)
        return;
    const QByteArray audio = QByteArray::fromBase64(jsonText(message, QLatin1String("audio")).toLatin1());
    if (audio.isEmpty()) {
        logMethodLine(VoiceSignature, QStringLiteral("Empty audio data received from: ") + sender, LogError);
        return;
    }
    // Our own voice coming back is not played. It reaches this point only if our nickname is in
    // clients, and it leaves the trace counter alone.
    if (sender == m_nickname) {
        if (voiceLogCounter == VoiceTraceEvery)
            logMethodLine(VoiceSignature, QStringLiteral("senderNickname == m_nickname ") + sender, LogDebug);
        return;
    }
    if (voiceLogCounter == VoiceTraceEvery) {
        logMethodLine(VoiceSignature, QStringLiteral("Received audio data from: ") + sender, LogDebug);
        voiceLogCounter = 1;
    } else {
        ++voiceLogCounter;
    }
    emit AudioReceived(sender, audio, uint(sequence));
}

void Udp_Wrapper::handleStreamAudio(const QJsonObject& message)
{
    const QString streamer = jsonText(message, QLatin1String("nickname"));
    const qint64 sequence = jsonWholeInteger(message, QLatin1String("sequence"), -1);
    // Stream audio is taken only from watched streamers; the stream_id test below also turns away
    // late packets of a stream that has since been replaced.
    if (!connected || !watchedStreamers.contains(streamer))
        return;
    const auto client = clients.constFind(streamer);
    if (client == clients.constEnd() || !client->isStreaming ||
        jsonText(message, QLatin1String("stream_id")) != client->streamId)
        return;
    if (sequence < 0 || sequence > MaxSequence)
        return;
    const QByteArray audio = QByteArray::fromBase64(jsonText(message, QLatin1String("audio")).toLatin1());
    if (audio.isEmpty() || audio.size() > MaxStreamAudioBytes)
        return;
    // Duplicates are left out of the packet statistics but are still passed on by the signal
    // below.
    updateStreamAudioMetrics(streamer, quint32(sequence), audio.size());
    emit StreamAudioReceived(streamer, audio, uint(sequence));
}

// Runs on packet arrival and has no timer of its own: if a streamer falls silent, no gap is
// declared lost and no report is emitted until the next packet.
void Udp_Wrapper::updateStreamAudioMetrics(const QString& streamer, quint32 sequence, qsizetype bytes)
{
    const qint64 now = pacingNowMs();
    AudioMetrics& m = audioMetrics[streamer];

    if (!m.received.contains(sequence)) {
        m.received.insert(sequence);
        m.windowBytes += quint64(bytes);
        ++m.windowPackets;
        // A packet that fills a marked gap counts as recovered. Once a gap has been declared lost
        // its mark is gone, so a still later arrival counts as an ordinary packet.
        if (m.missing.remove(sequence))
            ++m.recovered;

        if (m.lastArrivalMs < 0) {
            m.lastSequence = sequence;
            m.lastArrivalMs = now;
        } else {
            // The unsigned difference read as signed survives the wrap of the counter: from
            // 4294967295 to 1 the step is 2. A negative step is a late packet, which must not move
            // the newest number or the arrival time back.
            const qint32 step = qint32(sequence - m.lastSequence);
            if (step >= 0) {
                // Compares the time that passed with the time the step should have taken. Three
                // steps in 70 ms deviate by 70 - 60 = 10 ms, and a sixteenth of the difference
                // from the running value is added: from 0 the jitter becomes 0.625.
                const double deviation = double(now - m.lastArrivalMs) - double(StreamAudioFrameMs * step);
                m.jitterMs += (std::abs(deviation) - m.jitterMs) / 16.0;
                // After 10, packet 13 marks 11 and 12. A step above 63 is taken as a jump and
                // marks nothing. The loop ends on equality, not on "less than", so it also works
                // across the wrap.
                if (step >= 2 && step <= MaxMarkedGap) {
                    for (quint32 lost = m.lastSequence + 1; lost != sequence; ++lost)
                        m.missing.insert(lost, now);
                }
                m.lastSequence = sequence;
                m.lastArrivalMs = now;
            }
        }

        // Only the last 129 numbers up to the newest (and any ahead of it) are remembered.
        for (auto it = m.received.begin(); it != m.received.end();) {
            // With 1000 as the newest, 872 lies 128 behind and stays, while 871 lies 129 behind
            // and goes. A number ahead of the newest wraps to a value above the signed maximum and
            // is kept by the second test.
            const quint32 behind = m.lastSequence - *it;
            if (behind >= ReceivedWindow && behind <= quint32(std::numeric_limits<qint32>::max()))
                it = m.received.erase(it);
            else
                ++it;
        }
    }

    // Done for duplicates too, so each arrival gives old gaps a chance to expire before the report
    // below.
    for (auto it = m.missing.begin(); it != m.missing.end();) {
        if (now - it.value() > MissingLostAfterMs) {
            ++m.windowLost;
            it = m.missing.erase(it);
        } else {
            ++it;
        }
    }

    if (m.windowStartMs < 0) {
        m.windowStartMs = now;
    } else if (now - m.windowStartMs > MetricsWindowMs) {
        const double window = double(now - m.windowStartMs);
        // Lost and received packets together form the expected total: 2 lost and 48 received give
        // 4 percent.
        const quint64 counted = m.windowLost + m.windowPackets;
        // Bytes times 8 divided by milliseconds gives kilobits per second: 8000 bytes in 1000 ms
        // are 64. Packets are scaled to a rate per second.
        emit StreamAudioMetrics(streamer, QJsonObject{
                                              {QStringLiteral("audioBitrate"), double(m.windowBytes) * 8.0 / window},
                                              {QStringLiteral("audioPackets"), double(m.windowPackets) * 1000.0 / window},
                                              {QStringLiteral("audioLoss"),
                                               counted ? double(m.windowLost) * 100.0 / double(counted) : 0.0},
                                              {QStringLiteral("audioJitter"), m.jitterMs},
                                              {QStringLiteral("audioRecovered"), m.recovered},
                                              {QStringLiteral("audioPending"), qint64(m.missing.size())},
                                          });
        // Only the window's counts start again. Jitter, the recovered total and the open gaps
        // carry over into the next report.
        m.windowStartMs = now;
        m.windowBytes = 0;
        m.windowPackets = 0;
        m.windowLost = 0;
    }
}

void Udp_Wrapper::handleAudioState(const QJsonObject& message)
{
    if (!connected)
        return;
    emit RemoteAudioState(jsonText(message, QLatin1String("nickname")), jsonBool(message, QLatin1String("mic_muted")),
                          jsonBool(message, QLatin1String("deafened")));
}

// ---- Video ----

void Udp_Wrapper::SendVideo(const QByteArray& data, quint32 frameId, quint16 fragmentIndex, quint16 totalFragments,
                            quint8 isKeyFragment, qint64 timestamp)
{
    checkOwnThread(this);
    if (!connected || !streamTransport)
        return;
    // After an overflow, fragments are dropped until the first fragment of a key frame. Starting
    // in the middle of one would send a frame that cannot be completed.
    if (waitingForKeyframe) {
        if (isKeyFragment == 0 || fragmentIndex != 0)
            return;
        waitingForKeyframe = false;
    }

    // Serialised once, so the queue and the repair cache hold the same bytes and a repair repeats
    // the original datagram exactly.
    const QByteArray datagram = QJsonDocument(QJsonObject{
                                                  {QStringLiteral("type"), QStringLiteral("video_data")},
                                                  {QStringLiteral("nickname"), m_nickname},
                                                  {QStringLiteral("session"), session},
                                                  {QStringLiteral("frameId"), qint64(frameId)},
                                                  {QStringLiteral("fragmentIndex"), int(fragmentIndex)},
                                                  {QStringLiteral("totalFragments"), int(totalFragments)},
                                                  {QStringLiteral("isKeyFragment"), isKeyFragment != 0},
                                                  {QStringLiteral("timestamp"), timestamp},
                                                  {QStringLiteral("video"), QString::fromLatin1(data.toBase64())},
                                                  {QStringLiteral("stream_revision"), QString::number(streamRevision)},
                                              })
                                  .toJson(QJsonDocument::Compact);

    // The network cannot keep up: stale video is worth less than a fresh key frame.
    if (videoSendQueue.size() >= MaxVideoSendQueue) {
        // The queue is emptied before the flag is set, because emptying it clears the flag. The
        // signal then asks the local encoder side for a key frame in the same form as feedback
        // from the network.
        clearVideoSendQueue();
        waitingForKeyframe = true;
        emit VideoFeedback(10, true);
        return;
    }

    const qint64 now = pacingNowMs();
    // Copies are kept only if the server granted source repair, since otherwise no request would
    // ever use them.
    if (videoSourceRepairEnabled)
        sendCache.put(frameId, fragmentIndex, datagram, now);
    videoSendQueue.append(datagram);

    if (!videoDrainTimer->isActive()) {
        // Refilled from now: an idle pacer has earned no credit.
        lastDrainMs = now;
        videoDrainTimer->start();
        // Usually sends nothing yet: the tokens are 0 and no time has passed since lastDrainMs.
        // The first datagrams leave about 1 ms later with the timer.
        drainVideoSendQueue();
    }
}

void Udp_Wrapper::drainVideoSendQueue()
{
    checkOwnThread(this);
    if (!connected || !streamTransport) {
        // Also stops the timer, so the drain does not go on running after the connection or the
        // stream has gone.
        clearVideoSendQueue();
        return;
    }
    const qint64 now = pacingNowMs();
    const qint64 elapsed = qMax<qint64>(0, now - lastDrainMs);
    // Three milliseconds add 12 tokens; a stall of 20 ms would add 80 but is cut to 64.
    videoTokens = int(qMin<qint64>(videoTokens + VideoTokensPerMs * elapsed, MaxVideoTokens));
    lastDrainMs = now;

    sendCache.expire(now);

    // Repairs go ahead of new video, because a frame with a hole is already waiting for them, but
    // at most two per step, so they cannot crowd it out. A repair that is too old uses up one of
    // the two turns but no token.
    for (int i = 0; i < MaxRepairsPerStep && videoTokens > 0 && !repairQueue.isEmpty(); ++i) {
        const SourceRepair repair = repairQueue.takeFirst();
        if (now - repair.queuedMs > MaxRepairWaitMs)
            continue;
        --videoTokens;
        streamTransport->SendMessage(repair.datagram);
    }

    while (videoTokens > 0 && !videoSendQueue.isEmpty()) {
        --videoTokens;
        streamTransport->SendMessage(videoSendQueue.takeFirst());
    }

    if (videoSendQueue.isEmpty() && repairQueue.isEmpty()) {
        videoDrainTimer->stop();
        // Leftover tokens are discarded, so the next frame starts without a burst saved up from
        // the idle time.
        videoTokens = 0;
    }
}

void Udp_Wrapper::handleVideoSourceNack(const QJsonObject& message)
{
    if (!connected || !streamReady || !videoSourceRepairEnabled || !streamTransport)
        return;
    // A request for an earlier stream could otherwise match a frame number that the current stream
    // uses again.
    if (jsonText(message, QLatin1String("stream_revision")) != QString::number(streamRevision))
        return;
    const qint64 frameId = jsonWholeInteger(message, QLatin1String("frameId"), -1);
    if (frameId < 0 || frameId > MaxSequence)
        return;
    const QJsonArray missing = message.value(QLatin1String("missing")).toArray();
    if (missing.isEmpty() || missing.size() > MaxRequestedFragments)
        return;
    // Ascending and without repeats, so the repairs of one request leave in a fixed order.
    QVarLengthArray<int, MaxRequestedFragments> indexes;
    for (const QJsonValue& value : missing) {
        const qint64 index = jsonWholeInteger(value, -1);
        // One bad index rejects the whole request, as do more than 24 entries before duplicates
        // are removed.
        if (index < 0 || index > MaxRequestedIndex)
            return;
        indexes.append(int(index));
    }
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());

    const qint64 now = pacingNowMs();
    // Guards against a negative span. A gap of 10 ms then refills 10 * 16384 / 125 = 1310 bytes,
    // the fraction being cut off.
    const qint64 elapsed = qMax<qint64>(0, now - repairRefillMs);
    // 131072 bytes per second, 32768 at most at once.
    repairBudget = qMin<qint64>(repairBudget + elapsed * 16384 / 125, RepairBudgetBytes);
    repairRefillMs = now;

    for (const int index : std::as_const(indexes)) {
        if (repairQueue.size() >= MaxRepairQueue)
            break;
        // Expired before the lookup, so a fragment past its cache time is not found and sent
        // again.
        sendCache.expire(now);
        VideoSendCache::Item* item = sendCache.find(uint(frameId), index);
        if (!item || now - item->lastSentMs < RepairIntervalMs)
            continue;
        // Before the budget test: a fragment refused for want of budget waits 30 ms like one sent.
        item->lastSentMs = now;
        const qint64 size = item->datagram.size();
        // Goes on instead of stopping, because a smaller fragment later in the list may still fit
        // into the budget.
        if (size == 0 || repairBudget < size)
            continue;
        repairBudget -= size;
        repairQueue.append(SourceRepair{item->datagram, now});
    }

    // An idle pacer is started from now with no credit for the pause; if it is already running,
    // its next step picks the repairs up.
    if (!repairQueue.isEmpty() && !videoDrainTimer->isActive()) {
        lastDrainMs = now;
        videoDrainTimer->start();
    }
}

void Udp_Wrapper::handleVideoFeedback(const QJsonObject& message)
{
    if (!connected || !streamReady || !videoFeedbackEnabled)
        return;
    // Feedback for an earlier revision says nothing about the present stream and is ignored.
    if (jsonText(message, QLatin1String("stream_revision")) != QString::number(streamRevision))
        return;
    const qint64 seconds = jsonWholeInteger(message, QLatin1String("keyframe_seconds"));
    // Only these two key frame intervals are accepted; anything else drops the message, including
    // its key frame request.
    if (seconds != 1 && seconds != 10)
        return;
    emit VideoFeedback(int(seconds), jsonBool(message, QLatin1String("request_key")));
}

// Asks for a key frame of a watched stream. The request needs the server's consent to video
// feedback, names the stream by its current id and leaves through the watch transport.
void Udp_Wrapper::RequestKeyframe(const QString& streamer)
{
    checkOwnThread(this);
    if (!connected || !videoFeedbackEnabled || !watchedStreamers.contains(streamer) || !watchTransport)
        return;
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("video_feedback")},
                            {QStringLiteral("streamer_nickname"), streamer},
                            {QStringLiteral("stream_id"), clients.value(streamer).streamId}},
                watchTransport);
}

// Asks for missing fragments of one frame, under the same limits that handleVideoSourceNack
// applies on the sending side: 1 to 24 entries and indexes up to 4095. A list that breaks them is
// not sent at all.
void Udp_Wrapper::RequestFragments(const QString& streamer, quint32 frameId, const QList<int>& missing)
{
    checkOwnThread(this);
    if (!connected || !videoRepairEnabled || !watchedStreamers.contains(streamer) || !watchTransport)
        return;
    if (missing.isEmpty() || missing.size() > MaxRequestedFragments)
        return;
    QJsonArray indexes;
    for (const int index : missing) {
        // The unsigned cast covers both ends with one comparison: -1 becomes 4294967295 and fails
        // like any index that is too large.
        if (uint(index) > uint(MaxRequestedIndex))
            return;
        indexes.append(index);
    }
    sendControl(QJsonObject{{QStringLiteral("type"), QStringLiteral("video_nack")},
                            {QStringLiteral("streamer_nickname"), streamer},
                            {QStringLiteral("stream_id"), clients.value(streamer).streamId},
                            {QStringLiteral("frameId"), qint64(frameId)},
                            {QStringLiteral("missing"), indexes}},
                watchTransport);
}

void Udp_Wrapper::handleVideoMessage(const QJsonObject& message)
{
    checkOwnThread(this);
    for (const char* key : {"nickname", "frameId", "fragmentIndex", "totalFragments", "isKeyFragment", "timestamp", "video"}) {
        if (!message.contains(QLatin1String(key))) {
            logMethodLine(VideoSignature, QStringLiteral("Invalid video packet: missing fields "), LogError);
            return;
        }
    }
    const QString sender = jsonText(message, QLatin1String("nickname"));
    const QString knownStreamId = clients.value(sender).streamId;
    // Compared only once a stream id is known; until then the watched test further down decides.
    if (!knownStreamId.isEmpty() && jsonText(message, QLatin1String("stream_id")) != knownStreamId)
        return;

    const qint64 frameId = jsonWholeInteger(message, QLatin1String("frameId"), -1);
    const qint64 fragmentIndex = jsonWholeInteger(message, QLatin1String("fragmentIndex"), -1);
    const qint64 totalFragments = jsonWholeInteger(message, QLatin1String("totalFragments"), -1);
    // An index must lie below the total: of 4 fragments, 0 to 3 pass and 4 is refused. With at
    // most 4096 fragments, both values fit the quint16 casts in the signal.
    if (totalFragments < 1 || totalFragments > MaxTotalFragments || frameId < 0 || frameId > MaxSequence ||
        fragmentIndex < 0 || fragmentIndex >= totalFragments)
        return;
    const QJsonValue key = message.value(QLatin1String("isKeyFragment"));
    if (!key.isBool())
        return;
    const qint64 timestamp = jsonWholeInteger(message, QLatin1String("timestamp"));

    const QByteArray payload = QByteArray::fromBase64(jsonText(message, QLatin1String("video")).toUtf8());
    // Payloads above 1400 bytes take this exit too and produce the same log line as empty ones.
    if (payload.isEmpty() || payload.size() > MaxReceivedVideoBytes) {
        logMethodLine(VideoSignature, QStringLiteral("Empty video data received from: ") + sender, LogError);
        return;
    }
    // One's own stream coming back, and fragments of a stream this client does not watch (only a
    // watched stream has a viewer to take them).
    if (sender == m_nickname || !watchedStreamers.contains(sender))
        return;

    // fetch_add returns the count before the addition: 1023 still passes as the 1024th fragment,
    // while 1024 is refused and the addition undone. Adding first makes test and reservation one
    // atomic step, so a release at the same moment cannot upset the count.
    if (videoInFlight.fetch_add(1) > MaxVideoInFlight - 1) {
        videoInFlight.fetch_sub(1);
        return;
    }
    emit VideoReceived(sender, payload, quint32(frameId), quint16(fragmentIndex), quint16(totalFragments),
                       quint8(key.toBool() ? 1 : 0), timestamp);
}
