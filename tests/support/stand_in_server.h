#pragma once

#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_music_relay.h"
#include "tests/support/fake_udp_server.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

namespace testsupport {

// The whole server a client expects behind one address and port: the datagram side on UDP, the
// chat side on TCP at the same port (so the profile registration and the observe-mode roster
// reach it before voice joins) and the music relay on a UDP port of its own, announced through
// the chat side. The three fakes are joined as one server would join them: the chat side
// accepts only sessions the datagram side granted and knows their nicknames, its rosters are the
// datagram side's rooms, and "connect_approve" names the chat port.
//
// A member that sends nothing for `silenceLimitMs` (a client killed without its goodbye) leaves
// the room, as the heartbeat lets a real server notice.
class StandInServer : public QObject
{
    Q_OBJECT

public:
    explicit StandInServer(QObject* parent = nullptr);
    ~StandInServer() override;

    // Binds UDP and TCP on `port` (0: a free port that both sides can have) and the relay.
    bool start(quint16 port = 0, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    quint16 port() const { return udp.port(); }
    QHostAddress address() const { return udp.address(); }
    // Off: none of the three keeps a record of what it took in (runs by hand).
    void setKeepRecords(bool keep);

    int silenceLimitMs = 20000;

    FakeUdpServer udp;
    FakeChatServer chat;
    FakeMusicRelay music{chat};

private:
    void noteDatagram(const FakeUdpServer::Received& datagram);
    void dropSilentMembers();

    QElapsedTimer clock;
    QHash<QString, qint64> lastHeard; // member nickname -> clock ms of its last datagram
    QTimer silenceCheck;
};

} // namespace testsupport
