/*
 * Feeds a connected ChatClient with hand-made server events and checks which of them it reports,
 * ignores, or answers by dropping the connection. Most tests pair a table of events with one body
 * that opens the client in the wanted mode, sends the event and compares the collected reports.
 * The mode matters: an observing client aborts on types it doesn't expect, while a session ignores
 * them. The last two tests go further, first with malformed input in four modes, then with
 * receivers that close or reopen the client in the middle of a burst. Server capabilities and the
 * media flag have to be set before the client opens.
 */
#include "chat_fixture.h"

#include "tests/support/temp_folders.h"
#include "tests/support/test_main.h"

using testsupport::FakeChatServer;
using testsupport::TemporaryFolder;
using testsupport::waitUntil;

namespace {

// The id is text, as the client expects it; a table further down covers an id sent as a number.
// The fixed time keeps the rows identical from run to run.
QJsonObject chatMessage(const QString& id, const QString& body = QStringLiteral("text"))
{
    return {{"id", id}, {"nickname", "bob"}, {"body", body}, {"created_at", qint64(1700000000000)}};
}

// Gives the texts u0, u1 and so on, which lets a table ask for a list exactly at a limit or one
// past it.
QJsonArray texts(int count, const QString& prefix = QStringLiteral("u"))
{
    QJsonArray out;
    for (int i = 0; i < count; ++i)
        out.append(prefix + QString::number(i));
    return out;
}

// Builds entries with distinct nicknames from user0 upwards, so that the count reported by the
// client can't shrink through duplicates.
QJsonArray users(int count)
{
    QJsonArray out;
    for (int i = 0; i < count; ++i)
        out.append(QJsonObject{{"nickname", QStringLiteral("user%1").arg(i)}});
    return out;
}

// A line the server would never send on its own, as one raw write.
QByteArray line(const QJsonObject& object)
{
    // compactLine ends the object with its line feed, so results can be joined into one block of
    // several events.
    return compactLine(object);
}

// A JSON object line of exactly `size` bytes before its line feed.
QByteArray objectOfSize(qsizetype size)
{
    // The opening takes 25 bytes and the ending 2, so a size of 100 gets 73 letters in between. A
    // size below 27 can't be met. The type "padding" is one the client doesn't know, which matters
    // for the expected results.
    QByteArray out = R"({"type":"padding","pad":")";
    const QByteArray end = R"("})";
    out.append(QByteArray(size - out.size() - end.size(), 'a'));
    out.append(end);
    return out;
}

} // namespace

// A receiver with one argument-less slot, so that any signal can reach a plain function.
class Hook : public QObject
{
    Q_OBJECT

public:
    // The parent owns the hook, so one created with new goes away together with the client it
    // listens to.
    Hook(std::function<void()> function, QObject* parent) : QObject(parent), fire(std::move(function)) {}
    // Connecting by QMetaMethod needs the slot in that form. Qt allows a slot to take fewer
    // arguments than the signal sends, so run() fits whatever signature the signal has.
    static QMetaMethod slot() { return staticMetaObject.method(staticMetaObject.indexOfSlot("run()")); }

public slots:
    // Runs directly inside the emitting call when both objects share a thread, which is what lets
    // a receiver interfere in the middle of an event.
    void run() { fire(); }

private:
    std::function<void()> fire;
};

// Uses the inherited fixture f like the connection tests. One test replaces it for each mode and
// another for each round, so references into an old fixture must not be kept across rounds.
class TestChatEvents : public ChatTest
{
    Q_OBJECT

    // Sends `event` to the client's connection and waits until it has been handled.
    bool deliver(const QJsonObject& event, ChatClient* c = nullptr)
    {
        // Without c the main client is meant. The connection must be open already, and the result
        // belongs in QVERIFY, because a failed wait would otherwise show up later as a puzzling
        // difference in the events.
        f->server.send(f->connectionOf(c), event);
        return f->settle(c);
    }

private slots:
    // The time has to come before the event it arrived with, so that receivers can use it when
    // they handle that event.
    void serverTimeIsReportedFirstForEveryEvent()
    {
        QVERIFY(f->openChat());
        f->take();
        // Connected after the opening and after take(), so times from the handshake don't enter
        // the list.
        QObject::connect(f->client, &ChatClient::serverTime, f->client,
                         [this](qlonglong t) { f->events << QStringLiteral("time %1").arg(t); });
        QVERIFY(deliver({{"type", "message"}, {"message", chatMessage("9")}, {"server_time", 123}}));
        // From here on the server adds no time of its own. An event without a time and one whose
        // time is text both report 0, and an unknown type still reports its time although nothing
        // else follows.
        f->server.serverTimeMs = -1;
        QVERIFY(deliver({{"type", "message"}, {"message", chatMessage("10")}}));
        QVERIFY(deliver({{"type", "no such event"}}));
        QVERIFY(deliver({{"type", "message"}, {"message", chatMessage("11")}, {"server_time", "soon"}}));
        QCOMPARE(f->take(), (QStringList{"time 123", "message 9", "time 0", "message 10", "time 0", "time 0", "message 11"}));
    }

