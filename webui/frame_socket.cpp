#include "webui/frame_socket.h"

#include "app/thread_check.h"
#include "webui/i420_worker.h"

#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QThread>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <deque>

namespace {

const QString FramesPath = QStringLiteral("/frames");
constexpr qint64 OutgoingFrameBytes = 16LL * 1024 * 1024;

// Equal texts of equal length, compared without an early exit.
bool sameToken(const QString& given, const QString& expected)
{
    if (expected.isEmpty() || given.size() != expected.size())
        return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < given.size(); ++i)
        difference |= char16_t(given.at(i).unicode() ^ expected.at(i).unicode());
    return difference == 0;
}

} // namespace

// The server and the page's connection, on the socket thread. Everything it learns from the GUI
// thread comes as queued calls in the order they were made, so a renewal is seen after the frames
// sent before it and before those sent after it. It tells the GUI thread by queued calls too.
class FrameSocket::Link : public QObject
{
public:
    Link(FrameSocket* owner, std::atomic<quint64>& held) : owner(owner), held(held)
    {
        server = new QWebSocketServer(QStringLiteral("Quorlane"), QWebSocketServer::NonSecureMode, this);
        server->setMaxPendingConnections(4);
        // Asked during the handshake, so a foreign page is refused before it is a connection at all.
        connect(server, &QWebSocketServer::originAuthenticationRequired, this, &Link::checkOrigin, Qt::DirectConnection);
        connect(server, &QWebSocketServer::newConnection, this, &Link::accept);
        connect(&I420Worker::shared(), &I420Worker::finished, this, &Link::flush, Qt::QueuedConnection);
        server->listen(QHostAddress::LocalHost, 0);
    }

    void renew(const QString& newToken, const QString& newOrigin, quint64 newLoad)
    {
        checkOwnThread(this);
        token = newToken;
        origin = newOrigin;
        load = newLoad;
        if (peer)
            drop(peer);
    }

    struct Picture
    {
        std::shared_ptr<const I420Job> job;
        quint64 buffer = 0;
        quint64 sequence = 0;
        quint64 connection = 0;
    };

    void send(Picture picture)
    {
        checkOwnThread(this);
        waiting.push_back(std::move(picture));
        flush();
    }

    // Sends the converted pictures at the head of the queue. The conversions finish in the order
    // they were asked for, so one still running holds back only those asked after it.
    void flush()
    {
        checkOwnThread(this);
        while (!waiting.empty() && waiting.front().job->done()) {
            const Picture next = std::move(waiting.front());
            waiting.pop_front();
            const std::shared_ptr<const I420Picture>& picture = next.job->picture();
            if (picture && peer && peerConnection == next.connection)
                peer->sendBinaryMessage(picture->message(next.buffer, next.sequence));
        }
    }

    void close()
    {
        waiting.clear();
        if (peer)
            drop(peer);
        server->close();
    }

    QWebSocketServer* server = nullptr;

private:
    void checkOrigin(QWebSocketCorsAuthenticator* authenticator) const
    {
        authenticator->setAllowed(!origin.isEmpty() && authenticator->origin() == origin);
    }

