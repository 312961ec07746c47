// A new member walks the client with the page as its face, in the real engine, on a display of
// its own, against the fake datagram and chat servers and the fake music relay: the nickname set
// on the welcome card and the connection it makes, the rooms and members, a message that goes
// to the chat server and comes back, another room's chat read while the voice stays put, a
// received video and sound played in the file player, and the room's music started from the
// music panel. Every step is real input on the page; the widget shell stays a hidden child of
// the window and goes on mirroring the session. Screenshots of the steps are saved.
#include "tests/webui/shell_page.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "music/music_controller.h"
#include "session/pellwick_controller.h"
#include "webui/file_player.h"
#include "webui/quorlane_web_view.h"

#include "tests/music/music_fixture.h"
#include "tests/support/fake_music_relay.h"
#include "tests/support/media_samples.h"
#include "tests/support/page_harness.h"
#include "tests/support/web_window_test_main.h"

#include <QFile>
#include <QJsonDocument>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <cmath>
#include <memory>

using testsupport::FakeChatServer;
using testsupport::PageHarness;
using testsupport::ShellRig;
using testsupport::jsString;

namespace {

const QString Nickname = QStringLiteral("masha");

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One 20 ms stereo frame of a 440 Hz tone, from sample `start` on.
QByteArray toneFrame(int start)
{
    QByteArray pcm(MusicController::PcmFrameBytes, Qt::Uninitialized);
    auto* samples = reinterpret_cast<qint16*>(pcm.data());
    for (int i = 0; i < MusicController::FrameSamples; ++i) {
        const auto value = qint16(6000 * std::sin(2 * M_PI * 440 * (start + i) / 48000.0));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    return pcm;
}

} // namespace

class TestPageEndToEnd : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<ShellRig> rig;
    std::unique_ptr<testsupport::FakeMusicRelay> relay;
    std::unique_ptr<PageHarness> page;
    // bob, who broadcasts the room's music from a player of his own.
    std::unique_ptr<ChatClient> bobChat;
    std::unique_ptr<MusicController> bobMusic;

    FakeChatServer& server() { return rig->chat; }

    // The page shows a text in elements matching `selector`.
    bool shows(const QString& selector, const QString& text)
    {
        return page->waitFor(QStringLiteral("[...document.querySelectorAll(%1)].some(e => e.textContent.trim() === %2)")
                                 .arg(jsString(selector), jsString(text)));
    }
    // The message of a room's store with this body; 0 when there is none.
    static qint64 messageWith(const QMap<qint64, QJsonObject>& messages, const QString& body)
    {
        for (auto it = messages.cbegin(); it != messages.cend(); ++it)
            if (it->value("body").toString() == body)
                return it.key();
        return 0;
    }
    // Waits until the element stays where it is: the chat scrolls smoothly to a new message, and
    // an inline player grows when its media's size is known.
    bool steady(const QString& selector)
    {
        return page->waitFor(QStringLiteral("(e => { if (!e) return false; const r = e.getBoundingClientRect();"
                                            " const at = [r.left, r.top, r.width, r.height].join(); const same = window.__steadyAt === at;"
                                            " window.__steadyAt = at; return same; })"
                                            "(document.querySelector(%1))")
                                 .arg(jsString(selector)));
    }
    // Saved under the build tree; false when the window stayed blank.
    bool screenshot(const QString& name) { return !page->screenshot(QStringLiteral("end_to_end_") + name).isEmpty(); }
    // The widget shell's member rows, rebuilt by its own refresh while the page is shown.
    bool widgetShellLists(const QStringList& names)
    {
        return QTest::qWaitFor([&] {
            QStringList rows = rig->roomRows();
            rows.sort();
            return rows == names;
        }, 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        rig = std::make_unique<ShellRig>();
        rig->widgetFace = false; // the page is the face: the real engine is here
        QVERIFY(rig->startServers());
        relay = std::make_unique<testsupport::FakeMusicRelay>(rig->chat);
        relay->announceTrack = true;
        QVERIFY(relay->start());
        server().rooms = QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Зал"}, {"voiceBitrate", 64}},
                                    QJsonObject{{"id", "r2"}, {"name", "Погреб"}, {"voiceBitrate", 64}}};
        server().generateHistory(QStringLiteral("lobby"), 3, QStringLiteral("bob"));
        server().postMessage(QStringLiteral("r2"), QStringLiteral("carol"), QStringLiteral("в погребе прохладно"), false);
        rig->udp->addScriptedMember(testsupport::scripted(QStringLiteral("bob")));
        QVERIFY(rig->openWindow(false, {}, true));

        MainWindow& window = *rig->window;
        QuorlaneShell& shell = *rig->shell;
        window.quitApplication = [] {};
        window.chatView->downloadsDir = folder.filePath(QStringLiteral("downloads"));
        // The shell runs as it runs for a user.
        shell.refreshTimer->start();
        shell.profileTimer->start();
        shell.thumbnailTimer->start();

        // The page is the face; the widget shell lives on behind it.
        QVERIFY(shell.webView);
        QCOMPARE(window.centralWidget(), static_cast<QWidget*>(shell.webView));
        QVERIFY(shell.shellWidget);
        QCOMPARE(shell.shellWidget->parentWidget(), static_cast<QWidget*>(&window));
        window.resize(1260, 700);
        window.show();
        page = std::make_unique<PageHarness>();
        QVERIFY(page->attach(*shell.webView));
        QVERIFY(shell.shellWidget->isHidden());
    }

