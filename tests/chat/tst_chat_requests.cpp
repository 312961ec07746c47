/*
 * Drives a ChatClient against a FakeChatServer and checks both ends: the lines the server
 * received, and the events the client reported, kept as strings in the fixture f. The table-driven
 * tests name a call by its Request value and leave run() to make it with fixed arguments, so the
 * expected keys and values in the tables must match that switch. A typical test opens the chat,
 * silences the server, empties the event list with take(), makes its call, waits for the line or
 * for a short quiet spell, and compares. Time-outs and resends are driven by tick(), whose
 * milliseconds add up from call to call.
 */
#include "chat_fixture.h"
#include "tests/support/test_main.h"

#include <QUuid>

using testsupport::FakeChatServer;

namespace {

// The tables store these as int and run() casts them back. Several values reach the same client
// method with different arguments: EditRoom, EditRoomLowBitrate and DeleteRoom all call editRoom,
// and Send and SendReply both call sendMessage.
enum Request
{
    Send,
    SendReply,
    CreateRoom,
    EditRoom,
    EditRoomLowBitrate,
    DeleteRoom,
    MoveUser,
    RegisterProfile,
    RequestProfile,
    PublishThumbnail,
    RequestThumbnail,
    DeleteMessage,
    CheckMessages,
    History,
    HistoryAfter,
    PingUser,
    ChannelHistory,
    MusicCommand,
};

// Runs one request with the arguments the tables below expect.
void run(ChatClient& c, int request)
{
    // Switching on the enum without a default lets a compiler warn about a value that has no case.
    // An int outside the enum would make no call at all.
    switch (Request(request)) {
    // A reply id of 0 means the message answers nothing, and the line then has no reply_to key.
    case Send: c.sendMessage(QStringLiteral("привет"), 0); break;
    case SendReply: c.sendMessage(QStringLiteral("ответ"), 7); break;
    // The outer spaces are there to be trimmed: the table expects the bare name on the wire.
    case CreateRoom: c.createRoom(QStringLiteral("  Погреб  ")); break;
    // Unlike the name given to createRoom, the spaces around the description must arrive
    // unchanged. The bitrate 64 is passed through as it is.
    case EditRoom: c.editRoom("r1", "Зал", " описание ", false, 64); break;
    // A bitrate of 0 is below the floor, so the table expects 32 to be sent instead.
    case EditRoomLowBitrate: c.editRoom("r1", "Зал", "", false, 0); break;
    // The fourth argument turns the edit into a delete_room line. That line still carries every
    // key of an edit, and its bitrate is raised from -3 to 32 in the same way.
    case DeleteRoom: c.editRoom("r1", "Зал", "", true, -3); break;
    case MoveUser: c.moveUser("bob", "r2"); break;
    case RegisterProfile: c.registerProfile(QJsonObject{{"profile_id", "p1"}, {"profile_secret", "s3cr3t-value"}}); break;
    case RequestProfile: c.requestProfile("bob"); break;
    // 12000 bytes is the largest picture accepted; argumentLimits shows 12001 being dropped. The
    // bytes are no real JPEG, so this also shows that the content is not checked before sending.
    case PublishThumbnail: c.publishThumbnail(QByteArray(12000, '\xff')); break;
    case RequestThumbnail: c.requestThumbnail("bob"); break;
    case DeleteMessage: c.deleteMessage(5); break;
    case CheckMessages: c.checkMessages(QJsonArray{"1", "2"}); break;
    case History: c.history(10); break;
    case HistoryAfter: c.historyAfter(3); break;
    case PingUser: c.pingUser("bob"); break;
    case ChannelHistory: c.channelHistory("lobby", 0); break;
    // The caller's request_id "mine" must be replaced: the test demands a UUID there, while type
    // and position go out as given.
    case MusicCommand: c.musicCommand(QJsonObject{{"type", "music_state"}, {"request_id", "mine"}, {"position", 12}}); break;
    }
}

// The events of one client of the fixture: the first has no prefix, the second "[2] ".
QStringList eventsOf(const QStringList& events, bool second)
{
    // The prefix "[2] " is four characters long, hence mid(4). With second true, "[2] message 4"
    // becomes "message 4" and events without the prefix are dropped; with second false it is the
    // other way round. The order of events is kept.
    QStringList out;
    for (const QString& e : events) {
        if (e.startsWith("[2] ") == second)
            out << (second ? e.mid(4) : e);
    }
    return out;
}

// sendMessage gives this one text for every refusal tested here: no usable connection, empty or
// oversized text, a full queue, a negative reply id, or a reply the server does not support. A
// test must therefore look at more than the text to tell the causes apart.
const QString NeedConnection = QStringLiteral("Нужны соединение и непустой текст до 4000 байт; очередь — до 20 сообщений");

} // namespace

