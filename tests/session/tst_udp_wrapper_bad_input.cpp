#include "session_fixture.h"

#include "tests/support/log_capture.h"

#include <QSignalSpy>
#include <QUdpSocket>

using testsupport::FakeUdpServer;
using testsupport::LogCapture;

namespace {

const QString Dispatcher = QStringLiteral("[void Message_Dispatcher::Process(const QByteArray&)] - ");

// Everything of the protocol object that a datagram could change.
QString snapshot(const UdpWrapperState& w, qint64 now)
{
    QStringList clients;
    for (auto it = w.clients.cbegin(); it != w.clients.cend(); ++it)
        clients << QStringLiteral("%1:%2:%3:%4:%5:%6:%7:%8")
                       .arg(it.key())
                       .arg(it->isStreaming)
                       .arg(it->muted)
                       .arg(it->streamId)
                       .arg(it->streamPort)
                       .arg(it->fps)
                       .arg(it->quality)
                       .arg(it->maxPacketSize);
    clients.sort();
    QStringList watched(w.watchedStreamers.cbegin(), w.watchedStreamers.cend());
    watched.sort();
    QList<quint16> ports;
    if (w.watchTransport)
        ports = QList<quint16>(w.watchTransport->allowedPorts.cbegin(), w.watchTransport->allowedPorts.cend());
    std::sort(ports.begin(), ports.end());
    QStringList portText;
    for (quint16 p : ports)
        portText << QString::number(p);
    return QStringList{QString::number(w.connected),
                       QString::number(w.connecting),
                       w.session,
                       w.m_nickname,
                       w.savedSession,
                       w.heartbeatRequestId,
                       QString::number(w.ackClock.elapsed(now)),
                       w.pendingRequestId,
                       QString::fromUtf8(compactJson(w.pendingStreamControl)),
                       QString::number(w.resendCount),
                       QString::number(w.streamRequested),
                       QString::number(w.streamReady),
                       QString::number(w.streamPort),
                       QString::number(w.streamRevision),
                       QString::number(w.heartbeatEnabled),
                       QString::number(w.videoFeedbackEnabled),
                       QString::number(w.videoRepairEnabled),
                       QString::number(w.videoSourceRepairEnabled),
                       clients.join(','),
                       watched.join(','),
                       portText.join(',')}
        .join(QLatin1Char('|'));
}

} // namespace

