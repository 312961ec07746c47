#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QString>

#include <functional>

class QUdpSocket;

namespace testsupport {

// A stand-in for the voice server, bound to 127.0.0.1, for tests of the datagram protocol.
//
// By default it behaves like a cooperative server:
//  - "connect": approves with the capabilities of `capabilities`, a session string, `chatPort`
//    and the users list of the room (resuming the nickname's earlier session when the client
//    offers it), tells the room "user_connected"; or refuses, or stays silent (`connectReply`).
//  - "check_alive" with a "request_id": answers "check_alive_ack" echoing the id, with the users
//    list when `usersListInAcks`; without an id it is a probe answer and is only recorded.
//  - "disconnect" (with a matching session): removes the member and tells the room.
//  - "start_stream" / "stop_stream": approves, giving each streamer a UDP port of its own, and
//    tells the room "started_stream" / "stopped_stream"; "stream_metadata" and "audio_state" are
//    passed on to the room.
//  - relays "voice" and "stream_audio" to the room (stream audio only to the streamer's
//    watchers) and "video_data" received on a streamer's port to its watchers, sent from that
//    port; "join_stream" / "leave_stream" decide who watches. A watcher's "video_feedback" and
//    "video_nack" go to the streamer as "video_feedback" and "video_source_nack".
// Everything is switchable per test: each reply kind on or off, scripted members without a
// socket, explicit sends of any bytes from the main port or a streamer's port, and `Faults`
// (silence, loss, delay, duplication, reordering, rewriting) on chosen message types.
// All datagrams it takes in are recorded in `received`. It never loops on its own: every action
// answers a datagram, a test call or a single-shot timer.
class FakeUdpServer : public QObject
{
    Q_OBJECT

public:
    enum class ConnectReply { Approve, Refuse, Ignore };

    struct Capabilities
    {
        bool heartbeat = true;
        bool videoFeedback = true;
        bool videoRepair = true;
        bool videoSourceRepair = true;
    };

    // Applied to datagrams whose "type" is in `types` (every datagram when `types` is empty).
    // Random choices come from a generator seeded with `seed`, so a run repeats exactly.
    struct Faults
    {
        QSet<QString> types;
        double dropIncoming = 0; // share of received datagrams ignored (still recorded, `dropped`)
        double dropOutgoing = 0; // share of datagrams not sent
        int delayMs = 0;         // sending held back by this many milliseconds
        double duplicate = 0;    // share of datagrams sent twice
        bool reorder = false;    // every other datagram is held until the next one has gone
        std::function<QByteArray(const QByteArray&)> rewrite; // replaces the bytes sent
        quint32 seed = 1;
    };

    struct Member
    {
        QString nickname;
        QString session;
        QString room;
        QString profileId;
        QString displayName;
        bool micMuted = false;
        bool deafened = false;
        QHostAddress address; // main endpoint; null for a scripted member
        quint16 port = 0;
        bool streaming = false;
        QString streamId;
        quint16 streamPort = 0; // server port of its stream
        int fps = 30;
        int quality = 25;
        int maxPacketSize = 1472;
        QString encoder;
        bool encoderFallback = false;
        QString streamRevision; // the last "stream_revision" it sent
        QHostAddress watchAddress; // where its "join_stream" came from
        quint16 watchPort = 0;
        QSet<QString> watching;
    };

    struct Received
    {
        QByteArray raw;
        QJsonObject message; // empty when the datagram is not a JSON object
        QString type;
        QHostAddress fromAddress;
        quint16 fromPort = 0;
        quint16 toPort = 0; // the server port it reached (main or a streamer's)
        bool dropped = false;
    };

    explicit FakeUdpServer(QObject* parent = nullptr);
    ~FakeUdpServer() override;

    // Binds the main socket (port 0: any free port); streamers' ports are opened on the same address.
    bool start(quint16 port = 0, const QHostAddress& bindAddress = QHostAddress(QHostAddress::LocalHost));
    QHostAddress address() const { return boundAddress; }
    quint16 port() const;

