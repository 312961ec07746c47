/*
 * Serves chat attachments over HTTP on the loopback address, fetching them piece by piece through
 * chat connections. url() registers an attachment and returns an address holding a random token;
 * accept() gives each socket its own Exchange, and request() checks the head and opens a separate
 * ChatClient for it. From then on pump() asks for one chunk and chunk() passes it on and calls
 * pump() again. Pictures take a side path through hold(), which collects and checks them before
 * the first byte is sent.
 */
#include "chat/media_proxy.h"

#include "app/json_read.h"
#include "app/logger.h"
#include "chat/attachment_path.h"
#include "chat/chat_client.h"
#include "chat/media_request.h"
#include "chat/picture_header.h"

#include <QMimeDatabase>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace {

const QByteArray Forbidden = QByteArrayLiteral("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
const QByteArray Unsupported =
    QByteArrayLiteral("HTTP/1.1 415 Unsupported Media Type\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
const QByteArray NotSatisfiable =
    QByteArrayLiteral("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
// Ends with the blank line that closes a response head, so it has to be appended last.
const QByteArray FixedHeadEnd = QByteArrayLiteral(
    "Accept-Ranges: bytes\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n");

constexpr qint64 ChunkAlignment = 16384;
// Distinguishes a picture address from a plain one: pictureUrl() appends it and request() cuts it
// off before looking up the entry both share.
const QString PictureSuffix = QStringLiteral("/picture");

// disconnectFromHost() lets the written response go out before closing, where abort() would
// discard it.
void refuse(QTcpSocket* socket, const QByteArray& response)
{
    socket->write(response);
    socket->disconnectFromHost();
}

} // namespace

// State of one connection, shared by the lambdas connected to its socket. The timer and the client
// are children of the socket and go with it.
struct MediaProxy::Exchange
{
    QByteArray buffer;
    QTimer* idle = nullptr;
    ChatClient* client = nullptr;
    // Offset of the chunk in flight or, with none in flight, of the next to ask for; it moves on
    // only when a chunk has arrived.
    qint64 nextOffset = 0;
    bool readPending = false;
    bool headSent = false;
    qint64 start = 0;
    // Inclusive, so -1 stands for an empty body.
    qint64 end = -1;
    qint64 size = 0;
    bool range = false;
    bool picture = false; // held whole and checked before a byte goes out
    QByteArray held;
    QString id;
    QString name;
};

MediaProxy::MediaProxy(QObject* parent)
    : QObject(parent)
    , server(this)
    , token(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // Port 0 lets the system pick a free port. If listening fails, url() returns an empty address.
    server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server.nextPendingConnection())
            accept(socket);
    });
}

MediaProxy::~MediaProxy()
{
    server.close();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        // Deleting a connected socket emits disconnected; with the handlers still attached that
        // would run the accept() lambda in the middle of destruction.
        socket->disconnect();
        delete socket;
    }
}

QString MediaProxy::keyOf(ChatClient* client, const QString& id)
{
    // Clients are numbered because a pointer value can be reused after its object is destroyed; a
    // number is not handed out again, so an old address cannot reach a newer client.
    auto it = clientNumbers.find(client);
    if (it == clientNumbers.end()) {
        it = clientNumbers.insert(client, nextClientNumber++);
        connect(client, &QObject::destroyed, this, [this, client] { clientNumbers.remove(client); });
    }
    return QString::number(it.value()) + QLatin1Char('/') + id;
}

QString MediaProxy::url(ChatClient* client, const QJsonObject& attachment)
{
    const QString id = attachment.value(QLatin1String("id")).toString();
    if (!client || !client->ready || client->observing || !server.isListening() ||
        attachment.value(QLatin1String("expired")).toBool(false) || !isUuidText(id))
        return {};
    // Entries of destroyed clients are swept out on each call, which keeps the table from
    // collecting them.
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->client.isNull())
            it = entries.erase(it);
        else
            ++it;
    }
    const QString key = keyOf(client, id);
    entries.insert(key, Entry{client, attachment});
    return QStringLiteral("http://127.0.0.1:%1/%2/%3").arg(server.serverPort()).arg(token, key);
}

QString MediaProxy::pictureUrl(ChatClient* client, const QJsonObject& attachment)
{
    const QString plain = url(client, attachment);
    return plain.isEmpty() ? QString() : plain + PictureSuffix;
}

