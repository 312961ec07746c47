/*
 * Sends and receives datagrams on one IPv4 socket and passes on only those that come from the
 * configured peer. Bind() opens the socket, SetPeer() sets both the destination and the accepted
 * source, and DataReceived carries the payloads out. Closing raises a generation number that the
 * receive loop compares on every pass, because a DataReceived handler may close or rebind the
 * socket while the loop is running. Bind and send failures go to the log.
 */
#include "session/udp_transport.h"

#include "app/logger.h"
#include "build_config.h"

#include <QNetworkProxy>
#include <QUdpSocket>
#include <QVariant>

namespace {

// Asks for 1 MiB so that bursts can wait while the thread is busy; the system may grant less.
constexpr int ReceiveBufferBytes = 1048576;
constexpr int TraceEvery = 1500;
// The read notifier fires again while datagrams wait, so one call may stop early and leave
// the rest to the next one; this keeps a flood from starving the thread's other work.
constexpr int MaxDatagramsPerRead = 1024;

const QString ReadSignature = QStringLiteral("void Udp_Transport::onReadyRead()");

} // namespace

QHostAddress builtInServerAddress()
{
    // This must be a numeric address, as QHostAddress does not look up host names.
    return QHostAddress(QStringLiteral(QUORLANE_SERVER_ADDRESS));
}

Udp_Transport::Udp_Transport(QObject* parent)
    : QObject(parent), socket(new QUdpSocket(this)), peerAddress(builtInServerAddress())
{
    // The source filter needs the server's own address on every datagram, which a system proxy
    // would replace; asking the system for one also costs each bind a proxy lookup.
    socket->setProxy(QNetworkProxy::NoProxy);
    connect(socket, &QUdpSocket::readyRead, this, &Udp_Transport::onReadyRead);
    connect(socket, &QUdpSocket::errorOccurred, this, &Udp_Transport::onErrOccurred);
}

Udp_Transport::~Udp_Transport()
{
    socket->close();
    ++socketGeneration;
    connected = false;
    emit StateChanged(false);
    delete socket;
}

bool Udp_Transport::Bind(quint16 port)
{
    // Port 0 lets the system choose one, which localPort() then tells.
    if (!socket->bind(QHostAddress::AnyIPv4, port)) {
        onErrorOccurred(QStringLiteral("Failed to bind socket"));
        return false;
    }
    // Set after binding, because the option needs a socket that already exists in the system.
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(ReceiveBufferBytes));
    connected = true;
    emit StateChanged(true);
    return true;
}

void Udp_Transport::SetPeer(QHostAddress address, quint16 port)
{
    peerAddress = address;
    peerPort = port;
    // Replaces the whole set, so the former port is refused at once, even for datagrams already
    // waiting.
    allowedPorts = {port};
}

void Udp_Transport::SendMessage(QByteArray data)
{
    if (data.isEmpty())
        return;
    // Qt can open an unbound socket by itself when sending, which would use a port that Bind() did
    // not choose.
    if (socket->state() != QAbstractSocket::BoundState) {
        onErrorOccurred(QStringLiteral("Socket not bound"));
        return;
    }
    if (socket->writeDatagram(data, peerAddress, peerPort) == -1)
        onErrorOccurred(QStringLiteral("Failed to send message"));
}

void Udp_Transport::Close()
{
    socket->close();
    ++socketGeneration;
    connected = false;
    emit StateChanged(false);
}

void Udp_Transport::ChangeState(bool state)
{
    // Changes only the flag and tells the listeners; the socket itself is not touched.
    connected = state;
    emit StateChanged(state);
}

void Udp_Transport::onErrorOccurred(const QString& text)
{
    logMethodLine(QStringLiteral("void Udp_Transport::onErrorOccurred(const QString&)"), text, LogError);
}

quint16 Udp_Transport::localPort() const
{
    return socket->state() == QAbstractSocket::BoundState ? socket->localPort() : 0;
}

void Udp_Transport::onReadyRead()
{
    const quint64 generation = socketGeneration;
    QHostAddress sender;
    quint16 senderPort = 0;
    for (int n = 0; n < MaxDatagramsPerRead; ++n) {
        // The state alone is not enough: a handler that closes and binds again leaves the socket
        // bound, and only the generation shows the change.
        if (generation != socketGeneration || socket->state() != QAbstractSocket::BoundState)
            return;
        // -1 when nothing waits: one look at the socket's queue answers both "any?" and "how big?".
        const qint64 size = socket->pendingDatagramSize();
        if (size < 0)
            return;

        // A size of 0 is a valid empty datagram and must still be read to leave the queue.
        QByteArray datagram(size, Qt::Uninitialized);
        const qint64 read = socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (read < 0) {
            logMethodLine(ReadSignature, QStringLiteral("Failed to read datagram: ") + socket->errorString(), LogError);
            // A failed read uses up a pass too, so repeated errors cannot keep the loop going past
            // its limit.
            continue;
        }
        datagram.truncate(read);

        // Address and port must both match. Refused datagrams count towards the limit per call but
        // not towards the trace counter.
        if (sender != peerAddress || !allowedPorts.contains(senderPort))
            continue;

        // The counter runs from 1 to 1500 and then starts again, so one accepted datagram in 1500
        // is logged.
        const bool trace = receiveLogCounter == TraceEvery;
        receiveLogCounter = trace ? 1 : receiveLogCounter + 1;

        if (datagram.isEmpty()) {
            if (trace)
                logMethodLine(ReadSignature, QStringLiteral("Received empty datagram from"), LogDebug);
            continue;
        }
        if (trace)
            logMethodLine(ReadSignature,
                          QStringLiteral("Received %1 bytes from %2:%3")
                              .arg(datagram.size())
                              .arg(sender.toString())
                              .arg(senderPort),
                          LogDebug);
        // Last in the pass, since a directly connected handler runs here and may close the socket.
        emit DataReceived(datagram);
    }
}

void Udp_Transport::onErrOccurred(QAbstractSocket::SocketError)
{
    onErrorOccurred(socket->errorString());
}
