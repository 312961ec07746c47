/*
 * Drives the client through a silent server, through lost, reordered, doubled, delayed and cut
 * datagrams and through a process without free descriptors, and checks that it neither drops a
 * working session nor keeps a half finished one. Faults are set on the fake server and bound to
 * message types, which leaves the rest of the exchange untouched. Tests then move the client's
 * clock with tick() and compare its state, the recorded events and the server's counts. A tick
 * without an argument is 500 ms, so limits are met to the millisecond without waiting for them.
 */
#include "session_fixture.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

using testsupport::FakeUdpServer;
using testsupport::LogCapture;

class TestUdpWrapperFaults : public SessionTest
{
    Q_OBJECT

private slots:
    void serverSilentThenBack()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        const QString session = f->state().session;
        f->server.silent = true;
        // 20 ticks of 500 ms are exactly 10000 ms. The limit is strict, so the session must still
        // stand here and falls with the one extra millisecond below.
        for (int i = 0; i < 20; ++i)
            QVERIFY(f->tickAndExchange(false));
        QVERIFY(f->state().connected);
        f->tick(1); // more than 10 s without an answer
        QVERIFY(!f->state().connected);
        QCOMPARE(f->events.last(), QStringLiteral("Disconnected"));

        // While still silent a new attempt gives up after 5 s ...
        f->wrapper->ConnectToServer(QStringLiteral("alice"));
        // 10 ticks make 5000 ms, the last moment at which an unanswered attempt is still open.
        for (int i = 0; i < 10; ++i)
            f->tick();
        QVERIFY(f->state().connecting);
        f->tick(1);
        QVERIFY(!f->state().connecting);

