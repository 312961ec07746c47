#pragma once

#include "chat/chat_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_chat_server.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUuid>
#include <QTest>

#include <limits>
#include <memory>

// Chat clients on a hand-driven clock, talking to the fake chat server over loopback. Their
// 500 ms timer never fires (its interval is set beyond any test), so tests move `now` and call
// tick(): time-outs of seconds take no waiting, while every line travels through real sockets.
// Each client's signals are written into `events` as text, in order.
struct ChatFixture
{
    qint64 now = 1000000;
    testsupport::FakeChatServer server;
    std::vector<std::unique_ptr<ChatClient>> clients;
    ChatClient* client = nullptr; // the first one
    QStringList events;
    QList<QJsonObject> messages;            // messageReceived, in order
    QHash<ChatClient*, QHash<quint16, int>> handled; // events handled, by the connection's local port

    bool start()
    {
        if (!server.start())
            return false;
        client = make();
        return true;
    }

    ChatClient* make()
    {
        clients.push_back(std::make_unique<ChatClient>(nullptr, [this] { return now; }));
        ChatClient* c = clients.back().get();
        c->timer.setInterval(std::numeric_limits<int>::max());
        record(c);
        return c;
    }

    static QString yes(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

    void record(ChatClient* c)
    {
        // Only the first client is named plainly; others carry a prefix.
        const QString p = clients.size() == 1 ? QString() : QStringLiteral("[%1] ").arg(clients.size());
        auto add = [this, p](const QString& line) { events << p + line; };
        QObject::connect(c, &ChatClient::serverTime, c, [this, c] { ++handled[c][c->socket.localPort()]; });
        QObject::connect(c, &ChatClient::readyChanged, c, [=](bool r) { add("readyChanged " + yes(r)); });
        QObject::connect(c, &ChatClient::error, c, [=](const QString& m) { add("error " + m); });
        QObject::connect(c, &ChatClient::deliveryChanged, c, [=](const QString&, const QString& state, const QString& body) {
            add(QStringLiteral("delivery %1 %2").arg(state, body));
        });
        QObject::connect(c, &ChatClient::messageReceived, c, [=, this](const QJsonObject& m) {
            messages << m;
            add("message " + m.value("id").toString());
        });
        QObject::connect(c, &ChatClient::historyReceived, c, [=](const QJsonArray& rows, bool more, bool latest) {
            QStringList ids;
            for (const QJsonValue& row : rows)
                ids << row.toObject().value("id").toString();
            add(QStringLiteral("history [%1] more=%2 latest=%3").arg(ids.join(','), yes(more), yes(latest)));
        });
        QObject::connect(c, &ChatClient::rosterReceived, c, [=](const QJsonArray& u) { add(QStringLiteral("roster %1").arg(u.size())); });
        QObject::connect(c, &ChatClient::directoryReceived, c,
                         [=](const QJsonArray& u) { add(QStringLiteral("directory %1").arg(u.size())); });
        QObject::connect(c, &ChatClient::roomsReceived, c, [=](const QJsonArray& r) { add(QStringLiteral("rooms %1").arg(r.size())); });
        QObject::connect(c, &ChatClient::roomCreated, c, [=](const QJsonObject& r) { add("roomCreated " + r.value("name").toString()); });
        QObject::connect(c, &ChatClient::movedToRoom, c, [=](const QString& id, const QString& n) { add("moved " + id + " " + n); });
        QObject::connect(c, &ChatClient::profileReady, c, [=](const QJsonObject& p2) {
            add("profileReady " + QString::fromUtf8(QJsonDocument(p2).toJson(QJsonDocument::Compact)));
        });
        QObject::connect(c, &ChatClient::profileRejected, c, [=](const QString& r) { add("profileRejected " + r); });
        QObject::connect(c, &ChatClient::profileReceived, c, [=](const QJsonObject& p2) {
            add("profile " + p2.value("nickname").toString());
        });
        QObject::connect(c, &ChatClient::thumbnailReceived, c, [=](const QString& n, const QByteArray& j) {
            add(QStringLiteral("thumbnail %1 %2").arg(n).arg(j.size()));
        });
        QObject::connect(c, &ChatClient::messagesRemoved, c, [=](const QJsonArray& ids) {
            add(QStringLiteral("removed %1").arg(ids.size()));
        });
        QObject::connect(c, &ChatClient::userPingReceived, c, [=](const QString& s) { add("pinged by " + s); });
        QObject::connect(c, &ChatClient::userPingSent, c, [=](const QString& t) { add("ping sent " + t); });
        QObject::connect(c, &ChatClient::channelHistoryReceived, c, [=](const QJsonObject& r) {
            add("channelHistory " + r.value("room").toString());
        });
        QObject::connect(c, &ChatClient::musicReceived, c, [=](const QJsonObject& m) { add("music " + m.value("type").toString()); });
        QObject::connect(c, &ChatClient::transferPhase, c, [=](const QString& phase) { add("phase " + phase); });
        QObject::connect(c, &ChatClient::transferFinished, c, [=](bool ok) { add("finished " + yes(ok)); });
        QObject::connect(c, &ChatClient::fileDownloaded, c, [=](const QString&) { add("downloaded"); });
        QObject::connect(c, &ChatClient::mediaChunkReceived, c, [=](const QJsonObject& chunk, bool ok) {
            add(QStringLiteral("media %1 %2").arg(chunk.value("offset").toInteger()).arg(yes(ok)));
        });
    }

    // Every JSON line the server wrote to the client's current connection has been handled.
    bool settle(ChatClient* c = nullptr, int timeoutMs = 5000)
    {
        c = c ? c : client;
        return testsupport::waitUntil(
            [&] {
                const quint16 port = c->socket.localPort();
                const int connection = server.connectionByPeerPort(port);
                return server.idle() && connection != 0 &&
                       handled[c].value(port) >= server.objectLinesWritten(connection);
            },
            timeoutMs);
    }

    void tick(qint64 ms = 500, ChatClient* c = nullptr)
    {
        now += ms;
        (c ? c : client)->tick();
    }

    // Ready, and (with `historyToo`) the page asked for on ready has arrived.
    bool waitReady(ChatClient* c = nullptr, bool historyToo = true, int timeoutMs = 5000)
    {
        c = c ? c : client;
        return testsupport::waitUntil([&] { return c->ready && (!historyToo || c->historyRequestId.isEmpty()); }, timeoutMs) &&
               settle(c);
    }

    bool openChat(ChatClient* c = nullptr, const QString& session = QStringLiteral("session-1"))
    {
        c = c ? c : client;
        c->open(server.host(), server.port(), session);
        return waitReady(c);
    }

    bool observe(ChatClient* c = nullptr, bool historyWanted = false)
    {
        c = c ? c : client;
        c->observe(server.host(), server.port(), historyWanted);
        return waitReady(c);
    }

    // The server side of the client's current connection.
    int connectionOf(ChatClient* c = nullptr) const
    {
        return server.connectionByPeerPort((c ? c : client)->socket.localPort());
    }

    // Waits until the client's socket is down (an abort, a refused attempt, a closed peer).
    bool waitUnconnected(ChatClient* c = nullptr, int timeoutMs = 5000)
    {
        c = c ? c : client;
        return testsupport::waitUntil([&] { return c->socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }

    QStringList take()
    {
        QStringList out = events;
        events.clear();
        return out;
    }
};

// Base of the chat test classes: a fresh, started fixture for every test function.
class ChatTest : public QObject
{
    Q_OBJECT

protected:
    std::unique_ptr<ChatFixture> f;
    // Runs after the fixture is up, before each test function.
    virtual void prepare() {}

private slots:
    void init()
    {
        f = std::make_unique<ChatFixture>();
        QVERIFY(f->start());
        prepare();
    }
    void cleanup() { f.reset(); }
};

inline QByteArray compactLine(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

inline QStringList keysOf(const QJsonObject& object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// A request id in the one text form a request uses: 36 characters, or 38 with braces.
inline bool isUuidForm(const QString& id, bool braces)
{
    const QUuid uuid = QUuid::fromString(id);
    return !uuid.isNull() && id == uuid.toString(braces ? QUuid::WithBraces : QUuid::WithoutBraces);
}