    // The chunk size is rounded down to 16384, 131072 or 524288, and the window is then fitted to
    // it. For 600000 and 20 the chunk becomes 524288 and the window 2, since two such chunks make
    // 1 MiB; for 200000 and 20 it is 131072 and 8, again 1 MiB.
    void readyMapsTheTransferCapabilities_data()
    {
        QTest::addColumn<QJsonValue>("chunk");
        QTest::addColumn<QJsonValue>("window");
        QTest::addColumn<qint64>("chunkBytes");
        QTest::addColumn<int>("windowSize");
        const QJsonValue absent(QJsonValue::Undefined);
        QTest::newRow("both absent") << absent << absent << qint64(16384) << 1;
        QTest::newRow("200000 and 20") << QJsonValue(200000) << QJsonValue(20) << qint64(131072) << 8;
        QTest::newRow("600000 and 20") << QJsonValue(600000) << QJsonValue(20) << qint64(524288) << 2;
        QTest::newRow("600000 and 0") << QJsonValue(600000) << QJsonValue(0) << qint64(524288) << 1;
        QTest::newRow("600000, window absent") << QJsonValue(600000) << absent << qint64(524288) << 1;
        // One byte short of a step falls back to the step below, here 16384, and a window of 3 is
        // small enough to stay. The next row sits exactly on the step.
        QTest::newRow("131071 and 3") << QJsonValue(131071) << QJsonValue(3) << qint64(16384) << 3;
        QTest::newRow("131072 and 8") << QJsonValue(131072) << QJsonValue(8) << qint64(131072) << 8;
        QTest::newRow("524287 and 9") << QJsonValue(524287) << QJsonValue(9) << qint64(131072) << 8;
        QTest::newRow("524288 and 2") << QJsonValue(524288) << QJsonValue(2) << qint64(524288) << 2;
        // 1e30 doesn't fit into 64 bits, so it has to be limited as a floating-point number before
        // it is converted. A negative window is raised to 1.
        QTest::newRow("huge chunk, negative window") << QJsonValue(1e30) << QJsonValue(-7) << qint64(524288) << 1;
        // The low 32 bits of 2^62 are zero. Narrowing the window to int before limiting it would
        // give 0 and then 1, while the right answer is 2.
        QTest::newRow("2^62 and 2^62") << QJsonValue(4611686018427387904.0) << QJsonValue(4611686018427387904.0)
                                       << qint64(524288) << 2;
        QTest::newRow("negative chunk") << QJsonValue(-1) << QJsonValue(4) << qint64(16384) << 4;
        // Digits sent as text don't count as numbers, so both values fall back to the defaults.
        QTest::newRow("texts") << QJsonValue("600000") << QJsonValue("4") << qint64(16384) << 1;
        // Fractions are cut off and not rounded: 2.9 gives a window of 2.
        QTest::newRow("fractions") << QJsonValue(131072.5) << QJsonValue(2.9) << qint64(131072) << 2;
        QTest::newRow("objects") << QJsonValue(QJsonObject{}) << QJsonValue(QJsonArray{}) << qint64(16384) << 1;
    }

    // The values travel in the ready reply, so they are set on the server before the client opens.
    void readyMapsTheTransferCapabilities()
    {
        QFETCH(QJsonValue, chunk);
        QFETCH(QJsonValue, window);
        QFETCH(qint64, chunkBytes);
        QFETCH(int, windowSize);
        f->server.capabilities.fileChunkBytes = chunk;
        f->server.capabilities.fileWindow = window;
        QVERIFY(f->openChat());
        QCOMPARE(f->client->caps.fileChunkBytes, chunkBytes);
        QCOMPARE(f->client->caps.fileWindow, windowSize);
        // The sizes belong to one connection, so closing must bring back the defaults and not
        // carry them over to another server.
        f->client->close();
        QCOMPARE(f->client->caps.fileChunkBytes, qint64(16384));
        QCOMPARE(f->client->caps.fileWindow, 1);
    }

    // Accepted is the number 2 and nothing that merely resembles it: text, a fraction, true and an
    // absent key all fail.
    void aReadyOfAnotherVersionClosesTheClient_data()
    {
        QTest::addColumn<QJsonValue>("version");
        QTest::newRow("3") << QJsonValue(3);
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("text 2") << QJsonValue("2");
        QTest::newRow("2.5") << QJsonValue(2.5);
        QTest::newRow("true") << QJsonValue(true);
    }

    // Sends a second ready over a working connection. A wrong version closes the client for good,
    // unlike other bad input, after which it would reconnect.
    void aReadyOfAnotherVersionClosesTheClient()
    {
        QFETCH(QJsonValue, version);
        ChatClient* c = f->client;
        f->server.behaviours["send"].silent = true;
        QVERIFY(f->openChat());
        // A message left unanswered shows in the events that the regular close ran, with its
        // delivery report before the ready change.
        c->sendMessage("waiting", 0);
        QVERIFY(f->server.waitForCount("send", 1));
        f->take();
        // These capabilities differ from the defaults, so the checks below would notice if they
        // had been taken over in spite of the refused version.
        QJsonObject ready{{"type", "ready"}, {"file_chunk_bytes", 600000}, {"file_window", 2}, {"music_v1", true}};
        if (!version.isUndefined())
            ready.insert("version", version);
        f->server.send(f->connectionOf(), ready);
        QVERIFY(waitUntil([&] { return !c->active; }));
        QCOMPARE(f->take(), (QStringList{"delivery Доставка не подтверждена waiting", "readyChanged false"}));
        QCOMPARE(c->caps.fileChunkBytes, qint64(16384));
        QCOMPARE(c->caps.fileWindow, 1);
        QVERIFY(!c->caps.musicV1);
        // 5000 ms is well past the retry spacing of a session, so a client that had merely lost
        // its connection would be back by now.
        f->tick(5000);
        QTest::qWait(30);
        QCOMPARE(f->server.connectionsAccepted(), 1); // no reconnect follows
    }

