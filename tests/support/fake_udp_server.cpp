/*
 * Plays a voice and stream server over UDP: a main socket carries the JSON messages, and each
 * streamer gets a socket of its own for video. readSocket() parses, records and signals a
 * datagram, then handle() acts on it by socket and type, changing the members and stream sockets.
 * Replies go through send(), which applies the configured faults, down to write(). A client has to
 * connect first: apart from "connect" and "check_alive", a message has no effect unless its
 * nickname and session match a member. Scripted members share the same tables and broadcasts.
 */
#include "tests/support/fake_udp_server.h"

#include <QJsonDocument>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest/QTest>

namespace testsupport {

namespace {

// A held datagram that no later one overtakes still goes out after this long.
constexpr int ReorderReleaseMs = 300;

QByteArray compact(const QJsonObject& message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

} // namespace

// The fixed seed makes the random faults repeat from run to run.
FakeUdpServer::FakeUdpServer(QObject* parent) : QObject(parent), random(1) {}

FakeUdpServer::~FakeUdpServer() = default;

bool FakeUdpServer::start(quint16 port, const QHostAddress& bindAddress)
{
    // Kept because the stream sockets opened later bind to the same address.
    boundAddress = bindAddress;
    mainSocket = new QUdpSocket(this);
    if (!mainSocket->bind(boundAddress, port))
        return false;
    connect(mainSocket, &QUdpSocket::readyRead, this, [this] { readSocket(mainSocket); });
    return true;
}

quint16 FakeUdpServer::port() const
{
    return mainSocket ? mainSocket->localPort() : 0;
}

void FakeUdpServer::setFaults(const Faults& newFaults)
{
    faults = newFaults;
    // Reseeding restarts the sequence, so the same faults and the same order of traffic give the
    // same losses.
    random.seed(faults.seed);
}

bool FakeUdpServer::faulted(const QString& type) const
{
    // An empty set of types means that every type is affected.
    return faults.types.isEmpty() || faults.types.contains(type);
}

bool FakeUdpServer::chance(double share)
{
    // A share of 0 draws no number, so a fault that is off does not shift the sequence for the
    // others. A share of 1 always hits, since generateDouble() stays below 1.
    return share > 0 && random.generateDouble() < share;
}

void FakeUdpServer::readSocket(QUdpSocket* socket)
{
    // Bounded: the notifier fires again for what is left.
    for (int n = 0; n < 1024 && socket->hasPendingDatagrams(); ++n) {
        Received datagram;
        datagram.raw.resize(qMax<qint64>(socket->pendingDatagramSize(), 0));
        const qint64 read = socket->readDatagram(datagram.raw.data(), datagram.raw.size(), &datagram.fromAddress,
                                                 &datagram.fromPort);
        if (read < 0)
            continue;
        datagram.raw.truncate(read);
        datagram.toPort = socket->localPort();
        // Bytes that are no JSON object leave the message and type empty but are still recorded in
        // raw form.
        const QJsonDocument document = QJsonDocument::fromJson(datagram.raw);
        if (document.isObject()) {
            datagram.message = document.object();
            datagram.type = datagram.message.value(QLatin1String("type")).toString();
        }
        // A dropped datagram is still recorded and signalled, marked as dropped; it just has no
        // effect on the server.
        datagram.dropped = silent || (faulted(datagram.type) && chance(faults.dropIncoming));
        if (keepRecords)
            received.append(datagram);
        // Sent before handle(), so a directly connected slot sees the members as they were before
        // this message.
        emit datagramReceived(datagram);
        if (!datagram.dropped)
            handle(datagram, socket);
    }
}

FakeUdpServer::Member* FakeUdpServer::memberAt(const QHostAddress& address, quint16 port)
{
    for (Member& member : members) {
        if (member.port == port && member.address == address)
            return &member;
    }
    return nullptr;
}

FakeUdpServer::Member* FakeUdpServer::memberBySession(const QJsonObject& message)
{
    // The nickname finds the entry and the session has to agree with it. The pointer must not be
    // used after members has gained or lost an entry.
    const auto it = members.find(message.value(QLatin1String("nickname")).toString());
    if (it == members.end() || it->session != message.value(QLatin1String("session")).toString())
        return nullptr;
    return &it.value();
}

void FakeUdpServer::handle(const Received& datagram, QUdpSocket* socket)
{
    // A stream port belongs to one streamer, so the socket itself tells whose stream is meant.
    if (socket != mainSocket) {
        handleStreamPort(datagram, streamSockets.key(socket));
        return;
    }
    const QJsonObject& m = datagram.message;
    const QString& type = datagram.type;

    if (type == QLatin1String("connect")) {
        handleConnect(datagram);
        return;
    }
    if (type == QLatin1String("check_alive")) {
        if (!answerHeartbeats || !m.contains(QLatin1String("request_id")))
            return; // a probe answer, or acks switched off
        QJsonObject ack{{QStringLiteral("type"), QStringLiteral("check_alive_ack")},
                        {QStringLiteral("request_id"), m.value(QLatin1String("request_id"))}};
        // The ack goes out even when the session is unknown; only the users list needs a known
        // member. The reply goes to where the datagram came from, and the member's stored address
        // is left as it is.
        if (const Member* member = memberBySession(m); member && usersListInAcks)
            ack.insert(QStringLiteral("users_list"), usersList(member->room));
        send(mainSocket, datagram.fromAddress, datagram.fromPort, compact(ack), QStringLiteral("check_alive_ack"));
        return;
    }

    // These four types set the watch address, where video is sent, and must not reach the code
    // below that updates the member's main address. They return here for that reason: a watcher
    // may use a different socket for each.
    if (type == QLatin1String("join_stream") || type == QLatin1String("leave_stream") ||
        type == QLatin1String("video_feedback") || type == QLatin1String("video_nack")) {
        Member* watcher = memberBySession(m);
        if (!watcher)
            return;
        const QString streamer = m.value(QLatin1String("streamer_nickname")).toString();
        watcher->watchAddress = datagram.fromAddress;
        watcher->watchPort = datagram.fromPort;
        if (type == QLatin1String("join_stream")) {
            watcher->watching.insert(streamer);
        } else if (type == QLatin1String("leave_stream")) {
            watcher->watching.remove(streamer);
        } else if (members.contains(streamer) && !members[streamer].address.isNull()) {
            // The streamer gets a new message built here, not the watcher's own. Feedback always
            // turns into a key frame request with fixed values, while a nack keeps its "frameId"
            // and "missing" under another type. Both carry the revision the streamer last
            // reported.
            const Member& target = members[streamer];
            QJsonObject forward{{QStringLiteral("stream_revision"), target.streamRevision}};
            if (type == QLatin1String("video_feedback")) {
                forward.insert(QStringLiteral("type"), QStringLiteral("video_feedback"));
                forward.insert(QStringLiteral("keyframe_seconds"), 1);
                forward.insert(QStringLiteral("request_key"), true);
            } else {
                forward.insert(QStringLiteral("type"), QStringLiteral("video_source_nack"));
                forward.insert(QStringLiteral("frameId"), m.value(QLatin1String("frameId")));
                forward.insert(QStringLiteral("missing"), m.value(QLatin1String("missing")));
            }
            sendMember(target, forward);
        }
        return;
    }

    Member* member = memberBySession(m);
    if (!member)
        return;
    // Refreshed by each accepted message, so replies follow a client whose port changes.
    member->address = datagram.fromAddress;
    member->port = datagram.fromPort;
    // A message without a revision keeps the last known one.
    if (m.contains(QLatin1String("stream_revision")))
        member->streamRevision = m.value(QLatin1String("stream_revision")).toString();
    // These have to be copies: removeMember() erases the entry and goes on using the nickname it
    // was given, which would be gone with a reference into the member.
    const QString nickname = member->nickname;
    const QString room = member->room;

    if (type == QLatin1String("disconnect")) {
        removeMember(nickname);
    } else if (type == QLatin1String("voice")) {
        if (!relay)
            return;
        QJsonObject out = m;
        // The session is what identifies the sender to the server, so it does not go out with the
        // voice.
        out.remove(QStringLiteral("session"));
        broadcast(out, room, nickname);
    } else if (type == QLatin1String("stream_audio")) {
        if (!relay || !member->streaming)
            return;
        QJsonObject out{{QStringLiteral("type"), QStringLiteral("stream_audio")},
                        {QStringLiteral("nickname"), nickname},
                        {QStringLiteral("stream_id"), member->streamId},
                        {QStringLiteral("sequence"), m.value(QLatin1String("sequence"))},
                        {QStringLiteral("audio"), m.value(QLatin1String("audio"))}};
        // Goes by who is watching, not by room, and uses the main address instead of the watch
        // address that video goes to.
        for (const Member& other : std::as_const(members)) {
            if (other.watching.contains(nickname) && !other.address.isNull())
                send(mainSocket, other.address, other.port, compact(out), type);
        }
    } else if (type == QLatin1String("audio_state")) {
        member->micMuted = m.value(QLatin1String("mic_muted")).toBool();
        member->deafened = m.value(QLatin1String("deafened")).toBool();
        broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("audio_state")},
                              {QStringLiteral("nickname"), nickname},
                              {QStringLiteral("mic_muted"), member->micMuted},
                              {QStringLiteral("deafened"), member->deafened}},
                  room, nickname);
    } else if (type == QLatin1String("start_stream")) {
        if (!approveStreamStart)
            return;
        member->fps = m.value(QLatin1String("fps")).toInt();
        member->quality = m.value(QLatin1String("quality")).toInt();
        member->maxPacketSize = m.value(QLatin1String("maxPacketSize")).toInt();
        // A repeated "start_stream", as after a lost approval, finds the socket already open. It
        // gets another approval with the same port, but no new stream id and no second
        // "started_stream".
        const bool fresh = !streamSockets.contains(nickname);
        QUdpSocket* streamSocket = openStreamSocket(nickname);
        Member& streamer = members[nickname];
        if (fresh) {
            streamer.streaming = true;
            streamer.streamId = QStringLiteral("stream-%1").arg(nextStream++);
            streamer.streamPort = streamSocket->localPort();
        }
        sendMember(streamer, QJsonObject{{QStringLiteral("type"), QStringLiteral("start_stream_approve")},
                                         {QStringLiteral("request_id"), m.value(QLatin1String("request_id"))},
                                         {QStringLiteral("port"), streamer.streamPort}});
        if (fresh)
            broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("started_stream")},
                                  {QStringLiteral("nickname"), nickname},
                                  {QStringLiteral("stream_id"), streamer.streamId},
                                  {QStringLiteral("port"), streamer.streamPort},
                                  {QStringLiteral("fps"), streamer.fps},
                                  {QStringLiteral("quality"), streamer.quality},
                                  {QStringLiteral("maxPacketSize"), streamer.maxPacketSize}},
                      room, nickname);
    } else if (type == QLatin1String("stop_stream")) {
        if (!approveStreamStop)
            return;
        // Approved even when nothing is streaming, so a repeated stop still gets its answer; only
        // a running stream is announced as stopped.
        sendMember(*member, QJsonObject{{QStringLiteral("type"), QStringLiteral("stop_stream_approve")},
                                        {QStringLiteral("request_id"), m.value(QLatin1String("request_id"))}});
        if (member->streaming)
            announceStop(nickname);
    } else if (type == QLatin1String("stream_metadata")) {
        if (!member->streaming)
            return;
        member->encoder = m.value(QLatin1String("encoder")).toString();
        member->encoderFallback = m.value(QLatin1String("encoder_fallback")).toBool();
        broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("stream_metadata")},
                              {QStringLiteral("nickname"), nickname},
                              {QStringLiteral("stream_id"), member->streamId},
                              {QStringLiteral("encoder"), member->encoder},
                              {QStringLiteral("encoder_fallback"), member->encoderFallback},
                              {QStringLiteral("fps"), m.value(QLatin1String("fps"))}},
                  room, nickname);
    }
}

