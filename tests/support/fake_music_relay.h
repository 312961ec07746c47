#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUdpSocket>

namespace testsupport {

class FakeChatServer;

// The chat server's music side for tests: the room music state behind the "music_*" control
// messages of a FakeChatServer, and the UDP music relay on 127.0.0.1.
//
// Control (per room): "music_hello" gets "music_ready" (the relay's port, a fresh 16-byte
// ticket) and the room's "music_state"; "music_available" lists or unlists the sender among the
// "owners"; "music_start" makes the sender the broadcaster with a new generation (when nobody
// broadcasts, the sender does or holds control), "music_stop" from the broadcaster or the controller
// ends it; "music_request" reaches the named owner as {"name", "id"}, whose "music_decide" with
// "accept" true grants control; "music_revoke" takes it back; "music_command" reaches the
// broadcaster with the broadcast's generation; "music_track" from the broadcaster is stored. Every change sends
// "music_state" to the room.
//
// Relay: a keepalive (ticket + 0) records where a ticket's holder listens; an audio datagram from
// the broadcaster's ticket goes to every other listening member of its room with the first 16
// bytes replaced by that member's ticket. Every datagram received is recorded.
class FakeMusicRelay : public QObject
{
    Q_OBJECT

public:
    struct Room
    {
        QString owner;
        QByteArray generation;
        QString controller;
        QStringList owners;
        QJsonObject track;
    };

    struct Member
    {
        int connection = 0;
        QString nickname;
        QString room;
        QByteArray ticket;
        QHostAddress address;
        quint16 port = 0; // 0 until its first keepalive
        int keepalives = 0;
    };

    struct Datagram
    {
        QByteArray bytes;
        quint16 fromPort = 0;
    };

    explicit FakeMusicRelay(FakeChatServer& chat, QObject* parent = nullptr);
    ~FakeMusicRelay() override;

    // Binds a free port (on 127.0.0.1 unless told otherwise) and takes over the chat server's
    // music requests.
    bool start(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    quint16 port() const { return socket.localPort(); }

    // Switches.
    bool answerHello = true;   // false: "music_hello" is recorded only
    bool forwardAudio = true;  // false: audio datagrams are recorded only
    bool keepRecords = true;   // false: `datagrams` stays empty (a long run by hand would only grow it)
    // The room's stored track goes out in "music_state" (a key the client passes on to the page),
    // and a changed track is announced at once.
    bool announceTrack = false;

    QHash<QString, Room> rooms;
    QHash<QByteArray, Member> members; // by ticket

    const Member* memberOf(int connection) const;
    QJsonObject stateOf(const QString& room) const;
    // Sends "music_state" of the room to its chat connections.
    void publish(const QString& room);
    // Sends raw bytes from the relay's socket to where the connection's member listens.
    bool sendTo(int connection, const QByteArray& datagram);

    QList<Datagram> datagrams;
    QList<QByteArray> audioFrom(int connection) const;
    int keepalivesFrom(int connection) const;
    bool waitForDatagrams(int count, int timeoutMs = 5000);

signals:
    void datagramReceived(const QByteArray& bytes);

private:
    bool handle(int connection, const QJsonObject& request);
    void read();

    FakeChatServer& chat;
    QUdpSocket socket;
    QHash<QString, QString> requests; // request id -> who asked
};

} // namespace testsupport
