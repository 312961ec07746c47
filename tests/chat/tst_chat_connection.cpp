/*
 * Runs a ChatClient against an in-process fake chat server and checks the life of its connection:
 * idle state, polling, sessions, deadlines, retries, closing and destruction. Time is moved by
 * hand with f->tick(ms), so a limit can be tested on the exact millisecond, while socket traffic
 * runs in real time and has to be waited for. The client's signals are collected as text in
 * f->events, and f->take() hands over what has gathered since the last take. The usual order is
 * therefore to act, wait until the server has counted the request, let the client settle, and then
 * compare the taken events. Expected lists include the "readyChanged false" with which opening or
 * observing begins.
 */
#include "chat_fixture.h"

#include "session/udp_wrapper.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folders.h"
#include "tests/support/test_main.h"
#include "tests/support/udp_wrapper_test_access.h"

#include <QUuid>

using testsupport::FakeChatServer;
using testsupport::FakeUdpServer;

namespace {

// Recorded form of the error signal for a connection attempt that failed, with "error " in front
// of the text. It is compared and counted literally, so a changed wording in the client has to be
// changed here too.
const QString Interrupted = QStringLiteral("error Соединение чата прервано; повторное подключение…");

} // namespace

// The tests share the inherited fixture f: f->client is the main client, and f->make() adds
// further ones to the same server. Checks such as connectionsAccepted() == 0 hold only if a test
// starts with an unused fixture.
class TestChatConnection : public ChatTest
{
    Q_OBJECT

private slots:
    // Uses a bare client outside the fixture, because the point is what the constructor leaves
    // behind before anything has been opened.
    void constructionIsIdle()
    {
        ChatClient client;
        QCOMPARE(client.room, QStringLiteral("lobby"));
        QVERIFY(!client.active && !client.ready && !client.observing && !client.media && !client.browse);
        QVERIFY(!client.timer.isActive());
        // The deadlines below are examined on this tick, so with the real timer an expired limit
        // is noticed at the next 500 ms step and not on the millisecond.
        QCOMPARE(client.timer.interval(), 500);
        // 0x100001 is 1048577, one byte above 1 MiB. The socket can thus hold 0x100000 bytes
        // without a line feed, which is the amount at which an unfinished line is refused.
        QCOMPARE(client.socket.readBufferSize(), qint64(0x100001));
        QCOMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
        // These transfer values apply until a ready event brings others, and closing the client
        // puts them back.
        QCOMPARE(client.caps.fileChunkBytes, qint64(16384));
        QCOMPARE(client.caps.fileWindow, 1);
    }