void FakeUdpServer::handleConnect(const Received& datagram)
{
    const QJsonObject& m = datagram.message;
    const QJsonValue requestId = m.value(QLatin1String("request_id"));
    if (connectReply == ConnectReply::Ignore)
        return;
    if (connectReply == ConnectReply::Refuse) {
        send(mainSocket, datagram.fromAddress, datagram.fromPort,
             compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("connect_refused")},
                                 {QStringLiteral("request_id"), requestId}}),
             QStringLiteral("connect_refused"));
        return;
    }

    const QString nickname = m.value(QLatin1String("nickname")).toString();
    const QString offered = m.value(QLatin1String("session")).toString();
    // Only the session last given to this nickname is resumed. Offering "session-1" again keeps
    // it, while anything else gets the next number. The table is not cleared by removeMember(), so
    // resuming also works after a disconnect.
    const bool resume = !offered.isEmpty() && sessionsByNickname.value(nickname) == offered;
    const QString session = resume ? offered : QStringLiteral("session-%1").arg(nextSession++);
    sessionsByNickname.insert(nickname, session);

    // Has to be asked before [] creates the entry. An existing entry is reused, so mute state,
    // watched streams and stream data survive a reconnect.
    const bool fresh = !members.contains(nickname);
    Member& member = members[nickname];
    member.nickname = nickname;
    member.session = session;
    member.room = m.value(QLatin1String("room")).toString();
    member.profileId = m.value(QLatin1String("profile_id")).toString();
    // Without a configured name the field stays as it is, and usersList() falls back to the
    // nickname when it is empty.
    if (displayNames.contains(member.profileId))
        member.displayName = displayNames.value(member.profileId);
    member.address = datagram.fromAddress;
    member.port = datagram.fromPort;

    // Built after the member is stored, so the users list already includes the one who connects.
    const QJsonObject approve{
        {QStringLiteral("type"), QStringLiteral("connect_approve")},
        {QStringLiteral("request_id"), requestId},
        {QStringLiteral("session"), session},
        {QStringLiteral("heartbeat"), capabilities.heartbeat},
        {QStringLiteral("video_feedback"), capabilities.videoFeedback},
        {QStringLiteral("video_repair"), capabilities.videoRepair},
        {QStringLiteral("video_source_repair"), capabilities.videoSourceRepair},
        {QStringLiteral("chat_port"), chatPort},
        {QStringLiteral("users_list"), usersList(member.room)},
    };
    send(mainSocket, datagram.fromAddress, datagram.fromPort, compact(approve), QStringLiteral("connect_approve"));
    // A reconnect under a known nickname is not announced to the room.
    if (fresh)
        broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("user_connected")},
                              {QStringLiteral("nickname"), nickname},
                              {QStringLiteral("is_streaming"), false}},
                  member.room, nickname);
}

