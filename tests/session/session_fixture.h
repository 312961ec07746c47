#pragma once

#include "session/udp_wrapper.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/udp_wrapper_test_access.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// A message in the protocol's two written forms.
inline QByteArray compactJson(const QJsonObject& message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

inline QByteArray indentedJson(const QJsonObject& message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Indented);
}

// A copy of `message` with one member set.
inline QJsonObject with(QJsonObject message, const QString& key, const QJsonValue& value)
{
    message.insert(key, value);
    return message;
}

// While alive, no new file descriptor can be opened in this process (so no socket either).
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(lowestFree);
        ok = lowestFree >= 0 && setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorsExhausted() { setrlimit(RLIMIT_NOFILE, &saved); }
    bool ok = false;

private:
    rlimit saved{};
};

// A protocol object on a hand-driven clock, talking to the fake server over loopback. Its own
// 500 ms tick is stopped: tests move `now` and call tick(), so time-outs of seconds or minutes
// take no waiting, while every datagram still travels through real sockets.
struct SessionFixture
{
    qint64 now = 1000000;
    testsupport::FakeUdpServer server;
    std::unique_ptr<Udp_Wrapper> wrapper;
    QHash<quint16, int> clientReceived; // datagrams handled, by the main transport's local port
    QStringList events;                 // the wrapper's signals, in order

    bool start()
    {
        if (!server.start())
            return false;
        wrapper = std::make_unique<Udp_Wrapper>(nullptr, [this] { return now; });
        UdpWrapperTestAccess::stopTick(*wrapper);
        wrapper->SetServer(server.address(), server.port());
        Udp_Wrapper* w = wrapper.get();
        // Connected after the wrapper's own slot, so a count means "handled".
        QObject::connect(state().mainTransport, &Udp_Transport::DataReceived, w,
                         [this] { ++clientReceived[state().mainTransport->localPort()]; });
        record();
        return true;
    }

    void record()
    {
        Udp_Wrapper* w = wrapper.get();
        auto add = [this](const QString& line) { events << line; };
        auto yesNo = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
        QObject::connect(w, &Udp_Wrapper::RemoteAudioState, w, [=](const QString& n, bool mic, bool deaf) {
            add(QStringLiteral("RemoteAudioState %1 %2 %3").arg(n, yesNo(mic), yesNo(deaf)));
        });
        QObject::connect(w, &Udp_Wrapper::PublicName, w,
                         [=](const QString& n, const QString& d) { add(QStringLiteral("PublicName %1 %2").arg(n, d)); });
        QObject::connect(w, &Udp_Wrapper::UserIdentity, w,
                         [=](const QString& n, const QString& p) { add(QStringLiteral("UserIdentity %1 %2").arg(n, p)); });
        QObject::connect(w, &Udp_Wrapper::ChatSession, w, [=](const QString& host, ushort port, const QString& s) {
            add(QStringLiteral("ChatSession %1 %2 %3").arg(host).arg(port).arg(s));
        });
        QObject::connect(w, &Udp_Wrapper::Connected, w, [=] { add(QStringLiteral("Connected")); });
        QObject::connect(w, &Udp_Wrapper::ConnectionRefused, w, [=] { add(QStringLiteral("ConnectionRefused")); });
        QObject::connect(w, &Udp_Wrapper::StreamReady, w, [=] { add(QStringLiteral("StreamReady")); });
        QObject::connect(w, &Udp_Wrapper::StreamError, w, [=](const QString& e) { add(QStringLiteral("StreamError ") + e); });
        QObject::connect(w, &Udp_Wrapper::Disconnected, w, [=] { add(QStringLiteral("Disconnected")); });
        QObject::connect(w, &Udp_Wrapper::UserJoined, w, [=](const QString& n) { add(QStringLiteral("UserJoined ") + n); });
        QObject::connect(w, &Udp_Wrapper::UserLeft, w, [=](const QString& n) { add(QStringLiteral("UserLeft ") + n); });
        QObject::connect(w, &Udp_Wrapper::UserStartedStream, w,
                         [=](const QString& n) { add(QStringLiteral("UserStartedStream ") + n); });
        QObject::connect(w, &Udp_Wrapper::UserStoppedStream, w,
                         [=](const QString& n) { add(QStringLiteral("UserStoppedStream ") + n); });
        QObject::connect(w, &Udp_Wrapper::StreamTargetFps, w,
                         [=](const QString& n, int fps) { add(QStringLiteral("StreamTargetFps %1 %2").arg(n).arg(fps)); });
        QObject::connect(w, &Udp_Wrapper::StreamEncoderInfo, w, [=](const QString& n, const QString& e, bool f) {
            add(QStringLiteral("StreamEncoderInfo %1 '%2' %3").arg(n, e, yesNo(f)));
        });
        QObject::connect(w, &Udp_Wrapper::AudioReceived, w, [=](const QString& n, const QByteArray& a, uint seq) {
            add(QStringLiteral("AudioReceived %1 %2 %3").arg(n, QString::fromLatin1(a.toHex())).arg(seq));
        });
        QObject::connect(w, &Udp_Wrapper::StreamAudioReceived, w, [=](const QString& n, const QByteArray& a, uint seq) {
            add(QStringLiteral("StreamAudioReceived %1 %2 %3").arg(n, QString::fromLatin1(a.toHex())).arg(seq));
        });
        QObject::connect(w, &Udp_Wrapper::StreamAudioMetrics, w, [=](const QString& n, const QJsonObject& m) {
            add(QStringLiteral("StreamAudioMetrics %1 %2").arg(n, QString::fromUtf8(compactJson(m))));
        });
        QObject::connect(w, &Udp_Wrapper::VideoFeedback, w,
                         [=](int seconds, bool key) { add(QStringLiteral("VideoFeedback %1 %2").arg(seconds).arg(yesNo(key))); });
        QObject::connect(w, &Udp_Wrapper::VideoReceived, w,
                         [=](const QString& n, const QByteArray& v, uint32_t frame, uint16_t index, uint16_t total,
                             uint8_t key, qlonglong time) {
                             add(QStringLiteral("VideoReceived %1 %2 %3 %4/%5 %6 %7")
                                     .arg(n, QString::fromLatin1(v.toHex()))
                                     .arg(frame)
                                     .arg(index)
                                     .arg(total)
                                     .arg(key)
                                     .arg(time));
                         });
    }

