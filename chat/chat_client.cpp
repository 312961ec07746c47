/*
 * Keeps one TCP connection to a chat server and exchanges JSON objects with it, one per line,
 * either for a logged-in session or as an observer that polls the roster. Received bytes go from
 * read through splitLines to handle, which passes events on as signals; requests go out through
 * write, and answers are matched by request id. A 500 ms tick drives reconnection, resending and
 * the timeouts. Receivers may close or reopen the client inside a signal, so connectionGeneration
 * and transferGeneration change whenever the state is replaced, and code that emits or writes
 * compares them before going on. One file transfer at a time shares the connection.
 */
#include "chat/chat_client.h"

#include "app/json_read.h"
#include "app/logger.h"
#include "chat/attachment_path.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUuid>

#include <utility>

namespace {

// The texts deliveryChanged carries. A message starts as queued and leaves the pending table with
// one of the other three: acknowledged by an ack, refused by an error that names its id,
// unconfirmed when the resends run out or the client closes.
const QString DeliveryQueued = QStringLiteral("Отправляется…");
const QString DeliveryAcknowledged = QStringLiteral("Доставлено");
const QString DeliveryRefused = QStringLiteral("Не отправлено");
const QString DeliveryUnconfirmed = QStringLiteral("Доставка не подтверждена");
const QString NoChatServer = QStringLiteral("Сервер не поддерживает чат");

// Answers are matched by comparing this text exactly, so the string that was sent has to be kept
// as it is. The same UUID with and without braces would not match.
QString newRequestId(bool braces)
{
    return QUuid::createUuid().toString(braces ? QUuid::WithBraces : QUuid::WithoutBraces);
}

// At most `count` characters (code points), never half of a surrogate pair.
QString firstCharacters(const QString& text, int count)
{
    // Counts UTF-16 units while stepping by code points: for an emoji followed by "a" and a count
    // of 1, the result is 2 units. A high surrogate at the very end of the text has no partner and
    // counts as one unit.
    qsizetype units = 0;
    for (int n = 0; n < count && units < text.size(); ++n)
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
    return text.left(units);
}

void logLine(const char* signature, const QString& text, LogMessageTypes level = LogInfo)
{
    logMethodLine(QLatin1String(signature), text, level);
}

} // namespace

// An empty clock falls back to monotonicNowMs. The timeouts in tick compare times from this clock,
// so a caller that passes its own can drive them without waiting.
ChatClient::ChatClient(QObject* parent, MonotonicClock clockArg)
    : QObject(parent)
    , clock(clockArg ? std::move(clockArg) : MonotonicClock(monotonicNowMs))
    , socket(this)
    , timer(this)
{
    clockStart = clock();
    // Bounds what Qt takes in ahead of the parser. When the buffer is full Qt stops reading, and
    // TCP slows the sender down instead of memory growing.
    socket.setReadBufferSize(ReadBufferBytes);
    // Timeouts are checked at this pace, so a limit of 5000 ms takes effect up to about half a
    // second late.
    timer.setInterval(500);
    connect(&socket, &QTcpSocket::connected, this, &ChatClient::onConnected);
    connect(&socket, &QTcpSocket::readyRead, this, &ChatClient::read);
    connect(&socket, &QTcpSocket::disconnected, this, &ChatClient::onDisconnected);
    connect(&socket, &QTcpSocket::errorOccurred, this, &ChatClient::onSocketError);
    connect(&timer, &QTimer::timeout, this, &ChatClient::tick);
}

ChatClient::~ChatClient()
{
    // The handlers are cut off first, because abort can emit disconnected and would otherwise call
    // into an object that is being destroyed. Nothing is reported from here.
    socket.disconnect(this);
    timer.stop();
    socket.abort();
}

// ---- Opening and closing ------------------------------------------------------------------

void ChatClient::observe(const QString& hostArg, quint16 portArg, bool historyWantedArg)
{
    // Copied before close, whose receivers may change the string this reference points to. The
    // same holds for the copies in the other opening methods.
    const QString newHost = hostArg;
    close();
    if (active || newHost.isEmpty() || portArg == 0)
        return; // a receiver reopened inside close(), or nothing to observe
    // Set after close, which resets both flags.
    observing = true;
    historyWanted = historyWantedArg;
    // Not logged: the main window observes while it is built, before the start-up line.
    startConnection(newHost, portArg, QString(), nullptr);
}

// Ends the current connection first, so a call with missing arguments still leaves the client
// closed and then reports the error.
void ChatClient::open(const QString& hostArg, quint16 portArg, const QString& sessionArg)
{
    const QString newHost = hostArg;
    // close clears the session field. A caller that passes this client's own session would
    // otherwise reconnect with an empty one.
    const QString newSession = sessionArg;
    close();
    // Active again at this point means a receiver opened a connection inside close. That newer one
    // is kept and this call gives way.
    if (active)
        return;
    if (newHost.isEmpty() || portArg == 0 || newSession.isEmpty()) {
        emit error(NoChatServer);
        return;
    }
    startConnection(newHost, portArg, newSession, "void ChatClient::open(const QString&, quint16, const QString&)");
}

// Opens a browse channel for another room with the other client's server and session. A failed
// precondition returns false before close, so an existing connection is left alone; false after
// close means that a receiver has reopened the client.
bool ChatClient::openChannelFrom(const ChatClient& other, const QString& roomArg)
{
    if (!other.ready || other.observing || !other.caps.separateChatChannels || roomArg.isEmpty() || &other == this)
        return false;
    // The other client may itself react to the signals of close, so what is needed from it is
    // copied before they go out.
    const QString newHost = other.host;
    const quint16 newPort = other.port;
    const QString newSession = other.session;
    const QString newRoom = roomArg;
    close();
    if (active)
        return false;
    room = newRoom;
    browse = true;
    startConnection(newHost, newPort, newSession, "bool ChatClient::openChannelFrom(const ChatClient&, const QString&)");
    return true;
}

void ChatClient::openMediaFrom(const ChatClient& other)
{
    const QString newHost = other.host;
    const quint16 newPort = other.port;
    const QString newSession = other.session;
    // Kept aside because close resets browse. It does not touch room and media, which is why those
    // two can be set ahead of it.
    const bool otherBrowse = other.browse;
    room = other.room;
    media = true;
    close();
    if (active)
        return;
    // Set before the attempt: the greeting, which may go out at once, names the channel.
    browse = otherBrowse;
    if (newHost.isEmpty() || newPort == 0 || newSession.isEmpty()) {
        emit error(NoChatServer);
        return;
    }
    startConnection(newHost, newPort, newSession, "void ChatClient::openMediaFrom(const ChatClient&)");
}

// Expects close to have run, since it resets only the attempt counter and leaves the other
// connection state as it finds it. A null signature means that the opening is not logged.
void ChatClient::startConnection(const QString& newHost, quint16 newPort, const QString& newSession, const char* signature)
{
    host = newHost;
    port = newPort;
    session = newSession;
    active = true;
    attempts = 0;
    if (signature)
        logLine(signature, QStringLiteral("Opening the chat channel \"%1\" of room %2 to %3:%4")
                               .arg(chatChannel(), room, host)
                               .arg(port));
    // The timer has to run from the start: a failed first attempt is retried from tick, not from
    // the error handler.
    timer.start();
    connectSocket();
}

// Brings the client back to its idle state and then reports. Messages still waiting are given up
// as unconfirmed, while a pending profile request is dropped without a signal.
void ChatClient::close()
{
    // Raised before anything else, so that a loop further up the stack that called into here
    // through a signal stops on its next comparison.
    ++connectionGeneration;
    const bool wasActive = active;
    heldRegistration = QJsonObject();
    profileRequestId.clear();
    staleProfileRequests.clear();
    // Not active first: should the cancel's write abort the socket, the disconnected handler
    // stays quiet and close reports alone.
    active = false;
    const bool transferRan = stopTransfer();

    ready = false;
    timer.stop();
    // The cancel of an upload is still queued; let it out before the connection goes.
    if (socket.state() == QAbstractSocket::ConnectedState)
        socket.flush();
    // Unlike a graceful disconnect, abort discards what is still unsent, hence the flush before
    // it. As active is already false, onDisconnected returns at once and reports nothing.
    socket.abort();
    readBuffer.clear();

    historyRequestId.clear();
    session.clear();
    rosterRequestId.clear();

    historyWanted = false;
    observing = false;
    browse = false;
    // Limits and features belong to the server that announced them. Without the reset, the next
    // server would be sent requests it may not know.
    caps = Capabilities();
    channelHistoryRequestId.clear();
    lastMessageId = 0;
    catchUpRequest = false;
    catchingUp = false;
    historySeen = false;

    // The table is emptied before the first signal. A message that a receiver queues after
    // reopening lands in the new table and is not reported as lost with the old ones.
    const QHash<QString, Pending> unconfirmed = std::exchange(pending, {});
    if (wasActive)
        logLine("void ChatClient::close()", QStringLiteral("Chat connection to %1:%2 closed").arg(host).arg(port));

    // Reports come last, when the state is whole: receivers may reopen from inside them.
    if (transferRan)
        emit transferFinished(false);
    for (auto it = unconfirmed.cbegin(); it != unconfirmed.cend(); ++it)
        emit deliveryChanged(it.key(), DeliveryUnconfirmed, it->body);
    // Goes out on each close, also when the client was not active, so receivers must accept a
    // repeated false.
    emit readyChanged(false);
}

