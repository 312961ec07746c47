/*
 * Checks the life of a session from construction to goodbye: the handshake with its resends, the
 * matching of answers, resuming, heartbeats, timeouts and the exact bytes sent. The fake server
 * records each datagram, and tests compare both its parsed message and its raw text, as some
 * messages go out indented and others compact. Time moves through tick(), 500 ms by default, which
 * is how limits are checked one millisecond before and after. State shared between connects, such
 * as the saved session, is followed through several of them.
 */
#include "session_fixture.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

#include <QJsonDocument>
#include <QUuid>

using testsupport::FakeUdpServer;
using testsupport::LogCapture;

namespace {

// QUuid::fromString() also accepts the form in braces, which has 38 characters. The length check
// admits only 32 digits and 4 hyphens, 36 in all, and a text that cannot be parsed yields a null
// id.
bool isBareUuid(const QString& text)
{
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

} // namespace

class TestUdpWrapperSession : public SessionTest
{
    Q_OBJECT

private slots:
    void constructionSendsNothingAndBindsNothing()
    {
        // A separate wrapper is needed to see the defaults, because the one in f already points at
        // the fake server.
        Udp_Wrapper wrapper;
        const UdpWrapperState& state = UdpWrapperTestAccess::state(wrapper);
        QCOMPARE(state.room, QStringLiteral("lobby"));
        QCOMPARE(state.serverPort, quint16(12345));
        // Port 0 means that no socket is bound yet; binding is left to the connect.
        QCOMPARE(state.mainTransport->localPort(), quint16(0));
        QVERIFY(state.tickTimer->isActive());
        QCOMPARE(state.tickTimer->interval(), 500);
        QVERIFY(!state.videoDrainTimer->isActive());
        QCOMPARE(state.repairBudget, 32768);
    }

    void handshakeIndentedFirstCompactResendsThenGivesUp()
    {
        LogCapture log;
        f->server.connectReply = FakeUdpServer::ConnectReply::Ignore;
        f->wrapper->SetProfile(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), QStringLiteral("very-secret-profile-key"));
        f->wrapper->SetRoom(QStringLiteral("games"));
        f->wrapper->ConnectToServer(QStringLiteral("  alice \t"));
        QVERIFY(f->state().connecting);
        QVERIFY(f->server.waitForCount("connect", 1));

        const FakeUdpServer::Received first = f->server.receivedOfType("connect").first();
        const QJsonObject& m = first.message;
        // The first connect is indented, the resends below are compact. The content is equal, so
        // only the raw bytes can show the difference.
        QCOMPARE(first.raw, indentedJson(m));
        // Comparing with QJsonValue checks the type as well: a version sent as the string "2"
        // would fail.
        QCOMPARE(m.value("version"), QJsonValue(2));
        QCOMPARE(m.value("video_transport").toString(), QStringLiteral("shared"));
        QCOMPARE(m.value("video_feedback"), QJsonValue(true));
        QCOMPARE(m.value("video_repair"), QJsonValue(true));
        QCOMPARE(m.value("video_source_repair"), QJsonValue(true));
        QCOMPARE(m.value("nickname").toString(), QStringLiteral("alice"));
        QCOMPARE(m.value("room").toString(), QStringLiteral("games"));
        // Without a saved session the field is still sent, as an empty string; a missing field
        // would be undefined and fail the comparison.
        QCOMPARE(m.value("session"), QJsonValue(QString()));
        QCOMPARE(m.value("profile_id").toString(), f->state().profileId);
        QCOMPARE(m.value("profile_secret").toString(), f->state().profileSecret);
        QVERIFY(isBareUuid(m.value("request_id").toString()));
        // The connect is built without the fields that sendControl() adds to later messages, among
        // them the stream revision.
        QVERIFY(!m.contains("stream_revision"));

        // Resent compact, unchanged, on every tick while no datagram comes back within 5 s.
        for (int i = 1; i <= 10; ++i) {
            // Waiting for each resend keeps the count in step with the clock: after 10 ticks, at
            // 5000 ms, 1 + 10 = 11 connects have arrived.
            f->tick();
            QVERIFY(f->server.waitForCount("connect", 1 + i));
        }
        // The whole message is compared, so the request id is the same in each resend and an
        // answer to an earlier one still matches the attempt.
        for (const auto& resend : f->server.receivedOfType("connect").mid(1)) {
            QCOMPARE(resend.message, m);
            QCOMPARE(resend.raw, compactJson(m));
        }
        QVERIFY(f->state().connecting);
        QVERIFY(f->events.isEmpty());

