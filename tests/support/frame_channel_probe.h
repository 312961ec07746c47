#pragma once

#include "webui/quorlane_web_view.h"
#include "webui/quorlane_web_view_p.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QWebSocket>

#include <functional>

// Reaches into a view's frame channel for tests and benchmarks: its socket, its counters, and
// every answer that freed a buffer.
class FrameChannelProbe
{
public:
    explicit FrameChannelProbe(QuorlaneWebView& view) : view(view) {}

    FrameSocket& socket() const { return *view.d->socket; }
    quint64 sequenceCounter() const { return view.d->sequenceCounter; }
    // Called with (name, sequence) of each answered frame; empty to stop.
    void onAnswered(std::function<void(const QString&, quint64)> answered) { view.d->answered = std::move(answered); }
    // No frame of `name` waits or is out.
    bool settled(const QString& name) const
    {
        const auto record = view.d->frames.value(name);
        return record && record->pending.isNull() && !record->buffers[0].inFlight && !record->buffers[1].inFlight;
    }

private:
    QuorlaneWebView& view;
};

namespace testsupport {

// One message of the frame socket, read by the page's rules: header fields and the planes.
struct SocketFrame
{
    bool valid = false;
    quint32 width = 0, height = 0, strideY = 0, strideC = 0, offsetY = 0, offsetU = 0, offsetV = 0;
    quint64 buffer = 0, sequence = 0;
    QByteArray bytes;

    int y(int x, int row) const { return quint8(bytes.at(offsetY + qsizetype(row) * strideY + x)); }
    int u(int x, int row) const { return quint8(bytes.at(offsetU + qsizetype(row / 2) * strideC + x / 2)); }
    int v(int x, int row) const { return quint8(bytes.at(offsetV + qsizetype(row / 2) * strideC + x / 2)); }

    static SocketFrame read(const QByteArray& message);
};

// A page's end of the frame socket played by the test: connects from `origin`, records what
// arrives and when it was closed.
class FrameSocketClient : public QObject
{
public:
    explicit FrameSocketClient(const QString& origin = QStringLiteral("https://quorlane.invalid"));
    ~FrameSocketClient() override;

    void open(const QUrl& address);
    // Waits until the socket is open, or was refused; true when it is open.
    bool waitOpen();
    // Waits until the server closed (or refused) the connection.
    bool waitClosed();
    // Waits until at least `count` messages arrived.
    bool waitMessages(qsizetype count);

    QWebSocket socket;
    QList<QByteArray> messages;
    bool opened = false;
    bool closed = false;
};

} // namespace testsupport
