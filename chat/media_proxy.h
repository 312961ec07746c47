#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class ChatClient;
class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 through which the local web page plays and shows chat
// attachments: each request opens a media connection of its own with the session of the chat
// connection the attachment was listed on and streams the requested byte range chunk by chunk.
// GUI thread only.
class MediaProxy : public QObject
{
public:
    struct Entry
    {
        QPointer<ChatClient> client;
        QJsonObject attachment;
    };

    static constexpr int MaxSockets = 8;
    static constexpr qsizetype MaxHeadBytes = 8192;
    static constexpr qint64 MaxUnsentBytes = 262144;
    // A picture is held whole before its header is read; the page shows none larger inline.
    static constexpr qint64 MaxPictureBytes = 10485760;

    explicit MediaProxy(QObject* parent = nullptr);
    ~MediaProxy() override;

    // The loopback URL of an attachment listed on `client`; empty unless the client is a ready
    // session connection, the server listens, the attachment has not expired and its id is a UUID.
    QString url(ChatClient* client, const QJsonObject& attachment);
    // The loopback URL of the same attachment to show as a picture: served only whole, and only
    // when its bytes are a picture (PNG, JPEG, GIF, WebP, BMP, known by their header, not by the
    // name) of at most MaxInlinePicturePixels and MaxPictureBytes; anything else is refused, so
    // the page keeps the file row. Empty when url() is.
    QString pictureUrl(ChatClient* client, const QJsonObject& attachment);
    // Takes one HTTP connection.
    void accept(QTcpSocket* socket);

    // The origin of the page that loads the URLs ("scheme://host[:port]"). A request that names
    // another origin is refused; one that names none is served. Empty: every named origin is refused.
    void setPageOrigin(const QString& origin) { pageOrigin = origin.toUtf8(); }

    QTcpServer server;
    QHash<QString, Entry> entries;
    QString token;
    int openSockets = 0;
    // Milliseconds a connection may go without a chunk read or an accepted chunk; tests shorten it.
    int idleTimeoutMs = 15000;

private:
    struct Exchange;

    void request(QTcpSocket* socket, const std::shared_ptr<Exchange>& exchange);
    void pump(QTcpSocket* socket, const std::shared_ptr<Exchange>& exchange);
    void chunk(QTcpSocket* socket, const std::shared_ptr<Exchange>& exchange, const QJsonObject& chunk, bool ok);
    void hold(QTcpSocket* socket, const std::shared_ptr<Exchange>& exchange, const QByteArray& bytes);
    QString keyOf(ChatClient* client, const QString& id);

    QByteArray pageOrigin;
    // Numbers that name chat connections in URLs: counted per run, never an object's address.
    QHash<const ChatClient*, quint64> clientNumbers;
    quint64 nextClientNumber = 1;
};