// Two independent flags give four names: browse and media together give "browse_media", neither
// gives "chat". Both must be settled before the greeting is sent, as the name goes into it.
QString ChatClient::chatChannel() const
{
    if (browse)
        return media ? QStringLiteral("browse_media") : QStringLiteral("browse");
    return media ? QStringLiteral("media") : QStringLiteral("chat");
}

void ChatClient::connectSocket()
{
    ++attempts;
    // One time serves two limits in tick: the pause before the next attempt, and the 5 seconds an
    // attempt has to become ready.
    attemptAt = nowMs();
    readBuffer.clear();
    // A new attempt counts as a new connection, so deferred work that captured the previous
    // generation does nothing.
    ++connectionGeneration;
    socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void ChatClient::onConnected()
{
    // Guards against a connection that completes after close.
    if (!active)
        return;
    // Switches off the delayed joining of small packets, which would hold back short lines such as
    // pings and chat messages.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    logLine("void ChatClient::onConnected()",
            QStringLiteral("Connected to %1:%2 (attempt %3)").arg(host).arg(port).arg(attempts));
    // An observer has no session to present. Its roster request takes the place of the greeting,
    // and the first matching reply makes it ready.
    if (observing) {
        sendRoster();
        return;
    }
    // The token itself is never logged.
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("auth")},
                      {QStringLiteral("version"), 2},
                      {QStringLiteral("session"), session},
                      {QStringLiteral("channel"), chatChannel()},
                      {QStringLiteral("room"), room},
                      {QStringLiteral("member_moves"), !browse},
                      {QStringLiteral("user_ping"), true},
                      {QStringLiteral("message_delete"), true}});
}

// Pending messages are kept on purpose: after the reconnect resendPending sends them again under
// the same ids. The timer keeps running too, and tick makes the next attempt.
void ChatClient::onDisconnected()
{
    if (!active)
        return;
    ++connectionGeneration;
    const quint64 generation = connectionGeneration;
    const bool transferRan = stopTransfer();
    ready = false;
    readBuffer.clear();
    // A request lost with the connection would otherwise block the single history slot until it
    // timed out.
    historyRequestId.clear();
    // Answers to earlier registrations can arrive only on the connection they were sent on, so
    // there is nothing left to recognise.
    staleProfileRequests.clear();
    logLine("void ChatClient::onDisconnected()", QStringLiteral("Chat connection lost"));
    if (transferRan) {
        emit transferFinished(false);
        if (generation != connectionGeneration)
            return; // closed or reopened from inside: that reported the state itself
    }
    emit readyChanged(false);
}

// Only logs and tells the user. The state is changed by onDisconnected, and the next attempt is
// left to tick.
void ChatClient::onSocketError(QAbstractSocket::SocketError socketError)
{
    logLine("void ChatClient::onSocketError(QAbstractSocket::SocketError)",
            QStringLiteral("Socket error %1: %2").arg(int(socketError)).arg(socket.errorString()), LogError);
    emit error(QStringLiteral("Соединение чата прервано; повторное подключение…"));
}

// Drops the connection but leaves the client active, so tick connects again. Callers must return
// at once or compare the generation, because the buffer and the connection they were working on
// are gone.
void ChatClient::abortConnection(const QString& reason)
{
    logLine("void ChatClient::abortConnection(const QString&)", reason, LogError);
    // Raised here as well as in onDisconnected, because aborting a socket that is still connecting
    // need not emit disconnected.
    ++connectionGeneration;
    socket.abort();
    readBuffer.clear();
}

// ---- Line framing -------------------------------------------------------------------------

void ChatClient::write(const QJsonObject& object)
{
    // Compact output escapes line feeds inside strings, so the one appended below is the only one
    // in the line and can serve as its end.
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    line.append('\n');
    writeLine(line);
}

void ChatClient::writeWithData(const QJsonObject& object, const QByteArray& data)
{
    // Base64 needs no escaping: spliced in as it is, it saves turning a chunk into UTF-16 and
    // back, which costs more than the rest of the upload path.
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QByteArray encoded = data.toBase64();
    // Takes off the closing brace so that one more member can follow: {"type":"file_chunk"} with
    // the bytes "AB" becomes {"type":"file_chunk","data":"QUI="} and a line feed. The object must
    // have at least one member, or the added comma would stand first.
    line.chop(1);
    // The 12 are the nine characters before the Base64 text and the three after it, so the appends
    // fit without another allocation.
    line.reserve(line.size() + encoded.size() + 12);
    line.append(",\"data\":\"").append(encoded).append("\"}\n");
    writeLine(line);
}

// The single way out to the socket. Both limits end the connection instead of skipping a line, and
// they are tested before the socket state, so an oversized line aborts an attempt in progress too.
void ChatClient::writeLine(const QByteArray& line)
{
    if (line.size() > MaxOutgoingLine) {
        abortConnection(QStringLiteral("Outgoing line of %1 bytes is over the limit").arg(line.size()));
        return;
    }
    // The new line counts towards the limit, so the queue cannot pass it even by one line. It
    // bounds memory when the server reads more slowly than the client writes.
    if (socket.bytesToWrite() + line.size() > MaxOutgoingQueue) {
        abortConnection(QStringLiteral("Send queue would exceed %1 bytes").arg(MaxOutgoingQueue));
        return;
    }
    // Without a connection the line is dropped silently. Chat messages survive this because their
    // pending entry is sent again later; other requests are not repeated here.
    if (socket.state() != QAbstractSocket::ConnectedState)
        return;
    socket.write(line);
}

void ChatClient::read()
{
    // Cleared before the early return, so that a later pass can schedule another read.
    readScheduled = false;
    if (reading)
        return; // a receiver ran an event loop inside a signal; the outer pass goes on
    // Takes no more than fits, which keeps readBuffer within ReadBufferBytes. What stays in the
    // socket is fetched by the read that splitLines schedules.
    const qint64 space = ReadBufferBytes - readBuffer.size();
    if (space > 0 && socket.bytesAvailable() > 0)
        readBuffer.append(socket.read(space));
    splitLines();
}

// Sends bytes down the same path as the socket does, in pieces as large as the free space. With a
// limit of 100 and 30 bytes held over, the first piece is 70 bytes.
void ChatClient::feed(const QByteArray& bytes)
{
    const quint64 generation = connectionGeneration;
    qsizetype position = 0;
    do {
        const qsizetype space = qMin<qsizetype>(ReadBufferBytes - readBuffer.size(), bytes.size() - position);
        // Also ends the loop when the buffer is full and cannot drain, as happens inside a
        // receiver while an outer splitLines is at work. Empty input leaves here too.
        if (space <= 0)
            return;
        readBuffer.append(bytes.constData() + position, space);
        position += space;
        splitLines();
        if (generation != connectionGeneration)
            return;
    } while (position < bytes.size());
}