void MediaProxy::accept(QTcpSocket* socket)
{
    socket->setParent(this);
    // Surplus sockets are dropped before the counter goes up and before the disconnected handler
    // is attached, so the counter stays balanced.
    if (openSockets >= MaxSockets) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++openSockets;
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        --openSockets;
        socket->deleteLater();
    });
    socket->setReadBufferSize(MaxHeadBytes);

    auto exchange = std::make_shared<Exchange>();
    exchange->idle = new QTimer(socket);
    exchange->idle->setSingleShot(true);
    connect(exchange->idle, &QTimer::timeout, socket, &QTcpSocket::abort);
    exchange->idle->start(idleTimeoutMs);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, exchange] { request(socket, exchange); });
    // Bytes that came with the connection itself.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, socket, [this, socket, exchange] { request(socket, exchange); });
}

void MediaProxy::request(QTcpSocket* socket, const std::shared_ptr<Exchange>& exchange)
{
    // A set client means the request has already been taken up. The delayed call from accept() may
    // arrive after readyRead has done the work.
    if (exchange->client || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 room = MaxHeadBytes - exchange->buffer.size();
    if (room > 0)
        exchange->buffer.append(socket->read(room));
    const qsizetype headEnd = mediaRequestHeadEnd(exchange->buffer);
    if (headEnd < 0) {
        if (exchange->buffer.size() >= MaxHeadBytes)
            socket->abort();
        return;
    }
    // One request per connection: whatever follows the head is never read.
    disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);

    const MediaRequestHead head =
        parseMediaRequestHead(QByteArrayView(exchange->buffer).first(headEnd), token.toLatin1(), server.serverPort());
    exchange->buffer.clear();
    if (!head.valid) {
        socket->abort();
        return;
    }
    // Requests without an Origin header pass this check. One that names an origin must match
    // pageOrigin, and while that is empty it is refused.
    for (const QByteArray& origin : head.origins) {
        if (pageOrigin.isEmpty() || origin != pageOrigin) {
            refuse(socket, Forbidden);
            return;
        }
    }
    QString key = head.key;
    exchange->picture = key.endsWith(PictureSuffix);
    if (exchange->picture)
        key.chop(PictureSuffix.size());
    // An unknown key yields a default Entry with a null client, so it gets the same 403 as a
    // client that is gone or not ready.
    const Entry entry = entries.value(key);
    if (!entry.client || !entry.client->ready || entry.client->observing) {
        refuse(socket, Forbidden);
        return;
    }

    exchange->size = qMax<qint64>(0, jsonSaturatedInteger(entry.attachment.value(QLatin1String("size"))));
    exchange->start = 0;
    // A size of 0 gives end -1; start 0 then lies beyond end and the answer is 416.
    exchange->end = exchange->size - 1;
    if (exchange->picture && exchange->size > MaxPictureBytes) {
        refuse(socket, Unsupported);
        return;
    }
    bool overflow = false;
    // A picture goes out whole or not at all: its ranges are not served.
    for (const MediaRange& range : exchange->picture ? QList<MediaRange>() : head.ranges) {
        overflow = overflow || range.overflow;
        // A negative range.end leaves the range open to the last byte. With size 1000, start 900
        // and end 2000 become 900 to 999, a length of 100.
        exchange->start = range.start;
        if (range.end >= 0)
            exchange->end = qMin(exchange->end, range.end);
        exchange->range = true;
    }
    if (overflow || exchange->start < 0 || exchange->end >= exchange->size || exchange->start > exchange->end) {
        refuse(socket, NotSatisfiable);
        return;
    }

    exchange->id = entry.attachment.value(QLatin1String("id")).toString();
    exchange->name = entry.attachment.value(QLatin1String("name")).toString();
    exchange->client = new ChatClient(socket);
    // Reads begin on a multiple of ChunkAlignment: start 20000 is rounded down to 16384, and
    // chunk() skips the 3616 surplus bytes.
    exchange->nextOffset = exchange->start & ~(ChunkAlignment - 1);
    exchange->readPending = false;
    exchange->headSent = false;

    connect(exchange->client, &ChatClient::readyChanged, socket, [this, socket, exchange](bool ready) {
        if (ready)
            pump(socket, exchange);
    });
    connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket, exchange] { pump(socket, exchange); });
    connect(exchange->client, &ChatClient::mediaChunkReceived, socket,
            [this, socket, exchange](const QJsonObject& data, bool ok) { chunk(socket, exchange, data, ok); });
    exchange->client->openMediaFrom(*entry.client);
}

void MediaProxy::pump(QTcpSocket* socket, const std::shared_ptr<Exchange>& exchange)
{
    // Called when the client becomes ready, when the socket has written bytes and after each
    // chunk. readPending keeps it to one read at a time, and the limit on unsent bytes pauses
    // reading until a slow receiver catches up.
    ChatClient* client = exchange->client;
    if (exchange->readPending || exchange->nextOffset > exchange->end || !client || !client->ready || client->observing ||
        socket->bytesToWrite() >= MaxUnsentBytes)
        return;
    exchange->readPending = true;
    exchange->idle->start(idleTimeoutMs);
    client->readMediaChunk(exchange->id, exchange->nextOffset);
}

