#include "tests/support/fake_udp_server.h"
#include "tests/support/test_main.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QTest>

#include <csignal>

namespace {

// What the server program, built with the sanitizers too, takes at most to answer or to end on
// a busy machine.
constexpr int AnswerBoundMs = 60000;

// One JSON line from the chat side (an empty object when none comes).
QJsonObject readLine(QTcpSocket& socket)
{
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, AnswerBoundMs))
        return {};
    return QJsonDocument::fromJson(socket.readLine()).object();
}

void writeLine(QTcpSocket& socket, const QJsonObject& line)
{
    socket.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

// A voice "connect" from `socket` and the server's approval of it (an empty object when none comes).
QJsonObject connectVoice(QUdpSocket& socket, const QHostAddress& address, quint16 port, const QJsonObject& connect)
{
    QJsonObject request = connect;
    request.insert("type", "connect");
    socket.writeDatagram(QJsonDocument(request).toJson(QJsonDocument::Compact), address, port);
    QJsonObject answer;
    const bool answered = QTest::qWaitFor([&] {
        while (socket.hasPendingDatagrams()) {
            const QJsonObject m = QJsonDocument::fromJson(socket.receiveDatagram().data()).object();
            if (m.value("type") == QStringLiteral("connect_approve"))
                answer = m;
        }
        return !answer.isEmpty();
    }, AnswerBoundMs);
    return answered ? answer : QJsonObject();
}

} // namespace