    // A row either aborts the connection or gives the single event to expect. An empty report on a
    // tolerated row means the event is dropped in silence.
    void observeModeAcceptsOnlyItsEvents_data()
    {
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<bool>("aborts");
        QTest::addColumn<QString>("report");
        QTest::newRow("message") << QJsonObject{{"type", "message"}, {"message", chatMessage("1")}} << true << "";
        QTest::newRow("ack") << QJsonObject{{"type", "ack"}, {"message", chatMessage("1")}} << true << "";
        // Ready belongs to the session handshake. An observing client becomes ready through its
        // roster reply, so this type is out of place here even with the right version.
        QTest::newRow("ready") << QJsonObject{{"type", "ready"}, {"version", 2}} << true << "";
        QTest::newRow("pong") << QJsonObject{{"type", "pong"}} << true << "";
        QTest::newRow("unknown") << QJsonObject{{"type", "surprise"}} << true << "";
        QTest::newRow("no type") << QJsonObject{{"message", chatMessage("1")}} << true << "";
        QTest::newRow("channel_history") << QJsonObject{{"type", "channel_history"}} << true << "";
        QTest::newRow("user_ping") << QJsonObject{{"type", "user_ping"}, {"sender", "bob"}} << true << "";
        QTest::newRow("member_moved") << QJsonObject{{"type", "member_moved"}} << true << "";
        QTest::newRow("history, not asked for") << QJsonObject{{"type", "history"}, {"messages", QJsonArray{}}} << false << "";
        QTest::newRow("profile") << QJsonObject{{"type", "profile"}, {"profile", QJsonObject{{"nickname", "bob"}}}} << false
                                 << "profile bob";
        // Four Base64 characters without padding hold three bytes, which is the size reported.
        QTest::newRow("thumbnail") << QJsonObject{{"type", "thumbnail"}, {"nickname", "bob"}, {"jpeg", "AAEC"}} << false
                                   << "thumbnail bob 3";
        QTest::newRow("error") << QJsonObject{{"type", "error"}, {"reason", "нет"}} << false << "error нет";
        QTest::newRow("messages_removed") << QJsonObject{{"type", "messages_removed"}, {"room", "lobby"}, {"ids", QJsonArray{"3"}}}
                                          << false << "removed 1";
        QTest::newRow("rooms_updated") << QJsonObject{{"type", "rooms_updated"}, {"rooms", QJsonArray{QJsonObject{}}}} << false
                                       << "rooms 1";
        // A reply whose id matches no open request is ignored and doesn't count as a breach. It
        // may simply be late.
        QTest::newRow("profile_ready, stale") << QJsonObject{{"type", "profile_ready"}, {"request_id", "x"}} << false << "";
        QTest::newRow("file_reply, foreign") << QJsonObject{{"type", "file_reply"}, {"request_id", "x"}} << false << "";
        // Music events are tolerated while observing but not passed on, whereas a ready session
        // with the capability reports them.
        QTest::newRow("music") << QJsonObject{{"type", "music_state"}} << false << "";
    }

    // In the aborting case the lone ready change also proves that the content of the event wasn't
    // reported first.
    void observeModeAcceptsOnlyItsEvents()
    {
        QFETCH(QJsonObject, event);
        QFETCH(bool, aborts);
        QFETCH(QString, report);
        ChatClient* c = f->client;
        QVERIFY(f->observe());
        f->take();
        f->server.send(f->connectionOf(), event);
        if (aborts) {
            QVERIFY(waitUntil([&] { return !c->ready; }));
            QCOMPARE(f->take(), QStringList{"readyChanged false"});
            // The client is still observing after the abort, so the retry rules apply to it.
            QVERIFY(c->active && c->observing);
            return;
        }
        QVERIFY(f->settle());
        QCOMPARE(f->take(), report.isEmpty() ? QStringList() : QStringList{report});
        QVERIFY(c->ready);
    }

    // A registration can be pending while the client observes, so its refusal must get through.
    // The answer carries the client's current request id, without which it would count as stale.
    void profileAndFileAnswersAreHandledBeforeTheObserveCheck()
    {
        ChatClient* c = f->client;
        QVERIFY(f->observe());
        f->server.behaviours["profile_register"].silent = true;
        c->registerProfile(QJsonObject{{"profile_id", "p"}});
        QVERIFY(f->server.waitForCount("profile_register", 1));
        f->take();
        QVERIFY(deliver({{"type", "profile_error"}, {"request_id", c->profileRequestId}, {"reason", "занято"}}));
        QCOMPARE(f->take(), QStringList{"profileRejected занято"});
        QVERIFY(c->ready);
    }