    // Follows one observing client from a registration made too early, through its first roster
    // reply and three regular polls, to a poll that gets no answer.
    void observeModePollsTheRosterAndSendsTheHeldRegistration()
    {
        ChatClient* c = f->client;
        f->server.rosters["games"] = QJsonArray{QJsonObject{{"nickname", "bob"}}, QJsonObject{{"nickname", "eve"}}};
        f->server.directory = QJsonArray{QJsonObject{{"nickname", "bob"}}, QJsonObject{{"nickname", "eve"}},
                                         QJsonObject{{"nickname", "zed"}}};
        c->room = QStringLiteral("games");

        // No server has been chosen yet, so this registration is rejected at once and not held. It
        // accounts for the first event in the list below.
        c->registerProfile(QJsonObject{{"profile_id", "p1"}});

        // The last argument says whether history is wanted as well. The client is active as soon
        // as the call returns, but ready has to wait for the first roster reply.
        c->observe(f->server.host(), f->server.port(), false);
        QVERIFY(c->active && c->observing && !c->ready);
        QVERIFY(c->timer.isActive());
        // A server is known now but the client isn't ready, so the registration is put aside in
        // heldRegistration instead of being rejected.
        c->registerProfile(QJsonObject{{"profile_id", "p1"}, {"display_name", "Алиса"}});
        QVERIFY(!c->heldRegistration.isEmpty());

        QVERIFY(f->server.waitForCount("roster", 1));
        const QJsonObject roster = f->server.lastOf("roster");
        // Comparing the whole sorted key list also catches a field that was added by accident,
        // which separate checks of the values would let through.
        QCOMPARE(keysOf(roster), (QStringList{"message_delete", "request_id", "room", "type", "version"}));
        QCOMPARE(roster.value("version"), QJsonValue(2));
        QCOMPARE(roster.value("room").toString(), QStringLiteral("games"));
        QCOMPARE(roster.value("message_delete"), QJsonValue(true));
        QVERIFY(isUuidForm(roster.value("request_id").toString(), false));
        // lastOf gives an empty object for a type that hasn't arrived. Observing needs no session,
        // so no auth line may have been sent.
        QVERIFY(f->server.lastOf("auth").isEmpty());

        QVERIFY(f->waitReady());
        // The count shows that the request reached the server, and settling lets the client handle
        // the reply. Without the second step the event comparison would race with the socket.
        QVERIFY(f->server.waitForCount("profile_register", 1) && f->settle());
        // The first entry comes from the early registration and the second from the start of
        // observing. After that one roster reply yields ready, 2 users in the room, 3 in the
        // directory and 1 room, and only then is the profile confirmed.
        QCOMPARE(f->take(), (QStringList{"profileRejected Сервер не выбран", "readyChanged false", "readyChanged true",
                                         "roster 2", "directory 3", "rooms 1", "profileReady {\"display_name\":\"Алиса\",\"profile_id\":\"p1\"}"}));
        // The held registration went out after the roster reply, with the caller's keys kept.
        const QList<FakeChatServer::Received> lines = f->server.received;
        QCOMPARE(lines.at(0).type, QStringLiteral("roster"));
        QCOMPARE(lines.at(1).type, QStringLiteral("profile_register"));
        // The client adds request_id and type to the two keys the caller supplied.
        QCOMPARE(keysOf(lines.at(1).message), (QStringList{"display_name", "profile_id", "request_id", "type"}));
        QVERIFY(c->heldRegistration.isEmpty() && c->profileRequestId.isEmpty());

        // Polled again 3000 ms after the previous request, never sooner; no history is asked for.
        for (int poll = 2; poll <= 4; ++poll) {
            // 2999 ms is one short of the interval, so the count must stay at poll - 1. The 20 ms
            // of real waiting give a line sent too early the time to arrive and be counted.
            f->tick(2999);
            QTest::qWait(20);
            QCOMPARE(f->server.countOf("roster"), poll - 1);
            f->tick(1);
            QVERIFY(f->server.waitForCount("roster", poll) && f->settle());
        }
        QCOMPARE(f->take(), (QStringList{"roster 2", "directory 3", "rooms 1", "roster 2", "directory 3", "rooms 1",
                                         "roster 2", "directory 3", "rooms 1"}));
        QCOMPARE(f->server.countOf("history"), 0);

        // An unanswered poll is given up after more than 5000 ms: the connection is rebuilt.
        f->server.behaviours["roster"].silent = true;
        // With the answer withheld, the fifth poll stays open. At exactly 5000 ms the socket must
        // still be connected, and one more millisecond ends it.
        f->tick(3000);
        QVERIFY(f->server.waitForCount("roster", 5));
        f->tick(5000);
        QCOMPARE(c->socket.state(), QAbstractSocket::ConnectedState);
        f->tick(1);
        QVERIFY(f->waitUnconnected());
        QCOMPARE(f->take(), QStringList{"readyChanged false"});
        // Losing the connection ends ready but not the wish to observe, and that remaining state
        // is what lets later ticks reconnect.
        QVERIFY(c->active && c->observing);
    }

    // With history wanted, the first roster reply leads to a request for the newest page, and
    // later ones to a catch-up from the newest id already seen.
    void observeModeWithHistoryCatchesUpOnEveryRoster()
    {
        ChatClient* c = f->client;
        f->server.generateHistory("lobby", 120);
        QVERIFY(f->observe(c, true));
        QVERIFY(f->server.waitForCount("history", 1) && f->settle());
        // A before_id of 0 asks for the newest page. With 120 messages and a page of 50 that is
        // ids 71 to 120, and more=true tells that older ones exist.
        QCOMPARE(f->server.lastOf("history").value("before_id").toString(), QStringLiteral("0"));
        QStringList ids;
        for (int id = 71; id <= 120; ++id)
            ids << QString::number(id);
        QCOMPARE(f->take(), (QStringList{"readyChanged false", "readyChanged true", "roster 0", "directory 0", "rooms 1",
                                         QStringLiteral("history [%1] more=true latest=true").arg(ids.join(','))}));
        // This id is the starting point of the next catch-up, which is why the second request
        // below carries after_id 120.
        QCOMPARE(c->lastMessageId, qint64(120));

        // Every later roster reply asks for what came after the newest id seen.
        f->server.postMessage("lobby", "bob", "new one", false);
        f->server.postMessage("lobby", "bob", "new two", false);
        f->tick(3000);
        QVERIFY(f->server.waitForCount("history", 2) && f->settle());
        QCOMPARE(f->server.lastOf("history").value("after_id").toString(), QStringLiteral("120"));
        // Caught-up rows are reported as single messages, not as a history page. A live message
        // event would abort an observing connection, so the poll is the way in which new messages
        // get here.
        QCOMPARE(f->take(), (QStringList{"roster 0", "directory 0", "rooms 1", "message 121", "message 122"}));
        QVERIFY(!c->catchingUp);

        // A poll with nothing new still asks, now after 122, and the empty answer produces no
        // event of its own.
        f->tick(3000);
        QVERIFY(f->server.waitForCount("history", 3) && f->settle());
        QCOMPARE(f->server.lastOf("history").value("after_id").toString(), QStringLiteral("122"));
        QCOMPARE(f->take(), (QStringList{"roster 0", "directory 0", "rooms 1"}));
    }

