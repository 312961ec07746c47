/*
 * Decodes messages of the frame socket into SocketFrame and plays the receiving end of that
 * socket. The client's signal handlers only set flags and store messages, which the wait methods
 * check for up to WaitMs. A test calls open(), then waitOpen(), then waits for messages or the
 * close.
 */
#include "tests/support/frame_channel_probe.h"

#include "tests/support/event_wait.h"

#include <QNetworkRequest>
#include <QtEndian>

namespace testsupport {

namespace {

constexpr int WaitMs = 10000;

} // namespace

SocketFrame SocketFrame::read(const QByteArray& message)
{
    SocketFrame f;
    if (message.size() < 64)
        return f;
    const auto* h = reinterpret_cast<const uchar*>(message.constData());
    const auto u32 = [h](int at) { return qFromLittleEndian<quint32>(h + at); };
    if (u32(0) != 0x31464c51 || u32(4) != 64)
        return f;
    f.width = u32(8);
    f.height = u32(12);
    f.strideY = u32(16);
    f.strideC = u32(20);
    f.offsetY = u32(24);
    f.offsetU = u32(28);
    f.offsetV = u32(32);
    f.buffer = qFromLittleEndian<quint64>(h + 40);
    f.sequence = qFromLittleEndian<quint64>(h + 48);
    f.bytes = message;
    // Rounded up, so an odd last row has chroma too: height 241 gives 121 rows.
    const qint64 chromaRows = (f.height + 1) / 2;
    // A 4x2 picture with strides 4 and 2 and planes at 64, 72 and 74 has planes ending at 72, 74
    // and 76, so 76 bytes are just enough.
    f.valid = f.strideY >= f.width && f.strideC >= (f.width + 1) / 2 && f.offsetY >= 64
              && qint64(f.offsetY) + qint64(f.strideY) * f.height <= message.size()
              && qint64(f.offsetU) + qint64(f.strideC) * chromaRows <= message.size()
              && qint64(f.offsetV) + qint64(f.strideC) * chromaRows <= message.size();
    return f;
}

FrameSocketClient::FrameSocketClient(const QString& origin) : socket(origin)
{
    connect(&socket, &QWebSocket::connected, this, [this] { opened = true; });
    // A refused handshake never connects: the socket just falls back to unconnected.
    connect(&socket, &QWebSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState)
            closed = true;
    });
    connect(&socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& m) { messages << m; });
}

FrameSocketClient::~FrameSocketClient()
{
    // Disconnected first because `messages` and the flags are destroyed before `socket`, whose
    // closing signals could otherwise still reach the handlers.
    socket.disconnect(this);
    socket.abort();
}

void FrameSocketClient::open(const QUrl& address)
{
    socket.open(address);
}

bool FrameSocketClient::waitOpen()
{
    // Stopping on either flag lets a refusal return at once instead of using up the timeout.
    waitUntil([this] { return opened || closed; }, WaitMs);
    return opened && !closed;
}

bool FrameSocketClient::waitClosed()
{
    return waitUntil([this] { return closed; }, WaitMs);
}

bool FrameSocketClient::waitMessages(qsizetype count)
{
    return waitUntil([this, count] { return messages.size() >= count; }, WaitMs);
}

} // namespace testsupport