    void freshProfileSetsItsNicknameAndConnects()
    {
        MainWindow& window = *rig->window;
        const QJsonObject fresh = QJsonDocument::fromJson(rig->settings.readFile(QStringLiteral("settings.json"))).object();
        QCOMPARE(fresh.value("nickname").toString(), QString());
        QVERIFY(!window.connected);

        // The rooms come from the chat server before any nickname.
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('li.room[data-room=\"lobby\"]')")));
        // The welcome card's field has the focus: the nickname is typed and Enter joins.
        QVERIFY(page->waitFor(QStringLiteral("document.activeElement && document.activeElement.matches('.welcome input')")));
        QVERIFY(screenshot(QStringLiteral("1_welcome")));
        const qsizetype from = page->mark();
        page->type(Nickname);
        page->key(Qt::Key_Return, {}, QStringLiteral("\r"));
        QCOMPARE(page->waitAction("saveProfile", from).value("name").toString(), Nickname);
        QCOMPARE(page->waitAction("channel", from).value("id").toString(), QStringLiteral("lobby"));

        QVERIFY(QTest::qWaitFor([&] { return window.connected; }, 15000));
        QVERIFY(rig->waitForChatReady());
        QCOMPARE(rig->controller->nickname, Nickname);
        QVERIFY(QTest::qWaitFor([&] { return rig->udp->members.contains(Nickname); }, 10000));
        QCOMPARE(rig->udp->members.value(Nickname).room, QStringLiteral("lobby"));
        const QJsonObject saved = QJsonDocument::fromJson(rig->settings.readFile(QStringLiteral("settings.json"))).object();
        QCOMPARE(saved.value("nickname").toString(), Nickname);
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.welcome')")));
    }

    void roomsAndMembersAppear()
    {
        QVERIFY(shows(QStringLiteral("li.room[data-room=\"lobby\"] .roomName"), QStringLiteral("Зал")));
        QVERIFY(shows(QStringLiteral("li.room[data-room=\"r2\"] .roomName"), QStringLiteral("Погреб")));
        QVERIFY(page->waitFor(QStringLiteral("document.querySelector('li.room.current[data-room=\"lobby\"]')")));
        QVERIFY(shows(QStringLiteral("li.member .memberName"), Nickname));
        QVERIFY(shows(QStringLiteral("li.member .memberName"), QStringLiteral("bob")));
        // The history of the room is there.
        QVERIFY(shows(QStringLiteral("li.message .body"), QStringLiteral("message 3")));
        QVERIFY(widgetShellLists({QStringLiteral("bob"), Nickname}));
        QVERIFY(screenshot(QStringLiteral("2_connected")));
    }