    // When the server offers no history, the wish for it can't be met. The error is repeated after
    // both roster replies, the polling goes on, and no history request is sent.
    void observeModeWithoutHistoryOnTheServerSaysSoOnEveryRoster()
    {
        f->server.capabilities.historyAvailable = false;
        QVERIFY(f->observe(f->client, true));
        f->tick(3000);
        QVERIFY(f->server.waitForCount("roster", 2) && f->settle());
        const QString text = QStringLiteral("error Для истории до входа в голос требуется обновление сервера");
        QCOMPARE(f->take(), (QStringList{"readyChanged false", "readyChanged true", "roster 0", "directory 0", "rooms 1",
                                         text, "roster 0",
                                         "directory 0", "rooms 1", text}));
        QCOMPARE(f->server.countOf("history"), 0);
        // A direct call is turned down as well and reports this through its return value.
        QVERIFY(!f->client->history(0));
    }

    // The first row lets the approval pass unchanged, the second removes the chat port from it on
    // its way to the wrapper.
    void sessionOpensFromTheDatagramServersApproval_data()
    {
        QTest::addColumn<bool>("withChatPort");
        QTest::newRow("approval with a chat port") << true;
        QTest::newRow("approval without one") << false;
    }

    // Joins the real datagram client to the chat client through the ChatSession signal, so host,
    // port and session take the same path as in a normal login.
    void sessionOpensFromTheDatagramServersApproval()
    {
        QFETCH(bool, withChatPort);
        FakeUdpServer udp;
        QVERIFY(udp.start());
        udp.chatPort = f->server.port();
        // The fault rewrites just the approval: it parses the JSON, drops chat_port and writes the
        // rest back, so the login itself still succeeds.
        if (!withChatPort) {
            FakeUdpServer::Faults faults;
            faults.types = {"connect_approve"};
            faults.rewrite = [](const QByteArray& bytes) {
                QJsonObject approval = QJsonDocument::fromJson(bytes).object();
                approval.remove("chat_port");
                return QJsonDocument(approval).toJson(QJsonDocument::Compact);
            };
            udp.setFaults(faults);
        }
        // The wrapper reads the fixture's clock, so it and the chat client agree on the time.
        Udp_Wrapper wrapper(nullptr, [this] { return f->now; });
        UdpWrapperTestAccess::stopTick(wrapper);
        wrapper.SetServer(udp.address(), udp.port());
        QString session;
        bool connected = false;
        // open is connected directly to the signal. The second connection merely notes the session
        // so that it can be compared with what the server issued.
        QObject::connect(&wrapper, &Udp_Wrapper::ChatSession, f->client, &ChatClient::open);
        QObject::connect(&wrapper, &Udp_Wrapper::ChatSession, &wrapper,
                         [&](const QString&, ushort, const QString& s) { session = s; });
        QObject::connect(&wrapper, &Udp_Wrapper::Connected, &wrapper, [&] { connected = true; });
        wrapper.ConnectToServer(QStringLiteral("alice"));
        QVERIFY(testsupport::waitUntil([&] { return connected; }, 5000));
        // This is checked before the two cases part. The signal thus comes even without a chat
        // port, and the refusal below is made by ChatClient::open.
        QVERIFY(!session.isEmpty());
        QCOMPARE(session, udp.members.value("alice").session);

        if (!withChatPort) {
            QCOMPARE(f->take(), (QStringList{"readyChanged false", "error Сервер не поддерживает чат"}));
            QVERIFY(!f->client->active);
            // There is no event to wait for when nothing should happen, so a short real delay
            // gives an unwanted connection the chance to show up.
            QTest::qWait(50);
            QCOMPARE(f->server.connectionsAccepted(), 0);
            return;
        }
        QVERIFY(f->waitReady());
        const QJsonObject auth = f->server.lastOf("auth");
        QCOMPARE(keysOf(auth), (QStringList{"channel", "member_moves", "message_delete", "room", "session", "type",
                                            "user_ping", "version"}));
        QCOMPARE(auth.value("session").toString(), session);
        QCOMPARE(auth.value("version"), QJsonValue(2));
        QCOMPARE(auth.value("channel").toString(), QStringLiteral("chat"));
        QCOMPARE(f->client->host, QStringLiteral("127.0.0.1"));
    }