// Handles the complete lines in the buffer and keeps the rest: of {"a":1}, a line feed and {"b"
// the first object is handled and the last four characters wait for more data.
void ChatClient::splitLines()
{
    if (reading)
        return;
    // Each way out of this method has to clear the flag again. If it stayed set, read and
    // splitLines would return early from then on.
    reading = true;
    const quint64 generation = connectionGeneration;
    const qint64 now = nowMs(); // one pass takes no time worth telling apart
    qsizetype start = 0;
    for (;;) {
        const qsizetype feedAt = readBuffer.indexOf('\n', start);
        if (feedAt < 0)
            break;
        QJsonParseError parseError;
        // Parsed in place: the document owns its data once parsed, before any receiver runs.
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromRawData(readBuffer.constData() + start, feedAt - start), &parseError);
        // An empty line is not valid JSON either and ends the connection like any other malformed
        // one.
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            reading = false;
            abortConnection(QStringLiteral("Received a line of %1 bytes that is not a JSON object").arg(feedAt - start));
            return;
        }
        // Moved on before the event is handled, so start already points past this line when the
        // loop goes on.
        start = feedAt + 1;
        lastReceivedAt = now;
        handle(document.object());
        if (generation != connectionGeneration) {
            reading = false; // the buffer went with the connection it belonged to
            return;
        }
    }
    // The handled lines are removed in one step after the loop. Removing them one by one would
    // move the rest of the buffer for each line.
    readBuffer.remove(0, start);
    reading = false;
    // What is left here is one unfinished line. The limit stops a sender that never ends its line
    // from holding the buffer.
    if (readBuffer.size() > MaxLineWithoutFeed) {
        abortConnection(QStringLiteral("%1 bytes without a line feed").arg(readBuffer.size()));
        return;
    }
    // The socket signals readyRead for new data, not for bytes left behind by a bounded read, so
    // the remainder needs its own call. Going through the event loop lets other work run between
    // passes, and readScheduled keeps it to one waiting call.
    if (!readScheduled && socket.bytesAvailable() > 0) {
        readScheduled = true;
        QTimer::singleShot(0, this, &ChatClient::read);
    }
}

// ---- The tick -----------------------------------------------------------------------------

void ChatClient::tick()
{
    // The steps below run from urgent to routine, and several of them emit signals or write. After
    // each of those the pass ends if the connection it began with is gone.
    if (!active)
        return;
    const qint64 now = nowMs();
    const quint64 generation = connectionGeneration;
    const auto gone = [&] { return !active || generation != connectionGeneration; };

    // Resumes a catch-up that has no request on its way, for instance after its page timed out or
    // the connection was renewed.
    if (catchingUp && ready && historyRequestId.isEmpty()) {
        refreshLiveHistory();
        if (gone())
            return;
    }

    // Measured from the last request or reply of the transfer, so a long transfer may run for any
    // time as long as it keeps moving.
    if (!transferRequestId.isEmpty() && now - transferActivityAt > 10000) {
        logLine("void ChatClient::tick()", QStringLiteral("Transfer idle for %1 ms").arg(now - transferActivityAt), LogError);
        cancelTransfer();
        emit error(QStringLiteral("Передача файла прервана по тайм-ауту"));
        if (gone())
            return;
    }

    // The 5 seconds count from registerProfile, so time spent waiting for the connection is
    // included. The check stands before the connection tests and therefore works while
    // disconnected too.
    if (!profileRequestId.isEmpty() && now - profileRequestAt > 5000) {
        // One that went out may still be taken by a slow server.
        if (heldRegistration.isEmpty())
            retireProfileRequest();
        profileRequestId.clear();
        heldRegistration = QJsonObject();
        emit profileRejected(QStringLiteral("Сервер не ответил на запрос профиля"));
        if (gone())
            return;
    }

    if (socket.state() == QAbstractSocket::UnconnectedState) {
        // An observer retries every 5 seconds without a limit. A session retries every second and
        // gives up after five attempts without becoming ready, since attempts is reset only then.
        qint64 interval = 5000;
        if (!observing) {
            if (attempts > 4) {
                logLine("void ChatClient::tick()", QStringLiteral("Giving up after %1 attempts").arg(attempts), LogError);
                close();
                emit error(QStringLiteral("Чат недоступен. Переподключитесь к серверу."));
                return;
            }
            interval = 1000;
        }
        // Counted from the start of the last attempt, not from its failure: one that took 3
        // seconds to fail is followed at once in a session and after 2 more seconds by an
        // observer.
        if (now - attemptAt >= interval)
            connectSocket();
        return;
    }

    // Covers both a connection that is not established and a greeting or first roster without an
    // answer. The requests further down need a ready connection, so the pass ends here.
    if (!ready) {
        if (now - attemptAt > 5000)
            abortConnection(QStringLiteral("Not ready %1 ms after the attempt").arg(now - attemptAt));
        return;
    }

    // Finds a connection that died without a signal. Any valid line from the server restarts the
    // 30 seconds, and the client itself sends a ping or a roster request well within them.
    if (now - lastReceivedAt > 30000) {
        abortConnection(QStringLiteral("Nothing received for %1 ms").arg(now - lastReceivedAt));
        return;
    }

    // Frees the single history slot. An answer that comes after this no longer matches and is
    // ignored.
    if (!historyRequestId.isEmpty() && now - historyRequestAt > 5000) {
        historyRequestId.clear();
        emit error(QStringLiteral("История не получена; повторите запрос."));
        if (gone())
            return;
    }

    if (!observing) {
        if (now - lastPingAt > 10000) {
            lastPingAt = now;
            write(QJsonObject{{QStringLiteral("type"), QStringLiteral("ping")}});
            if (gone())
                return;
        }
        resendPending(now);
        return;
    }

    // Three seconds lie between one roster request and the next when the answer arrives in time.
    // While it is outstanding no second one is sent, and after 5 seconds the connection is given
    // up.
    if (rosterRequestId.isEmpty()) {
        if (now - rosterRequestAt >= 3000)
            sendRoster();
    } else if (now - rosterRequestAt > 5000) {
        abortConnection(QStringLiteral("Roster unanswered for %1 ms").arg(now - rosterRequestAt));
    }
}

void ChatClient::sendRoster()
{
    // handleRoster accepts only a reply with this id and ends the connection on any other, so
    // there must not be two requests on their way.
    rosterRequestId = newRequestId(false);
    rosterRequestAt = nowMs();
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("roster")},
                      {QStringLiteral("version"), 2},
                      {QStringLiteral("request_id"), rosterRequestId},
                      {QStringLiteral("room"), room},
                      {QStringLiteral("message_delete"), true}});
}

// Sends what is due and gives up after three sends. A message that goes out at 0 s is repeated
// after about 2 s and 4 s and reported as unconfirmed after about 6 s.
void ChatClient::resendPending(qint64 now)
{
    const quint64 generation = connectionGeneration;
    // Works on a copy of the ids, because a receiver of deliveryChanged may add or remove
    // messages. Each id is therefore looked up again before use.
    const QStringList ids = pending.keys();
    for (const QString& id : ids) {
        const auto it = pending.find(id);
        if (it == pending.end() || now - it->sentAt < 2000)
            continue;
        if (it->attempts < 3) {
            // The entry is updated before the write, so a write that breaks the connection still
            // counts as one of the three sends. The id stays the same, and an ack for any of them
            // settles the message.
            ++it->attempts;
            it->sentAt = now;
            QJsonObject line{{QStringLiteral("type"), QStringLiteral("send")},
                             {QStringLiteral("request_id"), id},
                             {QStringLiteral("body"), it->body}};
            if (it->reply_to > 0)
                line.insert(QStringLiteral("reply_to"), QString::number(it->reply_to));
            write(line);
        } else {
            // Removed before the signal, so a receiver that sends the text again finds the place
            // in the queue free.
            const QString body = pending.take(id).body;
            emit deliveryChanged(id, DeliveryUnconfirmed, body);
        }
        if (!active || generation != connectionGeneration)
            return;
    }
}

// ---- Requests -----------------------------------------------------------------------------

QString ChatClient::sendMessage(const QString& text, qint64 replyTo)
{
    // The length limit is in UTF-8 bytes, not characters: a Cyrillic letter counts as two. A text
    // of spaces alone is refused, but one that is accepted is sent untrimmed.
    if (replyTo < 0 || !sessionReady() || (replyTo > 0 && !caps.messageReplies) || text.trimmed().isEmpty() ||
        text.toUtf8().size() > MaxMessageBytes || pending.size() >= MaxPending) {
        emit error(QStringLiteral("Нужны соединение и непустой текст до 4000 байт; очередь — до 20 сообщений"));
        return {};
    }
    const QString id = newRequestId(false);
    // The send time of -10000 makes the message due at once: at time 0 it is already 10 seconds
    // old, well over the 2 seconds resendPending asks for.
    pending.insert(id, Pending{text, replyTo, -10000, 0});
    emit deliveryChanged(id, DeliveryQueued, text);
    // Runs a whole tick to send the message now rather than up to 500 ms later. This may also
    // report timeouts or close the client, so a returned id does not mean that the message went
    // out.
    tick();
    return id;
}