void FakeUdpServer::handleStreamPort(const Received& datagram, const QString& streamer)
{
    // Only the streamer itself, with its current session, may send through its stream port.
    const auto it = members.find(streamer);
    if (it == members.end() || datagram.message.value(QLatin1String("nickname")).toString() != streamer ||
        datagram.message.value(QLatin1String("session")).toString() != it->session)
        return;
    if (datagram.type == QLatin1String("video_data")) {
        if (relay)
            relayVideo(streamer, datagram.message);
    }
}

QUdpSocket* FakeUdpServer::openStreamSocket(const QString& nickname)
{
    // One socket per nickname; callers rely on getting the same one, and so the same port, until
    // closeStreamSocket() takes it away.
    if (QUdpSocket* existing = streamSockets.value(nickname))
        return existing;
    auto* socket = new QUdpSocket(this);
    socket->bind(boundAddress, 0);
    connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readSocket(socket); });
    streamSockets.insert(nickname, socket);
    return socket;
}

void FakeUdpServer::closeStreamSocket(const QString& nickname)
{
    if (QUdpSocket* socket = streamSockets.take(nickname)) {
        // A datagram held for reordering that was to leave through this socket is given up with
        // it, and its pending count is taken back. Its release timer then finds nothing held.
        if (holdingForReorder && held.from == socket) {
            holdingForReorder = false;
            --pending;
            held = Outgoing{};
        }
        socket->close();
        // Deleted later because a slot on datagramReceived may end the stream while readSocket()
        // is still working with this socket.
        socket->deleteLater();
    }
}

