#include "tests/support/stand_in_server.h"

#include <QStringList>

namespace testsupport {

namespace {

// Tries a few free UDP ports for one that TCP can have too.
constexpr int FreePortTries = 16;

} // namespace

StandInServer::StandInServer(QObject* parent) : QObject(parent)
{
    udp.setParent(this);
    chat.setParent(this);
    music.setParent(this);
    chat.keepProfiles = true;
    // Files move as a server on a LAN lets them: the largest chunk a client takes, two in flight.
    chat.capabilities.fileChunkBytes = 524288;
    chat.capabilities.fileWindow = 2;
    chat.rosterOf = [this](const QString& room) { return udp.usersList(room); };
    // The user directory as a server keeps it: who is on the voice side, and in which room. The
    // profiles registered on the chat side alone know no room, and every member would read as
    // being in the lobby.
    chat.directoryOf = [this] {
        QJsonArray all;
        for (const FakeUdpServer::Member& member : std::as_const(udp.members))
            all.append(QJsonObject{{QStringLiteral("nickname"), member.nickname},
                                   {QStringLiteral("display_name"), member.displayName.isEmpty() ? member.nickname : member.displayName},
                                   {QStringLiteral("profile_id"), member.profileId},
                                   {QStringLiteral("mic_muted"), member.micMuted},
                                   {QStringLiteral("deafened"), member.deafened},
                                   {QStringLiteral("room"), member.room},
                                   {QStringLiteral("is_streaming"), member.streaming}});
        return all;
    };
    // Only a session the datagram side granted opens the chat, under its member's nickname.
    chat.acceptAuth = [this](const QString& session) {
        for (const FakeUdpServer::Member& member : std::as_const(udp.members)) {
            if (!session.isEmpty() && member.session == session) {
                chat.nicknames.insert(session, member.nickname);
                return true;
            }
        }
        return false;
    };
    connect(&udp, &FakeUdpServer::datagramReceived, this, &StandInServer::noteDatagram);
    silenceCheck.setInterval(2000);
    connect(&silenceCheck, &QTimer::timeout, this, &StandInServer::dropSilentMembers);
}

StandInServer::~StandInServer() = default;

bool StandInServer::start(quint16 port, const QHostAddress& address)
{
    bool bound = port != 0;
    for (int attempt = 0; attempt < FreePortTries && !bound; ++attempt) {
        FakeUdpServer probe;
        if (!probe.start(0, address))
            return false;
        const quint16 chosen = probe.port();
        FakeChatServer tcpProbe;
        if (!tcpProbe.start(chosen, address))
            continue;
        // Both free: the probes let go of it at the end of this turn, and the port is taken for good.
        bound = true;
        port = chosen;
    }
    if (!bound)
        return false;
    if (!udp.start(port, address)) {
        qWarning("stand-in server: UDP port %u is taken", unsigned(port));
        return false;
    }
    if (!chat.start(port, address)) {
        qWarning("stand-in server: TCP port %u is taken", unsigned(port));
        return false;
    }
    if (!music.start(address))
        return false;
    udp.chatPort = port;
    clock.start();
    silenceCheck.start();
    return true;
}

void StandInServer::setKeepRecords(bool keep)
{
    udp.keepRecords = keep;
    chat.keepRecords = keep;
    music.keepRecords = keep;
}

void StandInServer::noteDatagram(const FakeUdpServer::Received& datagram)
{
    const QString nickname = datagram.message.value(QLatin1String("nickname")).toString();
    if (nickname.isEmpty())
        return;
    if (datagram.type == QLatin1String("connect") || udp.members.contains(nickname))
        lastHeard.insert(nickname, clock.elapsed());
}

void StandInServer::dropSilentMembers()
{
    const qint64 now = clock.elapsed();
    QStringList silent;
    for (const FakeUdpServer::Member& member : std::as_const(udp.members)) {
        // Scripted members have no address and no heartbeat.
        if (!member.address.isNull() && now - lastHeard.value(member.nickname, now) > silenceLimitMs)
            silent << member.nickname;
    }
    for (const QString& nickname : std::as_const(silent)) {
        lastHeard.remove(nickname);
        udp.removeMember(nickname);
    }
}

} // namespace testsupport