    // "256/300" stands for 256 users in the room and 300 in the directory. A room list over the
    // limit of 256 ends the connection, whereas a directory over the limit is left out and the
    // rest of the reply is used.
    void rosterRepliesAreChecked_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("aborts");
        QTest::addColumn<QStringList>("report");
        QTest::newRow("256 users, 300 in the directory") << "256/300" << false
                                                         << QStringList{"readyChanged true", "roster 256", "rooms 1"};
        QTest::newRow("256 users, 256 in the directory") << "256/256" << false
                                                         << QStringList{"readyChanged true", "roster 256", "directory 256", "rooms 1"};
        QTest::newRow("257 users") << "257" << true << QStringList();
        QTest::newRow("users not an array") << "object" << true << QStringList();
        QTest::newRow("foreign request id") << "foreign" << true << QStringList();
        // Rooms of the wrong type cost just the rooms event. The user lists are still reported and
        // the client becomes ready.
        QTest::newRow("rooms not an array") << "rooms" << false << QStringList{"readyChanged true", "roster 1", "directory 0"};
    }

    // Alters the server's real reply instead of composing one, so fields that aren't under test,
    // such as the matching request id, remain valid.
    void rosterRepliesAreChecked()
    {
        QFETCH(QString, change);
        QFETCH(bool, aborts);
        QFETCH(QStringList, report);
        ChatClient* c = f->client;
        f->server.behaviours["roster"].rewrite = [change](QJsonObject reply, const QJsonObject&) {
            if (change.startsWith("256")) {
                reply.insert("users", users(256));
                // mid(4) skips "256/", so "256/300" leaves "300" and gives 300 directory entries.
                reply.insert("all_users", users(change.mid(4).toInt()));
            } else if (change == "257") {
                reply.insert("users", users(257));
            } else if (change == "object") {
                reply.insert("users", QJsonObject{});
            } else if (change == "foreign") {
                reply.insert("request_id", "someone else's");
            } else if (change == "rooms") {
                reply.insert("users", users(1));
                reply.insert("rooms", "r1");
            }
            return reply;
        };
        c->observe(f->server.host(), f->server.port(), false);
        // Removes the ready change with which observe begins. No reply can have been handled yet,
        // because no event loop has run in between.
        f->take();
        QVERIFY(f->server.waitForCount("roster", 1));
        if (aborts) {
            QVERIFY(f->waitUnconnected());
            QVERIFY(!c->ready && c->active);
            // The client wasn't ready before the bad reply, yet the abort reports the change all
            // the same.
            QCOMPARE(f->take(), QStringList{"readyChanged false"});
            return;
        }
        QVERIFY(f->waitReady());
        QCOMPARE(f->take(), report);
    }

    // The sender's name is limited to 64 characters, and a ping is shown just on a chat connection
    // whose server offers the capability. The confirmation of a ping one has sent isn't tied to
    // the chat connection.
    void userPings_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<QString>("report");
        // 36 Cyrillic letters and 64 times "b" make 100 characters. The cut keeps the 36 letters
        // and 28 of the "b". Counting UTF-8 bytes would end elsewhere, since the letters take two
        // bytes apiece.
        const QString hundred = QString(36, QChar(0x0416)) + QString(64, 'b');
        QTest::newRow("100 characters cut to 64") << "chat" << QJsonObject{{"type", "user_ping"}, {"sender", hundred}}
                                                  << "pinged by " + hundred.left(64);
        // 63 letters are followed by a character that takes two UTF-16 units, so a cut after 64
        // units would split it. The pair is kept whole and the result is 65 units long; the "x"
        // behind it is dropped.
        QTest::newRow("a pair is not split") << "chat"
                                             << QJsonObject{{"type", "user_ping"}, {"sender", QString(63, 'a') + QString::fromUcs4(U"\U0001F600x")}}
                                             << "pinged by " + QString(63, 'a') + QString::fromUcs4(U"\U0001F600");
        QTest::newRow("empty sender") << "chat" << QJsonObject{{"type", "user_ping"}, {"sender", ""}} << "";
        QTest::newRow("sender not text") << "chat" << QJsonObject{{"type", "user_ping"}, {"sender", 5}} << "";
        QTest::newRow("on a browse connection") << "browse" << QJsonObject{{"type", "user_ping"}, {"sender", "bob"}} << "";
        QTest::newRow("on a media connection") << "media" << QJsonObject{{"type", "user_ping"}, {"sender", "bob"}} << "";
        QTest::newRow("without the capability") << "nocaps" << QJsonObject{{"type", "user_ping"}, {"sender", "bob"}} << "";
        QTest::newRow("ping sent") << "chat" << QJsonObject{{"type", "user_ping_sent"}, {"target", "eve"}} << "ping sent eve";
        QTest::newRow("ping sent on a media connection") << "media" << QJsonObject{{"type", "user_ping_sent"}, {"target", "eve"}}
                                                         << "ping sent eve";
    }

    // The capability and the media flag are set before the opening, because both take effect
    // during the handshake.
    void userPings()
    {
        QFETCH(QString, connection);
        QFETCH(QJsonObject, event);
        QFETCH(QString, report);
        ChatClient* c = f->client;
        f->server.capabilities.userPing = connection != "nocaps";
        if (connection == "browse") {
            // A browse connection has to be derived from another ready client, which then stays
            // open beside it. Events go to c, the browsing one.
            ChatClient* main = f->make();
            QVERIFY(f->openChat(main));
            QVERIFY(c->openChannelFrom(*main, "cellar"));
            QVERIFY(f->waitReady(c));
        } else {
            c->media = connection == "media";
            QVERIFY(f->openChat(c));
        }
        f->take();
        QVERIFY(deliver(event));
        QCOMPARE(f->take(), report.isEmpty() ? QStringList() : QStringList{report});
    }

    // Rows with an empty report hold events that a ready session drops while staying connected.
    // Limits appear as pairs: the largest accepted value and the first one beyond it.
    void readyConnectionEvents_data()
    {
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<QStringList>("report");
        QTest::newRow("messages_removed, 200 ids") << QJsonObject{{"type", "messages_removed"}, {"room", "lobby"}, {"ids", texts(200)}}
                                                   << QStringList{"removed 200"};
        // One id too many discards the whole event. Removing just the first 200 would leave
        // receivers with a half-applied deletion.
        QTest::newRow("messages_removed, 201 ids") << QJsonObject{{"type", "messages_removed"}, {"room", "lobby"}, {"ids", texts(201)}}
                                                   << QStringList();
        QTest::newRow("messages_removed, another room") << QJsonObject{{"type", "messages_removed"}, {"room", "cellar"}, {"ids", texts(1)}}
                                                        << QStringList();
        QTest::newRow("member_moved") << QJsonObject{{"type", "member_moved"}, {"room", QJsonObject{{"id", "r2"}, {"name", "Зал"}}}}
                                      << QStringList{"moved r2 Зал"};
        QTest::newRow("member_moved without a name") << QJsonObject{{"type", "member_moved"}, {"room", QJsonObject{{"id", "r2"}}}}
                                                     << QStringList();
        QTest::newRow("member_moved, room as text") << QJsonObject{{"type", "member_moved"}, {"room", "r2"}} << QStringList();
        QTest::newRow("thumbnail of 12000 bytes")
            << QJsonObject{{"type", "thumbnail"}, {"nickname", "bob"}, {"jpeg", QString::fromLatin1(QByteArray(12000, 'j').toBase64())}}
            << QStringList{"thumbnail bob 12000"};
        // The limit applies to the decoded picture and not to the longer Base64 text. At 12001
        // bytes the picture is dropped, not shortened.
        QTest::newRow("thumbnail of 12001 bytes")
            << QJsonObject{{"type", "thumbnail"}, {"nickname", "bob"}, {"jpeg", QString::fromLatin1(QByteArray(12001, 'j').toBase64())}}
            << QStringList();
        // The new list comes first, so a receiver of roomCreated can already find the room in it.
        QTest::newRow("room_created") << QJsonObject{{"type", "room_created"}, {"rooms", QJsonArray{1, 2}}, {"room", QJsonObject{{"name", "Чердак"}}}}
                                      << QStringList{"rooms 2", "roomCreated Чердак"};
        // A message with an unusable id is still reported, with an empty id. The next row shows
        // the same for a message that isn't an object.
        QTest::newRow("message with a number id") << QJsonObject{{"type", "message"}, {"message", QJsonObject{{"id", 12}}}}
                                                  << QStringList{"message "};
        QTest::newRow("message not an object") << QJsonObject{{"type", "message"}, {"message", "hi"}} << QStringList{"message "};
        QTest::newRow("history not asked for") << QJsonObject{{"type", "history"}, {"request_id", "x"}, {"messages", QJsonArray{}}}
                                               << QStringList();
        QTest::newRow("channel_history, foreign id") << QJsonObject{{"type", "channel_history"}, {"request_id", "x"}, {"room", "lobby"}}
                                                     << QStringList();
        QTest::newRow("error without an id") << QJsonObject{{"type", "error"}, {"reason", "сбой"}} << QStringList{"error сбой"};
        QTest::newRow("music") << QJsonObject{{"type", "music_queue"}} << QStringList{"music music_queue"};
        QTest::newRow("unknown") << QJsonObject{{"type", "surprise"}} << QStringList();
    }

    void readyConnectionEvents()
    {
        QFETCH(QJsonObject, event);
        QFETCH(QStringList, report);
        QVERIFY(f->openChat());
        // A known value is planted here so that the two message rows can show that an unusable id
        // doesn't set the newest id back to 0.
        f->client->lastMessageId = 5;
        f->take();
        QVERIFY(deliver(event));
        QCOMPARE(f->take(), report);
        QCOMPARE(f->client->lastMessageId, qint64(5)); // a number id counts as 0
        QVERIFY(f->client->ready);
    }

    // Sends three events for features the server didn't announce. They must have no effect, but
    // they don't break the connection either.
    void capabilityGatedEventsNeedTheirCapability()
    {
        FakeChatServer::Capabilities& caps = f->server.capabilities;
        caps.messageDelete = false;
        caps.musicV1 = false;
        caps.channelHistory = false;
        QVERIFY(f->openChat());
        f->take();
        QVERIFY(deliver({{"type", "messages_removed"}, {"room", "lobby"}, {"ids", texts(1)}}));
        QVERIFY(deliver({{"type", "music_state"}}));
        // Uses the id the client itself holds, so that a foreign id isn't what gets the event
        // ignored.
        QVERIFY(deliver({{"type", "channel_history"}, {"request_id", f->client->channelHistoryRequestId}}));
        QCOMPARE(f->take(), QStringList());
    }

    // A new request replaces the id of the one before, so the older answer comes too late even
    // though it arrives first. A matching answer uses the id up, which is why the repeated one
    // isn't reported.
    void onlyTheLatestChannelHistoryRequestIsAnswered()
    {
        ChatClient* c = f->client;
        f->server.behaviours["channel_history"].silent = true;
        QVERIFY(f->openChat());
        c->channelHistory("lobby", 0);
        const QString older = c->channelHistoryRequestId;
        c->channelHistory("lobby", 50);
        const QString latest = c->channelHistoryRequestId;
        f->take();
        QVERIFY(deliver({{"type", "channel_history"}, {"request_id", older}, {"room", "old"}}));
        QVERIFY(deliver({{"type", "channel_history"}, {"request_id", latest}, {"room", "new"}}));
        QVERIFY(deliver({{"type", "channel_history"}, {"request_id", latest}, {"room", "again"}}));
        QCOMPARE(f->take(), QStringList{"channelHistory new"});
    }

    // Until ready arrives, a session drops other events without ending the connection. The
    // message, the room list and the error sent here leave no trace, not even later.
    void sessionEventsBeforeReadyAreIgnored()
    {
        ChatClient* c = f->client;
        f->server.behaviours["auth"].silent = true;
        c->open(f->server.host(), f->server.port(), "s");
        QVERIFY(f->server.waitForCount("auth", 1));
        f->take();
        f->server.send(f->server.lastConnection(), {{"type", "message"}, {"message", chatMessage("3")}});
        f->server.send(f->server.lastConnection(), {{"type", "rooms_updated"}, {"rooms", QJsonArray{}}});
        f->server.send(f->server.lastConnection(), {{"type", "error"}, {"reason", "x"}});
        // Stands in for the withheld auth reply. The client then loads the newest page as usual,
        // and since the room is empty it reports a history without rows.
        f->server.send(f->server.lastConnection(), {{"type", "ready"}, {"version", 2}});
        QVERIFY(f->waitReady());
        QCOMPARE(f->take(), (QStringList{"readyChanged true", "history [] more=false latest=true"}));
    }

    // Bad server input in every mode; `aborts` names the modes (o: observe, c: chat, m: media,
    // t: chat with a download running) in which the connection is aborted.
    void badServerInput_data()
    {
        // Input is raw bytes so that rows can break the line format itself. Wrong types inside a
        // known event are ignored, and "o" stands on such a row just where observing doesn't allow
        // the event type in the first place.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("aborts");
        QTest::newRow("not JSON") << QByteArray("hello\n") << "ocmt";
        QTest::newRow("empty line") << QByteArray("\n") << "ocmt";
        QTest::newRow("array") << QByteArray("[1,2]\n") << "ocmt";
        QTest::newRow("string") << QByteArray("\"x\"\n") << "ocmt";
        QTest::newRow("bare carriage return") << QByteArray("\r\n") << "ocmt";
        // A carriage return doesn't end a line, so both objects count as one piece of text, and
        // that isn't valid JSON.
        QTest::newRow("carriage return between objects") << QByteArray("{\"type\":\"profile\"}\r{\"type\":\"profile\"}\n") << "ocmt";
        // At the end of a line the carriage return is ordinary JSON whitespace and does no harm.
        QTest::newRow("object ending in CR LF") << QByteArray("{\"type\":\"profile\",\"profile\":{}}\r\n") << "";
        // The length is given because the text contains a NUL, at which a plain literal would end.
        // The 20 bytes include the line feed. The line can be read but its type is unknown, so
        // just the observing client aborts.
        QTest::newRow("NUL inside a type") << QByteArray("{\"type\":\"pro\0file\"}\n", 20) << "o";
        QTest::newRow("invalid UTF-8 in a string") << QByteArray("{\"type\":\"profile\",\"x\":\"\xff\xfe\"}\n") << "ocmt";
        // The brackets are balanced, so the depth is the sole objection: Qt's JSON parser refuses
        // nesting beyond 1024 levels.
        QTest::newRow("nesting beyond the parser's depth")
            << "{\"type\":\"profile\",\"x\":" + QByteArray(3000, '[') + QByteArray(3000, ']') + "}\n" << "ocmt";
        // 1048575 bytes before the line feed are still within the limit. The line is read, and its
        // unknown type then matters while observing alone.
        QTest::newRow("0xFFFFF bytes without a line feed, then one") << objectOfSize(0xFFFFF) + "\n" << "o";
        // One byte more with no line feed in sight is given up at once in all modes, so a server
        // can't make the buffer grow without bound.
        QTest::newRow("0x100000 bytes without a line feed") << objectOfSize(0x100000) << "ocmt";
        QTest::newRow("16 MiB line") << objectOfSize(16 * 1024 * 1024) + "\n" << "ocmt";
        QTest::newRow("unknown type") << line({{"type", "surprise"}}) << "o";
        QTest::newRow("type not text") << line({{"type", 7}}) << "o";
        QTest::newRow("server_time not a number") << line({{"type", "profile"}, {"server_time", "x"}}) << "";
        QTest::newRow("history with a foreign id") << line({{"type", "history"}, {"request_id", "x"}, {"messages", 5}}) << "";
        QTest::newRow("history of wrong types") << line({{"type", "history"}, {"request_id", 1}, {"messages", "m"}, {"more", "yes"}}) << "";
        QTest::newRow("file_reply, foreign id") << line({{"type", "file_reply"}, {"request_id", "x"}, {"ok", true}, {"action", "file_get"}}) << "";
        QTest::newRow("file_reply of wrong types") << line({{"type", "file_reply"}, {"request_id", QJsonArray{}}, {"ok", "true"}, {"chunk", 3}}) << "";
        QTest::newRow("ack of wrong types") << line({{"type", "ack"}, {"request_id", 3}, {"message", QJsonArray{}}}) << "o";
        QTest::newRow("error of wrong types") << line({{"type", "error"}, {"request_id", false}, {"reason", 4}}) << "";
        QTest::newRow("rooms_updated of wrong types") << line({{"type", "rooms_updated"}, {"rooms", "all"}}) << "";
        QTest::newRow("messages_removed of wrong types") << line({{"type", "messages_removed"}, {"room", 1}, {"ids", "1"}}) << "";
        QTest::newRow("thumbnail of wrong types") << line({{"type", "thumbnail"}, {"nickname", 1}, {"jpeg", 5}}) << "";
        QTest::newRow("profile of wrong types") << line({{"type", "profile"}, {"profile", "p"}}) << "";
        QTest::newRow("room_created of wrong types") << line({{"type", "room_created"}, {"rooms", 1}, {"room", 2}}) << "o";
        // A repeated ready with the right version is accepted by a session, and capabilities of
        // the wrong type don't end the connection.
        QTest::newRow("ready of wrong types") << line({{"type", "ready"}, {"version", 2}, {"file_chunk_bytes", "big"}, {"user_ping", "yes"}}) << "o";
    }

    // Runs one input through all four modes, with a new fixture for each so that no state carries
    // over. An existing file at the download target must survive whatever happens to the
    // connection.
    void badServerInput()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, aborts);
        TemporaryFolder folder;
        for (const QChar mode : QStringLiteral("ocmt")) {
            f = std::make_unique<ChatFixture>();
            QVERIFY(f->start());
            ChatClient* c = f->client;
            const QString target = folder.filePath(QStringLiteral("download-%1").arg(mode));
            // Written before the download starts. The old contents show later whether a broken
            // transfer has touched the target.
            QVERIFY(folder.writeFile(QStringLiteral("download-%1").arg(mode), "old contents"));
            if (mode == 'o') {
                QVERIFY(f->observe());
            } else {
                c->media = mode == 'm';
                QVERIFY(f->openChat());
            }
            if (mode == 't') {
                // The server withholds the first chunk, so the transfer is certain to be running
                // when the bad input comes in.
                f->server.behaviours["file_get"].silent = true;
                QVERIFY(c->downloadFile(f->server.addFile("f.bin", QByteArray(100, 'f')), target));
                QVERIFY(f->server.waitForCount("file_get", 1));
            }
            f->take();
            f->server.sendRaw(f->connectionOf(), input);
            // A probe that every mode accepts tells a kept connection from an aborted one.
            f->server.send(f->connectionOf(), {{"type", "profile"}, {"profile", QJsonObject{{"nickname", "probe"}}}});
            const bool aborted = aborts.contains(mode);
            if (aborted) {
                // The long limit is for the 16 MiB row, which takes a while to pass through the
                // socket.
                QVERIFY2(waitUntil([&] { return !c->ready; }, 10000), qPrintable(QString(mode)));
                // After an abort the buffer must be empty, or leftover bytes would be put in front
                // of the first line of the next connection. The probe sent behind the bad input
                // must not be handled either.
                QVERIFY(c->readBuffer.isEmpty());
                QVERIFY(!c->transferRunning());
                QVERIFY(!f->events.contains("profile probe"));
                // The running download is ended before the ready change is reported.
                if (mode == 't')
                    QCOMPARE(f->events.first(), QStringLiteral("finished false"));
                QCOMPARE(f->events.last(), QStringLiteral("readyChanged false"));
                // The reconnect rules rebuild it.
                f->tick(mode == 'o' ? 5000 : 1000);
                QVERIFY(f->waitReady());
            } else {
                QVERIFY2(waitUntil([&] { return f->events.contains("profile probe"); }, 10000), qPrintable(QString(mode)));
                QVERIFY(c->ready);
                QCOMPARE(c->transferRunning(), mode == 't');
            }
            QCOMPARE(folder.readFile(QStringLiteral("download-%1").arg(mode)), QByteArray("old contents"));
            // Ends the download that is still open in mode "t" when the input was harmless, so
            // that its partial data is gone before the folder is listed.
            f->client->cancelTransfer();
        }
        const QStringList left = folder.files();
        // Just the four prepared targets may remain. A further name would be a partial file that
        // an aborted or cancelled download left behind.
        QCOMPARE(left, (QStringList{"download-c", "download-m", "download-o", "download-t"}));
    }

    void receiversMayCloseTheClientInsideAnySignal_data()
    {
        QTest::addColumn<bool>("reopen");
        QTest::newRow("close") << false;
        QTest::newRow("reopen") << true;
    }

    // One read brings a burst of events that answer everything outstanding; a receiver closes
    // (or reopens) the client at the n-th signal, for every n the burst can reach.
    void receiversMayCloseTheClientInsideAnySignal()
    {
        // Each round builds the same situation anew and interferes one signal later than the round
        // before. The loop ends when n is larger than the number of signals in the burst; 60 is
        // merely an upper bound.
        QFETCH(bool, reopen);
        TemporaryFolder folder;
        int signalsInBurst = 0;
        for (int n = 1; n <= 60; ++n) {
            f = std::make_unique<ChatFixture>();
            QVERIFY(f->start());
            ChatClient* c = f->client;
            FakeChatServer& server = f->server;
            server.generateHistory("lobby", 20);
            // With 20 messages and pages of 10, the first page holds ids 11 to 20. The newest id
            // is then 20, and the rows made below go on from 21.
            server.historyPageSize = 10;
            QVERIFY(f->openChat());
            // Outstanding: two messages, the catch-up page, a media read, a download, the activity log.
            server.silent = true;
            server.dropAll();
            QVERIFY(waitUntil([&] { return !c->ready; }));
            server.silent = false;
            // These replies are withheld so that the requests stay open and the burst can answer
            // them with matching ids.
            server.behaviours["history"].silent = true;
            server.behaviours["file_get"].silent = true;
            server.behaviours["send"].silent = true;
            server.behaviours["channel_history"].silent = true;
            f->tick(1000);
            QVERIFY(waitUntil([&] { return c->ready && c->catchingUp && !c->historyRequestId.isEmpty(); }));
            const QString acked = c->sendMessage("acked", 0);
            const QString refused = c->sendMessage("refused", 0);
            c->readMediaChunk("0f8fad5b-d9cb-469f-a165-70867728950e", 0);
            // The file has 20000 bytes and the burst delivers 16384 of them, so 3616 are still to
            // come and the download is alive after its chunk was handled.
            const QJsonObject attachment = server.addFile("f.bin", QByteArray(20000, 'f'));
            QVERIFY(c->downloadFile(attachment, folder.filePath("target")));
            c->channelHistory("lobby", 0);
            // Two file_get requests are expected, one for the media read and one for the download.
            // The client's id fields are read for the burst after this point.
            QVERIFY(server.waitForCount("channel_history", 1) && server.waitForCount("file_get", 2) &&
                    server.waitForCount("send", 2));
            f->take();

            QJsonArray rows;
            // Ten rows with more set to true make the catch-up ask for a further page, so it is
            // still under way while the rest of the burst is handled.
            for (int id = 21; id <= 30; ++id)
                rows.append(chatMessage(QString::number(id)));
            // Collected into one write, so that many complete lines can be waiting in the client's
            // buffer when a receiver closes it. Those lines must then be dropped.
            QByteArray burst;
            // The profile named "last" closes the list. Its report is the sign that the burst has
            // been worked through completely.
            for (const QJsonObject& event : {
                     QJsonObject{{"type", "ack"}, {"request_id", acked}, {"message", chatMessage("31")}},
                     QJsonObject{{"type", "error"}, {"request_id", refused}, {"reason", "нельзя"}},
                     QJsonObject{{"type", "history"}, {"request_id", c->historyRequestId}, {"messages", rows}, {"more", true}},
                     QJsonObject{{"type", "file_reply"}, {"request_id", c->mediaRequestId}, {"ok", true}, {"chunk", QJsonObject{{"offset", 0}}}},
                     QJsonObject{{"type", "file_reply"}, {"request_id", c->transferRequestId}, {"ok", true}, {"action", "file_get"},
                                 {"chunk", QJsonObject{{"id", attachment.value("id")}, {"offset", 0},
                                                       {"data", QString::fromLatin1(QByteArray(16384, 'f').toBase64())}}}},
                     QJsonObject{{"type", "channel_history"}, {"request_id", c->channelHistoryRequestId}, {"room", "lobby"}},
                     QJsonObject{{"type", "room_created"}, {"rooms", QJsonArray{}}, {"room", QJsonObject{{"name", "x"}}}},
                     QJsonObject{{"type", "music_state"}},
                     QJsonObject{{"type", "user_ping"}, {"sender", "eve"}},
                     QJsonObject{{"type", "message"}, {"message", chatMessage("32")}},
                     QJsonObject{{"type", "profile"}, {"profile", QJsonObject{{"nickname", "last"}}}},
                 })
                burst += line(event);

            int seen = 0;
            bool acted = false;
            // Counts signals and acts on the n-th. The flag keeps the signals emitted by its own
            // close or open from setting it off again, and the marker splits the event list into
            // before and after.
            const auto hostile = [&] {
                if (++seen != n || acted)
                    return;
                acted = true;
                f->events << "<acted>";
                if (reopen)
                    c->open(server.host(), server.port(), "again");
                else
                    c->close();
            };
            // Collects the signals from the meta-object, so a signal added to ChatClient later is
            // covered without a change here. Starting at methodOffset leaves out those inherited
            // from QObject.
            for (const QMetaMethod& method : [&] {
                     QList<QMetaMethod> out;
                     const QMetaObject* meta = &ChatClient::staticMetaObject;
                     for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
                         if (meta->method(i).methodType() == QMetaMethod::Signal)
                             out << meta->method(i);
                     return out;
                 }()) {
                // Every signal, whatever its arguments, reaches the hostile receiver.
                QObject::connect(c, method, new Hook(hostile, c), Hook::slot());
            }
            // From here the server answers again. A reopened client needs that to become ready,
            // and the undisturbed round needs it to finish catching up.
            server.behaviours.clear();
            server.sendRaw(f->connectionOf(), burst);
            QVERIFY(waitUntil([&] { return f->events.contains("profile last") || acted; }));
            // The burst ran to its end without reaching the n-th signal. The count is kept for the
            // check after the loop, and further rounds would add nothing.
            if (!acted) {
                signalsInBurst = seen;
                QVERIFY(waitUntil([&] { return !c->catchingUp; }));
                break;
            }
            QTest::qWait(20); // let deferred steps of the old connection run, if any survived
            const QStringList after = f->events.mid(f->events.indexOf("<acted>") + 1);
            if (!reopen) {
                // After the close only its own reports: nothing of the old connection.
                for (const QString& e : after)
                    QVERIFY2(e == "finished false" || e.startsWith("delivery Доставка не подтверждена") || e == "readyChanged false",
                             qPrintable(QStringLiteral("n=%1: %2").arg(n).arg(e)));
                // The timer must be stopped as well, otherwise a later tick could start a
                // connection for a client that was closed on purpose.
                QVERIFY(!c->active && !c->ready && !c->transferRunning() && !c->timer.isActive());
                QVERIFY(c->readBuffer.isEmpty());
            } else {
                // The new session has to work although it was opened from inside the handling of
                // the old one. The old download must not continue in it.
                QVERIFY(waitUntil([&] { return c->ready; }));
                QVERIFY(!c->transferRunning());
                // The last auth line carries the new session, so the ready state belongs to the
                // reopened connection and isn't left from the first.
                QCOMPARE(server.lastOf("auth").value("session").toString(), QStringLiteral("again"));
            }
            // A target that exists must be complete. Part of a file under its final name would be
            // taken for a finished download.
            QVERIFY(!folder.files().contains("target") || folder.readFile("target") == QByteArray(20000, 'f'));
        }
        // Guards the test itself: if the prepared answers stopped matching, few signals would be
        // emitted and the loop would end early, having checked almost nothing.
        QVERIFY2(signalsInBurst > 15, qPrintable(QString::number(signalsInBurst)));
    }
};

// The .moc included after this line serves both classes with Q_OBJECT defined above, Hook and the
// test class.
QUORLANE_GUILESS_TEST_MAIN(TestChatEvents)
#include "tst_chat_events.moc"