void FakeUdpServer::announceStop(const QString& nickname)
{
    // The nickname has to be a member already, since [] would create an empty one; the callers
    // make sure of it.
    Member& member = members[nickname];
    member.streaming = false;
    member.streamId.clear();
    member.streamPort = 0;
    closeStreamSocket(nickname);
    broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("stopped_stream")}, {QStringLiteral("nickname"), nickname}},
              member.room, nickname);
}

void FakeUdpServer::addScriptedMember(const Member& member)
{
    // A member added again under the same nickname is replaced as a whole, without another
    // announcement.
    const bool fresh = !members.contains(member.nickname);
    members.insert(member.nickname, member);
    if (fresh)
        broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("user_connected")},
                              {QStringLiteral("nickname"), member.nickname},
                              {QStringLiteral("is_streaming"), member.streaming}},
                  member.room, member.nickname);
}

quint16 FakeUdpServer::startScriptedStream(const QString& nickname, const QString& streamId, int fps)
{
    // 0 stands for an unknown nickname; the member has to be added or connected first.
    if (!members.contains(nickname))
        return 0;
    QUdpSocket* socket = openStreamSocket(nickname);
    Member& member = members[nickname];
    member.streaming = true;
    member.streamId = streamId;
    member.streamPort = socket->localPort();
    member.fps = fps;
    // Unlike a client's repeated "start_stream", calling this again announces the stream again,
    // with the new id on the port already open.
    broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("started_stream")},
                          {QStringLiteral("nickname"), nickname},
                          {QStringLiteral("stream_id"), streamId},
                          {QStringLiteral("port"), member.streamPort},
                          {QStringLiteral("fps"), fps},
                          {QStringLiteral("quality"), member.quality},
                          {QStringLiteral("maxPacketSize"), member.maxPacketSize}},
              member.room, nickname);
    return member.streamPort;
}