// An empty result means that nothing was sent. Otherwise it is the id of the request; the new room
// itself arrives later with roomCreated.
QString ChatClient::createRoom(const QString& name)
{
    if (!sessionReady()) {
        emit error(QStringLiteral("Для создания комнаты подключитесь к серверу"));
        return {};
    }
    const QString id = newRequestId(false);
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("create_room")},
                      {QStringLiteral("request_id"), id},
                      {QStringLiteral("name"), name.trimmed()}});
    return id;
}

// One method for changing and deleting: the fields are the same and only the type differs. A
// bitrate below 1 counts as not given and goes out as 32.
void ChatClient::editRoom(const QString& id, const QString& name, const QString& description, bool remove,
                          int voiceBitrate)
{
    if (!sessionReady()) {
        emit error(QStringLiteral("Подключитесь к серверу для изменения канала"));
        return;
    }
    write(QJsonObject{{QStringLiteral("type"), remove ? QStringLiteral("delete_room") : QStringLiteral("edit_room")},
                      {QStringLiteral("request_id"), newRequestId(true)},
                      {QStringLiteral("id"), id},
                      {QStringLiteral("name"), name},
                      {QStringLiteral("description"), description},
                      {QStringLiteral("voiceBitrate"), voiceBitrate < 1 ? 32 : voiceBitrate}});
}

void ChatClient::moveUser(const QString& nickname, const QString& roomArg)
{
    if (!sessionReady()) {
        emit error(QStringLiteral("Подключитесь к серверу для перемещения участника"));
        return;
    }
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("move_user")},
                      {QStringLiteral("request_id"), newRequestId(true)},
                      {QStringLiteral("nickname"), nickname},
                      {QStringLiteral("room"), roomArg}});
}

// Replaces a registration that is still open. While the client is not ready the newest one is
// held, and handleRoster writes it; an earlier held one is simply overwritten, as the server has
// not seen it.
void ChatClient::registerProfile(QJsonObject registration)
{
    if (!active) {
        emit profileRejected(QStringLiteral("Сервер не выбран"));
        return;
    }
    // A registration still unanswered is replaced: only the newest one's answer counts.
    if (!profileRequestId.isEmpty() && heldRegistration.isEmpty())
        retireProfileRequest();
    profileRequestId = newRequestId(false);
    profileRequestAt = nowMs();
    registration.insert(QStringLiteral("type"), QStringLiteral("profile_register"));
    // Inserted into the caller's object, which replaces any request_id or type already in it.
    registration.insert(QStringLiteral("request_id"), profileRequestId);
    // The registration carries the profile secret: only that one is on its way is logged.
    logLine("void ChatClient::registerProfile(QJsonObject)",
            ready ? QStringLiteral("Profile registration sent") : QStringLiteral("Profile registration held"));
    if (ready)
        write(registration);
    else
        heldRegistration = registration;
}

// Called for a registration that was sent but not answered. The server may have stored it or not,
// so profileOutcomeUnsure stays set until a later registration is confirmed.
void ChatClient::retireProfileRequest()
{
    profileOutcomeUnsure = true;
    staleProfileRequests.append(profileRequestId);
    // Answers that never come must not pile up: the oldest is forgotten (its answer, should it
    // still come, then matches nothing and is dropped all the same).
    if (staleProfileRequests.size() > MaxStaleProfileRequests)
        staleProfileRequests.removeFirst();
}

// Needs a ready connection but not sessionReady, so the answer can reach an observer as well:
// "profile" is among the events handle lets through in that mode.
void ChatClient::requestProfile(const QString& nickname)
{
    if (!ready) {
        emit error(QStringLiteral("Подключитесь к серверу, чтобы открыть профиль"));
        return;
    }
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("profile")},
                      {QStringLiteral("request_id"), newRequestId(true)},
                      {QStringLiteral("nickname"), nickname}});
}

// Does nothing when it cannot send, without an error signal. The limit applies to the JPEG itself;
// as Base64 it is a third larger, so 3000 bytes travel as 4000 characters.
void ChatClient::publishThumbnail(const QByteArray& jpeg)
{
    if (!caps.thumbnails || !sessionReady() || jpeg.size() > MaxThumbnailBytes)
        return;
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("thumbnail_publish")},
                      {QStringLiteral("request_id"), newRequestId(true)},
                      {QStringLiteral("jpeg"), QString::fromLatin1(jpeg.toBase64())}});
}

void ChatClient::requestThumbnail(const QString& nickname)
{
    if (!caps.thumbnails || !ready)
        return;
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("thumbnail")},
                      {QStringLiteral("request_id"), newRequestId(true)},
                      {QStringLiteral("nickname"), nickname}});
}

void ChatClient::deleteMessage(qint64 id)
{
    // The id goes out as decimal text, because a JSON number is commonly read as a double, which
    // is exact only up to 2^53.
    if (!sessionReady() || !caps.messageDelete || id < 1 || media) {
        emit error(QStringLiteral("Для удаления сообщений подключитесь к обновлённому серверу"));
        return;
    }
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("delete_message")},
                      {QStringLiteral("request_id"), newRequestId(true)},
                      {QStringLiteral("id"), QString::number(id)}});
}

void ChatClient::checkMessages(const QJsonArray& ids)
{
    // More than 200 ids are not sent in part but refused as a whole. The same number limits the
    // list accepted in messages_removed.
    if (!ready || !caps.messageDelete || media || ids.isEmpty() || ids.size() > 200)
        return;
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("messages_check")},
                      {QStringLiteral("request_id"), newRequestId(true)},
                      {QStringLiteral("ids"), ids}});
}

// The shared way to ask for a page: one request at a time, false when it is refused. True means
// that it was handed to write, not that an answer will come; a lost one is released by tick.
bool ChatClient::requestHistory(qint64 id, bool forward)
{
    if (!ready || (observing && !(historyWanted && caps.historyAvailable)))
        return false;
    if (!historyRequestId.isEmpty() || id < 0)
        return false;
    historyRequestForward = forward;
    catchUpRequest = false;
    // Page 0 backwards means the newest messages. The flag is kept until the answer, where
    // historyReceived passes it on so that a receiver can tell the latest page from an older one.
    historyRequestLatest = !forward && id == 0;
    historyRequestAt = nowMs();
    // Set before the write. Should the write end the connection, onDisconnected finds the id and
    // clears it; set afterwards, it would block the slot.
    historyRequestId = newRequestId(false);
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("history")},
                      {QStringLiteral("request_id"), historyRequestId},
                      {forward ? QStringLiteral("after_id") : QStringLiteral("before_id"), QString::number(id)}});
    return true;
}

bool ChatClient::history(qint64 beforeId)
{
    // A catch-up takes the single slot page by page. A request from outside between two pages
    // would take its place, so it is refused until the catch-up ends.
    if (catchingUp)
        return false;
    return requestHistory(beforeId, false);
}

bool ChatClient::historyAfter(qint64 afterId)
{
    if (catchingUp)
        return false;
    if (!caps.historyForward) {
        emit error(QStringLiteral("Для непрерывной истории требуется сервер версии 1.2.0"));
        return false;
    }
    return requestHistory(afterId, true);
}

// Closes the gap to the newest message. The first time it asks for the latest page; once a page
// has been seen it asks for what follows lastMessageId, so after a reconnect with 120 as the last
// id the request is after_id 120.
void ChatClient::refreshLiveHistory()
{
    if (historySeen) {
        // The catch-up flags are set only for an accepted request, because requestHistory clears
        // catchUpRequest itself. From then on reportMessage holds live messages back.
        if (caps.historyForward && requestHistory(lastMessageId, true)) {
            catchUpRequest = true;
            catchingUp = true;
        }
        return;
    }
    if (!catchingUp)
        requestHistory(0, false);
}

void ChatClient::pingUser(const QString& target)
{
    if (!sessionReady() || !caps.userPing || target.isEmpty()) {
        emit error(QStringLiteral("Для ping подключитесь к обновлённому серверу"));
        return;
    }
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("user_ping")},
                      {QStringLiteral("request_id"), newRequestId(false)},
                      {QStringLiteral("target"), target}});
}

