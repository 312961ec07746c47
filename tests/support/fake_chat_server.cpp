/*
 * Plays a chat server for tests: it takes JSON objects, one per line, over TCP and answers them
 * from state kept in memory. Bytes go from readFrom, which cuts them into lines, to handle, which
 * picks the answer by the request's "type"; direct answers pass through reply, where a test's
 * Behaviour can rewrite, repeat, swap or delay them. Events for other clients go through send and
 * skip those distortions. Both paths meet in writeLine, which records the line and passes it to
 * writeBytes, where the throttle may queue it for pump. Clients can connect once start has
 * succeeded.
 */
#include "tests/support/fake_chat_server.h"

#include "tests/support/event_wait.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

namespace testsupport {

namespace {

// A held reply that no later one overtakes still goes out after this long.
constexpr int SwapReleaseMs = 300;
// A client line longer than this closes the connection: the server's buffer stays bounded.
constexpr qsizetype MaxLineBytes = 8 * 1024 * 1024;

// Compact JSON holds no raw line feed, since one inside a string is written as an escape, so an
// object always fits the one-line framing of the protocol.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A missing key or a value that is not a string gives an empty string. Message ids therefore have
// to come as strings: {"id": "5"} ends up as 5 after toLongLong, {"id": 5} as 0.
QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// Requests of the file_ family are refused by a file_reply with "ok" false instead of a plain
// "error"; the action names the step that failed.
QJsonObject fileRefusal(const QJsonObject& request, const QString& action)
{
    return {{QStringLiteral("type"), QStringLiteral("file_reply")},
            {QStringLiteral("request_id"), request.value(QLatin1String("request_id"))},
            {QStringLiteral("ok"), false},
            {QStringLiteral("action"), action}};
}

// The channels whose connections get the messages of their room. A connection authenticated for
// another channel is passed over by both room broadcasts.
bool chatChannel(const QString& channel)
{
    return channel == QLatin1String("chat") || channel == QLatin1String("browse");
}

} // namespace

FakeChatServer::FakeChatServer(QObject* parent)
    : QObject(parent)
    , throttleTimer(new QTimer(this))
{
    // The tick is the unit of the throttle: pump sends at most throttleBytes per connection each
    // time, so 100 bytes make about 10,000 bytes a second. writeBytes starts the timer when it
    // queues something and pump stops it when nothing is left.
    throttleTimer->setInterval(10);
    connect(throttleTimer, &QTimer::timeout, this, &FakeChatServer::pump);
    rooms = QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Лобби"}, {"voiceBitrate", 64}}};
}

FakeChatServer::~FakeChatServer()
{
    // The sockets are cut off from this object before they are aborted, so that no signal raised
    // while they close reaches a server that is being destroyed.
    for (Connection& c : connections) {
        if (c.socket) {
            c.socket->disconnect(this);
            c.socket->abort();
        }
    }
}

bool FakeChatServer::start(quint16 port, const QHostAddress& address)
{
    listenAddress = address;
    server = new QTcpServer(this);
    connect(server, &QTcpServer::newConnection, this, &FakeChatServer::accept);
    if (!server->listen(listenAddress, port))
        return false;
    // With port 0 the system picks a free port. The one really taken is kept, because setRefusing
    // has to listen on it again for clients that know the address.
    listenPort = server->serverPort();
    return true;
}

// Turns away new clients only: closing the listener leaves the accepted sockets open, and dropAll
// is there for those. False before start, or when the port cannot be taken again.
bool FakeChatServer::setRefusing(bool refusing)
{
    if (!server)
        return false;
    if (refusing) {
        server->close();
        return true;
    }
    return server->isListening() || server->listen(listenAddress, listenPort);
}

void FakeChatServer::accept()
{
    // Bounded by what the listener queued.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        // Ids grow with each accepted socket, so their order is the order of arrival. The entry is
        // not removed when its socket closes, which is why other methods check the socket before
        // they use it.
        const int id = nextConnection++;
        Connection& c = connections[id];
        c.id = id;
        c.socket = socket;
        socket->setParent(this);
        // The id is captured, not the entry: readFrom looks the entry up anew, so a later change
        // of the container cannot leave the slot with a stale reference.
        connect(socket, &QTcpSocket::readyRead, this, [this, id] { readFrom(id); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        emit connectionOpened(id);
        // The signal goes out first, so a listener sees the connection even when it is cut at
        // once.
        if (closeOnConnect)
            socket->abort();
    }
}

// Handles every complete line that has come and leaves an unfinished one in the buffer for the
// next call. The entry is looked up again on each round, because handling a line or a slot of
// lineReceived may have dropped the connection.
void FakeChatServer::readFrom(int id)
{
    auto it = connections.find(id);
    if (it == connections.end() || !it->socket)
        return;
    // Only the new bytes can hold the line feed that ends a partly received line.
    qsizetype from = it->buffer.size();
    // Example: the buffer holds "ab" and "c\nd\n" arrives. The search starts at 2 and finds the
    // feed at 3; after that line is cut off it starts at 0 and finds the one after "d".
    it->buffer.append(it->socket->readAll());
    for (;;) {
        it = connections.find(id);
        if (it == connections.end() || !it->socket)
            return;
        const qsizetype feed = it->buffer.indexOf('\n', from);
        from = 0;
        if (feed < 0) {
            // Checked when no complete line is left, so a burst of many short lines does not count
            // against the limit.
            if (it->buffer.size() > MaxLineBytes)
                dropConnection(id);
            return;
        }
        Received line;
        line.connection = id;
        line.raw = it->buffer.left(feed);
        it->buffer.remove(0, feed + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line.raw);
        // A line that is no JSON object keeps an empty type and message. It is still signalled and
        // recorded, but gets no answer.
        if (document.isObject()) {
            line.message = document.object();
            line.type = text(line.message, "type");
        }
        emit lineReceived(line);
        it = connections.find(id);
        // With silent set the server goes on reading and recording and answers nothing.
        if (!silent && it != connections.end() && it->socket && document.isObject())
            handle(*it, line);
        // Drops the payload from the record so that a long upload is not held twice. It comes
        // after the signal and handle, which both need the whole line; keys missing in the request
        // stay missing here.
        if (!recordFileData && line.type == QLatin1String("file_chunk")) {
            QJsonObject kept;
            for (const char* key : {"type", "request_id", "id", "offset", "max_bytes"})
                kept.insert(QLatin1String(key), line.message.value(QLatin1String(key)));
            line.message = kept;
            line.raw.clear();
        }
        // The record is made after handling, so once a test finds a request in it, the state the
        // request changes has been updated.
        if (keepRecords)
            received.append(line);
    }
}

// There is one behaviour per request type; connection 0 in it stands for all connections. The
// pointer leads into the container and is not to be kept across a change of behaviours. It is not
// const because reply counts swaps in it.
FakeChatServer::Behaviour* FakeChatServer::behaviourFor(const Connection& c, const QString& type)
{
    const auto it = behaviours.find(type);
    if (it == behaviours.end() || (it->connection != 0 && it->connection != c.id))
        return nullptr;
    return &it.value();
}

// A clock set by the test wins over the fixed time. A negative result means that stamped adds no
// server_time.
qint64 FakeChatServer::now() const
{
    return clock ? clock() : serverTimeMs;
}

// An event that already carries a server_time keeps it, so a test can send a time of its own.
QJsonObject FakeChatServer::stamped(QJsonObject event) const
{
    const qint64 time = now();
    if (time >= 0 && !event.contains(QLatin1String("server_time")))
        event.insert(QStringLiteral("server_time"), time);
    return event;
}

// Sends the refusal itself, so on false the caller just returns. Request types without a rule here
// are allowed.
bool FakeChatServer::permitted(Connection& c, const QJsonObject& request, const QString& type)
{
    bool allowed = true;
    if (type == QLatin1String("edit_room") || type == QLatin1String("delete_room") || type == QLatin1String("move_user")) {
        allowed = moderators.contains(c.nickname);
    } else if (type == QLatin1String("delete_message")) {
        const QJsonObject message = history.value(c.room).value(text(request, "id").toLongLong());
        // Moderators may delete anything, others their own messages. An unknown id passes too:
        // handle then answers that there is no such message, not that rights are lacking.
        allowed = moderators.contains(c.nickname) || message.isEmpty() || text(message, "nickname") == c.nickname;
    }
    if (!allowed)
        reply(c, request, {{"type", "error"}, {"request_id", request.value(QLatin1String("request_id"))}, {"reason", rightsRefusal}});
    return allowed;
}

// Answers one request. The test's behaviour comes first, then the check of rights, then the branch
// for the type; a request stopped by an earlier stage changes no chat state.
void FakeChatServer::handle(Connection& c, const Received& line)
{
    const QJsonObject& m = line.message;
    const QString& type = line.type;
    const int id = c.id;
    // Counted per connection and type, before anything can stop the request, so that silent and
    // refused ones count towards dropAt as well.
    const int count = ++c.requests[type];
    // Undefined when the request has none; Qt leaves out a key given an undefined value, so the
    // answer then has no request_id either.
    const QJsonValue requestId = m.value(QLatin1String("request_id"));

    if (const Behaviour* b = behaviourFor(c, type)) {
        // With dropAt 3 the first two requests of the type are answered and the third closes the
        // connection unanswered. A client that reconnects gets a new entry and so a new count.
        if (b->dropAt > 0 && count == b->dropAt) {
            dropConnection(id);
            return;
        }
        if (b->silent)
            return;
        // The refusal takes the form the client expects for the type. It still passes through
        // reply, so it can be delayed, repeated or rewritten too.
        if (b->refuse) {
            if (type.startsWith(QLatin1String("file_")))
                reply(c, m, fileRefusal(m, type));
            else if (type == QLatin1String("profile_register"))
                reply(c, m, {{"type", "profile_error"}, {"request_id", requestId}, {"reason", refusalReason}});
            else
                reply(c, m, {{"type", "error"}, {"request_id", requestId}, {"reason", refusalReason}});
            return;
        }
    }

    if (!permitted(c, m, type))
        return;

    // Makes the connection an observer without auth. From rosterAnswered on it gets the broadcasts
    // meant for observers. The callbacks, when set, take the place of the stored lists.
    if (type == QLatin1String("roster")) {
        c.observer = true;
        c.room = text(m, "room");
        c.rosterAnswered = true;
        reply(c, m,
              {{"type", "roster"},
               {"request_id", requestId},
               {"users", rosterOf ? rosterOf(c.room) : rosters.value(c.room)},
               {"all_users", directoryOf ? directoryOf() : directory},
               {"rooms", rooms},
               {"message_delete", capabilities.messageDelete},
               {"thumbnails", capabilities.thumbnails},
               {"history_forward", capabilities.historyForward},
               {"history_available", capabilities.historyAvailable}});
    } else if (type == QLatin1String("auth")) {
        const QString session = text(m, "session");
        // The test's callback decides when there is one; otherwise any session that is not empty
        // will do. A refused client stays connected and may try again.
        if (acceptAuth ? !acceptAuth(session) : session.isEmpty()) {
            reply(c, m, {{"type", "error"}, {"reason", refusalReason}});
            return;
        }
        c.authenticated = true;
        c.session = session;
        c.channel = text(m, "channel");
        c.room = text(m, "room");
        // A session without a set nickname gets one from the connection id, such as "user7" for
        // connection 7, so two such clients do not share a name.
        c.nickname = nicknames.value(session, QStringLiteral("user%1").arg(id));
        reply(c, m, readyEvent());
    } else if (type == QLatin1String("ping")) {
        if (answerPings)
            reply(c, m, {{"type", "pong"}});
    } else if (type == QLatin1String("send")) {
        QJsonObject message{{"id", QString::number(nextMessageId++)},
                            {"nickname", c.nickname},
                            {"body", m.value(QLatin1String("body"))},
                            {"created_at", now()}};
        // A missing or unreadable reply_to becomes 0 and an id not in this room is ignored: the
        // message is then posted without a quote.
        const qint64 replyTo = text(m, "reply_to").toLongLong();
        const QMap<qint64, QJsonObject>& roomMessages = history[c.room];
        if (replyTo > 0 && roomMessages.contains(replyTo)) {
            const QJsonObject original = roomMessages.value(replyTo);
            // Just three fields of the original are copied, so a reply to a reply does not carry a
            // growing chain of quotes.
            message.insert("reply", QJsonObject{{"id", original.value("id")},
                                                {"nickname", original.value("nickname")},
                                                {"body", original.value("body")}});
        }
        history[c.room].insert(message.value("id").toString().toLongLong(), message);
        const QString roomId = c.room;
        // The sender learns of its message by the ack and is left out of the broadcast; otherwise
        // it would get the message twice.
        reply(c, m, {{"type", "ack"}, {"request_id", requestId}, {"message", message}});
        sendToRoom(roomId, {{"type", "message"}, {"message", message}}, id);
    } else if (type == QLatin1String("history")) {
        reply(c, m, historyPage(c.room, m));
    } else if (type == QLatin1String("delete_message")) {
        const qint64 messageId = text(m, "id").toLongLong();
        // The id is gone from the history before the event is sent, so a client asking for the
        // history in response no longer finds it.
        if (history[c.room].remove(messageId) == 0) {
            reply(c, m, {{"type", "error"}, {"request_id", requestId}, {"reason", QStringLiteral("Нет такого сообщения")}});
            return;
        }
        // There is no separate answer on success: the requester gets the same event as the rest of
        // its room. It goes through send, so a behaviour for delete_message does not affect it.
        sendToRoomEveryone(c.room,
                           {{"type", "messages_removed"}, {"room", c.room}, {"ids", QJsonArray{QString::number(messageId)}}},
                           true);
    } else if (type == QLatin1String("messages_check")) {
        // Collects the ids the room does not hold. With messages 1 and 3 kept, a check of 1, 2 and
        // 3 answers with 2. An empty list is sent as well, so the client always gets its answer.
        QJsonArray missing;
        const QMap<qint64, QJsonObject>& roomMessages = history[c.room];
        for (const QJsonValue& value : m.value(QLatin1String("ids")).toArray()) {
            if (!roomMessages.contains(value.toString().toLongLong()))
                missing.append(value);
        }
        reply(c, m, {{"type", "messages_removed"}, {"request_id", requestId}, {"room", c.room}, {"ids", missing}});
    } else if (type == QLatin1String("create_room")) {
        const QJsonObject room{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                               {"name", m.value(QLatin1String("name"))},
                               {"description", QString()},
                               {"voiceBitrate", 64}};
        rooms.append(room);
        const QJsonObject event{{"type", "room_created"}, {"request_id", requestId}, {"room", room}, {"rooms", rooms}};
        reply(c, m, event);
        // An observer takes no "room_created" (it would drop its connection): the new list
        // reaches it as "rooms_updated", as after an edit.
        const QJsonObject updated{{"type", "rooms_updated"}, {"rooms", rooms}};
        // The requester is skipped because it has had the event as its reply.
        for (const Connection& other : std::as_const(connections)) {
            if (other.id == id || !other.socket)
                continue;
            if (other.authenticated)
                send(other.id, event);
            else if (other.rosterAnswered)
                send(other.id, updated);
        }
    } else if (type == QLatin1String("edit_room") || type == QLatin1String("delete_room")) {
        // The loop returns right after the first match, so removing an element while counting
        // through the array skips nothing. Reaching its end means that the room is unknown.
        const QString roomId = text(m, "id");
        for (qsizetype i = 0; i < rooms.size(); ++i) {
            QJsonObject room = rooms.at(i).toObject();
            if (text(room, "id") != roomId)
                continue;
            if (type == QLatin1String("delete_room")) {
                rooms.removeAt(i);
            } else {
                // A key missing in the request is undefined, and inserting that removes the key
                // from the room: an edit has to carry all three values to keep them.
                room.insert("name", m.value(QLatin1String("name")));
                room.insert("description", m.value(QLatin1String("description")));
                room.insert("voiceBitrate", m.value(QLatin1String("voiceBitrate")));
                rooms.replace(i, room);
            }
            // The requester gets this broadcast in place of a reply, without its request_id.
            sendToEveryone({{"type", "rooms_updated"}, {"rooms", rooms}});
            return;
        }
        reply(c, m, {{"type", "error"}, {"request_id", requestId}, {"reason", QStringLiteral("Нет такого канала")}});
    } else if (type == QLatin1String("move_user")) {
        const QString target = text(m, "nickname");
        const QString roomId = text(m, "room");
        QString name;
        for (const QJsonValue& value : std::as_const(rooms)) {
            if (text(value.toObject(), "id") == roomId)
                name = text(value.toObject(), "name");
        }
        bool found = false;
        // Tells each chat connection of the target, since one nickname may have several. The
        // entry's own room stays as it is: auth and roster are what set it.
        for (Connection& other : connections) {
            if (other.socket && other.authenticated && other.nickname == target && other.channel == QLatin1String("chat")) {
                found = true;
                send(other.id, {{"type", "member_moved"}, {"room", QJsonObject{{"id", roomId}, {"name", name}}}});
            }
        }
        if (!found)
            reply(c, m, {{"type", "error"}, {"request_id", requestId}, {"reason", QStringLiteral("Нет такого участника")}});
    } else if (type == QLatin1String("profile")) {
        const QString nickname = text(m, "nickname");
        reply(c, m,
              {{"type", "profile"},
               {"request_id", requestId},
               {"profile", profileReply(nickname)}});
    } else if (type == QLatin1String("profile_register")) {
        // Kept profiles make a nickname someone's: another profile may not take it while it is
        // that profile's current name.
        const QJsonObject holder = profiles.value(text(m, "nickname"));
        // The stored nickname is compared because earlier names stay as keys. If p1 renamed itself
        // from "anna" to "ann", the key "anna" leads to a profile now called "ann", so p2 may take
        // "anna" but not "ann". The same profile id may register its name again.
        if (keepProfiles && text(holder, "nickname") == text(m, "nickname") && text(holder, "id") != text(m, "profile_id")) {
            reply(c, m, {{"type", "profile_error"}, {"request_id", requestId}, {"reason", nameInUseReason}});
            return;
        }
        // Echoes the registration without the envelope keys and without any key that has "secret"
        // in its name, so that credentials do not go back over the wire.
        QJsonObject profile;
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (it.key() != QLatin1String("type") && it.key() != QLatin1String("request_id") &&
                !it.key().contains(QLatin1String("secret")))
                profile.insert(it.key(), it.value());
        }
        if (keepProfiles)
            keepProfile(m);
        reply(c, m, {{"type", "profile_ready"}, {"request_id", requestId}, {"profile", profile}});
    } else if (type == QLatin1String("thumbnail_publish")) {
        // Stored by nickname, a newer picture replacing the older one. The publisher gets no
        // answer.
        thumbnails.insert(c.nickname, QByteArray::fromBase64(text(m, "jpeg").toLatin1()));
    } else if (type == QLatin1String("thumbnail")) {
        const QString nickname = text(m, "nickname");
        reply(c, m,
              {{"type", "thumbnail"},
               {"request_id", requestId},
               {"nickname", nickname},
               {"jpeg", QString::fromLatin1(thumbnails.value(nickname).toBase64())}});
    } else if (type == QLatin1String("user_ping")) {
        const QString target = text(m, "target");
        const QString sender = c.nickname;
        // Confirmed whether or not the target is connected; the ping itself goes to all chat
        // connections of that nickname.
        reply(c, m, {{"type", "user_ping_sent"}, {"request_id", requestId}, {"target", target}});
        for (const Connection& other : std::as_const(connections)) {
            if (other.socket && other.authenticated && other.nickname == target && other.channel == QLatin1String("chat"))
                send(other.id, {{"type", "user_ping"}, {"sender", sender}});
        }
    } else if (type == QLatin1String("channel_history")) {
        reply(c, m,
              {{"type", "channel_history"},
               {"request_id", requestId},
               {"room", m.value(QLatin1String("room"))},
               {"before", m.value(QLatin1String("before"))},
               {"entries", channelLog}});
    } else if (type.startsWith(QLatin1String("music_"))) {
        // A handler that returns true has dealt with the request. Otherwise it is relayed as it
        // came to the other chat connections in the sender's room, and the sender gets nothing
        // back.
        if (musicHandler && musicHandler(id, m))
            return;
        for (const Connection& other : std::as_const(connections)) {
            if (other.id != id && other.socket && other.authenticated && other.channel == QLatin1String("chat") &&
                other.room == c.room)
                send(other.id, m);
        }
    } else if (type.startsWith(QLatin1String("file_"))) {
        const Behaviour* b = behaviourFor(c, type);
        const QJsonObject answer = fileReply(c, type, m, b ? b->chunkLimit : 0);
        // Empty when there is nothing more to send: file_finish has already replied by itself and
        // file_cancel is not answered.
        if (!answer.isEmpty())
            reply(c, m, answer);
    } else {
        reply(c, m, {{"type", "error"}, {"request_id", requestId}, {"reason", QStringLiteral("Неизвестный запрос")}});
    }
}

// An undefined capability is left out of the event rather than sent as null, so a test can play a
// server that does not know the key. The extra keys go in last and can override the ones above.
QJsonObject FakeChatServer::readyEvent() const
{
    QJsonObject ready{{"type", "ready"},
                      {"user_ping", capabilities.userPing},
                      {"separate_chat_channels", capabilities.separateChatChannels},
                      {"message_replies", capabilities.messageReplies},
                      {"channel_history", capabilities.channelHistory},
                      {"music_v1", capabilities.musicV1},
                      {"message_delete", capabilities.messageDelete},
                      {"thumbnails", capabilities.thumbnails},
                      {"history_forward", capabilities.historyForward}};
    if (!capabilities.version.isUndefined())
        ready.insert("version", capabilities.version);
    if (!capabilities.fileChunkBytes.isUndefined())
        ready.insert("file_chunk_bytes", capabilities.fileChunkBytes);
    if (!capabilities.fileWindow.isUndefined())
        ready.insert("file_window", capabilities.fileWindow);
    for (auto it = capabilities.extra.begin(); it != capabilities.extra.end(); ++it)
        ready.insert(it.key(), it.value());
    return ready;
}

// Pages through one room, oldest message first in either direction. With ids 1 to 10 and a page of
// 3, after_id 4 gives 5, 6, 7, before_id 8 gives 5, 6, 7 too, and neither gives 8, 9, 10. "more"
// tells whether messages remain in the direction of travel.
QJsonObject FakeChatServer::historyPage(const QString& room, const QJsonObject& request) const
{
    // Stands in for a room without history, so that reading does not create an entry for it.
    static const QMap<qint64, QJsonObject> none;
    const auto found = history.constFind(room);
    const QMap<qint64, QJsonObject>& messages = found == history.cend() ? none : found.value();
    QJsonArray rows;
    bool more = false;
    const int pageSize = qMax(1, historyPageSize);
    if (request.contains(QLatin1String("after_id"))) {
        auto it = messages.upperBound(text(request, "after_id").toLongLong());
        for (int n = 0; it != messages.cend() && n < pageSize; ++it, ++n)
            rows.append(it.value());
        more = it != messages.cend();
    } else {
        const qint64 before = text(request, "before_id").toLongLong();
        const auto end = before > 0 ? messages.lowerBound(before) : messages.cend();
        auto begin = end;
        for (int n = 0; begin != messages.cbegin() && n < pageSize; ++n)
            --begin;
        for (auto it = begin; it != end; ++it)
            rows.append(it.value());
        more = begin != messages.cbegin();
    }
    return {{"type", "history"}, {"request_id", request.value(QLatin1String("request_id"))}, {"messages", rows}, {"more", more}};
}

// Runs the transfer steps: begin, chunks in order and finish for an upload, get for a download. An
// empty result means that the caller has nothing to send.
QJsonObject FakeChatServer::fileReply(Connection& c, const QString& type, const QJsonObject& m, qint64 chunkLimit)
{
    const QJsonValue requestId = m.value(QLatin1String("request_id"));
    if (type == QLatin1String("file_begin")) {
        StoredFile file;
        file.name = text(m, "name");
        file.size = m.value(QLatin1String("size")).toInteger(0);
        file.sha256 = text(m, "sha256");
        // An empty file is refused, as is a hash that is not 64 characters long, the length of a
        // SHA-256 in hex.
        if (file.size <= 0 || file.sha256.size() != 64)
            return fileRefusal(m, type);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        files.insert(id, file);
        // Remembered because file_cancel names no file: it ends the upload begun last on this
        // connection.
        c.upload = id;
        return {{"type", "file_reply"}, {"request_id", requestId}, {"ok", true}, {"action", type}, {"id", id}};
    }
    if (type == QLatin1String("file_chunk")) {
        const auto it = files.find(text(m, "id"));
        const QByteArray data = QByteArray::fromBase64(text(m, "data").toLatin1());
        // Chunks have to follow each other without gap or overlap: after 1000 bytes only offset
        // 1000 is taken. A missing offset reads as -1 and never fits. The answer gives the new
        // length, which is the next offset.
        if (it == files.end() || it->complete || m.value(QLatin1String("offset")).toInteger(-1) != it->data.size() ||
            data.isEmpty() || it->data.size() + data.size() > it->size)
            return fileRefusal(m, type);
        it->data.append(data);
        return {{"type", "file_reply"}, {"request_id", requestId}, {"ok", true}, {"action", type}, {"offset", it->data.size()}};
    }
    if (type == QLatin1String("file_finish")) {
        const QString id = text(m, "id");
        const auto it = files.find(id);
        // The hash is compared as text with lower-case hex, so the client has to declare it in
        // lower case.
        if (it == files.end() || it->complete || it->data.size() != it->size ||
            QCryptographicHash::hash(it->data, QCryptographicHash::Sha256).toHex() != it->sha256.toLatin1()) {
            // A failed upload is thrown away and must start again with file_begin. A finished file
            // survives a second file_finish, which is merely refused.
            if (it != files.end() && !it->complete)
                files.erase(it);
            return fileRefusal(m, type);
        }
        it->complete = true;
        c.upload.clear();
        const QJsonObject attachment = attachmentOf(id, it.value());
        const QString room = c.room;
        const QString nickname = c.nickname;
        // The uploader's answer is handed out before the message is posted to the room, so without
        // a delay or swap it leaves ahead of the announcement. The empty return keeps handle from
        // answering again.
        reply(c, m, {{"type", "file_reply"}, {"request_id", requestId}, {"ok", true}, {"action", type}, {"id", id},
                     {"attachment", attachment}});
        if (postUploads)
            postMessage(room, nickname, QString(), true, attachment);
        return {};
    }
    if (type == QLatin1String("file_get")) {
        const QString id = text(m, "id");
        const auto it = files.constFind(id);
        const qint64 offset = m.value(QLatin1String("offset")).toInteger(-1);
        qint64 length = m.value(QLatin1String("max_bytes")).toInteger(0);
        if (it == files.cend() || !it->complete || offset < 0 || offset > it->size || length <= 0)
            return fileRefusal(m, type);
        // Cut to what is left and then to the behaviour's limit: at offset 900 of 1000 bytes a
        // request for 256 gives 100, and with a chunkLimit of 64 it gives 64.
        length = qMin(length, it->size - offset);
        if (chunkLimit > 0)
            length = qMin(length, chunkLimit);
        // fromRawData spares a copy of the slice; this is sound because it is encoded at once,
        // while the file's bytes are still in place.
        const QByteArray encoded = QByteArray::fromRawData(it->data.constData() + offset, length).toBase64();
        const Behaviour* b = behaviourFor(c, type);
        QJsonValue data;
        if (b && b->rewrite) {
            data = QString::fromLatin1(encoded); // the rewrite sees the real chunk
        } else {
            // Spliced into the line as it is written: a chunk as a JSON string is costly.
            data = QStringLiteral("\x01");
            // Held until the reply call that follows for the same request, which puts it in place
            // of the marker. Nothing may be sent through reply in between, or the chunk would land
            // in the wrong line.
            splice = encoded;
        }
        return {{"type", "file_reply"},
                {"request_id", requestId},
                {"ok", true},
                {"action", type},
                {"chunk", QJsonObject{{"id", id}, {"offset", offset}, {"data", data}}}};
    }
    if (type == QLatin1String("file_cancel")) {
        // Only an unfinished upload is removed; a file that was completed stays available.
        if (const auto it = files.find(c.upload); it != files.end() && !it->complete)
            files.erase(it);
        c.upload.clear();
        return {};
    }
    return fileRefusal(m, type);
}

// Sends the direct answer to a request and applies the behaviour in a fixed order: rewrite,
// repeat, then either swap or delay. A reply taken by the swap is not delayed as well.
void FakeChatServer::reply(Connection& c, const QJsonObject& request, QJsonObject answer)
{
    const int id = c.id;
    Behaviour* b = behaviourFor(c, text(request, "type"));
    if (b && b->rewrite)
        answer = b->rewrite(answer, request);
    // An empty answer, which a rewrite may return on purpose, sends nothing. The waiting chunk is
    // dropped with it so that it cannot slip into a later reply.
    if (answer.isEmpty()) {
        splice.clear();
        return;
    }
    Sent out;
    out.connection = id;
    out.type = text(answer, "type");
    out.raw = compact(stamped(answer));
    // The marker character appears in compact JSON as this escape. exchange empties the splice in
    // the same step, so it is used once.
    if (!splice.isEmpty())
        out.raw.replace(QByteArrayLiteral("\"\\u0001\""), '"' + std::exchange(splice, QByteArray()) + '"');
    // A repeat of 0 still writes the line once.
    const int repeat = b ? qMax(1, b->repeat) : 1;
    const auto writeOut = [this, repeat](const Sent& line) {
        for (int i = 0; i < repeat; ++i)
            writeLine(line);
    };

    // Replies A, B, C, D go out as B, A, D, C; with a swapLimit of 1 as B, A, C, D. The last
    // condition lets a reply that is already held get its partner even when the limit has been
    // reached meanwhile.
    if (b && b->swapPairs && (b->swapLimit <= 0 || b->swapped < b->swapLimit || !c.swapHeld.isEmpty())) {
        if (c.swapHeld.isEmpty()) {
            c.swapHeld.append(out);
            // Without the timer a held reply waits for its partner for as long as it takes, which
            // is what swapWaits asks for. The slot looks the connection up by id, since it may
            // have been dropped by then.
            if (!b->swapWaits)
                QTimer::singleShot(SwapReleaseMs, this, [this, id, writeOut] {
                    const auto it = connections.find(id);
                    if (it != connections.end() && !it->swapHeld.isEmpty())
                        writeOut(it->swapHeld.takeFirst());
                });
            return;
        }
        ++b->swapped;
        const Sent held = c.swapHeld.takeFirst();
        writeOut(out);
        writeOut(held);
        return;
    }
    if (b && b->delayMs > 0) {
        // Counted so that idle does not report rest while a reply is still waiting in a timer.
        ++delayed;
        QTimer::singleShot(b->delayMs, this, [this, out, writeOut] {
            --delayed;
            writeOut(out);
        });
        return;
    }
    writeOut(out);
}

// A line for a closed connection vanishes without a record, which also covers delayed replies that
// come due after a drop.
void FakeChatServer::writeLine(const Sent& line)
{
    const auto it = connections.find(line.connection);
    if (it == connections.end() || !it->socket || it->socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Only the copy for the record loses its file data; the client gets the full line. The record
    // is made before the throttle, so it may run ahead of what has left the socket.
    Sent record = line;
    if (!recordFileData && record.type == QLatin1String("file_reply"))
        record.raw.clear();
    if (keepRecords)
        sent.append(record);
    // Counted even when keepRecords is off.
    ++objectLines[line.connection];
    writeBytes(*it, line.raw + '\n');
}

void FakeChatServer::writeBytes(Connection& c, const QByteArray& bytes)
{
    // While older bytes are queued, new ones must line up behind them even if the throttle has
    // been switched off; written directly they would overtake, perhaps in the middle of a line.
    if (throttleBytes <= 0 && c.outgoing.isEmpty()) {
        c.socket->write(bytes);
        return;
    }
    c.outgoing.append(bytes);
    if (!throttleTimer->isActive())
        throttleTimer->start();
}

// Each connection has its own allowance per tick, so a long queue on one does not hold up another.
// With the throttle off the whole queue goes out at once.
void FakeChatServer::pump()
{
    bool left = false;
    for (Connection& c : connections) {
        if (c.outgoing.isEmpty())
            continue;
        if (!c.socket) {
            // Bytes for a socket that is gone are dropped; otherwise the queue would never empty
            // and idle would stay false.
            c.outgoing.clear();
            continue;
        }
        const qsizetype n = throttleBytes > 0 ? qMin<qsizetype>(throttleBytes, c.outgoing.size()) : c.outgoing.size();
        c.socket->write(c.outgoing.left(n));
        c.outgoing.remove(0, n);
        left = left || !c.outgoing.isEmpty();
    }
    if (!left)
        throttleTimer->stop();
}

// For events the server starts on its own. No behaviour applies, so they may overtake a reply that
// is delayed or held.
void FakeChatServer::send(int connection, QJsonObject event)
{
    // Read before the event is moved from in the next statement.
    const QString type = text(event, "type");
    writeLine(Sent{connection, compact(stamped(std::move(event))), type});
}

// Writes the bytes as they are, without adding a line feed, so a test can send broken or partial
// lines. They are recorded with an empty type and left out of objectLines.
void FakeChatServer::sendRaw(int connection, const QByteArray& bytes)
{
    const auto it = connections.find(connection);
    if (it == connections.end() || !it->socket)
        return;
    if (keepRecords)
        sent.append(Sent{connection, bytes, QString()});
    writeBytes(*it, bytes);
}

// Reaches authenticated chat and browse connections; observers are left out.
void FakeChatServer::sendToRoom(const QString& room, const QJsonObject& event, int except)
{
    for (const Connection& c : std::as_const(connections)) {
        if (c.id != except && c.socket && c.authenticated && chatChannel(c.channel) && c.room == room)
            send(c.id, event);
    }
}

// Unlike sendToRoom it excludes no connection, and with observersToo it also reaches those that
// asked for the roster of this room.
void FakeChatServer::sendToRoomEveryone(const QString& room, const QJsonObject& event, bool observersToo)
{
    for (const Connection& c : std::as_const(connections)) {
        if (!c.socket || c.room != room)
            continue;
        if ((c.authenticated && chatChannel(c.channel)) || (observersToo && c.rosterAnswered))
            send(c.id, event);
    }
}

// Goes to all rooms and channels; a connection that has neither authenticated nor asked for a
// roster is passed over.
void FakeChatServer::sendToEveryone(const QJsonObject& event)
{
    for (const Connection& c : std::as_const(connections)) {
        if (c.socket && (c.authenticated || c.rosterAnswered))
            send(c.id, event);
    }
}

void FakeChatServer::dropConnection(int connection)
{
    const auto it = connections.find(connection);
    if (it == connections.end() || !it->socket)
        return;
    // The queues are emptied first, because abort signals the disconnect at once and a slot may
    // ask whether the server is idle.
    it->outgoing.clear();
    it->swapHeld.clear();
    it->socket->abort();
}

void FakeChatServer::dropAll()
{
    // keys returns a copy, so slots that run during a drop cannot disturb the loop.
    for (const int id : connections.keys())
        dropConnection(id);
}

// Fills a room without announcing anything. Ids come from the counter shared by all rooms, so they
// rise within a room but need not start at 1.
void FakeChatServer::generateHistory(const QString& room, int count, const QString& nickname)
{
    QMap<qint64, QJsonObject>& messages = history[room];
    for (int i = 1; i <= count; ++i) {
        const qint64 id = nextMessageId++;
        // The messages lie one second apart and the last one is made now: three of them at time
        // 10000 get 8000, 9000 and 10000.
        messages.insert(id, QJsonObject{{"id", QString::number(id)},
                                        {"nickname", nickname},
                                        {"body", QStringLiteral("message %1").arg(id)},
                                        {"created_at", now() - qint64(count - i) * 1000}});
    }
}

// Posts in the name of any nickname, connected or not. Without announce, clients find the message
// only by asking for the history.
QJsonObject FakeChatServer::postMessage(const QString& room, const QString& nickname, const QString& body, bool announce,
                                        const QJsonObject& attachment)
{
    const qint64 id = nextMessageId++;
    QJsonObject message{{"id", QString::number(id)}, {"nickname", nickname}, {"body", body}, {"created_at", now()}};
    if (!attachment.isEmpty())
        message.insert("attachment", attachment);
    history[room].insert(id, message);
    if (announce)
        sendToRoom(room, {{"type", "message"}, {"message", message}});
    return message;
}

QJsonObject FakeChatServer::attachmentOf(const QString& id, const StoredFile& file, qint64 expiresAt)
{
    return {{"id", id},
            {"name", file.name},
            {"size", file.size},
            {"sha256", file.sha256},
            {"expires_at", expiresAt},
            {"expired", false}};
}

// Puts a finished file in place without an upload, with size and hash worked out from the data, so
// file_get serves it at once. It posts no message; the returned attachment can be passed to
// postMessage.
QJsonObject FakeChatServer::addFile(const QString& name, const QByteArray& data, qint64 expiresAt)
{
    StoredFile file;
    file.name = name;
    file.size = data.size();
    file.sha256 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    file.data = data;
    file.complete = true;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    files.insert(id, file);
    return attachmentOf(id, file, expiresAt);
}

// Connection 0 means any. This and the other lookups in the record find nothing while keepRecords
// is off.
QList<FakeChatServer::Received> FakeChatServer::receivedOfType(const QString& type, int connection) const
{
    QList<Received> out;
    for (const Received& line : received) {
        if (line.type == type && (connection == 0 || line.connection == connection))
            out.append(line);
    }
    return out;
}

int FakeChatServer::countOf(const QString& type, int connection) const
{
    int n = 0;
    for (const Received& line : received) {
        if (line.type == type && (connection == 0 || line.connection == connection))
            ++n;
    }
    return n;
}

// Searches from the newest line back; an empty object means that there was no such request.
QJsonObject FakeChatServer::lastOf(const QString& type, int connection) const
{
    for (auto it = received.crbegin(); it != received.crend(); ++it) {
        if (it->type == type && (connection == 0 || it->connection == connection))
            return it->message;
    }
    return {};
}

// Counts from the start of the record, not from this call: to wait for one more request, pass the
// present count plus one.
bool FakeChatServer::waitForCount(const QString& type, int count, int timeoutMs)
{
    return waitUntil([&] { return countOf(type) >= count; }, timeoutMs);
}

QList<int> FakeChatServer::openConnections() const
{
    QList<int> out;
    for (const Connection& c : connections) {
        if (c.socket && c.socket->state() == QAbstractSocket::ConnectedState)
            out.append(c.id);
    }
    // Ascending ids, which is also the order in which the clients connected.
    std::sort(out.begin(), out.end());
    return out;
}

// Null for an unknown id. A closed connection is still found, so its nickname and counts can be
// read after it ended. The pointer should not be kept while new clients may connect.
const FakeChatServer::Connection* FakeChatServer::connection(int id) const
{
    const auto it = connections.constFind(id);
    return it == connections.cend() ? nullptr : &it.value();
}

bool FakeChatServer::waitForConnections(int accepted, int timeoutMs)
{
    return waitUntil([&] { return connectionsAccepted() >= accepted; }, timeoutMs);
}

// Matches a client's local port to its connection. Check for 0, the result when none fits, before
// passing it on: the record lookups take 0 as any connection.
int FakeChatServer::connectionByPeerPort(quint16 port) const
{
    for (const Connection& c : connections) {
        if (c.socket && c.socket->state() == QAbstractSocket::ConnectedState && c.socket->peerPort() == port)
            return c.id;
    }
    return 0;
}

// True when nothing is waiting in a delay timer, a throttle queue or a swap. With swapWaits, a
// reply without a partner keeps this false until the partner comes or the connection is dropped.
bool FakeChatServer::idle() const
{
    if (delayed > 0)
        return false;
    for (const Connection& c : connections) {
        if (!c.outgoing.isEmpty() || !c.swapHeld.isEmpty())
            return false;
    }
    return true;
}

// ---- Profiles -------------------------------------------------------------------------------

void FakeChatServer::keepProfile(const QJsonObject& registration)
{
    const QString id = text(registration, "profile_id");
    const QString nickname = text(registration, "nickname");
    const QJsonObject profile{{"nickname", nickname},
                              {"about", registration.value(QLatin1String("about"))},
                              {"avatar", registration.value(QLatin1String("avatar"))},
                              {"id", id}};
    // Earlier nicknames of the profile answer with the current one: a rename is followed.
    for (auto it = profiles.begin(); it != profiles.end(); ++it)
        if (text(*it, "id") == id)
            *it = profile;
    // The current nickname is added beside the earlier ones. After "anna" becomes "ann", both keys
    // give the profile named "ann", until another profile registers "anna" and takes that key
    // over.
    profiles.insert(nickname, profile);

    const QJsonObject entry{{"nickname", nickname},
                            {"display_name", displayNames.value(id, nickname)},
                            {"profile_id", id},
                            {"mic_muted", false},
                            {"deafened", false}};
    // One directory entry per profile: a rename matches by id and replaces the old line in its
    // place, a new profile goes to the end.
    for (qsizetype i = 0; i < directory.size(); ++i) {
        const QJsonObject listed = directory.at(i).toObject();
        if (text(listed, "profile_id") == id || text(listed, "nickname") == nickname) {
            directory.replace(i, entry);
            return;
        }
    }
    directory.append(entry);
}

QJsonObject FakeChatServer::profileReply(const QString& nickname) const
{
    // An unknown nickname still gets a profile, holding just that name.
    QJsonObject profile = profiles.value(nickname, QJsonObject{{"nickname", nickname}});
    // After a rename the profile carries another nickname than the one asked for, so the name of
    // the request is sent along for the client to match.
    if (keepProfiles)
        profile.insert("lookup_name", nickname);
    return profile;
}

} // namespace testsupport