void FakeUdpServer::stopScriptedStream(const QString& nickname)
{
    if (members.contains(nickname))
        announceStop(nickname);
}

void FakeUdpServer::removeMember(const QString& nickname, bool announce)
{
    const auto it = members.find(nickname);
    if (it == members.end())
        return;
    // Copied because the broadcast below needs the room and session after the entry is erased.
    const Member member = it.value();
    members.erase(it);
    closeStreamSocket(nickname);
    // Someone returning under this nickname has no watchers until they join again. No
    // "stopped_stream" is sent for a stream that ends this way.
    for (Member& other : members)
        other.watching.remove(nickname);
    if (announce)
        broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("user_disconnected")},
                              {QStringLiteral("nickname"), nickname},
                              {QStringLiteral("session"), member.session}},
                  member.room);
}

QJsonArray FakeUdpServer::usersList(const QString& room) const
{
    QJsonArray list;
    for (const Member& member : members) {
        if (member.room != room)
            continue;
        list.append(QJsonObject{
            {QStringLiteral("nickname"), member.nickname},
            {QStringLiteral("profile_id"), member.profileId},
            {QStringLiteral("display_name"), member.displayName.isEmpty() ? member.nickname : member.displayName},
            {QStringLiteral("mic_muted"), member.micMuted},
            {QStringLiteral("deafened"), member.deafened},
            {QStringLiteral("is_streaming"), member.streaming},
            {QStringLiteral("port"), member.streamPort},
            {QStringLiteral("stream_id"), member.streamId},
        });
    }
    return list;
}

