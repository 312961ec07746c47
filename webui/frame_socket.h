#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class I420Job;
class QThread;

// The loopback WebSocket that carries one view's frame bytes to its page, which is faster on
// this browser than any way through the page's own transport. It listens on 127.0.0.1 only and
// takes one connection at a time, from the page's origin with the token of the page's current
// load (handed to the page over its own message channel). The page only ever reads: anything it
// sends closes the connection.
//
// The object is used on the GUI thread. The server and the connection live on a thread of their
// own, which also takes converted pictures straight from the conversion thread, so that the bytes
// keep flowing while the GUI thread is held up (presenting a window under software GL can take
// it away for 10 ms and more, longer than the kernel's socket buffer lasts).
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

    // The page of the current load is connected, and pageConnected has been called for it.
    bool connected() const;
    // Sends the picture of `job`, stamped for `buffer` and `sequence`, from the socket thread as
    // soon as it is converted, in the order asked; false when no page is connected. A connection
    // that ends meanwhile takes the request with it, and a failed conversion sends nothing.
    bool sendPicture(std::shared_ptr<const I420Job> job, quint64 buffer, quint64 sequence);

    // Called on the GUI thread when the page of the current load has connected.
    std::function<void()> pageConnected;

    static constexpr int TokenBytes = 32;

private:
    class Link;

    void linked(quint64 ofLoad, quint64 connection);
    void unlinked(quint64 connection);

    QThread* thread = nullptr;
    Link* link = nullptr;
    quint16 listenPort = 0;
    QString token;
    quint64 load = 0;       // counts renewals; a connection belongs to one load
    quint64 linkedPeer = 0; // the connection of the current load this thread was told of, or 0
    // The connection the socket thread holds right now (0: none); read here so that one it has
    // dropped stops counting before the news arrives.
    std::atomic<quint64> heldPeer{0};
};