void MediaProxy::chunk(QTcpSocket* socket, const std::shared_ptr<Exchange>& exchange, const QJsonObject& data, bool ok)
{
    const auto decoded = QByteArray::fromBase64Encoding(data.value(QLatin1String("data")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    const QJsonValue offset = data.value(QLatin1String("offset"));
    // The reply must be for this file and exactly the offset asked for; a missing offset gives -1
    // and fails. The connection is aborted without an error response because the head may already
    // be out.
    if (!ok || !decoded || decoded.decoded.isEmpty() || data.value(QLatin1String("id")).toString() != exchange->id ||
        jsonSaturatedInteger(offset, -1) != exchange->nextOffset) {
        socket->abort();
        return;
    }
    const QByteArray& bytes = decoded.decoded;
    if (exchange->picture) {
        hold(socket, exchange, bytes);
        return;
    }
    // The head waits for the first good chunk, so an earlier failure does not follow a 200 or 206.
    if (!exchange->headSent) {
        const QString type = QMimeDatabase().mimeTypeForFile(exchange->name, QMimeDatabase::MatchExtension).name();
        QByteArray head = exchange->range ? QByteArrayLiteral("HTTP/1.1 206 Partial Content\r\n")
                                          : QByteArrayLiteral("HTTP/1.1 200 OK\r\n");
        head += "Content-Type: " + type.toUtf8() + "\r\n";
        head += "Content-Length: " + QByteArray::number(exchange->end - exchange->start + 1) + "\r\n";
        if (exchange->range)
            head += "Content-Range: bytes " + QByteArray::number(exchange->start) + '-' + QByteArray::number(exchange->end) +
                    '/' + QByteArray::number(exchange->size) + "\r\n";
        head += FixedHeadEnd;
        socket->write(head);
        exchange->headSent = true;
    }
    // With start 20000, end 20099 and a chunk of 16384 bytes at 16384, skip is 3616 and count is
    // the smaller of 12768 and 100. For later chunks skip is 0.
    const qint64 skip = qMax<qint64>(0, exchange->start - exchange->nextOffset);
    const qint64 count = qMin<qint64>(bytes.size() - skip, exchange->end - (exchange->nextOffset + skip) + 1);
    if (count > 0)
        socket->write(bytes.constData() + skip, count);
    exchange->nextOffset += bytes.size();
    exchange->readPending = false;
    exchange->idle->start(idleTimeoutMs);
    if (exchange->nextOffset > exchange->end) {
        exchange->client->close();
        socket->disconnectFromHost();
        return;
    }
    pump(socket, exchange);
}

void MediaProxy::hold(QTcpSocket* socket, const std::shared_ptr<Exchange>& exchange, const QByteArray& bytes)
{
    const qint64 count = qMin<qint64>(bytes.size(), exchange->end - exchange->nextOffset + 1);
    if (count > 0)
        exchange->held.append(bytes.constData(), count);
    exchange->nextOffset += bytes.size();
    exchange->readPending = false;
    exchange->idle->start(idleTimeoutMs);
    // The size the page's engine would allocate for is the one the picture's own header names.
    // Extents only grow as more frames are read: a beginning already over the limit is refused at
    // once, without fetching the rest of a file that will not be shown.
    const bool whole = exchange->nextOffset > exchange->end;
    // The header is read again from the whole collected beginning after each chunk, since one
    // chunk may not hold enough of it.
    const PictureHeader header = readPictureHeader(exchange->held);
    const bool tooLarge = header.readable() && header.pixels() > MaxInlinePicturePixels;
    if (!whole && !tooLarge) {
        pump(socket, exchange);
        return;
    }
    // Either the file is complete or it is already too large, so no more data is needed.
    exchange->client->close();
    if (!pictureFitsInline(header)) {
        Logger::Log(header.readable() ? QStringLiteral("A chat picture of %1x%2 pixels stays a file: over %3 pixels")
                                            .arg(header.width)
                                            .arg(header.height)
                                            .arg(MaxInlinePicturePixels)
                                      : QStringLiteral("A chat picture whose header cannot be read stays a file"),
                    LogInfo);
        exchange->held.clear();
        refuse(socket, Unsupported);
        return;
    }
    // The type comes from the picture's header, not from its file name, and nosniff tells the
    // browser to keep to it.
    QByteArray head = QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: ") + header.mimeType() + "\r\n";
    head += "Content-Length: " + QByteArray::number(exchange->held.size()) + "\r\nX-Content-Type-Options: nosniff\r\n";
    head += FixedHeadEnd;
    socket->write(head);
    socket->write(exchange->held);
    exchange->held.clear();
    exchange->headSent = true;
    socket->disconnectFromHost();
}
