/*
 * Joins the chat server's "music_*" messages to a UDP socket through two tables, the rooms and the
 * members by ticket. start() binds the socket and then installs handle() as the chat server's
 * music handler. A hello creates a member with a fresh ticket, its first keepalive tells read()
 * where that member listens, and from then on sendTo() and forwarded audio can reach it. The room
 * owner set by control messages decides whose audio read() passes on.
 */
#include "tests/support/fake_music_relay.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_chat_server.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QUuid>

namespace testsupport {

namespace {

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QString text(const QJsonObject& m, const char* key)
{
    return m.value(QLatin1String(key)).toString();
}

} // namespace

FakeMusicRelay::FakeMusicRelay(FakeChatServer& chatServer, QObject* parent) : QObject(parent), chat(chatServer)
{
    connect(&socket, &QUdpSocket::readyRead, this, &FakeMusicRelay::read);
}

FakeMusicRelay::~FakeMusicRelay()
{
    // The handler captures this relay, so it must be gone before the relay is. The chat server
    // therefore has to outlive the relay.
    chat.musicHandler = nullptr;
}

bool FakeMusicRelay::start(const QHostAddress& address)
{
    // Binding comes first because the answer to a hello carries the port.
    if (!socket.bind(address, 0))
        return false;
    chat.musicHandler = [this](int connection, const QJsonObject& request) { return handle(connection, request); };
    return true;
}

// The pointer leads into the members hash, so don't keep it across a hello, whose insert can move
// the entries. Null when the connection has sent no answered hello.
const FakeMusicRelay::Member* FakeMusicRelay::memberOf(int connection) const
{
    for (const Member& m : members) {
        if (m.connection == connection)
            return &m;
    }
    return nullptr;
}

QJsonObject FakeMusicRelay::stateOf(const QString& room) const
{
    // value() gives an empty room for an unknown name and, unlike [], does not add it.
    const Room r = rooms.value(room);
    QJsonObject state{{"type", "music_state"},
                      {"owner", r.owner},
                      {"generation", QString::fromLatin1(r.generation.toHex())},
                      {"owners", QJsonArray::fromStringList(r.owners)},
                      {"controller", r.controller}};
    if (announceTrack && !r.track.isEmpty())
        state.insert("track", r.track);
    return state;
}

void FakeMusicRelay::publish(const QString& room)
{
    chat.sendToRoom(room, stateOf(room));
}

bool FakeMusicRelay::sendTo(int connection, const QByteArray& datagram)
{
    const Member* m = memberOf(connection);
    if (!m || m->port == 0)
        return false;
    return socket.writeDatagram(datagram, m->address, m->port) == datagram.size();
}

QList<QByteArray> FakeMusicRelay::audioFrom(int connection) const
{
    const Member* m = memberOf(connection);
    QList<QByteArray> out;
    for (const Datagram& d : datagrams) {
        // A datagram starts with the 16-byte ticket and a kind byte at index 16, where 1 is audio.
        // The size test has to come before the reads.
        if (m && d.bytes.size() > 16 && d.bytes.first(16) == m->ticket && d.bytes.at(16) == 1)
            out << d.bytes;
    }
    return out;
}

int FakeMusicRelay::keepalivesFrom(int connection) const
{
    const Member* m = memberOf(connection);
    return m ? m->keepalives : 0;
}

bool FakeMusicRelay::waitForDatagrams(int count, int timeoutMs)
{
    // Counts recorded datagrams, so with keepRecords off this runs into the timeout for any count
    // above 0.
    return waitUntil([&] { return datagrams.size() >= count; }, timeoutMs);
}

bool FakeMusicRelay::handle(int connection, const QJsonObject& request)
{
    const FakeChatServer::Connection* c = chat.connection(connection);
    if (!c)
        return true;
    const QString type = text(request, "type");
    const QString room = c->room;
    const QString nickname = c->nickname;
    // Creates the room at its first message. The reference holds only while no other room is
    // inserted, which is why stateOf() looks rooms up with value().
    Room& r = rooms[room];

    if (type == QLatin1String("music_hello")) {
        if (!answerHello)
            return true;
        Member m;
        m.connection = connection;
        m.nickname = nickname;
        m.room = room;
        m.ticket = randomBytes(16);
        members.insert(m.ticket, m);
        chat.send(connection, {{"type", "music_ready"}, {"port", int(port())}, {"ticket", QString::fromLatin1(m.ticket.toHex())}});
        chat.send(connection, stateOf(room));
    } else if (type == QLatin1String("music_available")) {
        // Removing first keeps a repeated "available" from listing the nickname twice.
        r.owners.removeAll(nickname);
        if (request.value(QLatin1String("available")).toBool())
            r.owners << nickname;
        publish(room);
    } else if (type == QLatin1String("music_start")) {
        // With owner A and controller B, a start from B makes B the owner, while one from C
        // changes nothing. The state goes out either way, so C still learns who broadcasts. An
        // accepted start draws a new generation even for the present owner.
        if (r.owner.isEmpty() || r.owner == nickname || r.controller == nickname) {
            r.owner = nickname;
            r.generation = randomBytes(16);
        }
        publish(room);
    } else if (type == QLatin1String("music_stop")) {
        if (!r.owner.isEmpty() && (r.owner == nickname || r.controller == nickname)) {
            r.owner.clear();
            r.generation.clear();
            r.controller.clear();
        }
        publish(room);
    } else if (type == QLatin1String("music_request")) {
        const QString owner = text(request, "owner");
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        requests.insert(id, nickname);
        for (const Member& m : std::as_const(members)) {
            if (m.room == room && m.nickname == owner)
                chat.send(m.connection, {{"type", "music_request"}, {"name", nickname}, {"id", id}});
        }
    } else if (type == QLatin1String("music_decide")) {
        // take() uses the id up, so a request is decided once; an unknown id gives an empty asker
        // and grants nothing.
        const QString asker = requests.take(text(request, "id"));
        if (!asker.isEmpty() && request.value(QLatin1String("accept")).toBool())
            r.controller = asker;
        publish(room);
    } else if (type == QLatin1String("music_revoke")) {
        if (r.owner == nickname)
            r.controller.clear();
        publish(room);
    } else if (type == QLatin1String("music_command")) {
        for (const Member& m : std::as_const(members)) {
            if (m.room == room && m.nickname == r.owner && !r.owner.isEmpty())
                chat.send(m.connection, {{"type", "music_command"},
                                         {"generation", QString::fromLatin1(r.generation.toHex())},
                                         {"command", request.value(QLatin1String("command"))},
                                         {"position", request.value(QLatin1String("position"))}});
        }
    } else if (type == QLatin1String("music_track")) {
        const QJsonObject track = request.value(QLatin1String("track")).toObject();
        // An unchanged track is ignored, so repeats cause no further "music_state".
        if (r.owner == nickname && track != r.track) {
            r.track = track;
            if (announceTrack)
                publish(room);
        }
    } else {
        return false;
    }
    return true;
}

void FakeMusicRelay::read()
{
    // Bounded by what is queued now; later datagrams raise readyRead again.
    for (int i = 0; i < 4096 && socket.hasPendingDatagrams(); ++i) {
        QHostAddress from;
        quint16 fromPort = 0;
        // pendingDatagramSize() can be -1, which must not become an array size. An empty datagram
        // is still read, to get it off the queue.
        QByteArray bytes(int(qMax<qint64>(0, socket.pendingDatagramSize())), Qt::Uninitialized);
        const qint64 size = socket.readDatagram(bytes.data(), bytes.size(), &from, &fromPort);
        if (size < 0)
            continue;
        bytes.truncate(size);
        // Recording and signalling come before the checks, so short datagrams and ones with
        // unknown tickets show up too.
        if (keepRecords)
            datagrams << Datagram{bytes, fromPort};
        emit datagramReceived(bytes);
        if (bytes.size() < 17)
            continue;
        const auto sender = members.find(bytes.first(16));
        if (sender == members.end())
            continue;
        if (bytes.at(16) == 0) {
            // Taken from each keepalive, so a client that moves to another port is followed.
            sender->address = from;
            sender->port = fromPort;
            ++sender->keepalives;
            continue;
        }
        const Room r = rooms.value(sender->room);
        // Audio from anyone but the room's present owner ends here, recorded but not passed on.
        if (!forwardAudio || bytes.at(16) != 1 || r.owner != sender->nickname)
            continue;
        for (const Member& m : std::as_const(members)) {
            if (m.ticket == sender->ticket || m.room != sender->room || m.port == 0)
                continue;
            QByteArray copy = bytes;
            // Sixteen bytes replace sixteen, so a 117-byte datagram stays 117 bytes with its kind
            // byte at index 16 and its payload untouched.
            copy.replace(0, 16, m.ticket);
            socket.writeDatagram(copy, m.address, m.port);
        }
    }
}

} // namespace testsupport