class TestUdpWrapperBadInput : public SessionTest
{
    Q_OBJECT

private slots:
    // On top of the base's fixture, a session with something of everything: a streaming and
    // watched member, a muted member, a start of one's own stream waiting for approval and a
    // heartbeat waiting for its answer.
    void init()
    {
        QVERIFY(startFixture());
        f->server.approveStreamStart = false;
        f->server.answerHeartbeats = false;
        for (const char* name : {"bob", "carol"}) {
            FakeUdpServer::Member m;
            m.nickname = QLatin1String(name);
            m.room = QStringLiteral("lobby");
            f->server.addScriptedMember(m);
        }
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QVERIFY(f->server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("s-bob")));
        QVERIFY(f->settle());
        f->wrapper->JoinStream(QStringLiteral("bob"));
        f->wrapper->SetUserMuted(QStringLiteral("carol"), true);
        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(f->tickUntilHeartbeat());
        QVERIFY(f->server.waitForCount("check_alive", 1));
        QVERIFY(f->server.waitForCount("join_stream", 2));
        QVERIFY(f->settle());
        QVERIFY(f->state().watchTransport);
        QVERIFY(!f->state().heartbeatRequestId.isEmpty());
        f->events.clear();
    }

    void droppedWithoutChange_data()
    {
        QTest::addColumn<QByteArray>("datagram"); // "$PENDING" and "$HEARTBEAT" are filled in
        QTest::addColumn<QString>("log");         // the one line expected, or none

        QTest::newRow("not json") << QByteArray("hello") << Dispatcher + "JSON parse error";
        QTest::newRow("binary") << QByteArray("\x01\x02\xff\xfe\x00{", 6) << Dispatcher + "JSON parse error";
        QTest::newRow("truncated") << QByteArray("{\"type\":\"user_connected\",\"nickname\":\"mal") << Dispatcher + "JSON parse error";
        QTest::newRow("array") << QByteArray("[1,2]") << Dispatcher + "JSON document is not an object";
        QTest::newRow("array of messages") << QByteArray("[{\"type\":\"user_connected\",\"nickname\":\"mallory\"}]")
                                           << Dispatcher + "JSON document is not an object";
        QTest::newRow("no type") << compactJson({{"nickname", "mallory"}}) << Dispatcher + "JSON object missing 'type' field";
        QTest::newRow("type not a string") << compactJson({{"type", QJsonArray{"user_connected"}}, {"nickname", "mallory"}})
                                           << Dispatcher + "JSON 'type' field is empty";
        QTest::newRow("unknown type") << compactJson({{"type", "teleport"}}) << Dispatcher + "Unknown message type";
        QTest::newRow("64 KiB of garbage") << QByteArray(65000, 'x') << Dispatcher + "JSON parse error";
        QTest::newRow("64 KiB object of unknown type")
            << compactJson({{"type", "teleport"}, {"pad", QString(64990, 'p')}}) << Dispatcher + "Unknown message type";
        QTest::newRow("64 KiB deep nesting") << QByteArray(65000, '{') << Dispatcher + "JSON parse error";

        QTest::newRow("approval while connected")
            << compactJson({{"type", "connect_approve"}, {"session", "hijack"}, {"users_list", QJsonArray{}}})
            << "[void Udp_Wrapper::handleConnectApprove(const QJsonObject&)] — Connection approved";
        QTest::newRow("refusal while connected") << compactJson({{"type", "connect_refused"}}) << QString();
        QTest::newRow("ack with another id")
            << compactJson({{"type", "check_alive_ack"}, {"request_id", "other"}, {"users_list", QJsonArray{}}}) << QString();
        QTest::newRow("ack with numeric id")
            << compactJson({{"type", "check_alive_ack"}, {"request_id", 5}, {"users_list", QJsonArray{}}}) << QString();
        QTest::newRow("ack without id") << compactJson({{"type", "check_alive_ack"}, {"users_list", QJsonArray{}}}) << QString();
        QTest::newRow("stream approval, huge port")
            << compactJson({{"type", "start_stream_approve"}, {"request_id", "$PENDING"}, {"port", 1e308}}) << QString();
        QTest::newRow("stream approval, negative port")
            << compactJson({{"type", "start_stream_approve"}, {"request_id", "$PENDING"}, {"port", -40000}}) << QString();
        QTest::newRow("stream approval, port as text")
            << compactJson({{"type", "start_stream_approve"}, {"request_id", "$PENDING"}, {"port", "40000"}}) << QString();
        QTest::newRow("stream approval, 2^64 port")
            << QByteArray("{\"type\":\"start_stream_approve\",\"request_id\":\"$PENDING\",\"port\":18446744073709551617}")
            << QString();
        QTest::newRow("stream approval, another id")
            << compactJson({{"type", "start_stream_approve"}, {"request_id", "other"}, {"port", 40000}}) << QString();
        QTest::newRow("stop approval, another id") << compactJson({{"type", "stop_stream_approve"}, {"request_id", "$PENDING"}})
                                                   << QString(); // a start is requested, so no stop can match
        QTest::newRow("started stream without nickname")
            << compactJson({{"type", "started_stream"}, {"stream_id", "x"}, {"port", 5}}) << QString();
        QTest::newRow("started stream, nickname not a string")
            << compactJson({{"type", "started_stream"}, {"nickname", 7}, {"stream_id", "x"}, {"port", 5}}) << QString();
        QTest::newRow("stopped stream, nickname null") << compactJson({{"type", "stopped_stream"}, {"nickname", QJsonValue()}})
                                                       << QString();
        QTest::newRow("metadata of another stream")
            << compactJson({{"type", "stream_metadata"}, {"nickname", "bob"}, {"stream_id", "s-old"}, {"encoder", "libx264"}})
            << QString();
        QTest::newRow("metadata, encoder in other case")
            << compactJson({{"type", "stream_metadata"}, {"nickname", "bob"}, {"stream_id", "s-bob"}, {"encoder", "LIBX264"},
                     {"fps", 60}})
            << QString();
        QTest::newRow("member without nickname") << compactJson({{"type", "user_connected"}, {"is_streaming", true}}) << QString();
        QTest::newRow("member, nickname not a string")
            << compactJson({{"type", "user_connected"}, {"nickname", QJsonArray{"mallory"}}}) << QString();
        QTest::newRow("departure without nickname") << compactJson({{"type", "user_disconnected"}}) << QString();
        QTest::newRow("own departure, old session")
            << compactJson({{"type", "user_disconnected"}, {"nickname", "alice"}, {"session", "old"}}) << QString();
    }

    void droppedWithoutChange()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, log);
        datagram.replace("$PENDING", f->state().pendingRequestId.toUtf8());
        datagram.replace("$HEARTBEAT", f->state().heartbeatRequestId.toUtf8());
        LogCapture capture;
        const QString before = snapshot(f->state(), f->now);
        f->server.sendRawToEndpoint(f->server.address(), f->clientPort(), datagram);
        QVERIFY(f->settle());
        QCOMPARE(snapshot(f->state(), f->now), before);
        QVERIFY2(f->events.isEmpty(), qPrintable(f->events.join(';')));
        QCOMPARE(capture.messages(), log.isEmpty() ? QStringList{} : QStringList{log});
    }

    void foreignSourcesAreNotRead_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("toWatch");
        QTest::newRow("other port to main") << "127.0.0.1" << false;
        QTest::newRow("other address to main") << "127.0.0.2" << false;
        QTest::newRow("unwatched port to watch") << "127.0.0.1" << true;
        QTest::newRow("other address to watch") << "127.0.0.2" << true;
    }

    void foreignSourcesAreNotRead()
    {
        QFETCH(QString, source);
        QFETCH(bool, toWatch);
        LogCapture capture;
        QUdpSocket intruder;
        // On 127.0.0.2 the intruder even uses the server's own port number.
        const quint16 port = source == "127.0.0.1" ? 0 : f->server.port();
        QVERIFY(intruder.bind(QHostAddress(source), port));
        Udp_Transport* target = toWatch ? f->state().watchTransport : f->state().mainTransport;
        QSignalSpy spy(target, &Udp_Transport::DataReceived);
        const QString before = snapshot(f->state(), f->now);

        intruder.writeDatagram(compactJson({{"type", "user_connected"}, {"nickname", "mallory"}}), f->server.address(),
                               target->localPort());
        // Then a harmless datagram from the server itself; once it is read, so was the intruder's.
        f->server.sendRawToEndpoint(f->server.address(), target->localPort(),
                                    compactJson({{"type", "check_alive_ack"}, {"request_id", "marker"}}));
        QVERIFY(QTest::qWaitFor([&] { return !spy.isEmpty(); }));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(snapshot(f->state(), f->now), before);
        QVERIFY(f->events.isEmpty());
        QVERIFY(capture.messages().isEmpty());
    }

    void badInputDoesNotHoldUpTheSession()
    {
        // A burst of junk is read in one go and the session goes on answering.
        for (int i = 0; i < 100; ++i)
            f->server.sendRawToEndpoint(f->server.address(), f->clientPort(),
                                        QByteArray(1 + (i * 97) % 4000, char('!' + i % 90)));
        QVERIFY(f->settle());
        f->server.answerHeartbeats = true;
        f->tick(2000);
        QVERIFY(f->server.waitForCount("check_alive", 2));
        QVERIFY(f->settle());
        QVERIFY(f->state().connected);
        QVERIFY(f->state().heartbeatRequestId.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUdpWrapperBadInput)
#include "tst_udp_wrapper_bad_input.moc"
