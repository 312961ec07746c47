#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>

class QUdpSocket;

// The server endpoint the client is built for; the port is fixed by the protocol.
QHostAddress builtInServerAddress();
inline constexpr quint16 BuiltInServerPort = 12345;

// One UDP endpoint: sends opaque datagrams to one peer and passes on only those that come from
// the peer's address and an accepted source port. Lives on the network thread with the
// protocol object that owns it and is used only there.
class Udp_Transport : public QObject
{
    Q_OBJECT

public:
    explicit Udp_Transport(QObject* parent = nullptr);
    ~Udp_Transport() override;

    bool Bind(quint16 port);
    void SetPeer(QHostAddress address, quint16 port);
    void SendMessage(QByteArray data);
    void Close();
    void ChangeState(bool connected);
    void onErrorOccurred(const QString& text);

    // The local port while bound, 0 otherwise.
    quint16 localPort() const;

    QUdpSocket* socket;
    bool connected = false;
    QHostAddress peerAddress;
    quint16 peerPort = BuiltInServerPort;
    QSet<quint16> allowedPorts{BuiltInServerPort};
    int receiveLogCounter = 0;

signals:
    void DataReceived(QByteArray data);
    void StateChanged(bool connected);

public slots:
    void onReadyRead();
    void onErrOccurred(QAbstractSocket::SocketError socketError);

private:
    // Advanced by every Close: a read loop stops as soon as a handler it called closed or rebound
    // the socket, so datagrams of the old socket never reach the new one's listeners.
    quint64 socketGeneration = 0;
};