void ChatClient::channelHistory(const QString& roomArg, qint64 before)
{
    if (!sessionReady() || !caps.channelHistory || before < 0) {
        emit error(QStringLiteral("Для истории действий подключитесь к обновлённому серверу"));
        return;
    }
    // A new request replaces the one before it: only the answer to the latest id is passed on.
    channelHistoryRequestId = newRequestId(false);
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("channel_history")},
                      {QStringLiteral("request_id"), channelHistoryRequestId},
                      {QStringLiteral("room"), roomArg},
                      {QStringLiteral("before"), before}});
}

void ChatClient::musicCommand(QJsonObject message)
{
    // The prefix test keeps this method from sending other kinds of request on behalf of its
    // caller. A command that does not pass is dropped silently.
    if (!sessionReady() || !caps.musicV1 || !jsonText(message, QLatin1String("type")).startsWith(QLatin1String("music_")))
        return;
    message.insert(QStringLiteral("request_id"), newRequestId(false));
    write(message);
}

// ---- Events -------------------------------------------------------------------------------

void ChatClient::handle(const QJsonObject& event)
{
    // Taken before the first signal. Any receiver may close or reopen the client, after which the
    // rest of this event belongs to a connection that no longer exists.
    const quint64 generation = connectionGeneration;
    emit serverTime(jsonSaturatedInteger(event, QLatin1String("server_time")));
    if (generation != connectionGeneration)
        return;

    const QString type = jsonText(event, QLatin1String("type"));
    // Read on demand, so that events without a use for the id do not pay for the lookup.
    const auto requestId = [&event] { return jsonText(event, QLatin1String("request_id")); };

    // The bulk of the traffic: none of the steps before the mode check concerns these two.
    if (type == QLatin1String("message") || type == QLatin1String("ack")) {
        // An observer polls for history and is not meant to get these two, so one of them ends the
        // connection. In a session they are ignored until the client is ready.
        if (observing)
            abortConnection(QStringLiteral("Unexpected event \"%1\" in observe mode").arg(type));
        else if (ready)
            handleReadyEvent(type, event);
        return;
    }

    // Part of the capabilities is read here and the rest in handleReady, which also tests the
    // version. Both run before readyChanged, so receivers see the complete set.
    if (type == QLatin1String("ready")) {
        caps.userPing = jsonBool(event, QLatin1String("user_ping"));
        caps.separateChatChannels = jsonBool(event, QLatin1String("separate_chat_channels"));
        // The announced size is rounded down to one of three: 200000 gives 131072 with a window of
        // up to 8, 600000 gives 524288 with a window of up to 2, and a missing value gives 16384.
        const qint64 chunk = jsonSaturatedInteger(event, QLatin1String("file_chunk_bytes"), 16384);
        int limit = 8;
        if (chunk >= 524288) {
            caps.fileChunkBytes = 524288;
            limit = 2;
        } else {
            caps.fileChunkBytes = chunk >= 131072 ? 131072 : 16384;
        }
        // Brings the window between 1 and the limit for the chunk size: an announced 5 becomes 2
        // with the largest chunk, and 0 becomes 1. This bounds how much file data can be on its
        // way.
        caps.fileWindow = int(qBound<qint64>(1, jsonSaturatedInteger(event, QLatin1String("file_window"), 1), qint64(limit)));
        caps.messageReplies = jsonBool(event, QLatin1String("message_replies"));
        caps.channelHistory = jsonBool(event, QLatin1String("channel_history"));
        caps.musicV1 = jsonBool(event, QLatin1String("music_v1"));
        caps.messageDelete = jsonBool(event, QLatin1String("message_delete"));
    }

    if (type == QLatin1String("channel_history") && sessionReady() && caps.channelHistory &&
        !channelHistoryRequestId.isEmpty() && requestId() == channelHistoryRequestId) {
        // Cleared before the signal, so a receiver can ask for the next page from inside it
        // without losing the new id.
        channelHistoryRequestId.clear();
        emit channelHistoryReceived(event);
        return;
    }

    if (type.startsWith(QLatin1String("music_"))) {
        if (sessionReady() && caps.musicV1)
            emit musicReceived(event);
        return;
    }

    if (type == QLatin1String("file_reply")) {
        // readMediaChunk and the file transfer get the same kind of reply and differ only in the
        // id. Whatever is not the media request goes to transferReply, which ignores ids it does
        // not know.
        if (!mediaRequestId.isEmpty() && requestId() == mediaRequestId) {
            mediaRequestId.clear();
            emit mediaChunkReceived(event.value(QLatin1String("chunk")).toObject(), jsonBool(event, QLatin1String("ok")));
        } else {
            transferReply(event);
        }
        return;
    }

    if (type == QLatin1String("profile_ready") || type == QLatin1String("profile_error")) {
        const QString id = requestId();
        // An answer to a replaced or timed-out registration is taken off the list and dropped.
        // Passed on, it could be mistaken for the outcome of the newest one.
        if (!id.isEmpty() && staleProfileRequests.removeOne(id)) {
            logLine("void ChatClient::handle(const QJsonObject&)",
                    QStringLiteral("Dropped \"%1\" for a registration that no longer counts").arg(type));
            return;
        }
        if (profileRequestId.isEmpty() || id != profileRequestId)
            return;
        // Cleared before the signals, so a receiver can register again from inside and its new id
        // is kept.
        profileRequestId.clear();
        if (type == QLatin1String("profile_ready")) {
            // Taken after every one before it: the server holds this one now.
            profileOutcomeUnsure = false;
            emit profileReady(event.value(QLatin1String("profile")).toObject());
        } else {
            emit profileRejected(jsonText(event, QLatin1String("reason")));
        }
        return;
    }

    if (type == QLatin1String("rooms_updated") && ready) {
        emit roomsReceived(event.value(QLatin1String("rooms")).toArray());
        return;
    }

    if (observing) {
        if (type == QLatin1String("roster")) {
            handleRoster(event);
            return;
        }
        // Apart from the roster, an observer accepts only these types here. Anything else, "ready"
        // included, shows that the two sides disagree about the mode, and the connection is
        // dropped.
        if (type != QLatin1String("history") && type != QLatin1String("profile") && type != QLatin1String("thumbnail") &&
            type != QLatin1String("error") && type != QLatin1String("messages_removed")) {
            abortConnection(QStringLiteral("Unexpected event \"%1\" in observe mode").arg(firstCharacters(type, 64)));
            return;
        }
    }

    if (type == QLatin1String("ready")) {
        handleReady(event);
        return;
    }
    if (!ready)
        return;
    handleReadyEvent(type, event);
}

// Completes the greeting of a session. The order matters: capabilities and ready come first, then
// the signal, then history, and at the end the messages that were waiting.
void ChatClient::handleReady(const QJsonObject& event)
{
    caps.thumbnails = jsonBool(event, QLatin1String("thumbnails"));
    caps.historyForward = jsonBool(event, QLatin1String("history_forward"));
    const QJsonValue version = event.value(QLatin1String("version"));
    // A missing version or one given as text is refused like a wrong number. close instead of
    // abortConnection also ends the retries, which would meet the same answer.
    if (!version.isDouble() || version.toDouble() != 2) {
        logLine("void ChatClient::handleReady(const QJsonObject&)", QStringLiteral("Unsupported chat protocol version"),
                LogError);
        close();
        return;
    }
    const quint64 generation = connectionGeneration;
    ready = true;
    // A connection that became ready gives back the full number of attempts, so the limit applies
    // to failures in a row.
    attempts = 0;
    logLine("void ChatClient::handleReady(const QJsonObject&)",
            QStringLiteral("Chat channel \"%1\" ready (chunk %2, window %3)")
                .arg(chatChannel())
                .arg(caps.fileChunkBytes)
                .arg(caps.fileWindow));
    emit readyChanged(true);
    if (generation != connectionGeneration)
        return;
    if (!media) {
        refreshLiveHistory();
        if (generation != connectionGeneration)
            return;
    }
    // Sends the messages that waited through the reconnect now, without waiting for the timer.
    tick();
}