        // ... and once the server is back the next one resumes the session.
        f->server.silent = false;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QCOMPARE(f->state().session, session);
        QVERIFY(f->tickAndExchange());
        QVERIFY(f->state().heartbeatRequestId.isEmpty());
    }

    // A heartbeat is due every 2 s and the session ends after more than 10 s without a matching
    // answer, so about five exchanges in a row must fail to break it. An unanswered heartbeat
    // keeps its request id, which lets a held back answer still match.
    void sessionHoldsUnderLossAndReorderingOfHeartbeats()
    {
        FakeUdpServer::Faults faults;
        faults.types = {QStringLiteral("check_alive"), QStringLiteral("check_alive_ack")};
        faults.dropIncoming = 0.1; // with the outgoing share, one exchange in five is lost
        faults.dropOutgoing = 0.1;
        faults.reorder = true;
        // The fixed seed keeps the draw of losses repeatable, as a long unlucky run could end the
        // session.
        faults.seed = 20240607;
        f->server.setFaults(faults);
        QVERIFY(f->connectAs(QStringLiteral("alice")));

        int lateAnswers = 0;
        for (int i = 0; i < 400; ++i) { // 200 s
            QVERIFY(f->tickAndExchange(false));
            QVERIFY2(f->state().connected, qPrintable(QStringLiteral("lost at tick %1").arg(i)));
            // An answer held back over two ticks is added twice; the sum only has to prove that
            // some were late.
            lateAnswers += f->server.pendingOutgoing();
        }
        int dropped = 0;
        for (const auto& heartbeat : f->server.receivedOfType("check_alive"))
            dropped += heartbeat.dropped ? 1 : 0;
        QVERIFY(dropped > 0);   // the faults really hit
        QVERIFY(lateAnswers > 0);
        // 400 ticks are 200 s. With the first heartbeat at tick 1 and one every fourth tick after
        // it, the last goes out at tick 397, which makes 100. Dropped ones are counted too.
        QCOMPARE(f->server.countOf("check_alive"), 100);
    }

    void duplicatedApprovalsAreTakenOnce()
    {
        LogCapture log;
        FakeUdpServer::Faults faults;
        faults.types = {QStringLiteral("connect_approve"), QStringLiteral("start_stream_approve"),
                        QStringLiteral("check_alive_ack")};
        faults.duplicate = 1.0;
        f->server.setFaults(faults);
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QVERIFY(f->settle());
        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(QTest::qWaitFor([&] { return f->state().streamReady; }));
        QVERIFY(f->tickAndExchange());
        // Gives the copies time to arrive; counting earlier could miss a second event that is
        // still on its way.
        QVERIFY(f->settle());
        QCOMPARE(f->events.filter("Connected").size(), 1);
        QCOMPARE(f->events.filter("ChatSession").size(), 1);
        QCOMPARE(f->events.filter("StreamReady").size(), 1);
        QCOMPARE(log.count("Connection approved"), 2); // the copy is logged, then ignored
        QVERIFY(f->state().connected && f->state().heartbeatRequestId.isEmpty());
    }

    void lateApprovalAfterResendsIsTakenOnce()
    {
        FakeUdpServer::Faults faults;
        faults.types = {QStringLiteral("connect_approve")};
        // The delay keeps the attempt open during both ticks, so each resends the connect: 1 + 2 =
        // 3.
        faults.delayMs = 100;
        f->server.setFaults(faults);
        f->wrapper->ConnectToServer(QStringLiteral("alice"));
        f->tick();
        f->tick();
        QVERIFY(f->server.waitForCount("connect", 3));
        QVERIFY(QTest::qWaitFor([&] { return f->state().connected; }));
        QVERIFY(f->settle());
        QCOMPARE(f->events.filter("Connected").size(), 1); // three approvals, the first wins
        QCOMPARE(f->server.sentTo(f->clientPort()), 3);
    }

    // Without a free descriptor no socket can be bound: the join and the attempt end at once,
    // leave nothing half made behind, and both work again once descriptors are back.
    void bindFailuresLeaveNoHalfState()
    {
        LogCapture log;
        f->addScriptedMember(QStringLiteral("bob"));
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QVERIFY(f->server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("s-bob")));
        QVERIFY(QTest::qWaitFor([&] { return f->state().clients.value("bob").isStreaming; }));

        {
            // The guard holds the descriptors only until the end of the block, so the join must be
            // made inside it and the retry after it.
            DescriptorsExhausted exhausted;
            QVERIFY(exhausted.ok);
            f->wrapper->JoinStream(QStringLiteral("bob"));
        }
        QVERIFY(!f->state().watchTransport);
        QVERIFY(f->state().watchedStreamers.isEmpty());
        // The main connection already has its bound socket and is not touched by the failed join.
        QVERIFY(f->state().connected);
        f->wrapper->JoinStream(QStringLiteral("bob"));
        QVERIFY(f->state().watchTransport);
        QVERIFY(f->server.waitForCount("join_stream", 1));

        // Closes the main socket, so that the next connect has to bind a new one and can fail
        // there.
        f->wrapper->DisconnectFromServer();
        f->events.clear();
        {
            DescriptorsExhausted exhausted;
            QVERIFY(exhausted.ok);
            f->wrapper->ConnectToServer(QStringLiteral(" alice "));
        }
        QCOMPARE(f->events, QStringList{"Disconnected"});
        QVERIFY(!f->state().connecting && !f->state().connected);
        QCOMPARE(f->state().m_nickname, QStringLiteral("alice")); // what came before the bind stays done
        f->tick(6000); // no attempt is under way: nothing to resend, nothing more to report
        QCOMPARE(f->events, QStringList{"Disconnected"});
        QVERIFY(log.contains("[void Udp_Transport::onErrorOccurred(const QString&)] — Failed to bind socket"));
        QVERIFY(f->connectAs(QStringLiteral("alice")));
    }

    void malformedApprovalsThenRecovery()
    {
        LogCapture log;
        FakeUdpServer::Faults faults;
        faults.types = {QStringLiteral("connect_approve")};
        // Half of a JSON object has no closing brace and cannot be parsed.
        faults.rewrite = [](const QByteArray& bytes) { return bytes.left(bytes.size() / 2); };
        f->server.setFaults(faults);
        f->wrapper->ConnectToServer(QStringLiteral("alice"));
        QVERIFY(f->server.waitForCount("connect", 1));
        QVERIFY(f->settle());
        QVERIFY(f->state().connecting);
        QVERIFY(log.contains("JSON parse error"));

        // Broken answers are still datagrams: they keep the attempt alive but never complete it.
        for (int i = 0; i < 12; ++i) {
            // 12 ticks are 6 s, more than the 5 s an attempt survives in silence. Settling in each
            // round lets the broken answer arrive before the clock moves on.
            f->tick();
            QVERIFY(f->server.waitForCount("connect", 2 + i));
            QVERIFY(f->settle());
        }
        QVERIFY(f->state().connecting && !f->state().connected);

        f->server.clearFaults();
        f->tick();
        QVERIFY(QTest::qWaitFor([&] { return f->state().connected; }));
        QCOMPARE(f->events.filter("Connected").size(), 1);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestUdpWrapperFaults)
#include "tst_udp_wrapper_faults.moc"