    // The wrapper's members, read-only.
    const UdpWrapperState& state() const { return UdpWrapperTestAccess::state(*wrapper); }
    // The same members, writable, for arranging a situation.
    UdpWrapperState& arrange() { return UdpWrapperTestAccess::arrange(*wrapper); }

    quint16 clientPort() const { return state().mainTransport->localPort(); }

    // A member of the room without a socket of its own, announced to the client.
    void addScriptedMember(const QString& nickname, const QString& room = QStringLiteral("lobby"))
    {
        testsupport::FakeUdpServer::Member member;
        member.nickname = nickname;
        member.room = room;
        server.addScriptedMember(member);
    }

    // Every datagram the server wrote to the client's main port has been handled; with
    // `includeHeld`, also none is held back by a delay or reordering.
    bool settle(bool includeHeld = true, int timeoutMs = 5000)
    {
        return QTest::qWaitFor(
            [&] {
                return (!includeHeld || server.pendingOutgoing() == 0) &&
                       clientReceived.value(clientPort()) >= server.sentTo(clientPort());
            },
            timeoutMs);
    }

    void tick(qint64 ms = 500)
    {
        now += ms;
        wrapper->streamTick();
    }

    bool connectAs(const QString& nickname)
    {
        wrapper->ConnectToServer(nickname);
        return QTest::qWaitFor([&] { return state().connected; }, 5000) && settle();
    }

    // Ticks (at most five times) until a heartbeat has been sent in the tick.
    bool tickUntilHeartbeat()
    {
        for (int i = 0; i < 5; ++i) {
            tick();
            if (state().heartbeatClock.isValid() && state().heartbeatClock.elapsed(now) == 0)
                return true;
        }
        return false;
    }

    // One tick; when it sent a heartbeat, waits until the server has taken it in (or dropped it)
    // and the client has handled whatever the server wrote back.
    bool tickAndExchange(bool includeHeld = true)
    {
        const int before = server.countOf(QStringLiteral("check_alive"));
        tick();
        if (!state().connected || state().heartbeatClock.elapsed(now) != 0)
            return true;
        return server.waitForCount(QStringLiteral("check_alive"), before + 1) && settle(includeHeld);
    }

    // Sends a server message straight to the client's main port (the client need not be a
    // member of the fake server for this).
    void sendToClient(const QJsonObject& message, bool indented = false)
    {
        server.sendRawToEndpoint(server.address(), clientPort(), indented ? indentedJson(message) : compactJson(message));
    }

    // Plays the server by hand: waits for the connect and approves it with `users`.
    bool approveByHand(const QString& nickname, const QJsonArray& users, bool heartbeat = true)
    {
        server.connectReply = testsupport::FakeUdpServer::ConnectReply::Ignore;
        const int before = server.countOf(QStringLiteral("connect"));
        wrapper->ConnectToServer(nickname);
        if (!server.waitForCount(QStringLiteral("connect"), before + 1))
            return false;
        sendToClient(QJsonObject{{"type", "connect_approve"},
                                 {"request_id", server.lastOf(QStringLiteral("connect")).value("request_id")},
                                 {"session", "hand-session"},
                                 {"heartbeat", heartbeat},
                                 {"users_list", users}});
        return QTest::qWaitFor([&] { return state().connected; }, 5000) && settle();
    }

    // Ticks until a heartbeat goes out and answers it by hand with `users`.
    bool ackByHand(const QJsonArray& users)
    {
        server.answerHeartbeats = false;
        const int before = server.countOf(QStringLiteral("check_alive"));
        if (!tickUntilHeartbeat())
            return false;
        if (!server.waitForCount(QStringLiteral("check_alive"), before + 1))
            return false;
        sendToClient(QJsonObject{{"type", "check_alive_ack"},
                                 {"request_id", server.lastOf(QStringLiteral("check_alive")).value("request_id")},
                                 {"users_list", users}});
        return QTest::qWaitFor([&] { return state().heartbeatRequestId.isEmpty(); }, 5000) && settle();
    }
};

// Base of the session test classes: a fresh fixture, started, for every test function.
class SessionTest : public QObject
{
    Q_OBJECT

protected:
    std::unique_ptr<SessionFixture> f;

    bool startFixture()
    {
        f = std::make_unique<SessionFixture>();
        return f->start();
    }

private slots:
    void init() { QVERIFY(startFixture()); }

    void cleanup() { f.reset(); }
};

// A user list entry as the server writes it.
inline QJsonObject userEntry(const QString& nickname, bool streaming = false, int port = 0, const QString& streamId = {})
{
    return QJsonObject{{"nickname", nickname},     {"display_name", nickname}, {"mic_muted", false},
                       {"deafened", false},        {"is_streaming", streaming}, {"port", port},
                       {"stream_id", streamId}};
}