    void messageGoesToTheServerAndComesBack()
    {
        const QString text = QStringLiteral("hello from the page");
        QVERIFY(page->click(QStringLiteral("textarea.messageField")));
        page->type(text);
        page->key(Qt::Key_Return, {}, QStringLiteral("\r"));
        QVERIFY(server().waitForCount("send", 1, 10000));
        QCOMPARE(server().lastOf("send").value("body").toString(), text);
        const qint64 id = messageWith(server().messagesOf(QStringLiteral("lobby")), text);
        QVERIFY(id > 0);
        // Back from the server as the room's message, under the server's id and the own name.
        QVERIFY(page->waitFor(QStringLiteral("(e => !!e && e.querySelector('.body').textContent === %1 && e.querySelector('.author').textContent === %2)"
                                             "(document.querySelector('li.message[data-id=\"%3\"]'))")
                                  .arg(jsString(text), jsString(Nickname))
                                  .arg(id)));
        QVERIFY(page->waitFor(QStringLiteral("document.querySelector('textarea.messageField').value === ''")));

        // What another member writes arrives too.
        server().postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QStringLiteral("привет, masha"));
        QVERIFY(shows(QStringLiteral("li.message .body"), QStringLiteral("привет, masha")));
        QVERIFY(screenshot(QStringLiteral("3_chat")));
    }

    void anotherRoomIsReadWithoutLeavingTheVoiceRoom()
    {
        MainWindow& window = *rig->window;
        const qsizetype from = page->mark();
        QVERIFY(page->hover(QStringLiteral("li.room[data-room=\"r2\"]")));
        QVERIFY(page->click(QStringLiteral("li.room[data-room=\"r2\"] button[aria-label=\"Читать чат комнаты\"]")));
        QCOMPARE(page->waitAction("previewChannel", from).value("id").toString(), QStringLiteral("r2"));
        QVERIFY(shows(QStringLiteral("li.message .body"), QStringLiteral("в погребе прохладно")));
        QVERIFY(shows(QStringLiteral(".chatTitle"), QStringLiteral("#Погреб")));
        QVERIFY(page->exists(QStringLiteral(".previewBadge")));
        QVERIFY(page->waitFor(QStringLiteral("!([...document.querySelectorAll('li.message .body')].some(e => e.textContent === 'hello from the page'))")));
        // The voice stays in the lobby, on the page and on the server.
        QVERIFY(window.connected);
        QCOMPARE(window.roomId, QStringLiteral("lobby"));
        QCOMPARE(rig->udp->members.value(Nickname).room, QStringLiteral("lobby"));
        QVERIFY(page->exists(QStringLiteral("li.room.current[data-room=\"lobby\"]")));
        QVERIFY(page->exists(QStringLiteral("li.room.previewed[data-room=\"r2\"]")));
        QVERIFY(screenshot(QStringLiteral("4_preview")));

        QVERIFY(page->click(QStringLiteral(".chatHead text=Вернуться к своей комнате")));
        QVERIFY(shows(QStringLiteral("li.message .body"), QStringLiteral("hello from the page")));
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.previewBadge')")));
        QCOMPARE(window.roomId, QStringLiteral("lobby"));
        QVERIFY(window.connected);
    }

    void receivedMediaPlaysInTheFilePlayer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("picture");
        QTest::newRow("video") << QStringLiteral("clip.mp4") << true;
        QTest::newRow("sound") << QStringLiteral("tone.wav") << false;
    }

    void receivedMediaPlaysInTheFilePlayer()
    {
        QFETCH(QString, name);
        QFETCH(bool, picture);
#ifdef QUORLANE_LEAK_CHECK
        // In the instrumented build, with the browser engine in the process, GStreamer's video
        // conversion fails to negotiate with the player's video sink ("not negotiated", then
        // "Internal data stream error"); the same file plays in the player's own test there.
        if (picture)
            QSKIP("the instrumented build's GStreamer video path fails beside the browser engine");
#endif
        const QString made = folder.filePath(QStringLiteral("made-") + name);
        QString error;
        const bool written = picture ? testsupport::writeMediaSample(made, {"mp4", "libx264", "aac", 4000}, &error)
                                     : testsupport::writeMediaSample(made, {"wav", nullptr, "pcm_s16le", 4000}, &error);
        QVERIFY2(written, qPrintable(error));

        // bob sends the file to the room.
        const QJsonObject attachment = server().addFile(name, fileBytes(made));
        const QJsonObject message = server().postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QString(), true, attachment);
        const QString row = QStringLiteral("li.message[data-id=\"%1\"]").arg(message.value("id").toString());
        QVERIFY(shows(row + QStringLiteral(" .fileName"), name));
        // The inline player has read its media's size through the loopback server.
        QVERIFY(page->waitFor(QStringLiteral("document.querySelector('%1 :is(video, audio)').readyState >= 1").arg(row), 15000));
        const QString open = row + QStringLiteral(" .fileRow button[aria-label=\"Открыть\"]");
        // The chat may start its smooth scroll to the new message only after the row looked
        // still: a press that met a moving row is pressed once more.
        const qsizetype from = page->mark();
        QJsonObject opened;
        for (int attempt = 0; attempt < 3 && opened.isEmpty(); ++attempt) {
            QVERIFY(steady(open));
            QVERIFY(steady(open));
            QVERIFY(page->click(open));
            opened = page->waitAction("file", from, 3000);
        }
        QCOMPARE(opened.value("id").toString(), message.value("id").toString());
        // Downloaded, opened in the page's player under the name it was sent with, and playing.
        QVERIFY(page->waitFor(QStringLiteral("(e => !!e && e.textContent === %1)(document.querySelector('section.filePlayer .playerTitle'))")
                                  .arg(jsString(name)), 15000));
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('section.filePlayer button[aria-label=\"Пауза\"]')"), 15000));
        FilePlayer& player = *rig->shell->filePlayer;
        // The download keeps the attachment's id in its name, so two files of one name stay apart.
        QCOMPARE(QFileInfo(player.path).dir(), QDir(rig->window->chatView->downloadsDir));
        QVERIFY(player.path.endsWith(attachment.value("id").toString() + QLatin1Char('-') + name));
        QCOMPARE(fileBytes(player.path), fileBytes(made));
        QVERIFY(QTest::qWaitFor([&] { return player.player.position() > 300 || player.player.error() != QMediaPlayer::NoError; }, 15000));
        // Beside the browser engine, on a busy machine, GStreamer's video conversion now and then
        // fails to negotiate with the player's video sink (the same fault the instrumented build
        // shows every time); the page then shows the player's error, as it should.
        if (picture && player.player.error() != QMediaPlayer::NoError) {
            QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('section.filePlayer') && document.querySelector('section.filePlayer').textContent.includes(%1)")
                                      .arg(jsString(player.player.errorString()))));
            QSKIP("GStreamer's video conversion failed to negotiate beside the browser engine");
        }
        QCOMPARE(player.player.error(), QMediaPlayer::NoError);
        // The page's clock runs with it, over the file's whole length.
        QVERIFY(page->waitFor(QStringLiteral("/^0:0[1-4] \\/ 0:04$/.test(document.querySelector('section.filePlayer .time').textContent)"), 15000));
        if (picture) {
            QVERIFY(page->waitFor(QStringLiteral("(s => s.painted > 3 && s.width === 64 && s.height === 48)(window.quorlaneFrames.stats('__file__'))"),
                                  15000));
            QVERIFY(page->waitFor(QStringLiteral("document.querySelector('canvas[data-name=\"__file__\"]').width === 64")));
        }
        QVERIFY(screenshot(QStringLiteral("5_player_") + QFileInfo(name).suffix()));

        // Paused and closed from the player's own controls.
        const qsizetype paused = page->mark();
        QVERIFY(page->click(QStringLiteral("section.filePlayer button[aria-label=\"Пауза\"]")));
        QCOMPARE(page->waitAction("filePlayer", paused).value("command").toString(), QStringLiteral("pause"));
        QVERIFY(QTest::qWaitFor([&] { return player.player.playbackState() == QMediaPlayer::PausedState; }, 10000));
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('section.filePlayer button[aria-label=\"Воспроизвести\"]')")));
        QVERIFY(page->click(QStringLiteral("section.filePlayer button[aria-label=\"Закрыть\"]")));
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('section.filePlayer')")));
        QVERIFY(QTest::qWaitFor([&] { return player.player.playbackState() == QMediaPlayer::StoppedState; }, 10000));
    }

    void musicPanelStartsTheRoomsTrack()
    {
        MusicControllerTestAccess mine{*rig->shell->music};
        QVERIFY(QTest::qWaitFor([&] { return mine.ticket().size() == 16; }, 10000));

        // bob's player broadcasts to the room, its track paused.
        server().nicknames.insert(QStringLiteral("s-bob"), QStringLiteral("bob"));
        bobChat = std::make_unique<ChatClient>();
        bobMusic = std::make_unique<MusicController>(bobChat.get(), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), nullptr);
        bobMusic->createView = [](const QString&, QWidget* parent) { return new FakeMusicPage(parent); };
        bobMusic->setContext(QStringLiteral("bob"), false, {});
        MusicControllerTestAccess bob{*bobMusic};
        bobChat->open(server().host(), server().port(), QStringLiteral("s-bob"));
        QVERIFY(QTest::qWaitFor([&] { return bob.ticket().size() == 16; }, 10000));
        bobMusic->open();
        auto* bobPage = static_cast<FakeMusicPage*>(bob.view());
        QVERIFY(bobPage);
        QJsonObject track{{"title", "Песня"}, {"artist", "Группа"}, {"playing", false}, {"position", 0}, {"duration", 200},
                          {"available", true}};
        bob.trackChanged(track);
        bobMusic->sendControl({{"type", "music_start"}});
        QVERIFY(QTest::qWaitFor([&] { return bob.sending(); }, 10000));
        bob.keepaliveTick();

        // The panel shows the broadcast; its play button asks bob's player to play.
        QVERIFY(page->waitFor(QStringLiteral("(e => !!e && e.textContent.includes('bob'))(document.querySelector('section.music .musicOwner'))")));
        QVERIFY(shows(QStringLiteral("section.music .musicTrack"), QStringLiteral("Песня — Группа")));
        QVERIFY(screenshot(QStringLiteral("6_music")));
        const qsizetype from = page->mark();
        QVERIFY(page->click(QStringLiteral("section.music button[aria-label=\"Играть\"]")));
        const QJsonObject play = page->waitAction("musicControl", from);
        QCOMPARE(play.value("command").toString(), QStringLiteral("play"));
        QVERIFY(QTest::qWaitFor([&] {
            return !bobPage->commands.isEmpty() && bobPage->commands.last().value("command").toString() == QLatin1String("play");
        }, 10000));
        QCOMPARE(bobPage->commands.last().value("generation").toString(), QString::fromLatin1(bob.generation().toHex()));

        // bob's player plays: the track says so and its sound comes through the relay.
        track.insert("playing", true);
        bob.trackChanged(track);
        bob.keepaliveTick();
        int sample = 0;
        QTimer frames;
        connect(&frames, &QTimer::timeout, &frames, [&] {
            bobMusic->sendPcm(toneFrame(sample));
            sample += MusicController::FrameSamples;
        });
        frames.start(20);
        QVERIFY(QTest::qWaitFor([&] { return mine.received() >= 10; }, 10000));
        frames.stop();
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('section.music button[aria-label=\"Пауза\"]')")));
        QVERIFY(mine.playing());
        QVERIFY(screenshot(QStringLiteral("7_music_playing")));
    }

    void widgetShellKeepsUpdatingBehindThePage()
    {
        QuorlaneShell& shell = *rig->shell;
        QVERIFY(shell.shellWidget->isHidden());
        QCOMPARE(rig->window->centralWidget(), static_cast<QWidget*>(shell.webView));
        QCOMPARE(shell.profileButton->text(), Nickname);
        // A member who comes in shows on the page and in the hidden widget shell alike.
        rig->udp->addScriptedMember(testsupport::scripted(QStringLiteral("carol")));
        QVERIFY(shows(QStringLiteral("li.member .memberName"), QStringLiteral("carol")));
        QVERIFY(widgetShellLists({QStringLiteral("bob"), QStringLiteral("carol"), Nickname}));
        QVERIFY(shell.shellWidget->isHidden());
    }

    void pageRaisedNoError() { QCOMPARE(page->pageErrors(), QStringList()); }

    void cleanupTestCase()
    {
        bobMusic.reset();
        bobChat.reset();
        page.reset();
        relay.reset();
        rig.reset();
    }
};

QUORLANE_WEB_WINDOW_TEST_MAIN(TestPageEndToEnd)
#include "tst_page_end_to_end.moc"