// The stand-in server as a program: voice and chat answer on one port, as a client meets them,
// and it stops cleanly on SIGINT and SIGTERM.
class TestStandInServerProgram : public QObject
{
    Q_OBJECT

private slots:
    void answersAndStopsOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void answersAndStopsOnSignal()
    {
        QFETCH(int, signal);
        QProcess server;
        server.start(QStringLiteral(STAND_IN_SERVER_PROGRAM), {QStringLiteral("127.0.0.1"), QStringLiteral("0")});
        QVERIFY(server.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return server.canReadLine(); }, AnswerBoundMs));
        const QString first = QString::fromUtf8(server.readLine()).trimmed();
        const QRegularExpressionMatch listening = QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$")).match(first);
        QVERIFY2(listening.hasMatch(), qPrintable(first));
        const quint16 port = quint16(listening.captured(1).toUInt());

        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const QJsonObject answer = connectVoice(client, QHostAddress(QHostAddress::LocalHost), port,
                                                {{"nickname", "alice"}, {"room", "lobby"}, {"request_id", "r1"}});
        QCOMPARE(answer.value("type").toString(), QStringLiteral("connect_approve"));
        QCOMPARE(answer.value("request_id").toString(), QStringLiteral("r1"));
        QCOMPARE(answer.value("chat_port").toInt(), int(port));

        // The chat side on the same port: a profile before voice, then the chat of the session.
        QTcpSocket chat;
        chat.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        QVERIFY(chat.waitForConnected(AnswerBoundMs));
        writeLine(chat, {{"type", "roster"}, {"request_id", "q1"}, {"room", "lobby"}});
        const QJsonObject roster = readLine(chat);
        QCOMPARE(roster.value("type").toString(), QStringLiteral("roster"));
        QCOMPARE(roster.value("users").toArray().first().toObject().value("nickname").toString(), QStringLiteral("alice"));
        // The directory says where everyone on the server is, so that clients show each member in
        // her room: bob, in a room of his own, is in it.
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress(QHostAddress::LocalHost), 0));
        QVERIFY(!connectVoice(other, QHostAddress(QHostAddress::LocalHost), port,
                              {{"nickname", "bob"}, {"room", "quiet"}, {"request_id", "r2"}})
                     .isEmpty());
        writeLine(chat, {{"type", "roster"}, {"request_id", "q4"}, {"room", "lobby"}});
        const QJsonObject again = readLine(chat);
        QCOMPARE(again.value("users").toArray().size(), 1);
        QHash<QString, QString> rooms;
        for (const QJsonValue& entry : again.value("all_users").toArray())
            rooms.insert(entry.toObject().value("nickname").toString(), entry.toObject().value("room").toString());
        QCOMPARE(rooms, (QHash<QString, QString>{{"alice", "lobby"}, {"bob", "quiet"}}));
        writeLine(chat, {{"type", "profile_register"}, {"request_id", "q2"}, {"nickname", "alice"}, {"profile_id", "p1"},
                         {"profile_secret", "s"}});
        QCOMPARE(readLine(chat).value("type").toString(), QStringLiteral("profile_ready"));

        QTcpSocket refused;
        refused.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        QVERIFY(refused.waitForConnected(AnswerBoundMs));
        writeLine(refused, {{"type", "auth"}, {"session", "not-granted"}, {"channel", "chat"}, {"room", "lobby"}});
        QCOMPARE(readLine(refused).value("type").toString(), QStringLiteral("error"));
        // The server's time and a message's are the real time, as people read them.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        writeLine(chat, {{"type", "auth"}, {"session", answer.value("session").toString()}, {"channel", "chat"},
                         {"room", "lobby"}});
        const QJsonObject ready = readLine(chat);
        QCOMPARE(ready.value("type").toString(), QStringLiteral("ready"));
        // Files move as on a LAN: the largest chunk a client maps, and the window it allows with it.
        QCOMPARE(ready.value("file_chunk_bytes").toInteger(), 524288);
        QCOMPARE(ready.value("file_window").toInteger(), 2);
        writeLine(chat, {{"type", "send"}, {"request_id", "q3"}, {"body", "hi"}});
        QJsonObject posted;
        for (int line = 0; line < 10 && posted.isEmpty(); ++line) {
            const QJsonObject event = readLine(chat);
            QVERIFY(!event.isEmpty());
            posted = event.value("message").toObject(); // the sender's "ack" carries it
        }
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        for (const qint64 time : {qint64(ready.value("server_time").toDouble()), qint64(posted.value("created_at").toDouble())}) {
            QVERIFY2(time >= before && time <= after, qPrintable(QString::number(time)));
        }

        ::kill(pid_t(server.processId()), signal);
        QVERIFY(server.waitForFinished(AnswerBoundMs));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
        QVERIFY(server.readAllStandardOutput().contains("stopped"));
    }

    // A client resends its connect until it is answered: a resend (same request id) that crossed
    // the approval gets the same session, a new attempt a new one.
    void resentConnectKeepsItsSession()
    {
        testsupport::FakeUdpServer server;
        QVERIFY(server.start());
        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const auto connectWith = [&](const char* requestId) {
            return connectVoice(client, server.address(), server.port(),
                                {{"nickname", "alice"}, {"room", "lobby"}, {"session", ""}, {"request_id", requestId}})
                .value("session")
                .toString();
        };
        const QString first = connectWith("r1");
        QVERIFY(!first.isEmpty());
        QCOMPARE(connectWith("r1"), first);
        QCOMPARE(server.members.value("alice").session, first);
        const QString next = connectWith("r2");
        QVERIFY(!next.isEmpty());
        QVERIFY(next != first);
        QCOMPARE(server.members.value("alice").session, next);
    }

    void refusesBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("not an address") << QStringList{"local"};
        QTest::newRow("port too large") << QStringList{"127.0.0.1", "65536"};
        QTest::newRow("port not a number") << QStringList{"127.0.0.1", "x"};
        QTest::newRow("too many") << QStringList{"127.0.0.1", "1", "2"};
    }

    void refusesBadArguments()
    {
        QFETCH(QStringList, arguments);
        QProcess server;
        server.start(QStringLiteral(STAND_IN_SERVER_PROGRAM), arguments);
        QVERIFY(server.waitForFinished(AnswerBoundMs));
        QCOMPARE(server.exitCode(), 2);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestStandInServerProgram)
#include "tst_stand_in_server.moc"