void FakeUdpServer::sendMember(const Member& member, const QJsonObject& message, bool indented)
{
    // A scripted member may have no address. Skipping it here lets broadcast() and the forwarding
    // code treat all members alike.
    if (member.address.isNull())
        return;
    send(mainSocket, member.address, member.port,
         QJsonDocument(message).toJson(indented ? QJsonDocument::Indented : QJsonDocument::Compact),
         message.value(QLatin1String("type")).toString());
}

void FakeUdpServer::sendTo(const QString& nickname, const QJsonObject& message, bool indented)
{
    const auto it = members.constFind(nickname);
    if (it != members.constEnd())
        sendMember(*it, message, indented);
}

// The bytes are not parsed, so the caller names the type by which faults are chosen.
void FakeUdpServer::sendRawTo(const QString& nickname, const QByteArray& bytes, const QString& typeForFaults)
{
    const auto it = members.constFind(nickname);
    if (it != members.constEnd() && !it->address.isNull())
        send(mainSocket, it->address, it->port, bytes, typeForFaults);
}

void FakeUdpServer::sendRawToEndpoint(const QHostAddress& address, quint16 port, const QByteArray& bytes)
{
    // With an empty type, faults limited to named types leave these bytes alone.
    send(mainSocket, address, port, bytes, QString());
}

void FakeUdpServer::broadcast(const QJsonObject& message, const QString& room, const QString& except)
{
    for (const Member& member : std::as_const(members)) {
        if (member.room == room && member.nickname != except)
            sendMember(member, message);
    }
}

void FakeUdpServer::sendProbe(const QString& nickname)
{
    // Carries no "request_id". A "check_alive" that comes back without one counts in handle() as
    // the answer and gets no ack.
    sendTo(nickname, QJsonObject{{QStringLiteral("type"), QStringLiteral("check_alive")}});
}

void FakeUdpServer::sendFromStreamPort(const QString& streamer, const QString& watcher, const QByteArray& bytes)
{
    QUdpSocket* socket = streamSockets.value(streamer);
    const auto it = members.constFind(watcher);
    // The watch port is 0 until the member has sent a join, leave, feedback or nack message, so
    // there is nowhere to send before that.
    if (!socket || it == members.constEnd() || it->watchPort == 0)
        return;
    // Counts as "video_data" for the faults, whatever the bytes hold.
    send(socket, it->watchAddress, it->watchPort, bytes, QStringLiteral("video_data"));
}

void FakeUdpServer::relayVideo(const QString& streamer, const QJsonObject& videoData)
{
    const auto source = members.constFind(streamer);
    if (source == members.constEnd())
        return;
    QJsonObject out = videoData;
    out.insert(QStringLiteral("type"), QStringLiteral("video_data"));
    // Nickname and stream id come from the server's own record, overriding what the streamer sent;
    // the remaining fields pass through, except for the session.
    out.insert(QStringLiteral("nickname"), streamer);
    out.insert(QStringLiteral("stream_id"), source->streamId);
    out.remove(QStringLiteral("session"));
    const QByteArray bytes = compact(out);
    for (const Member& watcher : std::as_const(members)) {
        if (watcher.watching.contains(streamer))
            sendFromStreamPort(streamer, watcher.nickname, bytes);
    }
}