// Each roster renews an observer's state; the first one also makes it ready. The lists go out as
// separate signals, and each is followed by a check that the connection is still the same.
void ChatClient::handleRoster(const QJsonObject& event)
{
    const QJsonValue users = event.value(QLatin1String("users"));
    // A reply that does not match or lists more than 256 users ends the connection, so a late
    // roster cannot replace a newer one.
    if (rosterRequestId.isEmpty() || jsonText(event, QLatin1String("request_id")) != rosterRequestId || !users.isArray() ||
        users.toArray().size() > 256) {
        abortConnection(QStringLiteral("Roster reply does not match the request"));
        return;
    }
    const quint64 generation = connectionGeneration;
    const auto gone = [&] { return generation != connectionGeneration; };
    // Remembered because ready is set before the signal. With it readyChanged goes out once per
    // connection and not with each roster.
    const bool wasReady = ready;
    caps.messageDelete = jsonBool(event, QLatin1String("message_delete"));
    caps.thumbnails = jsonBool(event, QLatin1String("thumbnails"));
    caps.historyForward = jsonBool(event, QLatin1String("history_forward"));
    rosterRequestId.clear();
    ready = true;
    attempts = 0;
    caps.historyAvailable = jsonBool(event, QLatin1String("history_available"));

    if (!wasReady) {
        logLine("void ChatClient::handleRoster(const QJsonObject&)", QStringLiteral("Observing room %1").arg(room));
        emit readyChanged(true);
        if (gone())
            return;
    }
    // Sent once the server has answered, ahead of the roster signals. The exchange empties the
    // field first, so the same registration cannot go out twice.
    if (!heldRegistration.isEmpty()) {
        write(std::exchange(heldRegistration, QJsonObject()));
        if (gone())
            return;
    }
    emit rosterReceived(users.toArray());
    if (gone())
        return;
    const QJsonValue all = event.value(QLatin1String("all_users"));
    // Optional, unlike the users above: a missing or oversized directory is skipped and the
    // connection goes on.
    if (all.isArray() && all.toArray().size() <= 256) {
        emit directoryReceived(all.toArray());
        if (gone())
            return;
    }
    const QJsonValue rooms = event.value(QLatin1String("rooms"));
    if (rooms.isArray()) {
        emit roomsReceived(rooms.toArray());
        if (gone())
            return;
    }
    // An observer gets no live messages, so this request after each roster is what brings it new
    // ones, roughly every 3 seconds.
    if (historyWanted) {
        refreshLiveHistory();
        if (gone())
            return;
        if (!caps.historyAvailable)
            emit error(QStringLiteral("Для истории до входа в голос требуется обновление сервера"));
    }
}

// Handles the events that make sense only on a ready connection. Unknown types fall through
// without effect, so in a session a server may send kinds this client does not know.
void ChatClient::handleReadyEvent(const QString& type, const QJsonObject& event)
{
    const quint64 generation = connectionGeneration;

    // The busy ones first.
    if (type == QLatin1String("message")) {
        reportMessage(event.value(QLatin1String("message")).toObject());
        return;
    }
    if (type == QLatin1String("ack")) {
        const QString requestId = jsonText(event, QLatin1String("request_id"));
        // A resent message can be acknowledged twice. The second ack finds no entry and changes no
        // delivery state, but the message in it is still passed on below.
        if (pending.contains(requestId)) {
            const QString body = pending.take(requestId).body;
            emit deliveryChanged(requestId, DeliveryAcknowledged, body);
            if (generation != connectionGeneration)
                return;
        }
        reportMessage(event.value(QLatin1String("message")).toObject());
        return;
    }

    if (type == QLatin1String("user_ping")) {
        if (!caps.userPing || media || browse)
            return;
        // Cut to 64 characters, as the name comes from the server and may have any length.
        const QString sender = firstCharacters(jsonText(event, QLatin1String("sender")), 64);
        if (!sender.isEmpty())
            emit userPingReceived(sender);
    } else if (type == QLatin1String("user_ping_sent")) {
        if (caps.userPing)
            emit userPingSent(jsonText(event, QLatin1String("target")));
    } else if (type == QLatin1String("messages_removed")) {
        const QJsonArray ids = event.value(QLatin1String("ids")).toArray();
        // Ids for another room are ignored, since the same message list must not lose entries on
        // their account.
        if (caps.messageDelete && jsonText(event, QLatin1String("room")) == room && ids.size() <= 200)
            emit messagesRemoved(ids);
    } else if (type == QLatin1String("member_moved")) {
        if (observing || media)
            return;
        const QJsonObject target = event.value(QLatin1String("room")).toObject();
        const QString id = jsonText(target, QLatin1String("id"));
        const QString name = jsonText(target, QLatin1String("name"));
        if (!id.isEmpty() && !name.isEmpty())
            emit movedToRoom(id, name);
    } else if (type == QLatin1String("thumbnail")) {
        // The size is tested on the decoded image, the same measure publishThumbnail uses for its
        // own.
        const QByteArray jpeg = QByteArray::fromBase64(jsonText(event, QLatin1String("jpeg")).toLatin1());
        if (jpeg.size() <= MaxThumbnailBytes)
            emit thumbnailReceived(jsonText(event, QLatin1String("nickname")), jpeg);
    } else if (type == QLatin1String("profile")) {
        emit profileReceived(event.value(QLatin1String("profile")).toObject());
    } else if (type == QLatin1String("room_created")) {
        emit roomsReceived(event.value(QLatin1String("rooms")).toArray());
        if (generation != connectionGeneration)
            return;
        emit roomCreated(event.value(QLatin1String("room")).toObject());
    } else if (type == QLatin1String("history")) {
        // Only the answer to the current request counts. One that comes after the timeout or after
        // a newer request is ignored.
        if (!historyRequestId.isEmpty() && jsonText(event, QLatin1String("request_id")) == historyRequestId)
            handleHistory(event);
    } else if (type == QLatin1String("error")) {
        const QString requestId = jsonText(event, QLatin1String("request_id"));
        const QString reason = jsonText(event, QLatin1String("reason"));
        // An error can be the answer to several kinds of request. If it names the history request
        // the slot is freed, if it names a message that message is refused, and the reason is
        // reported in either case.
        if (!historyRequestId.isEmpty() && requestId == historyRequestId)
            historyRequestId.clear();
        if (pending.contains(requestId)) {
            const QString body = pending.take(requestId).body;
            emit deliveryChanged(requestId, DeliveryRefused, body);
            if (generation != connectionGeneration)
                return;
        }
        emit error(reason);
    }
}

void ChatClient::reportMessage(const QJsonObject& message)
{
    if (catchingUp)
        return; // the catch-up pages bring it, in order
    // The highest id seen, never lowered, so a message that arrives out of order cannot make a
    // later catch-up ask for known messages again.
    lastMessageId = qMax(lastMessageId, jsonDecimalTextInteger(message, QLatin1String("id")));
    emit messageReceived(message);
}

// Ends the current request and then goes one of two ways: a page asked for as such is passed on
// whole, while a catch-up page is passed on message by message, as if it had arrived live.
void ChatClient::handleHistory(const QJsonObject& event)
{
    historyRequestId.clear();
    const QJsonArray rows = event.value(QLatin1String("messages")).toArray();
    const bool more = jsonBool(event, QLatin1String("more"));
    const bool catchUpPage = std::exchange(catchUpRequest, false);
    // The highest id is updated before any signal, so a request started by a receiver already
    // continues after this page. Older pages leave it unchanged because of qMax.
    for (const QJsonValue& row : rows)
        lastMessageId = qMax(lastMessageId, jsonDecimalTextInteger(row.toObject(), QLatin1String("id")));

    if (!catchUpPage) {
        historySeen = true;
        emit historyReceived(rows, more, historyRequestLatest);
        return;
    }

    const quint64 generation = connectionGeneration;
    // An empty page that claims more would leave lastMessageId where it is and lead to the same
    // request again without end, so it stops the catch-up.
    catchingUp = more && !rows.isEmpty();
    for (const QJsonValue& row : rows) {
        emit messageReceived(row.toObject());
        if (generation != connectionGeneration)
            return;
    }
    if (catchingUp) {
        // With 101 to 150 received and more to come, the next request is after_id 150. Going
        // through the event loop lets other events in between pages, and the generation check
        // drops the call if the connection changed meanwhile.
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == connectionGeneration)
                refreshLiveHistory();
        });
    }
}

// ---- File transfer ------------------------------------------------------------------------

bool ChatClient::transferRunning() const
{
    // The open file is the state itself: an upload holds uploadFile open and a download holds
    // saveFile. Starting either is refused while one of them is there.
    return uploadFile.isOpen() || saveFile != nullptr;
}