    // The column "how" names the route by which a connection comes about, and the others hold what
    // its auth line must say. Both connections for the room "cellar" must send member_moves as
    // false, the three in "lobby" as true.
    void everyChannelAuthenticatesWithItsName_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("room");
        QTest::addColumn<bool>("memberMoves");
        QTest::newRow("chat") << "open" << "chat" << "lobby" << true;
        QTest::newRow("media set before open") << "media" << "media" << "lobby" << true;
        QTest::newRow("media from the chat connection") << "mediaFromChat" << "media" << "lobby" << true;
        QTest::newRow("browse another room") << "browse" << "browse" << "cellar" << false;
        QTest::newRow("media from a browse connection") << "mediaFromBrowse" << "browse_media" << "cellar" << false;
    }

    // Builds the connection under test by one of five routes and then examines its auth line.
    // subject ends up as the last client in the chain, whichever route was taken.
    void everyChannelAuthenticatesWithItsName()
    {
        QFETCH(QString, how);
        QFETCH(QString, channel);
        QFETCH(QString, room);
        QFETCH(bool, memberMoves);
        ChatClient* main = f->client;
        ChatClient* subject = f->make();
        if (how == "open" || how == "media") {
            // The flag has to be set before open, since it decides which channel name the auth
            // line carries.
            subject->media = how == "media";
            subject->open(f->server.host(), f->server.port(), "s-1");
        } else {
            QVERIFY(f->openChat(main, "s-1"));
            if (how == "mediaFromChat") {
                subject->openMediaFrom(*main);
            } else {
                // For mediaFromBrowse the chain is main, then a browse connection, then a media
                // connection made from that one. The middle client must be ready before the next
                // is derived from it, and subject then moves on to the new client.
                QVERIFY(subject->openChannelFrom(*main, "cellar"));
                if (how == "mediaFromBrowse") {
                    QVERIFY(f->waitReady(subject));
                    ChatClient* media = f->make();
                    media->openMediaFrom(*subject);
                    subject = media;
                }
            }
        }
        QVERIFY(f->waitReady(subject));
        // Up to three connections are open at this point, so requests are looked up by connection
        // and not just as the latest of their type.
        const int connection = f->connectionOf(subject);
        const QJsonObject auth = f->server.lastOf("auth", connection);
        QCOMPARE(auth.value("channel").toString(), channel);
        QCOMPARE(auth.value("room").toString(), room);
        QCOMPARE(auth.value("member_moves"), QJsonValue(memberMoves));
        QCOMPARE(auth.value("user_ping"), QJsonValue(true));
        QCOMPARE(auth.value("message_delete"), QJsonValue(true));
        // Derived clients were given no session of their own, so finding "s-1" here shows that it
        // was taken over from the client they came from.
        QCOMPARE(auth.value("session").toString(), QStringLiteral("s-1"));
        // A media connection asks for no history; the others load the latest page.
        if (channel.contains("media")) {
            QTest::qWait(50);
            QCOMPARE(f->server.countOf("history", connection), 0);
        } else {
            QVERIFY(testsupport::waitUntil([&] { return f->server.countOf("history", connection) == 1; }, 5000));
        }
    }

    // Host, port and session are left out in turn, and then a media connection is asked of a
    // client that was never opened. In all four cases the client closes first and reports the
    // error afterwards.
    void openingWithoutAServerIsRefused()
    {
        ChatClient* c = f->client;
        c->open(QString(), 1, "s");
        c->open("127.0.0.1", 0, "s");
        c->open("127.0.0.1", 1, QString());
        ChatClient idle;
        c->openMediaFrom(idle);
        QCOMPARE(f->take(), (QStringList{"readyChanged false", "error Сервер не поддерживает чат", "readyChanged false",
                                         "error Сервер не поддерживает чат", "readyChanged false",
                                         "error Сервер не поддерживает чат", "readyChanged false",
                                         "error Сервер не поддерживает чат"}));
        QVERIFY(!c->active);
        QVERIFY(c->media); // kept by close
        // observe turns down a bad address too, but reports just the close and no error text.
        c->observe(QString(), 1, false);
        c->observe("127.0.0.1", 0, false);
        QCOMPARE(f->take(), (QStringList{"readyChanged false", "readyChanged false"}));
        QVERIFY(!c->active);
        QTest::qWait(50);
        QCOMPARE(f->server.connectionsAccepted(), 0);
    }

    // Names five reasons for which openChannelFrom must refuse. The first three lie in the other
    // client, the fourth in the room argument and the last in using one client for both roles.
    void browsingIsRefusedUnlessTheOtherConnectionAllowsIt_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("no separate chat channels") << "caps";
        QTest::newRow("other not ready") << "notReady";
        QTest::newRow("other observing") << "observing";
        QTest::newRow("empty room") << "emptyRoom";
        QTest::newRow("itself") << "self";
    }

    // The client that would browse is already observing when the call is made. A refusal must
    // leave that connection as it was, so the checks look for unchanged flags, no events and no
    // new connection.
    void browsingIsRefusedUnlessTheOtherConnectionAllowsIt()
    {
        QFETCH(QString, situation);
        ChatClient* browse = f->make();
        QVERIFY(f->observe(browse));
        ChatClient* main = f->client;
        // Changed before main connects, so that main's own handshake carries the reduced
        // capabilities.
        if (situation == "caps")
            f->server.capabilities.separateChatChannels = false;
        // For "notReady" neither branch runs, which leaves main unopened.
        if (situation == "observing")
            QVERIFY(f->observe(main));
        else if (situation != "notReady")
            QVERIFY(f->openChat(main));
        const int accepted = f->server.connectionsAccepted();
        // Empties the record so that the final check covers the refused call alone.
        f->take();

        ChatClient* target = situation == "self" ? main : browse;
        const bool wasObserving = target->observing;
        QVERIFY(!target->openChannelFrom(*main, situation == "emptyRoom" ? QString() : "cellar"));
        QVERIFY(target->active && target->ready);
        QCOMPARE(target->observing, wasObserving);
        QVERIFY(!target->browse);
        QTest::qWait(50);
        QCOMPARE(f->server.connectionsAccepted(), accepted);
        QVERIFY(f->events.isEmpty());
    }

    // The auth line is swallowed, so the connection stands but never becomes ready. 5000 ms are
    // still allowed, and 5001 ms are too many.
    void notReadyWithin5000MsIsAbortedAndRetriedAtOnce()
    {
        ChatClient* c = f->client;
        f->server.behaviours["auth"].silent = true;
        c->open(f->server.host(), f->server.port(), "s");
        QVERIFY(f->server.waitForCount("auth", 1));
        f->tick(5000);
        QCOMPARE(c->socket.state(), QAbstractSocket::ConnectedState);
        f->tick(1);
        QVERIFY(f->waitUnconnected());
        QVERIFY(testsupport::waitUntil([&] { return f->server.openConnections().isEmpty(); }, 5000));
        QCOMPARE(c->attempts, 1);
        // This tick adds 500 ms, less than the 1000 ms between two session attempts. The retry
        // still happens, because the spacing counts from the start of the attempt, which is 5501
        // ms ago by now, and not from the abort.
        f->tick();
        QCOMPARE(c->attempts, 2);
        QVERIFY(f->server.waitForCount("auth", 2));

        // Now answered: ready resets the count.
        f->server.behaviours.clear();
        f->tick(5001);
        QVERIFY(f->waitUnconnected());
        f->tick();
        QVERIFY(f->waitReady());
        QCOMPARE(c->attempts, 0);
    }

    // With pings unanswered nothing arrives from the server. Silence of 30000 ms is tolerated, one
    // millisecond more drops the connection, and the next tick rebuilds it.
    void aReadyConnectionSilentFor30000MsIsRebuilt()
    {
        ChatClient* c = f->client;
        f->server.answerPings = false;
        QVERIFY(f->openChat());
        f->take();
        f->tick(30000);
        QCOMPARE(c->socket.state(), QAbstractSocket::ConnectedState);
        QVERIFY(c->ready);
        f->tick(1);
        QVERIFY(!c->ready);
        QCOMPARE(f->take(), QStringList{"readyChanged false"});
        f->tick();
        QVERIFY(f->waitReady());
        QCOMPARE(f->server.connectionsAccepted(), 2);
        // The page seen before the drop makes the new connection catch up instead.
        QVERIFY(testsupport::waitUntil([&] { return f->server.countOf("history") == 2; }, 5000));
        // The room has no messages, so the newest id is 0. The request must still use after_id:
        // having seen a page, even an empty one, is what switches from loading the newest page to
        // catching up.
        QCOMPARE(f->server.lastOf("history").value("after_id").toString(), QStringLiteral("0"));
        QCOMPARE(f->take(), QStringList{"readyChanged true"});
    }

    // The ping goes out when more than 10000 ms have passed, so tick(10000) and a further tick(0)
    // at the same time stay quiet. The second ping needs another 10001 ms, counted from the first.
    void sessionConnectionsPingEvery10000Ms()
    {
        QVERIFY(f->openChat());
        f->tick(10000);
        f->tick(0);
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("ping"), 0);
        f->tick(1);
        QVERIFY(f->server.waitForCount("ping", 1));
        QCOMPARE(f->server.lastOf("ping"), (QJsonObject{{"type", "ping"}}));
        f->tick(10000);
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("ping"), 1);
        f->tick(1);
        QVERIFY(f->server.waitForCount("ping", 2));
        QCOMPARE(f->server.countOf("roster"), 0);
    }

    // Leaves a history request and a profile registration open at the same time, lets both expire,
    // and then sends their answers late.
    void unansweredHistoryAndProfileRequestsTimeOutAfter5000Ms()
    {
        ChatClient* c = f->client;
        f->server.behaviours["history"].silent = true;
        f->server.behaviours["profile_register"].silent = true;
        c->open(f->server.host(), f->server.port(), "s");
        QVERIFY(f->waitReady(c, false));
        QVERIFY(f->server.waitForCount("history", 1)); // the latest page, asked for on ready
        c->registerProfile(QJsonObject{{"profile_id", "p"}});
        QVERIFY(f->server.waitForCount("profile_register", 1));
        // Both ids are copied now because the timeout clears the client's fields, and the late
        // answers further down need them.
        const QString staleHistory = c->historyRequestId;
        const QString staleProfile = c->profileRequestId;
        f->take();

        f->tick(5000);
        QVERIFY(f->events.isEmpty());
        f->tick(1);
        QCOMPARE(f->take(), (QStringList{"profileRejected Сервер не ответил на запрос профиля",
                                         "error История не получена; повторите запрос."}));
        QVERIFY(c->historyRequestId.isEmpty() && c->profileRequestId.isEmpty());
        // A registration given up on after it went out may still be taken.
        QVERIFY(c->profileOutcomeUnsure);
        // The server may have carried out a registration whose answer was lost. The id is
        // therefore kept as stale, so that a late answer is recognised, and it is removed again
        // once that answer has come.
        QCOMPARE(c->staleProfileRequests, QStringList{staleProfile});

        // Late answers count no more.
        const int connection = f->connectionOf();
        f->server.send(connection, {{"type", "history"}, {"request_id", staleHistory}, {"messages", QJsonArray{}}});
        f->server.send(connection, {{"type", "profile_ready"}, {"request_id", staleProfile}, {"profile", QJsonObject{}}});
        QVERIFY(f->settle());
        QVERIFY(f->events.isEmpty());
        QVERIFY(c->staleProfileRequests.isEmpty());
        QVERIFY(c->history(0)); // one request at a time, and the slot is free again
    }

    // Observing has no limit on attempts. Forty refusals are far beyond the five after which a
    // session gives up, and the attempts stay 5000 ms apart.
    void observeModeRetriesEvery5000MsWithoutEnd()
    {
        ChatClient* c = f->client;
        QVERIFY(f->server.setRefusing(true));
        c->observe(f->server.host(), f->server.port(), false);
        for (int attempt = 1; attempt <= 40; ++attempt) {
            QCOMPARE(c->attempts, attempt);
            QVERIFY(f->waitUnconnected());
            f->tick(4500);
            QCOMPARE(c->attempts, attempt);
            f->tick(500);
        }
        QVERIFY(c->active && c->observing);
        // The last tick has already begun attempt 41, but its failure hasn't been waited for, so
        // 40 reports are expected here.
        QCOMPARE(f->events.count(Interrupted), 40);
        QVERIFY(!f->events.contains("error Чат недоступен. Переподключитесь к серверу."));

        // A server that accepts but never answers the roster: aborted after 5 s, then retried.
        f->server.behaviours["roster"].silent = true;
        // Attempt 41 has to fail before the server accepts again, otherwise it might get through
        // and spoil the count of rounds.
        QVERIFY(f->waitUnconnected());
        QVERIFY(f->server.setRefusing(false));
        f->tick(5000);
        for (int round = 1; round <= 3; ++round) {
            QVERIFY(f->server.waitForCount("roster", round));
            f->tick(5000);
            QCOMPARE(c->socket.state(), QAbstractSocket::ConnectedState);
            // This reaches 5500 ms, past the answer limit and also past the retry spacing, so
            // tick(0) can reconnect without moving the clock. Three rounds and the reconnect after
            // the last one make the 4 connections checked below.
            f->tick(500);
            QVERIFY(f->waitUnconnected());
            f->tick(0);
        }
        QVERIFY(f->server.waitForConnections(4));
        QVERIFY(c->active && c->observing);
    }

    // Attempts start at 0, 1000, 2000, 3000 and 4000 ms. The fifth failure alone doesn't close the
    // client; that happens on the tick at 4500 ms.
    void aSessionGivesUpAfterFiveRefusedAttempts()
    {
        ChatClient* c = f->client;
        QVERIFY(f->server.setRefusing(true));
        const qint64 opened = f->now;
        c->open(f->server.host(), f->server.port(), "s");
        for (int attempt = 1; attempt <= 4; ++attempt) {
            QCOMPARE(c->attempts, attempt);
            QVERIFY(f->waitUnconnected());
            f->tick(999);
            QCOMPARE(c->attempts, attempt);
            f->tick(1);
        }
        QCOMPARE(c->attempts, 5);
        QVERIFY(f->waitUnconnected());
        QVERIFY(c->active);
        f->tick(); // the first tick after the fifth failure
        QVERIFY(!c->active);
        QCOMPARE(f->now - opened, 4500);
        QStringList expected(5, Interrupted);
        expected << "readyChanged false" << "error Чат недоступен. Переподключитесь к серверу.";
        expected.prepend("readyChanged false"); // the close that opening starts with
        QCOMPARE(f->take(), expected);
        // Once closed, the client must not start again by itself, however much time goes by.
        f->tick(5000);
        QCOMPARE(c->attempts, 5);
        QVERIFY(f->events.isEmpty());
    }

    // Closing has to settle messages that were never acknowledged, and must do so before it tells
    // receivers that the client is no longer ready.
    void closeReportsUnconfirmedMessagesBeforeTheReadyChange()
    {
        ChatClient* c = f->client;
        f->server.behaviours["send"].silent = true;
        QVERIFY(f->openChat());
        // Room and media are changed after opening so that the checks can tell values that close
        // keeps from values it resets.
        c->room = QStringLiteral("cellar");
        c->media = true;
        for (const char* text : {"one", "two", "three"})
            QVERIFY(!c->sendMessage(QString::fromLatin1(text), 0).isEmpty());
        QVERIFY(f->server.waitForCount("send", 3));
        f->take();
        c->close();
        QStringList events = f->take();
        QCOMPARE(events.size(), 4);
        QCOMPARE(events.last(), QStringLiteral("readyChanged false"));
        events.removeLast();
        // The order of the three delivery reports isn't part of the contract, so they are sorted
        // first. Alphabetically "three" comes before "two".
        events.sort();
        QCOMPARE(events, (QStringList{"delivery Доставка не подтверждена one", "delivery Доставка не подтверждена three",
                                      "delivery Доставка не подтверждена two"}));
        // Closing drops the session, the pending messages and the capabilities. Host, port, room
        // and the media flag stay for a later opening.
        QVERIFY(c->pending.isEmpty() && !c->active && !c->ready && c->session.isEmpty());
        QCOMPARE(c->host, f->server.host());
        QCOMPARE(c->port, f->server.port());
        QCOMPARE(c->room, QStringLiteral("cellar"));
        QVERIFY(c->media);
        QVERIFY(!c->caps.messageDelete && !c->caps.userPing);
        QVERIFY(testsupport::waitUntil([&] { return f->server.openConnections().isEmpty(); }, 5000));
    }

    // The limit includes the line feed: a line of 1048576 bytes passes, one more byte must cost
    // the connection and not be sent in part.
    void outgoingLinesAreBoundedTo1MiB()
    {
        ChatClient* c = f->client;
        QVERIFY(f->openChat());
        // 36 characters is the length of a UUID in text form, so the line keeps its size if the
        // client puts an id of its own in this place.
        const QString id36(36, QLatin1Char('x'));
        const auto lineFor = [&](qsizetype padding) {
            return QJsonObject{{"type", "music_pad"}, {"request_id", id36}, {"pad", QString(padding, QLatin1Char('p'))}};
        };
        // Measures the line with an empty pad. A "p" takes one byte and needs no escaping, so each
        // character of padding adds exactly one byte to that.
        const qsizetype overhead = compactLine(lineFor(0)).size();
        c->musicCommand(lineFor(1048576 - overhead));
        QVERIFY(f->server.waitForCount("music_pad", 1, 10000));
        // The server's raw line lacks the line feed, hence the added 1.
        QCOMPARE(f->server.received.last().raw.size() + 1, 1048576);
        QVERIFY(c->ready);

        c->musicCommand(lineFor(1048576 - overhead + 1));
        QVERIFY(!c->ready);
        QVERIFY(testsupport::waitUntil([&] { return f->server.openConnections().isEmpty(); }, 5000));
        QCOMPARE(f->server.countOf("music_pad"), 1);
    }

    // Sends recognisable marker values through the paths that handle them, including two that
    // fail, and then searches the captured log for them.
    void theTokenTheProfileSecretAndFileDataNeverReachTheLog()
    {
        testsupport::LogCapture log;
        testsupport::TemporaryFolder folder;
        ChatClient* c = f->client;
        const QString token = QStringLiteral("TOKEN-4f1c9e7a2b");
        const QString secret = QStringLiteral("SECRET-8d2e6b0c1a");
        // The marker is 16 bytes long, so 200 repeats give 3200 bytes and the first 16 bytes are
        // one complete marker.
        const QByteArray data = QByteArray("FILEDATA-3a7b9c ").repeated(200);

        // Registration held in observe mode, then sent; a session with a token; an upload and a
        // download, one of them failing; a connection that is aborted and closed.
        c->observe(f->server.host(), f->server.port(), false);
        c->registerProfile(QJsonObject{{"profile_id", "p"}, {"profile_secret", secret}});
        QVERIFY(f->waitReady() && f->server.waitForCount("profile_register", 1));
        c->open(f->server.host(), f->server.port(), token);
        QVERIFY(f->waitReady());
        c->registerProfile(QJsonObject{{"profile_id", "p"}, {"profile_secret", secret}});
        QVERIFY(folder.writeFile("up.bin", data));
        QVERIFY(c->sendFile(folder.filePath("up.bin")));
        QVERIFY(testsupport::waitUntil([&] { return f->events.contains("finished true"); }));
        QJsonObject attachment = f->server.addFile("down.bin", data);
        // The altered digest can't match the file, so the download fails at the end, where a
        // message is logged.
        attachment.insert("sha256", QString(64, 'f'));
        QVERIFY(c->downloadFile(attachment, folder.filePath("down.bin")));
        QVERIFY(testsupport::waitUntil([&] { return f->events.contains("finished false"); }));
        // File data sent as a bare line isn't a JSON object, which forces the path that reports
        // unreadable input.
        f->server.sendRaw(f->connectionOf(), data + "\n");
        QVERIFY(testsupport::waitUntil([&] { return !c->ready; }));
        c->close();

        const QString all = log.messages().join(QLatin1Char('\n'));
        // These three lines prove that the capture worked and that the failing paths really logged
        // something. Without them an empty log would pass the search below.
        QVERIFY(all.contains("[void ChatClient::open(const QString&, quint16, const QString&)] — "));
        QVERIFY(all.contains("Digest mismatch"));
        QVERIFY(all.contains("not a JSON object"));
        // File data is looked for both as plain text and in the Base64 form it has on the wire.
        // Sixteen Base64 characters stand for its first 12 bytes.
        for (const QString& hidden : {token, secret, QString::fromLatin1(data.left(16)), QString::fromLatin1(data.toBase64().left(16))})
            QVERIFY2(!all.contains(hidden), qPrintable(hidden));
    }

    // Unlike close, destroying a client with a message outstanding must not emit a delivery report
    // or a ready change, since receivers may be going away too.
    void destructionReportsNothing()
    {
        ChatClient* c = f->client;
        f->server.behaviours["send"].silent = true;
        QVERIFY(f->openChat());
        c->sendMessage("left unconfirmed", 0);
        f->take();
        // Destroys the clients, so c must not be used after this line. The fixture itself lives on
        // and keeps the event list and the server.
        f->clients.clear();
        QVERIFY(f->events.isEmpty());
        QVERIFY(testsupport::waitUntil([&] { return f->server.openConnections().isEmpty(); }, 5000));
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the generated .moc has to be included at the
// end, after the class is complete.
QUORLANE_GUILESS_TEST_MAIN(TestChatConnection)
#include "tst_chat_connection.moc"