    // Behaviour switches.
    ConnectReply connectReply = ConnectReply::Approve;
    Capabilities capabilities;
    quint16 chatPort = 4000;
    bool answerHeartbeats = true;
    bool usersListInAcks = true;
    bool approveStreamStart = true;
    bool approveStreamStop = true;
    bool relay = true;
    bool silent = false; // takes nothing in (recorded as dropped) and sends nothing
    bool keepRecords = true; // off: `received` stays empty (a long run by hand would only grow it)
    // Display names by profile id, given to a member when it connects with that profile id.
    QHash<QString, QString> displayNames;
    void setFaults(const Faults& faults);
    void clearFaults() { setFaults(Faults{}); }

    // Room content without sockets: listed in users lists, announced with "user_connected".
    void addScriptedMember(const Member& member);
    // Announces "started_stream" for a member (scripted or real) with a fresh streamer port.
    quint16 startScriptedStream(const QString& nickname, const QString& streamId, int fps = 30);
    void stopScriptedStream(const QString& nickname);
    void removeMember(const QString& nickname, bool announce = true);

    // Explicit sends (subject to the faults and to `silent`).
    void sendTo(const QString& nickname, const QJsonObject& message, bool indented = false);
    void sendRawTo(const QString& nickname, const QByteArray& bytes, const QString& typeForFaults = {});
    void sendRawToEndpoint(const QHostAddress& address, quint16 port, const QByteArray& bytes);
    void broadcast(const QJsonObject& message, const QString& room, const QString& except = {});
    // A "check_alive" probe to the member.
    void sendProbe(const QString& nickname);
    // Bytes to a watcher's watch endpoint from the streamer's port (as relayed video arrives).
    void sendFromStreamPort(const QString& streamer, const QString& watcher, const QByteArray& bytes);
    // A "video_data" of the streamer to all its watchers, as if the streamer had sent it.
    void relayVideo(const QString& streamer, const QJsonObject& videoData);

    // Observation.
    QList<Received> received;
    QHash<QString, Member> members;
    QJsonArray usersList(const QString& room) const;
    QList<Received> receivedOfType(const QString& type) const;
    int countOf(const QString& type) const;
    QJsonObject lastOf(const QString& type) const;
    // Datagrams actually written to one endpoint (after loss, counting duplicates).
    int sentTo(quint16 port) const { return sentCount.value(port); }
    // Datagrams held by a delay or by reordering.
    int pendingOutgoing() const { return pending; }
    // A datagram waits unread in one of the server's sockets (loopback delivers at once, so
    // this and the clients' sockets tell whether anything is still in flight).
    bool hasPendingDatagrams() const;
    // Waits (bounded) until `count` datagrams of `type` have been received.
    bool waitForCount(const QString& type, int count, int timeoutMs = 5000);
    void clearReceived() { received.clear(); }

signals:
    void datagramReceived(const testsupport::FakeUdpServer::Received& datagram);

private:
    struct Outgoing
    {
        QPointer<QUdpSocket> from;
        QHostAddress address;
        quint16 port = 0;
        QByteArray bytes;
    };

    void readSocket(QUdpSocket* socket);
    void handle(const Received& datagram, QUdpSocket* socket);
    void handleConnect(const Received& datagram);
    void handleStreamPort(const Received& datagram, const QString& streamer);
    Member* memberAt(const QHostAddress& address, quint16 port);
    Member* memberBySession(const QJsonObject& message);
    void send(QUdpSocket* from, const QHostAddress& address, quint16 port, const QByteArray& bytes,
              const QString& type);
    void sendMember(const Member& member, const QJsonObject& message, bool indented = false);
    void write(const Outgoing& datagram);
    bool faulted(const QString& type) const;
    bool chance(double share);
    QUdpSocket* openStreamSocket(const QString& nickname);
    void closeStreamSocket(const QString& nickname);
    void announceStop(const QString& nickname);

    QHostAddress boundAddress{QHostAddress::LocalHost};
    QUdpSocket* mainSocket = nullptr;
    QHash<QString, QUdpSocket*> streamSockets;
    QHash<QString, QString> sessionsByNickname;
    QHash<quint16, int> sentCount;
    Faults faults;
    QRandomGenerator random;
    bool holdingForReorder = false;
    Outgoing held;
    quint64 heldSerial = 0;
    int pending = 0;
    int nextSession = 1;
    int nextStream = 1;
};

} // namespace testsupport