    void accept()
    {
        while (server->hasPendingConnections()) {
            QWebSocket* socket = server->nextPendingConnection();
            if (!socket)
                return;
            socket->setParent(this);
            const QUrl request = socket->requestUrl();
            const bool allowed = !peer && socket->peerAddress().isLoopback() && request.path() == FramesPath
                                 && sameToken(QUrlQuery(request).queryItemValue(QStringLiteral("token")), token)
                                 && !origin.isEmpty() && socket->origin() == origin;
            if (!allowed) {
                drop(socket);
                continue;
            }
            peer = socket;
            peerConnection = ++connections;
            held.store(peerConnection);
            socket->setMaxAllowedIncomingFrameSize(0);
            socket->setMaxAllowedIncomingMessageSize(0);
            socket->setOutgoingFrameSize(OutgoingFrameBytes);
            // The page only reads: a word from it ends the connection.
            connect(socket, &QWebSocket::textFrameReceived, this, [this, socket] { drop(socket); });
            connect(socket, &QWebSocket::binaryFrameReceived, this, [this, socket] { drop(socket); });
            // Counted out as soon as either side starts the closing handshake, not when it ends.
            connect(socket, &QWebSocket::aboutToClose, this, [this, socket] {
                if (peer == socket)
                    release();
            });
            connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                if (peer == socket)
                    release();
                socket->deleteLater();
            });
            QMetaObject::invokeMethod(owner, [owner = owner, ofLoad = load, connection = peerConnection] {
                owner->linked(ofLoad, connection);
            }, Qt::QueuedConnection);
        }
    }

    void drop(QWebSocket* socket)
    {
        if (peer == socket)
            release();
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    // The page's connection is gone: counted out at once, and the GUI thread hears of it.
    void release()
    {
        held.store(0);
        peer = nullptr;
        QMetaObject::invokeMethod(owner, [owner = owner, connection = peerConnection] { owner->unlinked(connection); },
                                  Qt::QueuedConnection);
        peerConnection = 0;
    }

    FrameSocket* const owner;
    std::atomic<quint64>& held;
    std::deque<Picture> waiting; // asked for, in order, until converted
    QPointer<QWebSocket> peer;
    quint64 peerConnection = 0;
    quint64 connections = 0;
    QString token;
    QString origin;
    quint64 load = 0;
};

FrameSocket::FrameSocket(QObject* parent) : QObject(parent)
{
    link = new Link(this, heldPeer);
    listenPort = link->server->isListening() ? link->server->serverPort() : 0;
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("frame socket"));
    link->moveToThread(thread);
    thread->start();
}

FrameSocket::~FrameSocket()
{
    pageConnected = nullptr;
    Link* const ending = std::exchange(link, nullptr);
    const auto end = [ending] {
        ending->close();
        delete ending;
    };
    if (thread->isRunning())
        QMetaObject::invokeMethod(ending, end, Qt::BlockingQueuedConnection);
    else
        end();
    thread->quit();
    thread->wait();
}

bool FrameSocket::listening() const
{
    return listenPort != 0;
}

quint16 FrameSocket::port() const
{
    return listenPort;
}

void FrameSocket::renew(const QString& pageOrigin)
{
    checkOwnThread(this);
    QByteArray random(TokenBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(random.data()),
                                         reinterpret_cast<quint32*>(random.data() + random.size()));
    token = QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    ++load;
    linkedPeer = 0;
    QMetaObject::invokeMethod(link, [link = link, token = token, pageOrigin, load = load] {
        link->renew(token, pageOrigin, load);
    }, Qt::QueuedConnection);
}

QString FrameSocket::address() const
{
    if (!listening() || token.isEmpty())
        return {};
    return QStringLiteral("ws://127.0.0.1:%1%2?token=%3").arg(port()).arg(FramesPath, token);
}

bool FrameSocket::connected() const
{
    return linkedPeer != 0 && heldPeer.load() == linkedPeer;
}

bool FrameSocket::sendPicture(std::shared_ptr<const I420Job> job, quint64 buffer, quint64 sequence)
{
    checkOwnThread(this);
    if (!connected() || !job)
        return false;
    QMetaObject::invokeMethod(link, [link = link, picture = Link::Picture{std::move(job), buffer, sequence, linkedPeer}] {
        link->send(picture);
    }, Qt::QueuedConnection);
    return true;
}

void FrameSocket::linked(quint64 ofLoad, quint64 connection)
{
    // A page of an earlier load, dropped by the renewal that is on its way to the socket thread.
    if (ofLoad != load)
        return;
    linkedPeer = connection;
    if (pageConnected)
        pageConnected();
}

void FrameSocket::unlinked(quint64 connection)
{
    if (linkedPeer == connection)
        linkedPeer = 0;
}
