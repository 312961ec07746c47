#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QWebSocket;
class QWebSocketServer;
class QWebSocketCorsAuthenticator;

// The loopback WebSocket that carries one view's frame bytes to its page, which is faster on
// this browser than any way through the page's own transport. It listens on 127.0.0.1 only and
// takes one connection at a time, from the page's origin with the token of the page's current
// load (handed to the page over its own message channel). The page only ever reads: anything it
// sends closes the connection. GUI thread only.
class FrameSocket : public QObject
{
    Q_OBJECT

public:
    explicit FrameSocket(QObject* parent = nullptr);
    ~FrameSocket() override;

    bool listening() const;
    quint16 port() const;

    // A new page load from `origin` (scheme://host[:port]): a fresh token, and the connection of
    // the previous load, if any, is closed.
    void renew(const QString& origin);
    // Where the current load connects: ws://127.0.0.1:<port>/frames?token=<token>. Empty when
    // not listening.
    QString address() const;

    bool connected() const;
    // Queues one binary message for the page; false when no page is connected or it cannot take
    // the bytes. The bytes are copied before the call returns.
    bool send(const uchar* bytes, qsizetype size);

    // Called when the page of the current load has connected.
    std::function<void()> pageConnected;

    static constexpr int TokenBytes = 32;

private:
    void checkOrigin(QWebSocketCorsAuthenticator* authenticator) const;
    void accept();
    void drop(QWebSocket* socket);

    QWebSocketServer* server = nullptr;
    QPointer<QWebSocket> peer;
    QString token;
    QString origin;
};