// Checks the file, then returns while the work goes on in the event loop. True means started; the
// outcome comes with transferFinished.
bool ChatClient::sendFile(const QString& path)
{
    if (!sessionReady() || transferRunning()) {
        emit error(QStringLiteral("Подключитесь к голосу и дождитесь завершения текущего файла"));
        return false;
    }
    uploadFile.setFileName(path);
    if (!uploadFile.open(QIODevice::ReadOnly) || uploadFile.size() <= 0) {
        uploadFile.close();
        emit error(QStringLiteral("Файл должен быть доступен и не быть пустым"));
        return false;
    }
    inFlight.clear();
    nextOffset = 0;
    transferDone = 0;
    transferTotal = uploadFile.size();
    // Timers and replies of an earlier transfer carry an older number, so they cannot act on this
    // one.
    const quint64 generation = ++transferGeneration;
    uploadHash.reset();
    logLine("bool ChatClient::sendFile(const QString&)",
            QStringLiteral("Upload of \"%1\", %2 bytes").arg(QFileInfo(path).fileName()).arg(transferTotal));
    // The file is read once for its digest before the first byte is sent, because file_begin has
    // to carry it. The scheduled call also lets a receiver of the progress signal cancel first.
    QTimer::singleShot(0, this, [this, generation] { hashUpload(generation); });
    emit transferProgress(0, transferTotal);
    return true;
}

bool ChatClient::downloadFile(const QJsonObject& attachment, const QString& path)
{
    if (!sessionReady() || transferRunning())
        return false;
    const QString id = jsonText(attachment, QLatin1String("id"));
    const qint64 size = jsonSaturatedInteger(attachment, QLatin1String("size"));
    // Checked before any file is created: the id must be a whole UUID, the size positive, and the
    // digest 64 characters long, which is SHA-256 in hexadecimal.
    if (!isUuidText(id) || size <= 0 || jsonBool(attachment, QLatin1String("expired")) ||
        jsonText(attachment, QLatin1String("sha256")).size() != 64)
        return false;

    // QSaveFile writes to a temporary file and replaces the target only on commit. A cancelled or
    // damaged download therefore leaves an existing file as it was.
    auto file = std::make_unique<QSaveFile>(path);
    // Without this setting QSaveFile may write straight into the target when it cannot create the
    // temporary file; now opening fails instead.
    file->setDirectWriteFallback(false);
    if (!file->open(QIODevice::WriteOnly)) {
        logLine("bool ChatClient::downloadFile(const QJsonObject&, const QString&)",
                QStringLiteral("Cannot create %1: %2").arg(path, file->errorString()), LogError);
        emit error(QStringLiteral("Не удалось создать файл"));
        return false;
    }
    saveFile = std::move(file);
    downloadPath = path;
    transferAttachment = attachment;
    transferId = id;
    transferTotal = size;
    inFlight.clear();
    nextOffset = 0;
    transferDone = 0;
    downloadHash.reset();
    ++transferGeneration;
    logLine("bool ChatClient::downloadFile(const QJsonObject&, const QString&)",
            QStringLiteral("Download of %1, %2 bytes, into %3").arg(id).arg(size).arg(path));
    // Called last, as it may send requests at once and needs the file, the sizes and the new
    // generation in place.
    advanceTransfer();
    return true;
}

// Ends a transfer without a signal and tells whether there was one. close and onDisconnected use
// it to report only when their own state is settled; others call cancelTransfer.
bool ChatClient::stopTransfer()
{
    inFlight.clear();
    // Noted before the file is closed, since an open file is what marks an upload.
    const bool upload = uploadFile.isOpen();
    const bool ran = upload || saveFile;
    ++transferGeneration;
    uploadFile.close();
    saveFile.reset(); // discards the temporary file; the target stays as it was
    transferAttachment = QJsonObject();
    transferRequestId.clear();
    transferId.clear();
    if (ran)
        logLine("void ChatClient::cancelTransfer()", QStringLiteral("Transfer cancelled"));
    // Last, so that a write that aborts the connection finds no transfer left to cancel again.
    if (upload && sessionReady())
        write(QJsonObject{{QStringLiteral("type"), QStringLiteral("file_cancel")},
                          {QStringLiteral("request_id"), newRequestId(true)}});
    return ran;
}

void ChatClient::cancelTransfer()
{
    // Callers emit their error after this, so a receiver sees the end of the transfer before the
    // reason.
    if (stopTransfer())
        emit transferFinished(false);
}

void ChatClient::hashUpload(quint64 generation)
{
    if (generation != transferGeneration || !uploadFile.isOpen())
        return;
    // Reads 1 MiB per call and leaves the rest to the next one, so the interface stays responsive:
    // a file of 2.5 MiB takes three calls.
    const QByteArray bytes = uploadFile.read(1048576);
    // The size is compared on each pass, because a file that grows or shrinks would no longer fit
    // the size and digest announced for it.
    if (bytes.isEmpty() || uploadFile.size() != transferTotal) {
        cancelTransfer();
        emit error(QStringLiteral("Не удалось прочитать файл или файл изменился"));
        return;
    }
    uploadHash.addData(bytes);
    if (!uploadFile.atEnd()) {
        QTimer::singleShot(0, this, [this, generation] { hashUpload(generation); });
        return;
    }
    // Back to the start, as the chunks are read from the same open file. The position test
    // confirms that the digest covers exactly the announced number of bytes.
    if (uploadFile.pos() != transferTotal || !uploadFile.seek(0)) {
        cancelTransfer();
        return;
    }
    transferRequest(QJsonObject{{QStringLiteral("type"), QStringLiteral("file_begin")},
                                {QStringLiteral("name"), QFileInfo(uploadFile.fileName()).fileName()},
                                {QStringLiteral("size"), transferTotal},
                                {QStringLiteral("sha256"), QString::fromLatin1(uploadHash.result().toHex())}});
    // The write above can end the connection and with it this transfer, in which case the phase is
    // not announced.
    if (generation == transferGeneration)
        emit transferPhase(QStringLiteral("transferring"));
}

// For a request that is answered before the next one goes out. It leaves inFlight empty, and that
// together with a set transferRequestId tells advanceTransfer to wait.
void ChatClient::transferRequest(QJsonObject request, const QByteArray& data)
{
    transferRequestId = newRequestId(true);
    transferActivityAt = nowMs();
    request.insert(QStringLiteral("request_id"), transferRequestId);
    if (data.isEmpty())
        write(request);
    else
        writeWithData(request, data);
}

// Sends what the transfer needs next. With a window of 2 or more several chunks are on their way
// at once; otherwise one request follows the answer to the one before.
void ChatClient::advanceTransfer()
{
    if (!sessionReady()) {
        cancelTransfer();
        return;
    }
    if (!transferRunning())
        return;
    // With chunks in flight the id belongs to the latest of them and the window decides; with none
    // it is a single request, such as file_begin, whose answer must come first.
    if (!transferRequestId.isEmpty() && inFlight.isEmpty())
        return; // one request is still unanswered

    const quint64 generation = transferGeneration;
    const qint64 chunk = caps.fileChunkBytes;
    const bool upload = uploadFile.isOpen();

    if (caps.fileWindow >= 2) {
        // The finish goes out only after the last chunk is confirmed, not when it has been sent.
        if (upload && transferDone == transferTotal && inFlight.isEmpty()) {
            emit transferPhase(QStringLiteral("confirming"));
            if (generation == transferGeneration)
                transferRequest(QJsonObject{{QStringLiteral("type"), QStringLiteral("file_finish")},
                                            {QStringLiteral("id"), transferId}});
            return;
        }
        // Fills the window. With 1200000 bytes, chunks of 524288 and a window of 2, the offsets 0
        // and 524288 go out first, and the last 151424 bytes follow after a reply.
        while (inFlight.size() < caps.fileWindow && nextOffset < transferTotal) {
            const qint64 n = qMin(chunk, transferTotal - nextOffset);
            const QString id = newRequestId(true);
            QJsonObject request{{QStringLiteral("request_id"), id},
                                {QStringLiteral("id"), transferId},
                                {QStringLiteral("offset"), nextOffset},
                                {QStringLiteral("max_bytes"), chunk}};
            QByteArray bytes;
            if (upload) {
                bytes = uploadFile.read(n);
                // A short read means that the file no longer has the announced length. Sending it
                // would shift the offsets of the chunks that follow.
                if (bytes.size() != n) {
                    cancelTransfer();
                    emit error(QStringLiteral("Не удалось прочитать файл"));
                    return;
                }
                request.insert(QStringLiteral("type"), QStringLiteral("file_chunk"));
            } else {
                request.insert(QStringLiteral("type"), QStringLiteral("file_get"));
            }
            // Stores where the chunk ends, which transferReply compares with the confirmed offset.
            // It is entered before the write, so the books are right whatever the write triggers.
            inFlight.insert(id, nextOffset + n);
            nextOffset += n;
            // Keeps the idle check in tick working, which looks at this id. transferReply clears
            // it once the window is empty.
            transferRequestId = id;
            transferActivityAt = nowMs();
            if (upload)
                writeWithData(request, bytes);
            else
                write(request);
            if (generation != transferGeneration)
                return;
        }
        return;
    }

    if (!upload) {
        transferRequest(QJsonObject{{QStringLiteral("type"), QStringLiteral("file_get")},
                                    {QStringLiteral("id"), transferId},
                                    {QStringLiteral("offset"), transferDone},
                                    {QStringLiteral("max_bytes"), chunk}});
        return;
    }
    if (transferDone < transferTotal) {
        // Reads on from the current position, which equals transferDone here because each chunk is
        // confirmed before the next one is read.
        const QByteArray bytes = uploadFile.read(chunk);
        if (bytes.isEmpty()) {
            cancelTransfer();
            emit error(QStringLiteral("Не удалось прочитать файл"));
            return;
        }
        transferRequest(QJsonObject{{QStringLiteral("type"), QStringLiteral("file_chunk")},
                                    {QStringLiteral("id"), transferId},
                                    {QStringLiteral("offset"), transferDone}},
                        bytes);
        return;
    }
    emit transferPhase(QStringLiteral("confirming"));
    if (generation == transferGeneration)
        transferRequest(QJsonObject{{QStringLiteral("type"), QStringLiteral("file_finish")},
                                    {QStringLiteral("id"), transferId}});
}