        f->tick(1); // 5001 ms of silence
        QCOMPARE(f->events, QStringList{"Disconnected"});
        QVERIFY(!f->state().connecting && !f->state().connected);
        // Another tick shows that resending has stopped. The short wait gives a stray datagram
        // time to arrive, otherwise the count could be right merely because it was read too early.
        f->tick();
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("connect"), 11);
        QCOMPARE(f->server.countOf("disconnect"), 0); // never connected, so no goodbye

        // The secret travels only in the datagram, never into the log.
        QVERIFY(!log.messages().join('\n').contains(f->state().profileSecret));
    }

    void withoutProfileTheConnectCarriesNoIdentity()
    {
        f->server.connectReply = FakeUdpServer::ConnectReply::Ignore;
        // The key has no meaning without an id, so an empty id keeps both fields out of the
        // message.
        f->wrapper->SetProfile(QString(), QStringLiteral("ignored without an id"));
        f->wrapper->ConnectToServer(QStringLiteral("alice"));
        QVERIFY(f->server.waitForCount("connect", 1));
        const QJsonObject m = f->server.lastOf("connect");
        QVERIFY(!m.contains("profile_id"));
        QVERIFY(!m.contains("profile_secret"));
    }

    void approvalGrantsCapabilitiesAndChatSession_data()
    {
        QTest::addColumn<bool>("heartbeat");
        QTest::addColumn<bool>("feedback");
        QTest::addColumn<bool>("repair");
        QTest::addColumn<bool>("sourceRepair");
        QTest::newRow("all") << true << true << true << true;
        QTest::newRow("none") << false << false << false << false;
        // The alternating values reveal two neighbouring capabilities that were swapped, which
        // "all" and "none" cannot do.
        QTest::newRow("mixed") << true << false << true << false;
    }

    void approvalGrantsCapabilitiesAndChatSession()
    {
        QFETCH(bool, heartbeat);
        QFETCH(bool, feedback);
        QFETCH(bool, repair);
        QFETCH(bool, sourceRepair);
        LogCapture log;
        // The values are assigned by position, so their order has to follow the members of the
        // server's capabilities.
        f->server.capabilities = {heartbeat, feedback, repair, sourceRepair};
        f->server.chatPort = 4321;
        FakeUdpServer::Member bob;
        bob.nickname = "bob";
        bob.room = "lobby";
        // Added before the connect, so that bob is already in the users list of the approval.
        f->server.addScriptedMember(bob);

        QVERIFY(f->connectAs(QStringLiteral("alice")));
        const QString session = f->server.members.value("alice").session;
        QVERIFY(!session.isEmpty());
        QCOMPARE(f->state().session, session);
        QCOMPARE(f->state().heartbeatEnabled, heartbeat);
        QCOMPARE(f->state().videoFeedbackEnabled, feedback);
        QCOMPARE(f->state().videoRepairEnabled, repair);
        QCOMPARE(f->state().videoSourceRepairEnabled, sourceRepair);
        // The stored connect message is dropped with the approval, which leaves nothing for later
        // ticks to resend.
        QVERIFY(f->state().connectMessage.isEmpty());
        QVERIFY(!f->state().connecting);
        // ChatSession comes before Connected, so a receiver of Connected already has the chat
        // address, port and session.
        QCOMPARE(f->events.mid(0, 2), (QStringList{"ChatSession 127.0.0.1 4321 " + session, "Connected"}));
        QVERIFY(f->events.contains("UserJoined bob"));
        QVERIFY(!f->events.contains("UserJoined alice")); // oneself is listed but not a member
        QCOMPARE(f->state().clients.keys(), QStringList{"bob"});
        QCOMPARE(log.count("[void Udp_Wrapper::handleConnectApprove(const QJsonObject&)] — Connection approved"), 1);
        // The clock is moved only by tick(), and none was called, so the logged duration is
        // exactly 0 ms.
        QCOMPARE(log.count("Voice transition: UDP approval after 0 ms"), 1);
    }

    void refusalEndsTheAttempt()
    {
        f->server.connectReply = FakeUdpServer::ConnectReply::Refuse;
        f->wrapper->ConnectToServer(QStringLiteral("alice"));
        // The wait ends once an event is there, and the next line expects both. They must
        // therefore be signalled in one go, without a return to the event loop between them.
        QVERIFY(QTest::qWaitFor([&] { return !f->events.isEmpty(); }));
        QCOMPARE(f->events, (QStringList{"ConnectionRefused", "Disconnected"}));
        QVERIFY(!f->state().connecting && !f->state().connected);
        // The socket is closed again after the refusal, so its local port reads 0.
        QCOMPARE(f->state().mainTransport->localPort(), quint16(0));
        QCOMPARE(f->server.countOf("disconnect"), 0);
    }

    void answersAreMatchedByRequestId_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("requestId"); // "same", "other", "absent", "number"
        QTest::addColumn<bool>("taken");
        QTest::newRow("approve same id") << "connect_approve" << "same" << true;
        // An answer without a request id is accepted, for approvals and refusals alike; only an id
        // that is present and different is turned away.
        QTest::newRow("approve without id") << "connect_approve" << "absent" << true;
        QTest::newRow("approve other id") << "connect_approve" << "other" << false;
        // An id of the wrong type counts as a different one, not as a missing one.
        QTest::newRow("approve numeric id") << "connect_approve" << "number" << false;
        QTest::newRow("refuse same id") << "connect_refused" << "same" << true;
        QTest::newRow("refuse without id") << "connect_refused" << "absent" << true;
        QTest::newRow("refuse other id") << "connect_refused" << "other" << false;
    }

    void answersAreMatchedByRequestId()
    {
        QFETCH(QString, type);
        QFETCH(QString, requestId);
        QFETCH(bool, taken);
        // With the server's own answers off, the hand made one is the only thing that can decide
        // the attempt.
        f->server.connectReply = FakeUdpServer::ConnectReply::Ignore;
        f->wrapper->ConnectToServer(QStringLiteral("alice"));
        QVERIFY(f->server.waitForCount("connect", 1));
        QJsonObject answer{{"type", type}, {"session", "s1"}};
        if (requestId == "same")
            answer.insert("request_id", f->server.lastOf("connect").value("request_id"));
        else if (requestId == "other")
            answer.insert("request_id", QUuid::createUuid().toString(QUuid::WithoutBraces));
        else if (requestId == "number")
            answer.insert("request_id", 7);
        f->sendToClient(answer);
        // For the rows that are not taken this is essential: nothing may happen, and that can be
        // judged only after the answer has been handled.
        QVERIFY(f->settle());

        if (!taken) {
            // A foreign answer neither completes nor ends the attempt, which stays open for the
            // right one.
            QVERIFY(f->state().connecting);
            QVERIFY(f->events.isEmpty());
        } else if (type == "connect_approve") {
            QVERIFY(f->state().connected);
            QCOMPARE(f->state().session, QStringLiteral("s1"));
        } else {
            QCOMPARE(f->events, (QStringList{"ConnectionRefused", "Disconnected"}));
        }
    }

    void answersWhileIdleAreIgnored()
    {
        LogCapture log;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->wrapper->DisconnectFromServer();
        f->events.clear();
        // While idle the main transport is closed, so the handlers are driven directly.
        f->wrapper->handleConnectApprove(QJsonObject{{"type", "connect_approve"}, {"session", "late"}});
        f->wrapper->handleConnectRefuse(QJsonObject{{"type", "connect_refused"}});
        QVERIFY(!f->state().connected);
        QVERIFY(f->events.isEmpty());
        // The session "late" from the ignored approval must not be stored, or the next messages
        // would carry an id that belongs to no live connection.
        QVERIFY(f->state().session.isEmpty());
        QVERIFY(log.contains("Connection approved")); // written for every approval, even one ignored
    }

    void sessionIsResumedForTheSameNicknameOnly()
    {
        QVERIFY(f->connectAs(QStringLiteral(" alice ")));
        const QString first = f->state().session;
        // The saved copy outlives the disconnect, which empties only the current session. It is
        // stored under the trimmed nickname, so " alice " and "alice" are the same user here.
        QCOMPARE(f->state().savedSession, first);
        QCOMPARE(f->state().savedSessionNickname, QStringLiteral("alice"));
        f->wrapper->DisconnectFromServer();

        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QCOMPARE(f->server.lastOf("connect").value("session").toString(), first);
        QCOMPARE(f->state().session, first); // the server resumed it
        f->wrapper->DisconnectFromServer();

        QVERIFY(f->connectAs(QStringLiteral("bob")));
        // The saved session belongs to alice. For another nickname it is withheld and an empty
        // string is sent.
        QCOMPARE(f->server.lastOf("connect").value("session"), QJsonValue(QString()));
        QVERIFY(f->state().session != first);
    }

    void setServerOnlyWhenIdleAndForgetsSessionOfAnotherServer()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        const QString saved = f->state().savedSession;

        f->wrapper->SetServer(QHostAddress(QStringLiteral("127.0.0.9")), 999); // connected: ignored
        QCOMPARE(f->state().serverPort, f->server.port());
        f->wrapper->DisconnectFromServer();

        // A null address and port 0 are each refused on their own; the endpoint set before stays
        // in force.
        f->wrapper->SetServer(QHostAddress(), 999);
        f->wrapper->SetServer(f->server.address(), 0);
        QCOMPARE(f->state().serverPort, f->server.port());

        // Setting the same endpoint again is no change, so the session can still be resumed
        // afterwards.
        f->wrapper->SetServer(f->server.address(), f->server.port()); // same endpoint
        QCOMPARE(f->state().savedSession, saved);

        // A changed port alone makes it another server, where the saved session means nothing. The
        // cast is needed because adding 1 turns the quint16 into an int.
        f->wrapper->SetServer(f->server.address(), quint16(f->server.port() + 1));
        QVERIFY(f->state().savedSession.isEmpty());
        QVERIFY(f->state().savedSessionNickname.isEmpty());
        // The transport has to follow as well: it sends to the new port, and the set of accepted
        // ports is replaced, not extended, so the old port is no longer listed.
        QCOMPARE(f->state().mainTransport->peerPort, quint16(f->server.port() + 1));
        QCOMPARE(f->state().mainTransport->allowedPorts, QSet<quint16>{quint16(f->server.port() + 1)});

        f->arrange().connecting = true; // also ignored while an attempt is under way
        f->wrapper->SetServer(f->server.address(), f->server.port());
        QCOMPARE(f->state().serverPort, quint16(f->server.port() + 1));
    }

    void heartbeatEveryTwoSecondsKeepsItsIdUntilAnswered()
    {
        f->server.answerHeartbeats = false;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // The audio state goes out at once when it is set, and again along with the heartbeat,
        // which makes the count of 2 below.
        f->wrapper->SendAudioState(true, false);
        QVERIFY(f->server.waitForCount("audio_state", 1));

        f->tick(); // the first heartbeat goes out at the first tick after the approval
        QVERIFY(f->server.waitForCount("check_alive", 1));
        QVERIFY(f->server.waitForCount("audio_state", 2));
        const FakeUdpServer::Received hb = f->server.receivedOfType("check_alive").first();
        const QString id = hb.message.value("request_id").toString();
        QVERIFY(isBareUuid(id));
        QCOMPARE(hb.raw, compactJson(hb.message));
        QCOMPARE(hb.message.value("nickname").toString(), QStringLiteral("alice"));
        QCOMPARE(hb.message.value("session").toString(), f->state().session);
        // The revision is a 64 bit number. It is sent as text because a JSON number held as a
        // double is exact only up to 2^53.
        QCOMPARE(hb.message.value("stream_revision"), QJsonValue(QStringLiteral("0"))); // a string
        const QJsonObject state = f->server.lastOf("audio_state");
        QCOMPARE(state.value("mic_muted"), QJsonValue(true));
        QCOMPARE(state.value("deafened"), QJsonValue(false));

        // 1500 + 499 = 1999 ms, one short of the interval. Calling tick() alone must not trigger a
        // heartbeat; the elapsed time decides.
        f->tick(1500);
        f->tick(499); // 1999 ms since the last one
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("check_alive"), 1);
        f->tick(1); // 2000 ms
        QVERIFY(f->server.waitForCount("check_alive", 2));
        // While unanswered the heartbeat repeats its id, so a late answer to the first one would
        // still be accepted.
        QCOMPARE(f->server.lastOf("check_alive").value("request_id").toString(), id);

        f->server.answerHeartbeats = true;
        // The third heartbeat still carries the old id. Its answer clears the id, and the fourth
        // therefore has to make a new one. By then 6500 ms have passed since the approval, with
        // the acknowledgement timeout already restarted.
        f->tick(2000);
        QVERIFY(f->server.waitForCount("check_alive", 3));
        QVERIFY(f->settle());
        QVERIFY(f->state().heartbeatRequestId.isEmpty());
        f->tick(2000);
        QVERIFY(f->server.waitForCount("check_alive", 4));
        const QString next = f->server.lastOf("check_alive").value("request_id").toString();
        QVERIFY(isBareUuid(next) && next != id);
    }

    void ackTimeoutEndsTheSessionAfterTenSeconds()
    {
        f->server.answerHeartbeats = false;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        for (int i = 0; i < 20; ++i)
            f->tick(); // 10000 ms since the approval: not yet "more than"
        QVERIFY(f->state().connected);
        f->tick(1);
        QVERIFY(!f->state().connected);
        QCOMPARE(f->events.last(), QStringLiteral("Disconnected"));
        // A timeout also sends the goodbye three times, so a server that can still hear the client
        // learns of the end.
        QVERIFY(f->server.waitForCount("disconnect", 3));
    }

    void matchingAckRestartsTheAckTimeout()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // 60 ticks are 30 s, three times the acknowledgement limit, so the session holds only if
        // each answer restarts it.
        for (int i = 0; i < 60; ++i) // 30 s of acknowledged heartbeats
            QVERIFY(f->tickAndExchange());
        QVERIFY(f->state().connected);
        // One heartbeat every 2 s, the first at tick 1 and the last at tick 57, makes 15 in 30 s.
        QCOMPARE(f->server.countOf("check_alive"), 15);
    }

    // A server that does not grant heartbeats is not held to the 10 s limit for acknowledgements.
    // Only the longer limit of 120 s without a datagram applies.
    void withoutHeartbeatOnlySilenceEndsTheSession()
    {
        f->server.capabilities.heartbeat = false;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // These 100 s matter: together with the 120 s after the probe they make 220 s, which the
        // session survives only if the probe restarted the clock.
        for (int i = 0; i < 200; ++i)
            f->tick(); // 100 s
        f->server.sendProbe(QStringLiteral("alice")); // any datagram restarts the silence clock
        QVERIFY(f->server.waitForCount("check_alive", 1));
        QVERIFY(f->settle());
        // 240 ticks of 500 ms are exactly 120000 ms. This limit is strict too, so the end comes
        // one millisecond later.
        for (int i = 0; i < 240; ++i)
            f->tick(); // 120000 ms of silence since the probe
        QVERIFY(f->state().connected);
        QCOMPARE(f->server.countOf("check_alive"), 1); // only the probe answer, never a heartbeat
        f->tick(1);
        QVERIFY(!f->state().connected);
        QCOMPARE(f->events.last(), QStringLiteral("Disconnected"));
    }

    void probeIsAnsweredIndentedWithoutEnvelope()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->server.sendProbe(QStringLiteral("alice"));
        QVERIFY(f->server.waitForCount("check_alive", 1));
        const FakeUdpServer::Received answer = f->server.receivedOfType("check_alive").first();
        // The whole object is compared, so an added request id or stream revision would fail. This
        // sets the answer to a probe apart from a heartbeat, although both have the type
        // check_alive.
        const QJsonObject expected{{"type", "check_alive"}, {"nickname", "alice"}, {"session", f->state().session}};
        QCOMPARE(answer.message, expected);
        QCOMPARE(answer.raw, indentedJson(expected));
    }

    void disconnectIsSentThreeTimesWithNextRoom()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // Read before the disconnect, which empties the session in the state while the goodbye
        // still has to carry it.
        const QString session = f->state().session;
        f->wrapper->SetNextRoom(QStringLiteral("music"));
        f->events.clear();
        f->wrapper->DisconnectFromServer();
        QCOMPARE(f->events, QStringList{"Disconnected"});
        QVERIFY(f->server.waitForCount("disconnect", 3));
        const QJsonObject expected{{"type", "disconnect"}, {"nickname", "alice"}, {"session", session}, {"next_room", "music"}};
        // UDP may lose a datagram, so the goodbye is repeated. The copies are the same to the
        // byte.
        for (const auto& goodbye : f->server.receivedOfType("disconnect"))
            QCOMPARE(goodbye.raw, indentedJson(expected));
        // The next room serves a single goodbye. If it were kept, the second disconnect below
        // would announce a move to "music" again.
        QVERIFY(f->state().nextRoom.isEmpty());
        QVERIFY(f->state().session.isEmpty());
        QCOMPARE(f->state().m_nickname, QStringLiteral("alice"));

        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->wrapper->DisconnectFromServer();
        // 3 from the first disconnect and 3 from this one; the idle call below must not raise the
        // count.
        QVERIFY(f->server.waitForCount("disconnect", 6));
        QVERIFY(!f->server.lastOf("disconnect").contains("next_room"));

        f->events.clear();
        f->wrapper->DisconnectFromServer(); // idle: nothing sent, still reported
        QCOMPARE(f->events, QStringList{"Disconnected"});
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("disconnect"), 6);
    }

    void connectIsIgnoredWhileConnectedOrConnecting()
    {
        f->server.connectReply = FakeUdpServer::ConnectReply::Ignore;
        f->wrapper->ConnectToServer(QStringLiteral("alice"));
        const quint16 port = f->clientPort();
        // The second call must return before it changes anything: neither the nickname nor the
        // socket, whose port stays the same, may be replaced under a running attempt.
        f->wrapper->ConnectToServer(QStringLiteral("bob"));
        QCOMPARE(f->state().m_nickname, QStringLiteral("alice"));
        QCOMPARE(f->clientPort(), port);
        QVERIFY(f->server.waitForCount("connect", 1));
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("connect"), 1);
    }

    void envelopeOverridesCallerValues()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // The largest 64 bit value, 2^64 - 1. Rounded to a double it would become
        // 18446744073709551616, so only text brings it across unchanged.
        f->arrange().streamRevision = 18446744073709551615ull;
        // The wrapper writes nickname and session over whatever the caller put there, so no caller
        // can speak for another user. Fields it does not own, such as x, pass through.
        f->wrapper->sendControl(QJsonObject{{"type", "custom"}, {"nickname", "mallory"}, {"session", "forged"}, {"x", 1}});
        QVERIFY(f->server.waitForCount("custom", 1));
        const FakeUdpServer::Received sent = f->server.receivedOfType("custom").first();
        QCOMPARE(sent.message.value("nickname").toString(), QStringLiteral("alice"));
        QCOMPARE(sent.message.value("session").toString(), f->state().session);
        QCOMPARE(sent.message.value("stream_revision"), QJsonValue(QStringLiteral("18446744073709551615")));
        QCOMPARE(sent.message.value("x"), QJsonValue(1));
        QCOMPARE(sent.raw, compactJson(sent.message));
    }

    void messageTypeTable()
    {
        // The values are fixed by number and not by enumerator, so inserting or reordering
        // enumerators fails here. The numbering is not continuous: after 15 comes 99.
        const QList<QPair<int, QString>> table = {
            {0, "connect"},         {1, "connect_approve"},      {2, "connect_refused"},     {3, "disconnect"},
            {4, "user_connected"},  {5, "user_disconnected"},    {6, "voice"},               {7, "start_stream"},
            {8, "stop_stream"},     {9, "video_data"},           {10, "start_stream_approve"}, {11, "stop_stream_approve"},
            {12, "started_stream"}, {13, "stopped_stream"},      {14, "join_stream"},        {15, "leave_stream"},
            {99, "check_alive"}};
        for (const auto& [value, name] : table) {
            QCOMPARE(Udp_Wrapper::MessageTypeToString(Udp_Wrapper::MessageTypes(value)), name);
            QCOMPARE(Udp_Wrapper::StringToMessageType(name), value);
        }
        // 16 lies in the gap and has no name. The two directions report a failure differently:
        // "unknown" for a number, -1 for a text.
        QCOMPARE(Udp_Wrapper::MessageTypeToString(Udp_Wrapper::MessageTypes(16)), QStringLiteral("unknown"));
        // Names are matched with their case. The next line shows that a message type in use need
        // not be in this table: check_alive_ack is received from the server and still yields -1.
        QCOMPARE(Udp_Wrapper::StringToMessageType(QStringLiteral("Connect")), -1);
        QCOMPARE(Udp_Wrapper::StringToMessageType(QStringLiteral("check_alive_ack")), -1);
    }
};

// The .moc file has to be included after the class, because Q_OBJECT stands in a .cpp file here
// and the generated code needs the complete definition.
QUORLANE_GUILESS_TEST_MAIN(TestUdpWrapperSession)
#include "tst_udp_wrapper_session.moc"
