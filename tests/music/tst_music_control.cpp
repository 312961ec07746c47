// The music controller's control side against the fake chat server and its music relay: the
// hello on a ready connection, the transport opened by "music_ready", the session state that
// "music_state" drives (broadcasting, playback, the page's capture and sound), the page actions,
// the preferences and the page-state values.

#include "tests/music/music_fixture.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_devices.h"

#include <QMediaDevices>

#include <QTest>

namespace {

// 32 hex digits, so each decodes to the 16 bytes that a generation needs before playback starts.
// The letters a to f matter too: GenA.toUpper() is other text for the same bytes, which tells text
// comparison from byte comparison.
const QString GenA = QStringLiteral("00112233445566778899aabbccddeeff");
const QString GenB = QStringLiteral("ffeeddccbbaa99887766554433221100");

// Sorted, so a test can compare the whole key set with a literal list in alphabetical order, and
// an extra key fails as well as a missing one.
QStringList keysOf(const QJsonObject& o)
{
    QStringList keys = o.keys();
    keys.sort();
    return keys;
}

} // namespace

// Tests drive the controller in two ways. Those that use make() have no connection and pass
// messages straight to receive(), so they can check results at once. Those that use join() go
// through the fake server and must wait for what arrives there. To show that something was not
// sent, they first push a later line through the same connection and then count.
class MusicControlTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<MusicFixture> f;