// Matches a reply to its request, applies it and schedules the next step. Replies to anything else
// are ignored, but a matching one with unexpected content cancels the transfer.
void ChatClient::transferReply(const QJsonObject& reply)
{
    const QString id = jsonText(reply, QLatin1String("request_id"));
    qint64 expectedEnd = 0;
    if (const auto it = inFlight.constFind(id); it != inFlight.cend()) {
        expectedEnd = it.value();
        inFlight.erase(it);
        if (inFlight.isEmpty())
            transferRequestId.clear();
    } else {
        // Outside the window the one chunk sent was the last one read, so the file position is the
        // end the server has to confirm.
        expectedEnd = uploadFile.isOpen() ? uploadFile.pos() : 0;
        if (transferRequestId.isEmpty() || transferRequestId != id)
            return;
        if (inFlight.isEmpty())
            transferRequestId.clear();
    }
    transferActivityAt = nowMs();

    if (!jsonBool(reply, QLatin1String("ok"))) {
        cancelTransfer();
        emit error(QStringLiteral(
            "Не удалось передать файл: истёк срок хранения, нет доступа или произошла ошибка записи/целостности"));
        return;
    }

    const QString action = jsonText(reply, QLatin1String("action"));
    qint64 progress = transferDone;
    if (action == QLatin1String("file_begin")) {
        transferId = jsonText(reply, QLatin1String("id"));
        // The id given by the server goes into each later request, so a malformed one ends the
        // upload before any data is sent.
        if (!isUuidText(transferId)) {
            cancelTransfer();
            return;
        }
    } else if (action == QLatin1String("file_chunk")) {
        // The server confirms the end of a chunk, and confirmations must come in order: if 1048576
        // arrives before 524288, the second one is no longer ahead of transferDone and the upload
        // is cancelled.
        if (jsonSaturatedInteger(reply, QLatin1String("offset")) != expectedEnd || expectedEnd <= transferDone) {
            cancelTransfer();
            return;
        }
        transferDone = expectedEnd;
        progress = expectedEnd;
    } else if (action == QLatin1String("file_finish") && uploadFile.isOpen()) {
        // Only an upload finishes this way: a download ends when its last byte is verified.
        uploadFile.close();
        // The upload is over before it is reported, so a receiver can start the next file from
        // inside the signal.
        ++transferGeneration;
        logLine("void ChatClient::transferReply(const QJsonObject&)",
                QStringLiteral("Upload confirmed, %1 bytes").arg(transferTotal));
        emit transferFinished(true);
        return;
    } else if (action == QLatin1String("file_get") && saveFile) {
        const QJsonObject chunk = reply.value(QLatin1String("chunk")).toObject();
        const QByteArray data = QByteArray::fromBase64(jsonText(chunk, QLatin1String("data")).toLatin1());
        // A missing offset reads as -1 and so differs even from the first position, 0. Data must
        // start where the file ends so far, must not exceed the chunk size or the bytes still
        // expected, and must be written in full.
        if (jsonText(chunk, QLatin1String("id")) != transferId || jsonSaturatedInteger(chunk, QLatin1String("offset"), -1) != transferDone ||
            data.isEmpty() || data.size() > caps.fileChunkBytes || data.size() > transferTotal - transferDone ||
            saveFile->write(data) != data.size()) {
            cancelTransfer();
            return;
        }
        // The digest grows with each chunk, so the finished file need not be read again.
        downloadHash.addData(data);
        transferDone += data.size();
        progress = transferDone;
        if (transferDone == transferTotal) {
            // Compared as text with toHex, which writes lowercase: a digest announced in capitals
            // does not match.
            const bool digestMatches =
                jsonText(transferAttachment, QLatin1String("sha256")).toLatin1() == downloadHash.result().toHex();
            // The commit comes only after the digest matched, so data that fails the check does
            // not reach the target path.
            if (!digestMatches || !saveFile->commit()) {
                logLine("void ChatClient::transferReply(const QJsonObject&)",
                        digestMatches ? QStringLiteral("Cannot commit %1").arg(downloadPath)
                                      : QStringLiteral("Digest mismatch for %1").arg(downloadPath),
                        LogError);
                cancelTransfer();
                emit error(QStringLiteral("Контрольная сумма файла не совпала"));
                return;
            }
            // The download is closed and its number retired before the signals. The locals below
            // keep the path and total for them, as a receiver may start another transfer that
            // overwrites the fields.
            saveFile.reset();
            ++transferGeneration;
            logLine("void ChatClient::transferReply(const QJsonObject&)",
                    QStringLiteral("Download complete, %1 bytes: %2").arg(transferTotal).arg(downloadPath));
            // The last chunk's bytes count too, so the progress reaches the total before the end
            // is reported; the file is in place whatever a receiver does next.
            const QString path = downloadPath;
            const qint64 total = transferTotal;
            emit transferProgress(total, total);
            emit transferFinished(true);
            emit fileDownloaded(path);
            return;
        }
    }

    // A receiver of the progress signal may cancel or begin another file. The number then differs,
    // and no step is scheduled for the old transfer.
    const quint64 generation = transferGeneration;
    emit transferProgress(progress, transferTotal);
    if (generation == transferGeneration)
        scheduleAdvance(generation);
}

void ChatClient::scheduleAdvance(quint64 generation)
{
    // Without a window the pause limits the rate: 16384 bytes every 65 ms is at most about 250 kB
    // per second, 131072 every 16 ms about 8 MB. With a window the next step follows as soon as
    // the event loop allows.
    const int pause = caps.fileWindow >= 2 ? 0 : (caps.fileChunkBytes <= 16384 ? 65 : 16);
    QTimer::singleShot(pause, this, [this, generation] {
        if (generation == transferGeneration)
            advanceTransfer();
    });
}

// Reads one piece of a stored file outside the transfer, under its own request id, so it can run
// beside a download. One piece is open at a time; a call made meanwhile is ignored, and the answer
// arrives as mediaChunkReceived.
void ChatClient::readMediaChunk(const QString& id, qlonglong offset)
{
    if (!sessionReady() || !mediaRequestId.isEmpty() || offset < 0)
        return;
    mediaRequestId = newRequestId(true);
    write(QJsonObject{{QStringLiteral("type"), QStringLiteral("file_get")},
                      {QStringLiteral("request_id"), mediaRequestId},
                      {QStringLiteral("id"), id},
                      {QStringLiteral("offset"), offset},
                      {QStringLiteral("max_bytes"), caps.fileChunkBytes}});
}