class TestChatRequests : public ChatTest
{
    Q_OBJECT

private slots:
    // keys is the complete, alphabetically sorted set of keys, so an extra or missing one fails
    // the row, while values lists only the fields worth checking. braces tells whether the
    // request_id is a UUID written inside curly braces, which differs between requests and must
    // stay as tabled.
    void everyRequestGoesOutWithItsKeysAndIdForm_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<bool>("braces");
        QTest::addColumn<QJsonObject>("values");
        QTest::newRow("send") << int(Send) << "send" << QStringList{"body", "request_id", "type"} << false
                              << QJsonObject{{"body", "привет"}};
        // Message ids travel as strings: the number 7 given to sendMessage must arrive as "7".
        QTest::newRow("send a reply") << int(SendReply) << "send" << QStringList{"body", "reply_to", "request_id", "type"}
                                      << false << QJsonObject{{"reply_to", "7"}};
        QTest::newRow("create_room") << int(CreateRoom) << "create_room" << QStringList{"name", "request_id", "type"} << false
                                     << QJsonObject{{"name", "Погреб"}};
        QTest::newRow("edit_room") << int(EditRoom) << "edit_room"
                                   << QStringList{"description", "id", "name", "request_id", "type", "voiceBitrate"} << true
                                   << QJsonObject{{"id", "r1"}, {"name", "Зал"}, {"description", " описание "}, {"voiceBitrate", 64}};
        QTest::newRow("edit_room, bitrate 0") << int(EditRoomLowBitrate) << "edit_room"
                                              << QStringList{"description", "id", "name", "request_id", "type", "voiceBitrate"}
                                              << true << QJsonObject{{"voiceBitrate", 32}};
        QTest::newRow("delete_room, bitrate -3") << int(DeleteRoom) << "delete_room"
                                                 << QStringList{"description", "id", "name", "request_id", "type", "voiceBitrate"}
                                                 << true << QJsonObject{{"id", "r1"}, {"voiceBitrate", 32}};
        QTest::newRow("move_user") << int(MoveUser) << "move_user" << QStringList{"nickname", "request_id", "room", "type"} << true
                                   << QJsonObject{{"nickname", "bob"}, {"room", "r2"}};
        QTest::newRow("profile_register") << int(RegisterProfile) << "profile_register"
                                          << QStringList{"profile_id", "profile_secret", "request_id", "type"} << false
                                          << QJsonObject{{"profile_id", "p1"}, {"profile_secret", "s3cr3t-value"}};
        QTest::newRow("profile") << int(RequestProfile) << "profile" << QStringList{"nickname", "request_id", "type"} << true
                                 << QJsonObject{{"nickname", "bob"}};
        // The picture is sent as base64 text, so the 12000 bytes become 16000 characters on the
        // wire.
        QTest::newRow("thumbnail_publish") << int(PublishThumbnail) << "thumbnail_publish"
                                           << QStringList{"jpeg", "request_id", "type"} << true
                                           << QJsonObject{{"jpeg", QString::fromLatin1(QByteArray(12000, '\xff').toBase64())}};
        QTest::newRow("thumbnail") << int(RequestThumbnail) << "thumbnail" << QStringList{"nickname", "request_id", "type"} << true
                                   << QJsonObject{{"nickname", "bob"}};
        QTest::newRow("delete_message") << int(DeleteMessage) << "delete_message" << QStringList{"id", "request_id", "type"}
                                        << true << QJsonObject{{"id", "5"}};
        QTest::newRow("messages_check") << int(CheckMessages) << "messages_check" << QStringList{"ids", "request_id", "type"}
                                        << true << QJsonObject{{"ids", QJsonArray{"1", "2"}}};
        // Both paging directions share the type "history"; only the key, before_id or after_id,
        // tells the server which way to go.
        QTest::newRow("history before") << int(History) << "history" << QStringList{"before_id", "request_id", "type"} << false
                                        << QJsonObject{{"before_id", "10"}};
        QTest::newRow("history after") << int(HistoryAfter) << "history" << QStringList{"after_id", "request_id", "type"} << false
                                       << QJsonObject{{"after_id", "3"}};
        QTest::newRow("user_ping") << int(PingUser) << "user_ping" << QStringList{"request_id", "target", "type"} << false
                                   << QJsonObject{{"target", "bob"}};
        // Here before stays a JSON number, unlike the message ids of the other requests.
        // QJsonValue comparison is strict about type, so "0" would fail the row.
        QTest::newRow("channel_history") << int(ChannelHistory) << "channel_history"
                                         << QStringList{"before", "request_id", "room", "type"} << false
                                         << QJsonObject{{"room", "lobby"}, {"before", 0}};
        // The type on the wire is taken from the caller's object, so this row is matched by
        // "music_state" and not by a name fixed in the client.
        QTest::newRow("music") << int(MusicCommand) << "music_state" << QStringList{"position", "request_id", "type"} << false
                               << QJsonObject{{"position", 12}};
    }

    void everyRequestGoesOutWithItsKeysAndIdForm()
    {
        QFETCH(int, request);
        QFETCH(QString, type);
        QFETCH(QStringList, keys);
        QFETCH(bool, braces);
        QFETCH(QJsonObject, values);
        // The server has to answer while the chat opens. It is silenced only afterwards, so that
        // no reply adds events or changes state while the request is examined.
        f->server.silent = false;
        QVERIFY(f->openChat());
        f->server.silent = true; // only the request itself is of interest
        // Opening the chat already sends a history line for the latest page. The history rows
        // therefore start from a count of 1 and wait for 2; a fixed 1 would match the opening page
        // instead of the request under test.
        const int before = f->server.countOf(type);
        run(*f->client, request);
        QVERIFY(f->server.waitForCount(type, before + 1));
        const QJsonObject line = f->server.lastOf(type);
        QCOMPARE(keysOf(line), keys);
        QVERIFY2(isUuidForm(line.value("request_id").toString(), braces), qPrintable(line.value("request_id").toString()));
        // The values are compared as QJsonValue, so a string and a number with the same digits
        // count as different.
        for (auto it = values.begin(); it != values.end(); ++it)
            QCOMPARE(line.value(it.key()), it.value());
        QVERIFY(!f->events.contains(QStringLiteral("error")));
    }

    // Each row describes the same call made twice, first on a client that was never opened and
    // then on an observing one. Some requests are refused with a report and some in silence, and
    // the two states can differ.
    void requestsWithoutAUsableConnectionAreRefused_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("idle");        // report on a closed client ("" for none)
        QTest::addColumn<bool>("observeSends");    // an observing client sends it
        QTest::addColumn<QString>("observe");     // else its report there
        QTest::newRow("send") << int(Send) << "send" << "error " + NeedConnection << false << "error " + NeedConnection;
        QTest::newRow("create_room") << int(CreateRoom) << "create_room" << "error Для создания комнаты подключитесь к серверу"
                                     << false << "error Для создания комнаты подключитесь к серверу";
        QTest::newRow("edit_room") << int(EditRoom) << "edit_room" << "error Подключитесь к серверу для изменения канала"
                                   << false << "error Подключитесь к серверу для изменения канала";
        QTest::newRow("delete_room") << int(DeleteRoom) << "delete_room" << "error Подключитесь к серверу для изменения канала"
                                     << false << "error Подключитесь к серверу для изменения канала";
        QTest::newRow("move_user") << int(MoveUser) << "move_user" << "error Подключитесь к серверу для перемещения участника"
                                   << false << "error Подключитесь к серверу для перемещения участника";
        // With no server chosen the registration is rejected at once, through profileRejected and
        // not through the general error event. An observing client may register.
        QTest::newRow("profile_register") << int(RegisterProfile) << "profile_register" << "profileRejected Сервер не выбран"
                                          << true << "";
        QTest::newRow("profile") << int(RequestProfile) << "profile" << "error Подключитесь к серверу, чтобы открыть профиль"
                                 << true << "";
        // Publishing a picture is dropped without a report in both states, whereas asking for one
        // is allowed while observing.
        QTest::newRow("thumbnail_publish") << int(PublishThumbnail) << "thumbnail_publish" << "" << false << "";
        QTest::newRow("thumbnail") << int(RequestThumbnail) << "thumbnail" << "" << true << "";
        QTest::newRow("delete_message") << int(DeleteMessage) << "delete_message"
                                        << "error Для удаления сообщений подключитесь к обновлённому серверу" << false
                                        << "error Для удаления сообщений подключитесь к обновлённому серверу";
        QTest::newRow("messages_check") << int(CheckMessages) << "messages_check" << "" << true << "";
        QTest::newRow("history") << int(History) << "history" << "" << false << "";
        // The closed client gives the report that an open one gives when history_forward is
        // absent. The observing client sends nothing either, but stays silent.
        QTest::newRow("history after") << int(HistoryAfter) << "history"
                                       << "error Для непрерывной истории требуется сервер версии 1.2.0" << false << "";
        QTest::newRow("user_ping") << int(PingUser) << "user_ping" << "error Для ping подключитесь к обновлённому серверу"
                                   << false << "error Для ping подключитесь к обновлённому серверу";
        QTest::newRow("channel_history") << int(ChannelHistory) << "channel_history"
                                         << "error Для истории действий подключитесь к обновлённому серверу" << false
                                         << "error Для истории действий подключитесь к обновлённому серверу";
        QTest::newRow("music") << int(MusicCommand) << "music_state" << "" << false << "";
    }

    void requestsWithoutAUsableConnectionAreRefused()
    {
        QFETCH(int, request);
        QFETCH(QString, type);
        QFETCH(QString, idle);
        QFETCH(bool, observeSends);
        QFETCH(QString, observe);

        // A closed client refuses everything.
        run(*f->client, request);
        // An empty idle text means that no event whatever may appear, not merely that no error
        // does.
        QCOMPARE(f->take(), idle.isEmpty() ? QStringList() : QStringList{idle});

        // An observing one (without history) sends only what observe mode allows.
        QVERIFY(f->observe());
        // Drops the events of opening the connection, so that the later comparison sees only those
        // caused by the call.
        f->take();
        run(*f->client, request);
        if (observeSends) {
            QVERIFY(f->server.waitForCount(type, 1));
        } else {
            // That something was not sent can only be shown by waiting: 30 ms gives a stray line
            // time to arrive before the count is compared with 0.
            QTest::qWait(30);
            QCOMPARE(f->server.countOf(type), 0);
        }
        // Lets the answers to permitted requests come in. They are then taken out of the list,
        // leaving just the client's own reports to compare with the table.
        f->settle();
        QStringList events = f->take();
        events.removeAll("profile bob");
        // The last number is the size of the picture, 0 here because bob has published none.
        events.removeAll("thumbnail bob 0");
        // The server holds no messages in this test, so both ids sent by CheckMessages come back
        // as removed.
        events.removeAll("removed 2");
        // Taken out for this request alone, so that a profileReady event in any other row would
        // fail the comparison. The answer carries the profile_id without the profile_secret.
        if (request == RegisterProfile)
            events.removeAll(R"(profileReady {"profile_id":"p1"})");
        QCOMPARE(events, observe.isEmpty() ? QStringList() : QStringList{observe});
    }

    // setup names the one capability to switch off, or "media" for the client flag. An empty
    // report means that no event is expected, which covers both a silent refusal and, in one row,
    // a request that goes out.
    void capabilitiesAndArgumentsGuardTheRequests_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("report");
        // This row and the next form a pair: without message_replies only a message that answers
        // another one is refused, and plain messages still go out.
        QTest::newRow("reply without message_replies") << "noReplies" << int(SendReply) << "send" << "error " + NeedConnection;
        QTest::newRow("plain send without message_replies") << "noReplies" << int(Send) << "send" << "";
        QTest::newRow("publish without thumbnails") << "noThumbnails" << int(PublishThumbnail) << "thumbnail_publish" << "";
        QTest::newRow("thumbnail without thumbnails") << "noThumbnails" << int(RequestThumbnail) << "thumbnail" << "";
        QTest::newRow("delete without message_delete")
            << "noDelete" << int(DeleteMessage) << "delete_message" << "error Для удаления сообщений подключитесь к обновлённому серверу";
        QTest::newRow("check without message_delete") << "noDelete" << int(CheckMessages) << "messages_check" << "";
        // The server does offer message_delete here; it is the client's media flag alone that
        // blocks deleting and checking.
        QTest::newRow("delete on a media connection")
            << "media" << int(DeleteMessage) << "delete_message" << "error Для удаления сообщений подключитесь к обновлённому серверу";
        QTest::newRow("check on a media connection") << "media" << int(CheckMessages) << "messages_check" << "";
        QTest::newRow("ping without user_ping") << "noPing" << int(PingUser) << "user_ping"
                                                << "error Для ping подключитесь к обновлённому серверу";
        QTest::newRow("activity log without channel_history")
            << "noChannelHistory" << int(ChannelHistory) << "channel_history" << "error Для истории действий подключитесь к обновлённому серверу";
        QTest::newRow("music without music_v1") << "noMusic" << int(MusicCommand) << "music_state" << "";
        QTest::newRow("newer page without history_forward")
            << "noForward" << int(HistoryAfter) << "history" << "error Для непрерывной истории требуется сервер версии 1.2.0";
    }

    void capabilitiesAndArgumentsGuardTheRequests()
    {
        QFETCH(QString, setup);
        QFETCH(int, request);
        QFETCH(QString, type);
        QFETCH(QString, report);
        // Each flag is assigned from the row, so everything except the named capability is on.
        // This has to come before openChat, so that the session is opened under these settings.
        FakeChatServer::Capabilities& caps = f->server.capabilities;
        caps.messageReplies = setup != "noReplies";
        caps.thumbnails = setup != "noThumbnails";
        caps.messageDelete = setup != "noDelete";
        caps.userPing = setup != "noPing";
        caps.channelHistory = setup != "noChannelHistory";
        caps.musicV1 = setup != "noMusic";
        caps.historyForward = setup != "noForward";
        f->client->media = setup == "media";
        QVERIFY(f->openChat());
        // The opening history page is already counted here, so the row for newer pages expects the
        // count to stay at 1, not 0.
        const int before = f->server.countOf(type);
        f->server.silent = true;
        f->take();
        run(*f->client, request);
        // Only the plain send row meets both conditions. Its event about the message being sent is
        // thrown away, because this test is about the line going out and not about delivery
        // reports.
        if (report.isEmpty() && setup == "noReplies") {
            QVERIFY(f->server.waitForCount(type, before + 1)); // unaffected by the capability
            f->take();
        } else {
            QTest::qWait(30);
            QCOMPARE(f->server.countOf(type), before);
        }
        QCOMPARE(f->take(), report.isEmpty() ? QStringList() : QStringList{report});
    }

    // Probes values just outside the accepted ranges on a fully capable, open connection, so a
    // refusal can only come from the argument itself.
    void argumentLimits()
    {
        ChatClient* c = f->client;
        QVERIFY(f->openChat());
        f->server.silent = true;
        f->take();
        // An id of 0, an empty nickname and a negative position are refused with the same texts
        // that a missing capability produces.
        c->deleteMessage(0);
        c->pingUser(QString());
        c->channelHistory("lobby", -1);
        // From here on the refusals are silent: an empty list, 201 ids, a picture one byte too
        // large, and music types whose prefix is not in lower case. history(-1) only returns
        // false.
        c->checkMessages(QJsonArray());
        QJsonArray many;
        for (int i = 1; i <= 201; ++i)
            many.append(QString::number(i));
        c->checkMessages(many);
        c->publishThumbnail(QByteArray(12001, 'j'));
        c->musicCommand(QJsonObject{{"type", "Music_state"}});
        c->musicCommand(QJsonObject{{"type", "MUSIC_state"}});
        QVERIFY(!c->history(-1));
        // Exactly three events in call order, which also proves that the silent refusals above
        // reported nothing.
        QCOMPARE(f->take(), (QStringList{"error Для удаления сообщений подключитесь к обновлённому серверу",
                                         "error Для ping подключитесь к обновлённому серверу",
                                         "error Для истории действий подключитесь к обновлённому серверу"}));
        // Drops the list from 201 ids to 200, the largest size accepted, and the whole list must
        // then arrive in a single line.
        many.removeLast();
        c->checkMessages(many);
        QVERIFY(f->server.waitForCount("messages_check", 1));
        QCOMPARE(f->server.lastOf("messages_check").value("ids").toArray().size(), 200);
        QTest::qWait(30);
        QCOMPARE(f->server.received.size(), 3); // auth, the latest page, the check: nothing refused went out
    }

    // The limit counts UTF-8 bytes, not characters. The reply ids are written as qint64(0) because
    // a value in a QTest row must have exactly the type of its column.
    void messageTextLimits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("replyTo");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("4000 bytes") << QString(4000, 'a') << qint64(0) << true;
        QTest::newRow("4001 bytes") << QString(4001, 'a') << qint64(0) << false;
        // U+0436 takes two bytes in UTF-8, so 2000 of them make exactly 4000 bytes, and the single
        // "a" in the next row makes 4001.
        QTest::newRow("2000 two-byte characters") << QString(2000, QChar(0x0436)) << qint64(0) << true;
        QTest::newRow("2000 two-byte characters and one more byte") << QString(2000, QChar(0x0436)) + "a" << qint64(0) << false;
        // Outer spaces count towards the limit: 2 + 3996 + 2 = 4000 is accepted, and one more
        // letter makes 4001, which is refused.
        QTest::newRow("3996 bytes and leading and trailing spaces") << "  " + QString(3996, 'a') + "  " << qint64(0) << true;
        QTest::newRow("3997 bytes and four spaces") << "  " + QString(3997, 'a') + "  " << qint64(0) << false;
        // Whitespace is ignored when deciding whether there is any text, even though it counts
        // towards the length and is sent unchanged.
        QTest::newRow("only spaces") << "   \t\n " << qint64(0) << false;
        QTest::newRow("empty") << QString() << qint64(0) << false;
        QTest::newRow("negative reply") << "text" << qint64(-1) << false;
        QTest::newRow("reply to 5") << "text" << qint64(5) << true;
    }

    void messageTextLimits()
    {
        QFETCH(QString, text);
        QFETCH(qint64, replyTo);
        QFETCH(bool, accepted);
        QVERIFY(f->openChat());
        f->server.silent = true;
        f->take();
        // sendMessage returns the request id under which the message waits in pending, or an empty
        // string when it is refused.
        const QString id = f->client->sendMessage(text, replyTo);
        if (!accepted) {
            QVERIFY(id.isEmpty());
            QCOMPARE(f->take(), QStringList{"error " + NeedConnection});
            // A refused message must leave nothing behind in the queue, or it would be sent later
            // and use up one of the 20 places.
            QVERIFY(f->client->pending.isEmpty());
            return;
        }
        QVERIFY(isUuidForm(id, false));
        // Read before the event loop runs again, so the event must have been reported inside
        // sendMessage itself.
        QCOMPARE(f->take(), QStringList{"delivery Отправляется… " + text});
        QVERIFY(f->server.waitForCount("send", 1)); // sent inside the call, by its tick
        const QJsonObject line = f->server.lastOf("send");
        QCOMPARE(line.value("body").toString(), text); // untrimmed
        QCOMPARE(line.value("request_id").toString(), id);
        // QJsonObject::value gives Undefined for a missing key, so for a reply id of 0 this proves
        // that reply_to is absent and not merely null or "0".
        QCOMPARE(line.value("reply_to"), replyTo > 0 ? QJsonValue(QString::number(replyTo)) : QJsonValue(QJsonValue::Undefined));
    }

    void theTwentyFirstPendingMessageIsRefused()
    {
        ChatClient* c = f->client;
        // Silences only the "send" type, so the chat opens normally while the messages stay
        // unacknowledged and keep their places in pending.
        f->server.behaviours["send"].silent = true;
        QVERIFY(f->openChat());
        for (int i = 1; i <= 20; ++i)
            QVERIFY(!c->sendMessage(QString::number(i), 0).isEmpty());
        f->take();
        QVERIFY(c->sendMessage("21", 0).isEmpty());
        QCOMPARE(f->take(), QStringList{"error " + NeedConnection});
        // The refused message did not push out an older one: the queue still holds 20.
        QCOMPARE(c->pending.size(), 20);
    }

    void theFourDeliveryStates()
    {
        ChatClient* c = f->client;
        QVERIFY(f->openChat());
        f->take();

        // Acknowledged: the stored message comes with the ack and is reported like a live one.
        const QString acked = c->sendMessage("one", 0);
        // waitForCount only shows that the line reached the server; settle is needed for the
        // acknowledgement to get back to the client.
        QVERIFY(f->server.waitForCount("send", 1) && f->settle());
        QCOMPARE(f->take(), (QStringList{"delivery Отправляется… one", "delivery Доставлено one", "message 1"}));
        QVERIFY(!c->pending.contains(acked));

        // Refused: the reason follows.
        f->server.behaviours["send"].refuse = true;
        c->sendMessage("two", 0);
        QVERIFY(f->server.waitForCount("send", 2) && f->settle());
        QCOMPARE(f->take(), (QStringList{"delivery Отправляется… two", "delivery Не отправлено two", "error Отказано сервером"}));

        // Unanswered: sent three times about 2000 ms apart, then given up.
        f->server.behaviours["send"] = FakeChatServer::Behaviour{};
        f->server.behaviours["send"].silent = true;
        const QString lost = c->sendMessage("three", 0);
        QVERIFY(f->server.waitForCount("send", 3));
        // The clock stands 1999 ms after the first attempt, and tick(0) adds a tick without moving
        // it. The number of ticks must not matter, only the elapsed time; the next millisecond
        // completes 2000 and brings the second attempt.
        f->tick(1999);
        f->tick(0);
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("send"), 3);
        f->tick(1);
        QVERIFY(f->server.waitForCount("send", 4));
        f->tick(2000);
        QVERIFY(f->server.waitForCount("send", 5));
        // After the third attempt the message gets one more full wait. At 1999 ms it is still
        // pending with 3 attempts, and the next millisecond ends it.
        f->tick(1999);
        QCOMPARE(c->pending.value(lost).attempts, 3);
        f->tick(1);
        // mid(2) skips the lines for "one" and "two". The resends must keep the first request_id
        // and body, since a new id would make each look like a separate message.
        for (const auto& line : f->server.receivedOfType("send").mid(2)) {
            QCOMPARE(line.message.value("request_id").toString(), lost);
            QCOMPARE(line.message.value("body").toString(), QStringLiteral("three"));
        }
        // Resends are not reported: one event at the start and one at the end.
        QCOMPARE(f->take(), (QStringList{"delivery Отправляется… three", "delivery Доставка не подтверждена three"}));
        QVERIFY(c->pending.isEmpty());
        f->tick(5000);
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("send"), 5);
    }

    void aMessageWaitsOutADisconnectionWithItsSendsCounted()
    {
        ChatClient* c = f->client;
        f->server.behaviours["send"].silent = true;
        QVERIFY(f->openChat());
        c->sendMessage("patient", 0);
        QVERIFY(f->server.waitForCount("send", 1));
        f->take();
        // Refusal is switched on before the connections are dropped; in the other order the client
        // could get back in at once.
        QVERIFY(f->server.setRefusing(true));
        f->server.dropAll();
        QVERIFY(f->waitUnconnected());
        // Down for a while: nothing is sent and nothing given up, however long.
        for (int i = 0; i < 4; ++i) {
            f->tick(1000);
            QVERIFY(f->waitUnconnected());
        }
        QCOMPARE(c->pending.size(), 1);
        QVERIFY(f->server.setRefusing(false));
        f->tick(1000);
        QVERIFY(f->waitReady());
        QVERIFY(f->server.waitForCount("send", 2)); // resent on ready
        // The attempt made before the drop still counts: with the resend on ready and this one the
        // total is three, so the next 2000 ms bring the giving up and not a fourth line.
        f->tick(2000);
        QVERIFY(f->server.waitForCount("send", 3));
        f->tick(2000);
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("send"), 3);
        QStringList events = f->take();
        // Reconnecting adds events of its own, so only the delivery ones are compared.
        QCOMPARE(events.filter("delivery"), QStringList{"delivery Доставка не подтверждена patient"});
    }

    void anAckForAnUnknownRequestStillReportsItsMessage()
    {
        QVERIFY(f->openChat());
        f->take();
        // No entry in pending matches this id, so there is no delivery event, but the message
        // inside is reported and moves lastMessageId to 44.
        f->server.send(f->connectionOf(), {{"type", "ack"},
                                           {"request_id", "not-pending"},
                                           {"message", QJsonObject{{"id", "44"}, {"nickname", "bob"}, {"body", "x"}}}});
        // An acknowledgement without a message is still reported, with an empty id, and
        // lastMessageId stays at 44.
        f->server.send(f->connectionOf(), {{"type", "ack"}, {"request_id", "no-message"}});
        QVERIFY(f->settle());
        QCOMPARE(f->take(), (QStringList{"message 44", "message "}));
        QCOMPARE(f->client->lastMessageId, qint64(44));
    }

    void aProfileRegistrationCountsOnlyForItsLatestId()
    {
        ChatClient* c = f->client;
        // With the server silent for this type the test writes the answers itself, and so controls
        // which id each one carries and in what order they come.
        f->server.behaviours["profile_register"].silent = true;
        QVERIFY(f->openChat());
        c->registerProfile(QJsonObject{{"profile_id", "first"}});
        const QString first = c->profileRequestId;
        c->registerProfile(QJsonObject{{"profile_id", "second"}});
        const QString second = c->profileRequestId;
        QVERIFY(first != second);
        // The first went out unanswered: the server may take it whatever the second's answer says.
        QCOMPARE(c->staleProfileRequests, QStringList{first});
        QVERIFY(c->profileOutcomeUnsure);
        QVERIFY(f->server.waitForCount("profile_register", 2));
        f->take();
        const int connection = f->connectionOf();
        // Three answers go out and only the middle one counts. The first matches the stale id; the
        // third repeats an id that the rejection has already closed.
        f->server.send(connection, {{"type", "profile_ready"}, {"request_id", first}, {"profile", QJsonObject{{"n", 1}}}});
        f->server.send(connection, {{"type", "profile_error"}, {"request_id", second}, {"reason", "Имя занято"}});
        f->server.send(connection, {{"type", "profile_ready"}, {"request_id", second}, {"profile", QJsonObject{{"n", 2}}}});
        QVERIFY(f->settle());
        QCOMPARE(f->take(), QStringList{"profileRejected Имя занято"});
        QVERIFY(c->profileRequestId.isEmpty());
        QVERIFY(c->staleProfileRequests.isEmpty()); // matched and dropped
        QVERIFY(c->profileOutcomeUnsure);           // still true of the answer that counted
        // 6000 ms is well beyond the wait after which an unanswered registration is rejected, as
        // the 5001 ms tick of the next test shows.
        f->tick(6000);
        QVERIFY(f->events.isEmpty()); // no time-out for an answered registration

        // Until the server takes one, it may still hold the first.
        c->registerProfile(QJsonObject{{"profile_id", "third"}});
        QVERIFY(c->profileOutcomeUnsure);
        QVERIFY(f->server.waitForCount("profile_register", 3));
        f->server.send(connection, {{"type", "profile_ready"}, {"request_id", c->profileRequestId}, {"profile", QJsonObject{{"n", 3}}}});
        QVERIFY(f->settle());
        QCOMPARE(f->take(), QStringList{R"(profileReady {"n":3})"});
        QVERIFY(!c->profileOutcomeUnsure);
    }

    void aSessionsReadyDoesNotSendTheHeldRegistration()
    {
        ChatClient* c = f->client;
        c->open(f->server.host(), f->server.port(), "s");
        // Called before the session is ready, so the registration is put into heldRegistration
        // instead of being sent.
        c->registerProfile(QJsonObject{{"profile_id", "p"}});
        QVERIFY(!c->heldRegistration.isEmpty());
        QVERIFY(f->waitReady());
        // Gives the client time to send the registration wrongly once the session is ready. It
        // must stay held, though an observing client may register, as the refusal table shows.
        QTest::qWait(30);
        QCOMPARE(f->server.countOf("profile_register"), 0);
        QVERIFY(!c->heldRegistration.isEmpty());
        // The time-out covers a held registration as well, so the caller gets an answer and the
        // held data is dropped.
        f->tick(5001);
        QVERIFY(f->events.contains("profileRejected Сервер не ответил на запрос профиля"));
        QVERIFY(c->heldRegistration.isEmpty());
        // Never sent: the server cannot hold it.
        QVERIFY(!c->profileOutcomeUnsure);
        QVERIFY(c->staleProfileRequests.isEmpty());
    }

    void historyPagesOneAtATime()
    {
        ChatClient* c = f->client;
        f->server.generateHistory("lobby", 30);
        f->server.historyPageSize = 10;
        // The delay keeps the opening page outstanding for a while after ready, which is needed to
        // see other pages being refused in that window.
        f->server.behaviours["history"].delayMs = 50;
        c->open(f->server.host(), f->server.port(), "s");
        // Watches the ready flag directly, so that the next lines run while the opening page is
        // still on its way and historyRequestId is set.
        QVERIFY(testsupport::waitUntil([&] { return c->ready; }, 5000));
        QVERIFY(!c->historyRequestId.isEmpty());
        QVERIFY(!c->history(0));
        QVERIFY(!c->historyAfter(0));
        QVERIFY(f->waitReady());
        QCOMPARE(f->server.countOf("history"), 1);
        // Asks for rows before 21 and gets 11 to 20. The call for 11 that follows is refused
        // because this page holds the only slot; it is not queued for later.
        QVERIFY(c->history(21));
        QVERIFY(!c->history(11));
        QVERIFY(testsupport::waitUntil([&] { return c->historyRequestId.isEmpty(); }, 5000));
        QVERIFY(c->historyAfter(25));
        QVERIFY(testsupport::waitUntil([&] { return c->historyRequestId.isEmpty(); }, 5000));
        QVERIFY(c->history(3));
        QVERIFY(testsupport::waitUntil([&] { return c->historyRequestId.isEmpty(); }, 5000));
        // Only the opening page is marked latest. Rows after 25 are 26 to 30 and rows before 3 are
        // 1 and 2; neither direction has anything further, hence more=false.
        QCOMPARE(f->take(), (QStringList{"readyChanged false", "readyChanged true",
                                         "history [21,22,23,24,25,26,27,28,29,30] more=true latest=true",
                                         "history [11,12,13,14,15,16,17,18,19,20] more=true latest=false",
                                         "history [26,27,28,29,30] more=false latest=false",
                                         "history [1,2] more=false latest=false"}));
        // One opening page and the three accepted calls: the refused ones sent nothing.
        QCOMPARE(f->server.countOf("history"), 4);
        // An "error" answering the outstanding page frees the slot as well.
        f->server.behaviours["history"].refuse = true;
        QVERIFY(c->history(0));
        QVERIFY(testsupport::waitUntil([&] { return c->historyRequestId.isEmpty(); }, 5000));
        QCOMPARE(f->take(), QStringList{"error Отказано сервером"});
    }

    void afterADroppedSessionTheMissedMessagesComeInOrderBeforeLiveOnes()
    {
        ChatClient* c = f->client;
        f->server.generateHistory("lobby", 30);
        f->server.historyPageSize = 10;
        QVERIFY(f->openChat());
        // This id is where the catch-up starts after the connection is lost.
        QCOMPARE(c->lastMessageId, qint64(30));

        f->server.dropAll();
        QVERIFY(testsupport::waitUntil([&] { return !c->ready; }, 5000));
        f->server.generateHistory("lobby", 25); // 31..55, said while the client was away
        // A live message posted while the first catch-up page is on its way.
        f->server.behaviours["history"].delayMs = 30;
        // Posts exactly once, on the first history line after the reconnection. With ids up to 55
        // already used, that message gets 56.
        bool posted = false;
        // Declared after posted and therefore destroyed before it, which cuts the connection while
        // the variable captured by the lambda still exists.
        QObject scope; // the server reads on until the fixture goes
        QObject::connect(&f->server, &FakeChatServer::lineReceived, &scope, [&](const FakeChatServer::Received& line) {
            if (line.type == "history" && !posted) {
                posted = true;
                f->server.postMessage("lobby", "carol", "live during the catch-up");
            }
        });
        f->messages.clear();
        f->take();
        f->tick(1000);
        // The session counts as ready before the missed messages are in, so callers can meet a
        // ready client that still refuses to page.
        QVERIFY(testsupport::waitUntil([&] { return c->ready && c->catchingUp; }, 5000));
        QVERIFY(!c->history(0)); // paging waits for the catch-up
        QVERIFY(!c->historyAfter(0));
        QVERIFY(testsupport::waitUntil([&] { return !c->catchingUp && c->historyRequestId.isEmpty(); }, 5000));
        QVERIFY(f->settle());

        f->server.postMessage("lobby", "carol", "live after");
        QVERIFY(f->settle());
        QList<qint64> ids;
        for (const QJsonObject& m : std::as_const(f->messages))
            ids << m.value("id").toString().toLongLong();
        // The 25 missed messages and the two live ones, 31 to 57, must each appear once and in
        // order. Number 56 reached the server while the first page was pending, so it must neither
        // overtake 31 to 55 nor show up twice.
        QList<qint64> expected;
        for (qint64 id = 31; id <= 57; ++id)
            expected << id;
        QCOMPARE(ids, expected);
        const QList<FakeChatServer::Received> pages = f->server.receivedOfType("history");
        // Page 0 is the one from the first opening. Each later page starts after the last id of
        // the one before: 30 brings 31 to 40, so the next asks after 40.
        QCOMPARE(pages.at(1).message.value("after_id").toString(), QStringLiteral("30"));
        QCOMPARE(pages.at(2).message.value("after_id").toString(), QStringLiteral("40"));
        QVERIFY(f->events.filter("history [").isEmpty()); // catch-up rows come as messages only
    }

    void catchUpRetriesAFailedPageOnTheTick()
    {
        ChatClient* c = f->client;
        f->server.generateHistory("lobby", 5);
        QVERIFY(f->openChat());
        f->server.dropAll();
        QVERIFY(testsupport::waitUntil([&] { return !c->ready; }, 5000));
        f->server.generateHistory("lobby", 3);
        // The server now answers the catch-up page with an error. That frees the request slot but
        // must not end the catch-up, or messages 6 to 8 would be lost without notice.
        f->server.behaviours["history"].refuse = true;
        f->messages.clear();
        f->tick(1000);
        QVERIFY(testsupport::waitUntil([&] { return c->ready && c->historyRequestId.isEmpty(); }, 5000));
        QVERIFY(f->settle());
        QVERIFY(c->catchingUp);
        QVERIFY(f->messages.isEmpty());
        // Once the refusal is lifted, a tick alone makes the client ask again; no new connection
        // is needed.
        f->server.behaviours.clear();
        f->tick();
        QVERIFY(testsupport::waitUntil([&] { return !c->catchingUp; }, 5000));
        QVERIFY(f->settle());
        QCOMPARE(f->messages.size(), 3);
    }

    void serverRoundTripsOfTheOtherRequests()
    {
        ChatClient* alice = f->client;
        // Events of this second client carry the "[2] " prefix, which eventsOf uses to tell the
        // two apart.
        ChatClient* bob = f->make();
        // The string passed to openChat selects the nickname, so each client must be opened with
        // its own.
        f->server.nicknames = {{"sa", "alice"}, {"sb", "bob"}};
        f->server.moderators = {"alice"};
        f->server.rooms.append(QJsonObject{{"id", "r2"}, {"name", "Погреб"}, {"voiceBitrate", 64}});
        f->server.channelLog = QJsonArray{QJsonObject{{"action", "joined"}}};
        f->server.generateHistory("lobby", 3);
        QVERIFY(f->openChat(alice, "sa"));
        QVERIFY(f->openChat(bob, "sb"));
        f->take();
        // Both clients have to settle, since a request by one can produce events at the other.
        const auto exchange = [&] { return f->settle(alice) && f->settle(bob); };

        bob->publishThumbnail(QByteArray(300, 'j'));
        // The two clients use separate connections with no order between them, so the picture must
        // have reached the server before alice asks for it.
        QVERIFY(f->server.waitForCount("thumbnail_publish", 1));
        alice->requestThumbnail("bob");
        alice->pingUser("bob");
        alice->requestProfile("bob");
        alice->channelHistory("lobby", 0);
        alice->musicCommand(QJsonObject{{"type", "music_play"}});
        // Lines on one connection arrive in order, so once music_play is there, all of alice's
        // earlier requests are too.
        QVERIFY(f->server.waitForCount("music_play", 1) && exchange());
        QStringList events = f->take();
        // The ping is reported at both ends with different texts, while the music command appears
        // only at the receiving client.
        QCOMPARE(eventsOf(events, false), (QStringList{"thumbnail bob 300", "ping sent bob", "profile bob", "channelHistory lobby"}));
        QCOMPARE(eventsOf(events, true), (QStringList{"pinged by alice", "music music_play"}));

        alice->deleteMessage(2);
        QVERIFY(f->server.waitForCount("delete_message", 1) && exchange());
        events = f->take();
        QCOMPARE(eventsOf(events, false), QStringList{"removed 1"});
        QCOMPARE(eventsOf(events, true), QStringList{"removed 1"});
        alice->checkMessages(QJsonArray{"1", "2", "3"});
        QVERIFY(f->server.waitForCount("messages_check", 1) && exchange());
        // Of the three ids only 2 is gone, so one is reported, and only to the client that asked.
        QCOMPARE(f->take(), QStringList{"removed 1"});

        alice->createRoom("Чердак");
        QVERIFY(f->server.waitForCount("create_room", 1) && exchange());
        alice->editRoom("r2", "Подвал", "", false, 96);
        QVERIFY(f->server.waitForCount("edit_room", 1) && exchange());
        alice->moveUser("bob", "r2");
        QVERIFY(f->server.waitForCount("move_user", 1) && exchange());
        events = f->take();
        // Creating a room gives a new list and then roomCreated; editing gives just a list. The
        // move is reported to bob alone, with the name the room received in the edit.
        QCOMPARE(eventsOf(events, false), (QStringList{"rooms 3", "roomCreated Чердак", "rooms 3"}));
        QCOMPARE(eventsOf(events, true), (QStringList{"rooms 3", "roomCreated Чердак", "rooms 3", "moved r2 Подвал"}));

        bob->sendMessage("привет", 1);
        QVERIFY(f->server.waitForCount("send", 1) && exchange());
        events = f->take();
        // Ids continue from the three generated messages, and the deleted 2 is not used again. The
        // sender's own message is also reported to it, after the delivery events.
        QCOMPARE(eventsOf(events, false), QStringList{"message 4"});
        QCOMPARE(eventsOf(events, true), (QStringList{"delivery Отправляется… привет", "delivery Доставлено привет", "message 4"}));
        QCOMPARE(f->messages.last().value("reply").toObject().value("id").toString(), QStringLiteral("1"));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestChatRequests)
#include "tst_chat_requests.moc"