private slots:
    // Qt Test runs this before each test function and again for each data row, so no row sees the
    // members, server lines or preferences of another.
    void init()
    {
        f = std::make_unique<MusicFixture>();
        QVERIFY(f->start());
    }

    // Ends the fixture inside the test's own run. Its members are declared after the server and
    // relay and so are destroyed first, and in each member the controller goes before the chat
    // client it points to.
    void cleanup() { f.reset(); }

    // join() returns only once the 16-byte ticket is held and the server side has seen a keepalive
    // and a "music_available", so the checks below need no waits of their own.
    void readyConnectionSaysHelloAndOpensTransport()
    {
        // Must exist before join(), because the log lines checked at the end are written while the
        // connection is being set up.
        testsupport::LogCapture log;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        auto a = alice->access();

        const QList<QJsonObject> hello = f->sentBy(alice, "music_hello");
        QCOMPARE(hello.size(), 1);
        QCOMPARE(keysOf(hello[0]), (QStringList{"generation", "request_id", "type"}));
        // toString() gives an empty string for a missing key too. The key list checked just above
        // is what proves that the field was sent, and sent empty.
        QCOMPARE(hello[0].value("generation").toString(), QString());
        const QList<QJsonObject> available = f->sentBy(alice, "music_available");
        QCOMPARE(available.size(), 1);
        QCOMPARE(available[0].value("available"), QJsonValue(false));

        // The relay sits at the chat server's address, on the announced port.
        QCOMPARE(a.relayAddress(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(a.relayPort(), f->relay.port());
        // The controller holds the ticket as raw bytes, although "music_ready" carries it as hex
        // text.
        QCOMPARE(a.ticket(), f->relay.memberOf(f->connectionOf(alice))->ticket);
        // A keepalive is the 16 ticket bytes and one zero byte, 17 in all. first() has an element
        // to return because join() waited for a keepalive.
        QCOMPARE(f->relay.datagrams.first().bytes, a.ticket() + QByteArray(1, '\0'));
        QCOMPARE(f->relay.datagrams.first().fromPort, a.socket()->localPort());
        QVERIFY(a.keepaliveTimer()->isActive());
        // The fixture leaves the interval alone unless handDrivenKeepalives is set, so this is the
        // controller's own value.
        QCOMPARE(a.keepaliveTimer()->interval(), 1000);
        QVERIFY(alice->music->state().value("supported").toBool());

        QVERIFY(log.contains("Music control music_hello; available=0"));
        QVERIFY(log.contains("Music control music_available; available=0"));
    }

    void noHelloWithoutMusicSupport()
    {
        // Has to be set before join(): the fixture reads it to decide whether to wait for the
        // music transport or just for a ready chat connection.
        f->server.capabilities.musicV1 = false;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        // The ping is a marker. Lines of one connection arrive in order, so once it is in, a hello
        // sent earlier would be in as well and the zero count below is conclusive.
        alice->chat->pingUser("bob");
        QVERIFY(f->server.waitForCount("user_ping", 1));
        QCOMPARE(f->server.countOf("music_hello"), 0);
        QVERIFY(alice->access().ticket().isEmpty());
        QCOMPARE(alice->music->state().value("supported"), QJsonValue(false));
    }

    void lostConnectionStopsBroadcastAndTransport()
    {
        MusicMember* alice = f->joinBroadcasting("alice");
        QVERIFY(alice);
        auto a = alice->access();
        QVERIFY(alice->page()->capturing());
        QVERIFY(a.playing());

        testsupport::LogCapture log;
        // Joining and starting the broadcast have already raised the signal, so only an increase
        // from here on counts.
        const int changedBefore = alice->changed;
        // Counts lines of every type. The comparison at the end shows that ending the broadcast
        // this way sends nothing, not even a "music_stop".
        const int linesBefore = f->server.received.size();
        f->server.dropConnection(f->connectionOf(alice));
        QVERIFY(testsupport::waitUntil([&] { return !alice->chat->ready; }));

        QVERIFY(!a.sending());
        QVERIFY(!alice->page()->capturing());
        // Ending the capture alone would leave the page playing, so it is also told to pause.
        QCOMPARE(alice->page()->commands.last(), (QJsonObject{{"command", "pause"}}));
        QVERIFY(a.ticket().isEmpty());
        QVERIFY(a.generation().isEmpty());
        QVERIFY(a.musicState().isEmpty());
        QVERIFY(!a.keepaliveTimer()->isActive());
        QCOMPARE(a.socket()->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!a.playing());
        QCOMPARE(a.sequence(), 0u);
        QVERIFY(alice->changed > changedBefore);
        // The line reports sending=1 although the flag is false by now: it tells what was running
        // when the transport stopped.
        QVERIFY(log.contains("Music transport stopped; sending=1"));
        // The relay stays known; availability is the page's and stays too.
        QCOMPARE(a.relayPort(), f->relay.port());
        QVERIFY(a.available());
        QCOMPARE(f->server.received.size(), linesBefore);
    }

    // Each row breaks one thing in an otherwise good message. Ports 0 and 65536 lie just outside
    // the 16-bit range of usable ports. left(30) keeps 30 hex digits, which is 15 bytes, and
    // adding "00" gives 34 digits, which is 17 bytes, so both neighbours of the 16-byte length are
    // covered.
    void badReadyOpensNothing_data()
    {
        QTest::addColumn<QJsonObject>("ready");
        const QString ticket = QStringLiteral("0123456789abcdef0123456789abcdef");
        QTest::newRow("port 0") << QJsonObject{{"type", "music_ready"}, {"port", 0}, {"ticket", ticket}};
        QTest::newRow("port 65536") << QJsonObject{{"type", "music_ready"}, {"port", 65536}, {"ticket", ticket}};
        QTest::newRow("negative port") << QJsonObject{{"type", "music_ready"}, {"port", -5}, {"ticket", ticket}};
        QTest::newRow("fractional port") << QJsonObject{{"type", "music_ready"}, {"port", 4000.5}, {"ticket", ticket}};
        QTest::newRow("port as text") << QJsonObject{{"type", "music_ready"}, {"port", "4000"}, {"ticket", ticket}};
        QTest::newRow("no port") << QJsonObject{{"type", "music_ready"}, {"ticket", ticket}};
        QTest::newRow("15-byte ticket") << QJsonObject{{"type", "music_ready"}, {"port", 4000}, {"ticket", ticket.left(30)}};
        QTest::newRow("17-byte ticket") << QJsonObject{{"type", "music_ready"}, {"port", 4000}, {"ticket", ticket + "00"}};
        QTest::newRow("ticket as number") << QJsonObject{{"type", "music_ready"}, {"port", 4000}, {"ticket", 12}};
        QTest::newRow("no ticket") << QJsonObject{{"type", "music_ready"}, {"port", 4000}};
    }

    void badReadyOpensNothing()
    {
        QFETCH(QJsonObject, ready);
        // Keeps the server from answering the hello, so the row's message is the only
        // "music_ready" the controller gets and the transport is still closed when it comes.
        f->relay.answerHello = false;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        auto a = alice->access();
        alice->music->receive(ready);
        QVERIFY(a.ticket().isEmpty());
        QCOMPARE(a.relayPort(), quint16(0));
        QCOMPARE(a.socket()->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!a.keepaliveTimer()->isActive());
        // An announcement would have been sent before the marker, so after the flush a count of
        // zero means that none was sent.
        QVERIFY(f->flush(alice));
        QCOMPARE(f->server.countOf("music_available"), 0);
    }

    // A member broadcasts only when the owner is a string equal to its nickname, case included,
    // and not empty. An Undefined owner makes musicStateMessage() leave the key out.
    void ownerDecidesBroadcasting_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QJsonValue>("owner");
        QTest::addColumn<bool>("sending");
        QTest::newRow("own nickname") << "alice" << QJsonValue("alice") << true;
        QTest::newRow("other case") << "alice" << QJsonValue("Alice") << false;
        QTest::newRow("another member") << "alice" << QJsonValue("bob") << false;
        QTest::newRow("nobody") << "alice" << QJsonValue("") << false;
        QTest::newRow("no owner key") << "alice" << QJsonValue(QJsonValue::Undefined) << false;
        // The two strings are equal here, so equality alone is not enough: a member without a
        // nickname must not start broadcasting when nobody owns the room.
        QTest::newRow("empty nickname, empty owner") << "" << QJsonValue("") << false;
        QTest::newRow("owner not a string") << "alice" << QJsonValue(1) << false;
    }

    void ownerDecidesBroadcasting()
    {
        QFETCH(QString, nickname);
        QFETCH(QJsonValue, owner);
        QFETCH(bool, sending);
        MusicMember* m = f->make("x");
        m->music->setContext(nickname, false, {});
        m->music->open();
        auto a = m->access();
        // A value that a fresh controller would not have, so the test can tell a reset from an
        // untouched counter: starting a broadcast takes it to 0, and a listener keeps 7.
        a.sequence() = 7;
        // Drops whatever open() may have recorded, so the lists below hold just the calls caused
        // by the states.
        m->page()->captures.clear();

        m->music->receive(musicStateMessage(owner, GenA));
        QCOMPARE(a.sending(), sending);
        QCOMPARE(m->page()->captures, sending ? QList<bool>{true} : QList<bool>{});
        QCOMPARE(a.sequence(), sending ? 0u : 7u);
        // Only the received state raises the signal. Setting the context twice and opening the
        // player did not.
        QCOMPARE(m->changed, 1);
        QCOMPARE(a.musicState(), musicStateMessage(owner, GenA));

        // Another owner ends it; the same owner again changes nothing.
        m->music->receive(musicStateMessage(owner, GenA));
        QCOMPARE(m->page()->captures.size(), sending ? 1 : 0);
        // The page is told to stop capturing only if it was capturing. For a listener the list
        // stays empty, without even a false in it.
        m->music->receive(musicStateMessage("carol", GenA));
        QVERIFY(!a.sending());
        QCOMPARE(m->page()->captures, sending ? (QList<bool>{true, false}) : QList<bool>{});
    }

    // The generation, not the owner, starts and stops playback. The number of senders in the hub
    // shows whether buffered audio survived a state: 1 means it was kept, 0 that it was dropped.
    void generationDrivesPlayback()
    {
        MusicMember* m = f->make("bob");
        auto a = m->access();
        QVERIFY(!a.playing());

        m->music->receive(musicStateMessage("alice", GenA));
        QVERIFY(a.playing());
        QCOMPARE(a.generation(), QByteArray::fromHex(GenA.toLatin1()));
        // Puts one packet into the buffer by hand, as no relay is connected in this test.
        a.hub()->Add_Packet("music", QByteArray(20, 'x'), 1);
        QCOMPARE(a.hub()->Sender_Count(), 1);

        // The same broadcast (in any hex case) keeps its buffered audio.
        m->music->receive(musicStateMessage("alice", GenA, {"alice", "bob"}));
        // Generations are compared as decoded bytes. Comparing the text would take this for a new
        // broadcast and throw away the buffered audio.
        m->music->receive(musicStateMessage("alice", GenA.toUpper()));
        QCOMPARE(a.hub()->Sender_Count(), 1);
        QVERIFY(a.playing());

        // A new broadcast starts from an empty buffer.
        m->music->receive(musicStateMessage("alice", GenB));
        QCOMPARE(a.hub()->Sender_Count(), 0);
        QVERIFY(a.playing());

        // A generation that is not 16 bytes stops the playback and leaves it stopped.
        m->music->receive(musicStateMessage("alice", "0011"));
        QVERIFY(!a.playing());
        // The short value is still stored: "0011" gives 2 bytes. Holding a generation is therefore
        // not the same as playing.
        QCOMPARE(a.generation(), QByteArray::fromHex("0011"));
        m->music->receive(musicStateMessage("", ""));
        QVERIFY(!a.playing());
        QVERIFY(a.generation().isEmpty());
    }

    void ownerPresenceIsLoggedOnChange()
    {
        MusicMember* m = f->make("bob");
        testsupport::LogCapture log;
        m->music->receive(musicStateMessage("alice", GenA));
        m->music->receive(musicStateMessage("alice", GenA));
        m->music->receive(musicStateMessage("", ""));
        m->music->receive(musicStateMessage(QJsonValue::Undefined, ""));
        m->music->receive(musicStateMessage(QJsonValue::Undefined, ""));
        // Five states give four lines. "alice" comes twice but present=1 is logged once, and the
        // other three lines carry another value.
        QCOMPARE(log.count("Music owner present="), 4);
        QCOMPARE(log.count("Music owner present=1"), 1);
    }

    // A command passes only to a member that is broadcasting, and only with the current
    // generation.
    void commandsReachPageOnlyForCurrentBroadcast_data()
    {
        QTest::addColumn<bool>("broadcasting");
        QTest::addColumn<QString>("generation");
        QTest::addColumn<bool>("passed");
        QTest::newRow("current, lower case") << true << GenA << true;
        // Refused although the bytes are the same: commands are matched by the lower-case text,
        // unlike "music_state", where hex case makes no difference.
        QTest::newRow("current, upper case") << true << GenA.toUpper() << false;
        QTest::newRow("previous broadcast") << true << GenB << false;
        QTest::newRow("empty") << true << QString() << false;
        QTest::newRow("listener") << false << GenA << false;
    }

    void commandsReachPageOnlyForCurrentBroadcast()
    {
        QFETCH(bool, broadcasting);
        QFETCH(QString, generation);
        QFETCH(bool, passed);
        MusicMember* m = f->make("alice");
        m->music->open();
        m->music->receive(musicStateMessage(broadcasting ? "alice" : "bob", GenA));
        const QJsonObject command{{"type", "music_command"}, {"generation", generation}, {"command", "seek"}, {"position", 12.5}};
        m->music->receive(command);
        // The page gets the message whole, with its "type" and "generation" keys, not just the
        // command and position.
        QCOMPARE(m->page()->commands, passed ? QList<QJsonObject>{command} : QList<QJsonObject>{});
    }

    // Numbers outside 0 to 100 are clamped, so 150 gives 100 and -5 gives 0. Text, a fraction or a
    // missing value gives 0, not the volume set before. Only a JSON true mutes; the text "true"
    // and a missing value unmute.
    void volumeAndMuteActions_data()
    {
        QTest::addColumn<QJsonObject>("action");
        QTest::addColumn<int>("volume");
        QTest::addColumn<bool>("muted");
        QTest::newRow("volume 30") << QJsonObject{{"action", "musicVolume"}, {"value", 30}} << 30 << false;
        QTest::newRow("volume 150") << QJsonObject{{"action", "musicVolume"}, {"value", 150}} << 100 << false;
        QTest::newRow("volume -5") << QJsonObject{{"action", "musicVolume"}, {"value", -5}} << 0 << false;
        QTest::newRow("volume as text") << QJsonObject{{"action", "musicVolume"}, {"value", "80"}} << 0 << false;
        QTest::newRow("volume 42.5") << QJsonObject{{"action", "musicVolume"}, {"value", 42.5}} << 0 << false;
        QTest::newRow("no volume") << QJsonObject{{"action", "musicVolume"}} << 0 << false;
        QTest::newRow("mute") << QJsonObject{{"action", "musicMute"}, {"muted", true}} << 65 << true;
        QTest::newRow("mute as text") << QJsonObject{{"action", "musicMute"}, {"muted", "true"}} << 65 << false;
        QTest::newRow("mute without value") << QJsonObject{{"action", "musicMute"}} << 65 << false;
    }

    void volumeAndMuteActions()
    {
        QFETCH(QJsonObject, action);
        QFETCH(int, volume);
        QFETCH(bool, muted);
        MusicMember* m = f->make("alice");
        // Starts the mute rows from the opposite state, so the action has to change the flag for
        // the row to pass.
        m->music->restorePreferences({{"muted", !muted}});
        if (action.value("action") == "musicVolume")
            m->music->restorePreferences({});
        // Volume rows go back to the defaults, 65 and not muted, because an absent key restores
        // its default.
        m->music->action(action);
        // One signal from the action alone: the restores above raise none.
        QCOMPARE(m->preferencesChanged, 1);
        QCOMPARE(m->changed, 1);
        QCOMPARE(m->music->preferences(), (QJsonObject{{"volume", volume}, {"muted", muted}}));
        QCOMPARE(m->music->state().value("volume"), QJsonValue(volume));
        QCOMPARE(m->music->state().value("muted"), QJsonValue(muted));
        // The mixer takes a fraction, so volume 30 is a gain of 0.3. Muting sets the gain to 0 but
        // keeps the stored volume, here 65.
        QCOMPARE(m->access().hub()->Mixer()->Master_Gain(), muted ? 0.0f : float(volume) / 100.0f);
    }

    // "command" and "position" are forwarded with whatever JSON type they came in, and a key that
    // was not given is left out. Action names are case-sensitive. An empty "sent" object stands
    // for no message at all.
    void controlActionsSendMessages_data()
    {
        QTest::addColumn<QJsonObject>("action");
        QTest::addColumn<QJsonObject>("sent"); // without "generation" and "request_id"
        QTest::newRow("control") << QJsonObject{{"action", "musicControl"}, {"command", "seek"}, {"position", "1:30"}}
                                 << QJsonObject{{"type", "music_command"}, {"command", "seek"}, {"position", "1:30"}};
        QTest::newRow("control, object position")
            << QJsonObject{{"action", "musicControl"}, {"command", 3}, {"position", QJsonObject{{"s", 1}}}}
            << QJsonObject{{"type", "music_command"}, {"command", 3}, {"position", QJsonObject{{"s", 1}}}};
        QTest::newRow("control, nothing given") << QJsonObject{{"action", "musicControl"}} << QJsonObject{{"type", "music_command"}};
        QTest::newRow("stop") << QJsonObject{{"action", "musicStop"}} << QJsonObject{{"type", "music_stop"}};
        QTest::newRow("revoke") << QJsonObject{{"action", "musicRevoke"}} << QJsonObject{{"type", "music_revoke"}};
        QTest::newRow("unknown music action") << QJsonObject{{"action", "musicQueue"}} << QJsonObject{};
        QTest::newRow("case differs") << QJsonObject{{"action", "musicstop"}} << QJsonObject{};
    }

    void controlActionsSendMessages()
    {
        QFETCH(QJsonObject, action);
        QFETCH(QJsonObject, sent);
        f->relay.answerHello = false;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        // Gets the hello and other early lines in before the count is taken. Otherwise one of them
        // could arrive late and be taken for the action's message.
        QVERIFY(f->flush(alice));
        const int before = f->server.received.size();
        const int changedBefore = alice->changed;
        alice->music->action(action);
        QVERIFY(f->flush(alice));
        QList<testsupport::FakeChatServer::Received> lines;
        // Only "music_" lines count, as the chat client may send lines of its own in between.
        for (const auto& line : f->server.received.mid(before))
            if (line.type.startsWith("music_"))
                lines << line;
        QCOMPARE(lines.size(), sent.isEmpty() ? 1 : 2); // the flush marker last
        if (sent.isEmpty())
            return;
        QJsonObject message = lines[0].message;
        // Empty because no "music_state" has been received. The key is still there: a missing one
        // would compare unequal to an empty string.
        QCOMPARE(message.value("generation"), QJsonValue(""));
        QVERIFY(!message.value("request_id").toString().isEmpty());
        message.remove("generation");
        // The id is not known beforehand, so it is checked for being non-empty text and then
        // removed, which lets the rest be compared exactly with the row.
        message.remove("request_id");
        QCOMPARE(message, sent);
        QCOMPARE(alice->changed, changedBefore);
    }

    void controlCarriesCurrentGeneration()
    {
        f->relay.answerHello = false;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        // Upper case goes in and lower case comes out, because the generation is kept as bytes and
        // turned back into hex when sent. That gives the one spelling that a broadcaster accepts
        // in a command.
        alice->music->receive(musicStateMessage("bob", GenA.toUpper()));
        alice->music->action({{"action", "musicStop"}});
        QVERIFY(f->server.waitForCount("music_stop", 1));
        QCOMPARE(f->server.lastOf("music_stop").value("generation").toString(), GenA);
    }

    void messagesWithoutConnectionAreDropped()
    {
        MusicMember* alice = f->make("alice");
        alice->music->action({{"action", "musicStop"}});
        // Alice's connection is never opened. Bob's join is a full exchange with the server and
        // leaves time for a stray line to show up in the count, which covers all connections.
        QVERIFY(f->join("bob"));
        QCOMPARE(f->server.countOf("music_stop"), 0);
    }

    void openActionNavigatesPage()
    {
        MusicMember* m = f->make("alice");
        m->music->action({{"action", "musicOpen"}});
        QVERIFY(m->access().dialog()->isVisible());
        QVERIFY(m->page()->navigated.isEmpty());
        m->music->action({{"action", "musicOpen"}, {"url", "https://music.example/watch?v=1"}});
        QCOMPARE(m->page()->navigated, QList<QUrl>{QUrl("https://music.example/watch?v=1")});
        // The presence of "url" decides whether the page navigates. A value that is not text still
        // navigates, with an empty URL.
        m->music->action({{"action", "musicOpen"}, {"url", 5}});
        QCOMPARE(m->page()->navigated.size(), 2);
        QCOMPARE(m->page()->navigated.last(), QUrl());
    }

    // The state is the last "music_state" with the client's four values laid over it. Keys the
    // client does not know, such as "queue", pass through unchanged.
    void stateForThePage()
    {
        MusicMember* m = f->make("alice");
        QCOMPARE(m->music->state(), (QJsonObject{{"volume", 65}, {"muted", false}, {"available", false}, {"supported", false}}));
        QJsonObject message = musicStateMessage("bob", GenA, {"bob"}, "carol");
        message.insert("queue", QJsonArray{"x"});
        message.insert("volume", 3); // the client's own values win
        m->music->receive(message);
        QJsonObject expected = message;
        expected.insert("volume", 65);
        expected.insert("muted", false);
        expected.insert("available", false);
        expected.insert("supported", false);
        QCOMPARE(m->music->state(), expected);
    }

    // Numbers are clamped to 0 to 100 as in the volume action, but a value of the wrong kind falls
    // back to the default: the text "30" gives 65 here, while in an action text gives 0.
    void restorePreferences_data()
    {
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<int>("volume");
        QTest::addColumn<bool>("muted");
        QTest::newRow("empty") << QJsonObject{} << 65 << false;
        QTest::newRow("both") << QJsonObject{{"volume", 30}, {"muted", true}} << 30 << true;
        QTest::newRow("too loud") << QJsonObject{{"volume", 150}} << 100 << false;
        QTest::newRow("below zero") << QJsonObject{{"volume", -1}} << 0 << false;
        QTest::newRow("volume as text") << QJsonObject{{"volume", "30"}} << 65 << false;
        QTest::newRow("fractional volume") << QJsonObject{{"volume", 30.5}} << 65 << false;
        QTest::newRow("muted as number") << QJsonObject{{"muted", 1}} << 65 << false;
    }

    void restorePreferences()
    {
        QFETCH(QJsonObject, stored);
        QFETCH(int, volume);
        QFETCH(bool, muted);
        MusicMember* m = f->make("alice");
        // Neither value is a default, so a row expecting 65 or false proves that defaults replace
        // earlier values and are not merged with them.
        m->music->restorePreferences({{"volume", 12}, {"muted", true}});
        m->music->restorePreferences(stored);
        QCOMPARE(m->music->preferences(), (QJsonObject{{"volume", volume}, {"muted", muted}}));
        QCOMPARE(m->access().hub()->Mixer()->Master_Gain(), muted ? 0.0f : float(volume) / 100.0f);
        // Restoring is silent. Both signals are raised by user actions, not by loading stored
        // values.
        QCOMPARE(m->changed, 0);
        QCOMPARE(m->preferencesChanged, 0);
    }

    // Muting or deafening takes the gain to 0. The page follows another rule: it is silent when
    // the user is deafened or somebody else broadcasts. The user's mute alone does not silence it,
    // as the last row shows.
    void gains_data()
    {
        QTest::addColumn<bool>("muted");
        QTest::addColumn<bool>("deafened");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<float>("gain");
        QTest::addColumn<bool>("pageMuted");
        QTest::newRow("nobody broadcasts") << false << false << "" << 0.65f << false;
        QTest::newRow("another member broadcasts") << false << false << "bob" << 0.65f << true;
        QTest::newRow("own broadcast") << false << false << "alice" << 0.65f << false;
        QTest::newRow("deafened broadcaster") << false << true << "alice" << 0.0f << true;
        QTest::newRow("deafened, nobody broadcasts") << false << true << "" << 0.0f << true;
        QTest::newRow("muted listener") << true << false << "bob" << 0.0f << true;
        QTest::newRow("muted, nobody broadcasts") << true << false << "" << 0.0f << false;
    }

    void gains()
    {
        QFETCH(bool, muted);
        QFETCH(bool, deafened);
        QFETCH(QString, owner);
        QFETCH(float, gain);
        QFETCH(bool, pageMuted);
        MusicMember* m = f->make("alice");
        m->music->restorePreferences({{"muted", muted}});
        m->music->open();
        m->music->setContext("alice", deafened, {});
        m->music->receive(musicStateMessage(owner, GenA));
        QCOMPARE(m->access().hub()->Mixer()->Master_Gain(), gain);
        // muted() is the last value the page was given, or false if it was given none, so a false
        // row also holds for a page that was told nothing.
        QCOMPARE(m->page()->muted(), pageMuted);

        // Deafening follows the context on every publication; leaving it restores the gain.
        m->music->setContext("alice", false, {});
        QCOMPARE(m->access().hub()->Mixer()->Master_Gain(), muted ? 0.0f : 0.65f);
        // Still the one signal from the received state: changing the context updates the gain
        // without raising it.
        QCOMPARE(m->changed, 1);
    }

    // The room's stream holds an output open only while a broadcast plays and the user hears it.
    void roomPlaybackOnTheChosenOutput()
    {
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        // outputs.last() below needs a non-empty list.
        QUORLANE_REQUIRE_DEVICE(!outputs.isEmpty(), "audio output");
        MusicMember* m = f->make("bob");
        auto a = m->access();
        const QByteArray id = outputs.last().id();
        m->music->setContext("bob", false, id);
        QCOMPARE(a.player()->Output_Device().id(), id);
        // An id that matches no device keeps the one chosen before.
        m->music->setContext("bob", false, "no such output");
        QCOMPARE(a.player()->Output_Device().id(), id);
        // Choosing a device does not open it. That waits until there is a broadcast to hear.
        QVERIFY(!a.player()->Is_Sink_Active());

        m->music->receive(musicStateMessage("alice", GenA));
        QVERIFY(a.player()->Is_Sink_Active());
        m->music->action({{"action", "musicMute"}, {"muted", true}});
        QVERIFY(!a.player()->Is_Sink_Active());
        m->music->action({{"action", "musicMute"}, {"muted", false}});
        QVERIFY(a.player()->Is_Sink_Active());
        m->music->setContext("bob", true, id);
        QVERIFY(!a.player()->Is_Sink_Active());
        m->music->setContext("bob", false, id);
        QVERIFY(a.player()->Is_Sink_Active());

        m->music->receive(musicStateMessage("", ""));
        QVERIFY(!a.player()->Is_Sink_Active());
        // With no broadcast left, publishing the context again must not reopen the output.
        m->music->setContext("bob", false, id);
        QVERIFY(!a.player()->Is_Sink_Active());
    }

    void trackAvailabilityAnnouncedOnChange()
    {
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        auto a = alice->access();
        a.trackChanged({{"available", true}, {"title", "One"}});
        a.trackChanged({{"available", true}, {"title", "Two"}});
        // A track without "available" counts as not available, so this is a change from true to
        // false and is announced.
        a.trackChanged({{"title", "Three"}});
        // The new track replaces the old one whole. A merge would have kept "available" from the
        // track before.
        QCOMPARE(a.track(), (QJsonObject{{"title", "Three"}}));
        QVERIFY(f->flush(alice));
        QList<bool> flags;
        for (const QJsonObject& m : f->sentBy(alice, "music_available"))
            flags << m.value("available").toBool();
        // The first false is the announcement made while joining. "Two" adds nothing, since only
        // the title changed.
        QCOMPARE(flags, (QList<bool>{false, true, false}));
        QCOMPARE(alice->music->state().value("available"), QJsonValue(false));
    }

    void captureFailureEndsBroadcast()
    {
        MusicMember* alice = f->joinBroadcasting("alice");
        QVERIFY(alice);
        auto a = alice->access();
        a.sequence() = 5;

        testsupport::LogCapture log;
        // Emitted on the test's own thread, so the controller's slot has run by the next line and
        // the local state can be checked without waiting.
        emit alice->page()->failed("Не удалось захватить звук");
        QVERIFY(log.contains("Music capture failed: Не удалось захватить звук"));
        QVERIFY(!a.sending());
        QVERIFY(!alice->page()->capturing());
        QCOMPARE(a.sequence(), 0u);
        QCOMPARE(alice->notices, QStringList{"Не удалось захватить звук"});
        QVERIFY(f->server.waitForCount("music_stop", 1));
        // The member's own flag is already down. This waits for the round trip, in which the
        // server takes the stop and publishes a state without an owner.
        QVERIFY(f->waitOwner(alice, ""));
    }

    void noticesAndUnknownMessages()
    {
        MusicMember* m = f->make("alice");
        m->music->receive({{"type", "music_notice"}, {"text", "Эфир занят"}});
        // Names alice as owner but is not a "music_state", so it must not become the session state
        // or start a broadcast.
        m->music->receive({{"type", "music_queue"}, {"owner", "alice"}});
        m->music->receive({{"type", 5}});
        m->music->receive({});
        QCOMPARE(m->notices, QStringList{"Эфир занят"});
        QCOMPARE(m->changed, 0);
        QVERIFY(m->access().musicState().isEmpty());
    }
};

// A Q_OBJECT class declared in a .cpp file needs its moc output included in that same file, after
// the class.
QUORLANE_GUI_TEST_MAIN(MusicControlTest)
#include "tst_music_control.moc"
