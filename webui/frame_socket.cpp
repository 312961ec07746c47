#include "webui/frame_socket.h"

#include "app/thread_check.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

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

FrameSocket::FrameSocket(QObject* parent) : QObject(parent)
{
    server = new QWebSocketServer(QStringLiteral("Quorlane"), QWebSocketServer::NonSecureMode, this);
    server->setMaxPendingConnections(4);
    // Asked during the handshake, so a foreign page is refused before it is a connection at all.
    connect(server, &QWebSocketServer::originAuthenticationRequired, this, &FrameSocket::checkOrigin, Qt::DirectConnection);
    connect(server, &QWebSocketServer::newConnection, this, &FrameSocket::accept);
    server->listen(QHostAddress::LocalHost, 0);
}

FrameSocket::~FrameSocket()
{
    pageConnected = nullptr;
    if (peer)
        peer->abort();
}

bool FrameSocket::listening() const
{
    return server->isListening();
}

quint16 FrameSocket::port() const
{
    return server->serverPort();
}

void FrameSocket::renew(const QString& pageOrigin)
{
    checkOwnThread(this);
    QByteArray random(TokenBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(random.data()),
                                         reinterpret_cast<quint32*>(random.data() + random.size()));
    token = QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    origin = pageOrigin;
    if (peer)
        drop(peer);
}

QString FrameSocket::address() const
{
    if (!listening() || token.isEmpty())
        return {};
    return QStringLiteral("ws://127.0.0.1:%1%2?token=%3").arg(port()).arg(FramesPath, token);
}

bool FrameSocket::connected() const
{
    return peer && peer->state() == QAbstractSocket::ConnectedState;
}

bool FrameSocket::send(const uchar* bytes, qsizetype size)
{
    checkOwnThread(this);
    if (!connected())
        return false;
    // The socket copies the bytes into its own queue before it returns.
    return peer->sendBinaryMessage(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), size)) == size;
}

void FrameSocket::checkOrigin(QWebSocketCorsAuthenticator* authenticator) const
{
    authenticator->setAllowed(!origin.isEmpty() && authenticator->origin() == origin);
}

void FrameSocket::accept()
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
        socket->setMaxAllowedIncomingFrameSize(0);
        socket->setMaxAllowedIncomingMessageSize(0);
        socket->setOutgoingFrameSize(OutgoingFrameBytes);
        // The page only reads: a word from it ends the connection.
        connect(socket, &QWebSocket::textFrameReceived, this, [this, socket] { drop(socket); });
        connect(socket, &QWebSocket::binaryFrameReceived, this, [this, socket] { drop(socket); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            if (peer == socket)
                peer = nullptr;
            socket->deleteLater();
        });
        if (pageConnected)
            pageConnected();
    }
}

void FrameSocket::drop(QWebSocket* socket)
{
    if (peer == socket)
        peer = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}