void FakeUdpServer::send(QUdpSocket* from, const QHostAddress& address, quint16 port, const QByteArray& bytes,
                         const QString& type)
{
    // Silence works both ways: readSocket() drops what arrives and this drops what would leave.
    if (silent || !from)
        return;
    // Types without faults skip delay and reordering as well, so they can overtake affected
    // datagrams sent earlier.
    if (!faulted(type)) {
        write(Outgoing{from, address, port, bytes});
        return;
    }
    if (chance(faults.dropOutgoing))
        return;
    Outgoing datagram{from, address, port, faults.rewrite ? faults.rewrite(bytes) : bytes};
    // Loss and duplication are drawn now, not when a delay ends, so the random sequence follows
    // the order of the send() calls.
    const int copies = chance(faults.duplicate) ? 2 : 1;

    auto deliver = [this, copies](const Outgoing& d) {
        for (int i = 0; i < copies; ++i)
            write(d);
    };
    // Reordering swaps neighbours: the first datagram is held, the next goes out ahead of it, then
    // the held one follows. Sending A, B, C, D puts B, A, D, C on the wire. Datagrams of all
    // affected types share the one held place, whatever their destination.
    auto dispatch = [this, deliver](const Outgoing& d) {
        if (!faults.reorder) {
            deliver(d);
            return;
        }
        if (!holdingForReorder) {
            holdingForReorder = true;
            held = d;
            ++pending;
            // The number ties the timer to this hold. If A is held as 1, B overtakes it and C is
            // held as 2 within 300 ms, A's timer sees 2 and leaves C to its own timer.
            const quint64 serial = ++heldSerial;
            QTimer::singleShot(ReorderReleaseMs, this, [this, serial] {
                if (holdingForReorder && heldSerial == serial) {
                    holdingForReorder = false;
                    --pending;
                    write(held);
                }
            });
            return;
        }
        deliver(d);
        holdingForReorder = false;
        --pending;
        write(held);
    };

    if (faults.delayMs > 0) {
        // pending counts datagrams that wait for a delay or are held for reordering. It goes down
        // before dispatch(), which may count the same datagram again as held.
        ++pending;
        // The delay comes before the reordering, so the order in which delays run out decides
        // which datagram is held. The lambda keeps its own copy of the datagram, as send() has
        // long returned by then.
        QTimer::singleShot(faults.delayMs, this, [this, dispatch, datagram] {
            --pending;
            dispatch(datagram);
        });
        return;
    }
    dispatch(datagram);
}

void FakeUdpServer::write(const Outgoing& datagram)
{
    // A datagram whose socket has been closed in the meantime, or was never bound, is dropped
    // without a sign.
    if (!datagram.from || datagram.from->state() != QAbstractSocket::BoundState)
        return;
    // Counts per destination port what was really handed to the socket: lost datagrams are missing
    // and duplicates count twice.
    if (datagram.from->writeDatagram(datagram.bytes, datagram.address, datagram.port) >= 0)
        ++sentCount[datagram.port];
}

QList<FakeUdpServer::Received> FakeUdpServer::receivedOfType(const QString& type) const
{
    QList<Received> out;
    // Includes datagrams marked as dropped, as do countOf() and lastOf(), since readSocket()
    // records those too.
    for (const Received& datagram : received) {
        if (datagram.type == type)
            out.append(datagram);
    }
    return out;
}

bool FakeUdpServer::hasPendingDatagrams() const
{
    // Looks at arrived datagrams not yet read from the sockets, not at outgoing ones kept back by
    // faults, which pending counts.
    if (mainSocket && mainSocket->hasPendingDatagrams())
        return true;
    for (const QUdpSocket* socket : streamSockets)
        if (socket->hasPendingDatagrams())
            return true;
    return false;
}

int FakeUdpServer::countOf(const QString& type) const
{
    int count = 0;
    for (const Received& datagram : received)
        count += datagram.type == type ? 1 : 0;
    return count;
}

QJsonObject FakeUdpServer::lastOf(const QString& type) const
{
    // Searches from the newest back; an empty object means that none of this type was recorded.
    for (auto it = received.crbegin(); it != received.crend(); ++it) {
        if (it->type == type)
            return it->message;
    }
    return {};
}

bool FakeUdpServer::waitForCount(const QString& type, int count, int timeoutMs)
{
    // qWaitFor() keeps the event loop running, so sockets of this thread are served during the
    // wait. It needs keepRecords, because countOf() looks only at recorded datagrams, and those
    // from before the call count too.
    return QTest::qWaitFor([&] { return countOf(type) >= count; }, timeoutMs);
}

} // namespace testsupport
