// The shell's web half against a scripted browser: the set-up and its gate, the event pushes,
// the page state pass (skips, caches, avatars, chat images, order and keys, chat keys while
// another room is previewed), the dispatch table and the window and message actions.
#include "tests/support/fake_web_host.h"
#include "tests/ui/shell_rig.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "chat/media_proxy.h"
#include "music/music_controller.h"
#include "platform/file_reveal.h"
#include "session/pellwick_controller.h"
#include "ui/game_overlay.h"
#include "webui/file_player.h"
#include "webui/page_values.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/media_samples.h"
#include "tests/support/test_images.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QSignalSpy>
#include <QTest>

using testsupport::FakeWebBrowser;
using testsupport::FakeWebHost;

namespace {

// Keeps the array's order, so comparing the result checks the order of the users as well as who is
// there. An entry without a name gives an empty string instead of being left out.
QStringList namesOf(const QJsonArray& users)
{
    QStringList names;
    for (const QJsonValue& user : users)
        names << user.toObject().value("name").toString();
    return names;
}

// `nth` counts exact, case-sensitive name matches: `nth--` runs just when the name has matched, so
// 0 returns the first match and 1 the second. With no match the object is empty and its values
// read as false, 0 or "", so check the list of names before trusting such a value.
QJsonObject userNamed(const QJsonArray& users, const QString& name, int nth = 0)
{
    for (const QJsonValue& user : users)
        if (user.toObject().value("name").toString() == name && nth-- == 0)
            return user.toObject();
    return {};
}

// A well-formed UUID, because "file" and "reveal" ignore attachments whose id is not one. The same
// text keys the download locations, the previews and the media cache.
const QString AttachmentId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

} // namespace

// Each test builds its own window, shell and scripted browser through openWeb, sends actions as
// the page would and reads what the shell posted back. Many checks reach straight into the shell's
// and the window's fields, so renaming or retyping those breaks the tests here.
class TestQuorlaneShellWeb : public QObject
{
    Q_OBJECT

private:
    // Declared before `rig` so that it is destroyed after it: the window's web view has to go
    // while the browser host still exists. cleanup keeps the same order.
    std::unique_ptr<FakeWebHost> host;
    std::unique_ptr<testsupport::ShellRig> rig;
    // Borrowed from the host, like `shell` from the rig. Both are valid from a successful openWeb
    // until cleanup sets them back to null.
    FakeWebBrowser* page = nullptr;
    QuorlaneShell* shell = nullptr;
    // One folder serves all the tests of the run, so files outlive the test that wrote them.
    // "missing.ogg" has to stay a name that no test writes.
    QTemporaryDir files;

    // Returns false instead of using QVERIFY, which would merely leave this helper and let the
    // test run on with null pointers. Callers wrap it in QVERIFY themselves.
    bool openWeb()
    {
        // The host has to be in place before the rig starts, since the shell asks for its browser
        // during the start.
        host = std::make_unique<FakeWebHost>();
        rig = std::make_unique<testsupport::ShellRig>();
        // Has to be set before start(), where the shell picks its face.
        rig->widgetFace = false;
        if (!rig->start())
            return false;
        shell = rig->shell;
        // Closing a window in a test would otherwise go on to quit the application that runs the
        // remaining tests.
        rig->window->quitApplication = [] {};
        // The null check comes first because the lambda dereferences webView. The wait then needs
        // both a browser on the host and a view that reports ready, for at most five seconds.
        if (!shell->webView || !QTest::qWaitFor([this] { return host->last() && shell->webView->ready(); }, 5000))
            return false;
        page = host->last();
        return true;
    }

    // The page loads and says so; what it was sent before is forgotten.
    void pageReady()
    {
        // The shell answers "ready" within this call, so the clearing has to follow it: the
        // avatars, media, state and startup message of that answer are dropped too.
        page->pageSends({{"action", "ready"}});
        page->posted.clear();
    }

    // In the order they were sent, which lastPost and lastState rely on when they take the last
    // one.
    QList<QJsonObject> posts(const QString& type) const { return page->postedOfType(type); }
    QJsonObject lastPost(const QString& type) const
    {
        // With nothing posted the result is an empty object, so a comparison with an expected
        // value fails cleanly instead of reading past the end of a list.
        const QList<QJsonObject> found = posts(type);
        return found.isEmpty() ? QJsonObject() : found.last();
    }
    QJsonObject lastState() const
    {
        const QList<QJsonObject> states = posts("state");
        return states.isEmpty() ? QJsonObject() : states.last();
    }
    // A fresh whole state, even when nothing changed.
    QJsonObject freshState()
    {
        // publishWebState skips a state whose text equals this one, so emptying it forces a post.
        // The avatar and media caches are left alone: images already sent are not sent again by
        // this.
        shell->lastState.clear();
        shell->publishWebState();
        return lastState();
    }

    // Gives an empty path when the file can't be opened. An existing file of that name is
    // overwritten, and the QFile closes on return, so the bytes are on disk before the caller uses
    // the path.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(bytes);
        return file.fileName();
    }

    // A stored message with an attachment whose local copy is `path`, decoded as an image.
    void storeAttachment(qint64 id, const QString& path, bool preview = true)
    {
        // An attachment reaches the page as a "media" message when three things agree: a stored
        // message names it, a local path is known and a decoded preview exists. Passing `preview`
        // as false leaves out the last.
        ChatView* chat = rig->window->chatView;
        chat->store.insert(id, QJsonObject{{"id", QString::number(id)},
                                           {"nickname", "ann"},
                                           {"body", "picture"},
                                           {"created_at", 1700000000000.0},
                                           {"attachment", QJsonObject{{"id", AttachmentId}, {"name", "a.png"}}}});
        chat->downloadLocations.insert(AttachmentId, path);
        // Its size and pixels don't matter: the page gets the bytes of the file, not this image.
        if (preview)
            chat->previews.insert(AttachmentId, QImage(4, 4, QImage::Format_RGB32));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
    }

    void cleanup()
    {
        // Rig first, then host, as the view inside the rig's window still uses the host's browser.
        // Qt Test calls this after failed tests as well, so nothing leaks into the next one.
        rig.reset();
        host.reset();
        page = nullptr;
        shell = nullptr;
    }

    // Without the engine's helper program no browser can be made: the widget shell stays the face.
    void withoutABrowserTheWidgetShellStays()
    {
        // Set up by hand because openWeb counts a missing web view as a failure, and here that is
        // the expected outcome.
        host = std::make_unique<FakeWebHost>();
        host->helperMissing = true;
        rig = std::make_unique<testsupport::ShellRig>();
        rig->widgetFace = false;
        QVERIFY(rig->start());
        QVERIFY(!rig->shell->webView);
        // The web half is set up whole or not at all: without the view none of its helpers exist,
        // so code using them has to allow for null.
        QVERIFY(!rig->shell->music && !rig->shell->filePlayer && !rig->shell->overlay && !rig->shell->mediaProxy);
        QCOMPARE(rig->window->centralWidget(), rig->shell->shellWidget);
        QVERIFY(host->folders.isEmpty());
        // Page actions have nowhere to come from, and a direct one finds no music or player.
        rig->shell->webAction({{"action", "musicStop"}});
        // Row 0 means that no row took the action. "musicStop" belongs to row 7, but that row also
        // needs the music controller, which is null here.
        QCOMPARE(rig->shell->lastActionRow, 0);
    }

    void setUpPutsThePageInPlace()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        QCOMPARE(window->centralWidget(), static_cast<QWidget*>(shell->webView));
        QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
        // The widget shell gives up the central place but stays a child of the window, so it lives
        // as long as the window does and can go on updating while hidden.
        QCOMPARE(shell->shellWidget->parentWidget(), static_cast<QWidget*>(window));
        QVERIFY(shell->shellWidget->isHidden());
        QVERIFY(shell->music && shell->overlay && shell->mediaProxy);
        QCOMPARE(shell->music->parent(), static_cast<QObject*>(window));
        // The file player comes with the first file asked for, a missing one not counting.
        QVERIFY(!shell->filePlayer);
        // The path leads nowhere, so no player may be created for it.
        emit window->chatView->mediaRequested(files.filePath("missing.ogg"));
        QVERIFY(!shell->filePlayer);
        // Text instead of sound is enough: the player is created for a file that exists, before it
        // matters whether the file can be played.
        const QString clip = writeFile("clip.ogg", "not really a clip");
        emit window->chatView->mediaRequested(clip);
        QVERIFY(shell->filePlayer);
        QCOMPARE(shell->filePlayer->parent(), static_cast<QObject*>(window));
        QCOMPARE(shell->filePlayer->path, clip);
        // The pointer is kept to show that a second request reuses the player instead of building
        // another one.
        FilePlayer* player = shell->filePlayer;
        emit window->chatView->mediaRequested(clip);
        QCOMPARE(shell->filePlayer, player);
        // The proxy belongs to the shell, while the music controller and the file player belong to
        // the window.
        QCOMPARE(shell->mediaProxy->parent(), static_cast<QObject*>(shell));
        // With the page as the face, the chat view no longer loads previews by itself.
        QVERIFY(!window->chatView->autoPreviews);
        QVERIFY(shell->mediaProxy->server.isListening());

        // The widget shell keeps updating while hidden.
        window->roomName = "Другая";
        shell->refresh();
        QVERIFY(shell->roomTitle->text().startsWith("Другая"));
    }

    void eventPushes()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        page->posted.clear();
        window->statusBar()->showMessage("Подключено");
        // Clearing the bar changes its message as well, to an empty text. That must not become a
        // second notice, hence the count of one below.
        window->statusBar()->clearMessage();
        QCOMPARE(posts("notice").size(), 1);
        QCOMPARE(posts("notice").first().value("text").toString(), QString("Подключено"));

        emit window->userPingNotified("bob");
        QCOMPARE(lastPost("userPing").value("sender").toString(), QString("bob"));

        // The message is passed on with its type renamed from "channel_history" to
        // "channelHistory". The whole object is compared, so an added or lost key fails too.
        emit window->chatView->chatClient->channelHistoryReceived(
            QJsonObject{{"type", "channel_history"}, {"room", "7"}, {"entries", QJsonArray{1, 2}}, {"more", true}});
        const QJsonObject history = lastPost("channelHistory");
        QCOMPARE(history, (QJsonObject{{"type", "channelHistory"}, {"room", "7"}, {"entries", QJsonArray{1, 2}}, {"more", true}}));

        emit window->chatView->chatClient->error("Сервер чата недоступен");
        QCOMPARE(lastPost("notice").value("text").toString(), QString("Сервер чата недоступен"));

        emit window->controller->MicrophoneLevel(-30.5, -40, true);
        // Compared as a whole object: -40 goes in as a whole number and has to come out equal as a
        // JSON number.
        QCOMPARE(lastPost("microphoneLevel"),
                 (QJsonObject{{"type", "microphoneLevel"}, {"db", -30.5}, {"threshold", -40}, {"transmitting", true}}));
        emit window->controller->Speaking("carl");
        QCOMPARE(lastPost("speaking").value("name").toString(), QString("carl"));

        // The player's "closed" message clears the page's "__file__" buffers right after it.
        emit window->chatView->mediaRequested(writeFile("clip.ogg", "not really a clip"));
        // Opening the clip may post messages of its own; without this the count of two below would
        // not belong to "close" alone.
        page->posted.clear();
        shell->filePlayer->action({{"action", "filePlayer"}, {"command", "close"}});
        QCOMPARE(page->posted.size(), 2);
        QCOMPARE(page->posted.at(0).value("type").toString(), QString("filePlayer"));
        QCOMPARE(page->posted.at(1), (QJsonObject{{"type", "clearFrameBuffers"}, {"name", "__file__"}}));

        // A changed music volume is stored in the settings file.
        shell->music->action({{"action", "musicVolume"}, {"value", 31}});
        QCOMPARE(window->musicPreferences.value("volume").toInt(), 31);
        QFile saved(window->settingsPath);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QJsonObject file = QJsonDocument::fromJson(saved.readAll()).object();
        QCOMPARE(file.value("musicPreferences").toObject().value("volume").toInt(), 31);
    }

    void droppedFilesNeedASession()
    {
        QVERIFY(openWeb());
        const QString path = writeFile("drop.txt", "x");
        ChatView* chat = rig->window->chatView;
        // Waiting first matters: before the chat is ready an empty upload queue would prove
        // nothing about the missing session.
        QVERIFY(rig->waitForChatReady());
        QVERIFY(chat->chatClient->observing);
        page->pageDrops({path});
        // Both are checked because the dropped file may neither wait in the queue nor be on its
        // way already.
        QVERIFY(chat->uploadQueue.isEmpty() && !chat->uploading);
    }

    void passSkipsWhatDidNotChange()
    {
        QVERIFY(openWeb());
        page->posted.clear();
        // Three passes and two posts: the first has something new to say, the second finds the
        // same text and stays silent, and the third carries the changed room name.
        shell->publishWebState();
        QCOMPARE(posts("state").size(), 1);
        shell->publishWebState();
        QCOMPARE(posts("state").size(), 1);
        rig->window->roomName = "Новая";
        shell->publishWebState();
        QCOMPARE(posts("state").size(), 2);
        QCOMPARE(lastState().value("roomName").toString(), QString("Новая"));
    }

    void readyResendsEverythingAndStartupOnce()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        // Together with the profile's own avatar set below this makes the two avatar messages
        // counted in each round.
        window->avatars.insert("bob", testsupport::solidPng({8, 8}, QColor::fromRgb(0xff0000)));
        window->profileAvatar = testsupport::solidPng({8, 8}, QColor::fromRgb(0x00ff00));
        // A PNG under a .txt name: the image is recognised by its content.
        const QString image = writeFile("shot.txt", testsupport::solidPng({16, 16}, QColor::fromRgb(0x0000ff)));
        storeAttachment(5, image);
        // The second round stands for a page that was loaded again and knows nothing. The shell
        // has to forget its caches on "ready" and send all images anew, while "startup" goes out
        // in the first round alone.
        for (int round = 0; round < 2; ++round) {
            page->posted.clear();
            page->pageSends({{"action", "ready"}});
            QCOMPARE(posts("state").size(), 1);
            QCOMPARE(posts("avatar").size(), 2);
            QCOMPARE(posts("media").size(), 1);
            QCOMPARE(posts("startup").size(), round == 0 ? 1 : 0);
            // Avatars, then media, then the state.
            QStringList order;
            for (const QJsonObject& message : std::as_const(page->posted))
                order << message.value("type").toString();
            QStringList expected{"avatar", "avatar", "media", "state"};
            if (round == 0)
                expected << "startup";
            // The order is part of the contract: the images go out ahead of the state they belong
            // to, and "startup" follows once the page has that state.
            QCOMPARE(order, expected);
        }
        QVERIFY(shell->startupSent);
    }

    void avatarCacheBounds_data()
    {
        QTest::addColumn<int>("cached");
        QTest::addColumn<bool>("sentAgain");
        // The cache is emptied when it holds more than 512 entries, so exactly 512 is the largest
        // size that is kept.
        QTest::newRow("512 kept") << 512 << false;
        QTest::newRow("513 emptied") << 513 << true;
    }
    // Bob's avatar never changes here, so seeing it a second time means that the cache was
    // emptied, and not seeing it means that his entry survived.
    void avatarCacheBounds()
    {
        QFETCH(int, cached);
        QFETCH(bool, sentAgain);
        QVERIFY(openWeb());
        rig->window->avatars.insert("bob", testsupport::solidPng({8, 8}, QColor::fromRgb(0xff0000)));
        pageReady();
        shell->publishWebState();
        // Tops the cache up to the exact size on trial, whatever the earlier passes put in. The
        // growing size serves as the key, so each insert adds a new entry.
        while (shell->sentAvatars.size() < cached)
            shell->sentAvatars.insert(QString::number(shell->sentAvatars.size()), "x");
        page->posted.clear();
        // Makes the state differ from the last one sent, so that the pass is not skipped as
        // unchanged.
        rig->window->roomName = "change";
        shell->publishWebState();
        const bool bobAgain = !posts("avatar").isEmpty();
        QCOMPARE(bobAgain, sentAgain);
    }

    void mediaCacheBounds_data()
    {
        QTest::addColumn<int>("cached");
        QTest::addColumn<bool>("sentAgain");
        // The same kind of bound as for the avatars, at a size of its own: 100 entries are kept
        // and the 101st empties the cache.
        QTest::newRow("100 kept") << 100 << false;
        QTest::newRow("101 emptied") << 101 << true;
    }
    void mediaCacheBounds()
    {
        QFETCH(int, cached);
        QFETCH(bool, sentAgain);
        QVERIFY(openWeb());
        storeAttachment(5, writeFile("m.png", testsupport::solidPng({16, 16}, QColor::fromRgb(0x0000ff))));
        pageReady();
        while (shell->sentMedia.size() < cached)
            shell->sentMedia.insert(QString::number(shell->sentMedia.size()), "x");
        page->posted.clear();
        // The forced pass meets the same attachment again and posts it just in case the record of
        // having sent it is gone.
        freshState();
        QCOMPARE(!posts("media").isEmpty(), sentAgain);
    }

    void avatars()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        rig->nickField()->setText("me");
        const QByteArray gif = testsupport::animatedGif(8, 8, 2);
        window->avatars.insert("bob", testsupport::solidPng({8, 8}, QColor::fromRgb(0xff0000)));
        window->avatars.insert("gif", gif);
        // An entry without bytes that the page was never told about: there is nothing to remove,
        // so no message goes out for it.
        window->avatars.insert("never", {});
        window->avatars.insert("me", testsupport::solidPng({8, 8}, QColor::fromRgb(0x123456))); // the own one comes from the profile
        // One pixel larger than the entry stored under "me", so the two differ in bytes and the
        // check below can tell which one was sent.
        window->profileAvatar = testsupport::solidPng({9, 9}, QColor::fromRgb(0x00ff00));
        pageReady();
        // ready has already sent them: the first pass after it sends nothing new.
        page->posted.clear();
        // Emptied so that the next pass sends the whole set again and all of it can be collected
        // below.
        shell->sentAvatars.clear();
        freshState();
        QHash<QString, QString> sent;
        for (const QJsonObject& message : posts("avatar"))
            sent.insert(message.value("name").toString(), message.value("image").toString());
        // "never" is missing from the expected set, and "me" appears although its image comes from
        // the profile and not from the avatar list.
        QCOMPARE(QSet<QString>(sent.keyBegin(), sent.keyEnd()), (QSet<QString>{"bob", "gif", "me"}));
        QCOMPARE(sent.value("me"), avatarUrl(window->profileAvatar));
        QVERIFY(sent.value("gif").startsWith("data:image/gif;base64,"));
        QVERIFY(sent.value("bob").startsWith("data:image/png;base64,"));
        // section(',', 1) is all that follows the first comma, that is the base64 part. The bytes
        // have to arrive unchanged, without being scaled or encoded again.
        QCOMPARE(QByteArray::fromBase64(sent.value("bob").section(',', 1).toLatin1()), window->avatars.value("bob"));

        // A removed avatar goes out once as "".
        page->posted.clear();
        // Unlike "never", bob has been sent before, so the page has to be told to drop his image.
        // The pass after that finds the empty image already sent and is silent.
        window->avatars.insert("bob", {});
        freshState();
        QCOMPARE(posts("avatar").size(), 1);
        QCOMPARE(posts("avatar").first(), (QJsonObject{{"type", "avatar"}, {"name", "bob"}, {"image", ""}}));
        page->posted.clear();
        freshState();
        QVERIFY(posts("avatar").isEmpty());

        // Another nickname is a new entry: the own avatar goes out again under it.
        rig->nickField()->setText("me2");
        page->posted.clear();
        freshState();
        QStringList names;
        for (const QJsonObject& message : posts("avatar"))
            names << message.value("name").toString();
        QVERIFY(names.contains("me2"));
        // "me" is an ordinary entry again: its own bytes now differ from the profile's sent under it.
        QVERIFY(names.contains("me"));
    }

    void avatarAndImageUrls()
    {
        // No bytes give an empty URL, which is also what the page receives for a removed avatar.
        QCOMPARE(avatarUrl({}), QString());
        // The GIF signature decides, not a complete image: these six bytes are enough. The
        // lower-case "gif" below is no signature and is labelled PNG.
        QCOMPARE(avatarUrl("GIF89a"), QString("data:image/gif;base64,R0lGODlh"));
        QCOMPARE(avatarUrl("gif"), QString("data:image/png;base64,Z2lm"));
        // The image is fitted into 640 by 360 with its proportions kept, and small ones are
        // enlarged. 100x100 grows by min(6.4, 3.6) = 3.6 to 360x360, 1920x1080 shrinks to a third,
        // and 300x600 takes min(2.13, 0.6) = 0.6 to reach 180x360.
        for (const auto& [from, to] : {std::pair{QSize(100, 100), QSize(360, 360)}, std::pair{QSize(1920, 1080), QSize(640, 360)},
                                       std::pair{QSize(300, 600), QSize(180, 360)}}) {
            QImage picture(from, QImage::Format_RGB32);
            picture.fill(Qt::red);
            const QString url = imageUrl(picture, 640, 360);
            QVERIFY(url.startsWith("data:image/jpeg;base64,"));
            // 23 is the length of the prefix "data:image/jpeg;base64,"; what follows is the
            // encoded picture. Decoding it measures the size that the page would really see.
            const QImage back = QImage::fromData(QByteArray::fromBase64(url.mid(23).toLatin1()), "JPEG");
            QCOMPARE(back.size(), to);
        }
        // A device id travels as base64 text: "abc" becomes "YWJj", and an empty id stays empty.
        QCOMPARE(deviceIdText("abc"), QString("YWJj"));
        QCOMPARE(deviceIdText({}), QString());
    }

    void mediaMessages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("preview");
        QTest::addColumn<QString>("type");
        const QByteArray png = testsupport::solidPng({16, 16}, QColor::fromRgb(0x0000ff));
        QByteArray exact = png;
        // Zero bytes behind a complete PNG bring the file to 10 * 1024 * 1024 = 10485760 bytes
        // while its start still reads as a PNG. That is the largest size sent; the next row has
        // one byte more and is refused.
        exact.append(QByteArray(10485760 - png.size(), '\0'));
        QTest::newRow("png named .txt") << png << true << "image/png";
        QTest::newRow("exactly 10 MiB") << exact << true << "image/png";
        QTest::newRow("one byte more") << exact + "x" << true << "";
        // The preview exists here, so it is the content of the file that rules it out.
        QTest::newRow("no image") << QByteArray("just some text") << true << "";
        QTest::newRow("no preview") << png << false << "";
    }
    // An empty `type` in a row means that no media message may be sent; otherwise it is the MIME
    // type expected in the data URL.
    void mediaMessages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, preview);
        QFETCH(QString, type);
        QVERIFY(openWeb());
        // The same .txt name for each row, so the type that comes out can't have been taken from
        // the extension.
        const QString path = writeFile("file.txt", bytes);
        storeAttachment(5, path, preview);
        page->posted.clear();
        page->pageSends({{"action", "ready"}});
        const QList<QJsonObject> media = posts("media");
        if (type.isEmpty()) {
            QVERIFY(media.isEmpty());
            // A file that was not sent is not recorded either, so the cache never claims that the
            // page has an image it didn't get.
            QVERIFY(!shell->sentMedia.contains(AttachmentId));
            return;
        }
        QCOMPARE(media.size(), 1);
        QCOMPARE(media.first().value("id").toString(), AttachmentId);
        QCOMPARE(media.first().value("image").toString(),
                 "data:" + type + ";base64," + QString::fromLatin1(bytes.toBase64()));
        // The cache keeps the path that was sent for each id. The following pass finds the same
        // path and posts nothing.
        QCOMPARE(shell->sentMedia.value(AttachmentId), path);
        page->posted.clear();
        freshState();
        QVERIFY(posts("media").isEmpty());
    }

    void usersOrderAndKeys()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        // Given out of order on purpose: the state lists the room's members by name first and then
        // the directory's people who are not members.
        window->members = {"bob", "Alice", "carl"};
        window->remoteAudio.insert("bob", QJsonObject{{"micMuted", true}, {"deafened", false}});
        // "bob" is a member already and must not appear twice, while "Bob" is somebody else
        // because names are compared with case. Dan's entry carries wrongly typed values to show
        // which are replaced and which pass through.
        window->directory = QJsonArray{
            QJsonObject{{"nickname", "bob"}, {"room", "other"}},
            QJsonObject{{"nickname", "Bob"}, {"mic_muted", true}},
            QJsonObject{{"nickname", "dan"}, {"room", 5}, {"is_streaming", "yes"}, {"deafened", "odd"}}};
        // A volume of 0 is a real choice and must not be taken for a missing one, which reads as
        // 100, as for Alice.
        window->userVolumes.insert("carl", 0);
        window->mutedUsers.insert("Alice");
        // Carl has an identity, so his alias is looked up as "pid-carl" and gives "C"; the entry
        // under his plain name is the trap. Dan has no identity and is found by name.
        window->userAliases = QJsonObject{{"dan", "D"}, {"pid-carl", "C"}, {"carl", "wrong"}};
        window->identities.insert("carl", "pid-carl");
        const QJsonObject aliasesBefore = window->userAliases;
        window->rooms = QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Лобби"}, {"canEdit", false}}};
        pageReady();
        const QJsonObject state = freshState();
        const QJsonArray users = state.value("users").toArray();
        QCOMPARE(namesOf(users), (QStringList{"Alice", "bob", "carl", "Bob", "dan"}));
        const QJsonObject bob = userNamed(users, "bob");
        QCOMPARE(bob.value("micMuted"), QJsonValue(true));
        // For a member the current room wins over the directory, which has bob in "other".
        QCOMPARE(bob.value("room").toString(), window->roomId);
        const QJsonObject alice = userNamed(users, "Alice");
        // Nothing is known of Alice's audio, so the key is present with null, which the page can
        // tell from a definite false.
        QVERIFY(alice.value("micMuted").isNull() && alice.contains("micMuted"));
        QVERIFY(alice.value("deafened").isNull());
        QCOMPARE(alice.value("localMuted").toBool(), true);
        QCOMPARE(alice.value("volume").toInt(), 100);
        QCOMPARE(userNamed(users, "carl").value("volume").toInt(), 0);
        QCOMPARE(userNamed(users, "carl").value("alias").toString(), QString("C"));
        const QJsonObject bigBob = userNamed(users, "Bob");
        // A directory entry without a room lands in "lobby", and so does dan below, whose room is
        // a number instead of text.
        QCOMPARE(bigBob.value("room").toString(), QString("lobby"));
        QCOMPARE(bigBob.value("micMuted"), QJsonValue(true));
        // Directory people carry the audio keys that their entry has: one that is missing stays
        // missing, where a member would get null.
        QVERIFY(!bigBob.contains("deafened"));
        const QJsonObject dan = userNamed(users, "dan");
        QCOMPARE(dan.value("room").toString(), QString("lobby"));
        // "yes" is not a JSON boolean and counts as not streaming. "deafened" is handed on as it
        // came, so "odd" arrives unchanged.
        QCOMPARE(dan.value("streaming").toBool(), false);
        QCOMPARE(dan.value("deafened"), QJsonValue("odd"));
        QCOMPARE(dan.value("alias").toString(), QString("D"));
        QCOMPARE(window->userAliases, aliasesBefore);
        // The stored room says false: the state sets this key itself instead of copying it.
        QCOMPARE(state.value("rooms").toArray().first().toObject().value("canEdit").toBool(), true);
        QCOMPARE(state.value("rooms").toArray().first().toObject().value("name").toString(), QString("Лобби"));
        // Members appear in the overlay's roster too.
        QCOMPARE(shell->overlay->users, users);
    }

    void streamsAndSettings()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        rig->nickField()->setText("me");
        window->controller->localStreaming = true;
        // The encoder details are looked up by nickname, so the key has to equal the text of the
        // nick field.
        window->controller->streamEncoders.insert("me", QJsonObject{{"encoder", "libx264"}});
        window->streamFps = 45;
        window->streamBitrate = 2500;
        window->inputDeviceId = "abc";
        pageReady();
        QJsonObject state = freshState();
        QCOMPARE(state.value("streams").toArray().size(), 1);
        const QJsonObject own = state.value("streams").toArray().first().toObject();
        QCOMPARE(own.value("own").toBool(), true);
        QCOMPARE(own.value("watching").toBool(), true);
        // "target" is the streamFps set above. Comparing the whole object shows that no empty or
        // made-up metrics are added.
        QCOMPARE(own.value("metrics").toObject(), (QJsonObject{{"target", 45}, {"encoder", "libx264"}}));
        QCOMPARE(state.value("sharing").toBool(), true);
        const QJsonObject settings = state.value("settings").toObject();
        // The window keeps the bitrate in thousandths of what the page shows: 2500 goes out as
        // 2.5.
        QCOMPARE(settings.value("bitrate").toDouble(), 2.5);
        // Device ids go out as base64 text, here "abc" as "YWJj"; the output was never chosen and
        // stays empty.
        QCOMPARE(settings.value("input").toString(), QString("YWJj"));
        QCOMPARE(settings.value("output").toString(), QString());
        QCOMPARE(settings.value("audioMode").toString(), QString("application"));
        QVERIFY(settings.contains("overlayProfiles"));
        QCOMPARE(settings.value("downloads").toString(), window->chatView->downloadsDir);
        const QJsonArray screens = state.value("screens").toArray();
        QCOMPARE(screens.size(), QGuiApplication::screens().size());
        QCOMPARE(screens.first().toObject().value("label").toString(), QString("Экран 1"));
        QCOMPARE(screens.first().toObject().value("id").toString(), QGuiApplication::screens().first()->name());
        QVERIFY(state.contains("music") && state.contains("update"));
        window->streamBitrate = 0;
        // Zero has to stay zero and not be replaced by a default.
        QCOMPARE(freshState().value("settings").toObject().value("bitrate").toDouble(), 0.0);

        // Key order: the text is the compact JSON of the object, keys ascending.
        QCOMPARE(shell->lastState, QJsonDocument(lastState()).toJson(QJsonDocument::Compact));
        QStringList keys = lastState().keys();
        QVERIFY(std::is_sorted(keys.begin(), keys.end()));

        // Without the music controller and the overlay, their keys are gone.
        shell->shutdown();
        state = freshState();
        QVERIFY(!state.contains("music"));
        QVERIFY(!state.value("settings").toObject().contains("overlayProfiles"));
    }

    void chatKeys()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        QVERIFY(rig->waitForChatReady());
        ChatView* chat = window->chatView;
        chat->store.insert(3, QJsonObject{{"id", "3"}, {"nickname", "ann"}, {"body", "hi"}});
        // A message without a nickname: its label has to be empty, with no alias or brackets
        // around nothing.
        chat->store.insert(4, QJsonObject{{"id", "4"}, {"body", "anon"}});
        chat->aliases.insert("ann", "Bo");
        pageReady();
        QJsonObject state = freshState();
        // The room id is part of the epoch, so two rooms whose counters happen to be equal still
        // give different texts.
        QCOMPARE(state.value("chatEpoch").toString(), window->roomId + ":" + QString::number(chat->chatEpoch));
        QCOMPARE(state.value("firstUnread"), QJsonValue("0"));
        QCOMPARE(state.value("historyReady").toBool(), true);
        for (const char* key : {"canSend", "canDeleteMessages", "canReply", "canPing", "channelHistoryAvailable"})
            QVERIFY2(!state.value(QLatin1String(key)).toBool(), key); // observe mode
        const QJsonArray messages = state.value("messages").toArray();
        QCOMPARE(messages.size(), 2);
        // The alias follows the nickname in brackets instead of replacing it.
        QCOMPARE(messages.at(0).toObject().value("label").toString(), QString("ann (Bo)"));
        QCOMPARE(messages.at(1).toObject().value("label").toString(), QString());

        // Another room previewed: the chat keys follow the preview, ping and history the main chat.
        window->rooms = QJsonArray{QJsonObject{{"id", window->roomId}, {"name", "Лобби"}},
                                   QJsonObject{{"id", "7"}, {"name", "Седьмая"}}};
        page->posted.clear();
        page->pageSends({{"action", "previewChannel"}, {"id", "7"}});
        // Switching publishes within the call and exactly once; there is no need to wait for a
        // later pass.
        QCOMPARE(posts("state").size(), 1);
        QVERIFY(shell->previewView);
        QCOMPARE(shell->displayedChat(), shell->previewView);
        state = lastState();
        QCOMPARE(state.value("chatRoom").toString(), QString("7"));
        QCOMPARE(state.value("chatRoomName").toString(), QString("Седьмая"));
        QCOMPARE(state.value("chatEpoch").toString(), "7:" + QString::number(shell->previewView->chatEpoch));
        // The preview has a store of its own: the two messages of the main chat must not show up
        // under the other room.
        QCOMPARE(state.value("messages").toArray().size(), 0);
        QVERIFY(shell->previewView->chatClient->observing); // no session: observe mode
        // The same preview again publishes nothing.
        page->posted.clear();
        page->pageSends({{"action", "previewChannel"}, {"id", "7"}});
        QVERIFY(posts("state").isEmpty());
        // An unknown room changes nothing.
        page->pageSends({{"action", "previewChannel"}, {"id", "nope"}});
        page->pageSends({{"action", "previewChannel"}, {"id", 7}});
        QCOMPARE(shell->previewRoom, QString("7"));
        // Back to the own room: the preview's connections close, the main chat is shown.
        page->pageSends({{"action", "previewChannel"}, {"id", window->roomId}});
        QCOMPARE(shell->displayedChat(), chat);
        // The preview view object is kept for the next time; its client is what gets switched off.
        QVERIFY(!shell->previewView->chatClient->active);
        QCOMPARE(lastState().value("messages").toArray().size(), 2);
    }

    void previewDownloadsAreRemembered()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        window->rooms = QJsonArray{QJsonObject{{"id", "7"}, {"name", "Седьмая"}}};
        window->chatView->downloadLocations.insert("old", "/tmp/old");
        shell->previewChannel("7");
        // The preview starts with the main chat's known downloads, so a file fetched earlier is
        // not unknown there.
        QCOMPARE(shell->previewView->downloadLocations.value("old"), QString("/tmp/old"));
        shell->previewView->downloadLocations.insert("new", files.filePath("new.bin"));
        // Emitted by hand because the line above writes to the map directly. The signal is what
        // makes the shell copy the locations back to the main chat and save the settings.
        emit shell->previewView->downloadLocationsChanged();
        QCOMPARE(window->chatView->downloadLocations.value("new"), files.filePath("new.bin"));
        QFile saved(window->settingsPath);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll().contains("new.bin"));

        // "downloads" while previewing changes the preview's folder.
        shell->chooseFolder = [this](QWidget*, const QString& title, const QString&) {
            return title == QString("Папка загрузок") ? files.path() : QString();
        };
        const QString mainFolder = window->chatView->downloadsDir;
        shell->webAction({{"action", "downloads"}});
        QCOMPARE(shell->previewView->downloadsDir, files.path());
        QCOMPARE(window->chatView->downloadsDir, mainFolder);
    }

    void dispatchReachesEveryRow()
    {
        // Each row by its exact name, in the table's order.
        for (int row = 1; row <= 79; ++row) {
            const QString name = QuorlaneShell::actionName(row);
            QVERIFY2(!name.isEmpty(), qPrintable(QString::number(row)));
            // Row 7 stands for a whole group of names instead of one, so it is left out of the
            // round trip and checked name by name below.
            if (row != 7)
                QCOMPARE(QuorlaneShell::actionRow(name), row);
        }
        // The table ends at 79. A row added to it has to move both this bound and the loop's, or
        // it goes untested.
        QCOMPARE(QuorlaneShell::actionName(80), QString());
        for (const char* music : {"musicOpen", "musicVolume", "musicMute", "musicControl", "musicStop", "musicRevoke", "music"})
            QCOMPARE(QuorlaneShell::actionRow(QLatin1String(music)), 7);
    }

    void dispatchIgnoresWhatNamesNoRow_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("no action") << R"({"id":"3"})";
        QTest::newRow("other case") << R"({"action":"Send","text":"x"})";
        QTest::newRow("number") << R"({"action":5})";
        QTest::newRow("null") << R"({"action":null})";
        QTest::newRow("object") << R"({"action":{"action":"ready"}})";
        // The name is not trimmed, and the next row shows that the music group is matched with
        // case too.
        QTest::newRow("padded") << R"({"action":" ready"})";
        QTest::newRow("Music") << R"({"action":"Music"})";
        QTest::newRow("long") << QString(R"({"action":"%1"})").arg(QString(10000, 'a'));
    }
    void dispatchIgnoresWhatNamesNoRow()
    {
        QFETCH(QString, json);
        QVERIFY(openWeb());
        pageReady();
        // A value that no dispatch leaves behind, so the 0 below proves that the message arrived
        // and was turned down.
        shell->lastActionRow = -1;
        const QByteArray before = shell->lastState;
        // Sent as raw text, so the shell's own parsing of the message is part of the test.
        page->pageSendsText(json);
        QCOMPARE(shell->lastActionRow, 0);
        QVERIFY(page->posted.isEmpty());
        // An unknown action must not even trigger a pass: neither a post nor a changed state text
        // may result.
        QCOMPARE(shell->lastState, before);
    }

    void conditionalRowsNeedTheirObjects()
    {
        QVERIFY(openWeb());
        page->pageSends({{"action", "filePlayer"}, {"command", "pause"}});
        // The name is known, but rows 7 and 8 also need their object. Without it the action counts
        // as one that names no row.
        QCOMPARE(shell->lastActionRow, 0); // no file asked for yet: no player
        emit rig->window->chatView->mediaRequested(writeFile("clip.ogg", "not really a clip"));
        page->pageSends({{"action", "filePlayer"}, {"command", "pause"}});
        QCOMPARE(shell->lastActionRow, 8);
        page->pageSends({{"action", "musicStop"}});
        QCOMPARE(shell->lastActionRow, 7);
        shell->shutdown();
        QVERIFY(!shell->music && !shell->filePlayer);
        page->pageSends({{"action", "musicOpen"}});
        QCOMPARE(shell->lastActionRow, 0);
        page->pageSends({{"action", "filePlayer"}, {"command", "play"}});
        QCOMPARE(shell->lastActionRow, 0);
        // The clip still exists from before, so it is the shutdown, not a missing file, that keeps
        // a new player from being created.
        emit rig->window->chatView->mediaRequested(files.filePath("clip.ogg"));
        QVERIFY(!shell->filePlayer);
    }

    void startupSoundWaitsForReady()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        window->startupSound = true;
        // Asked for before "ready", the sound is not played and the request is not remembered: the
        // page has to ask again afterwards.
        page->pageSends({{"action", "startupSound"}});
        QVERIFY(!window->startupSoundPlayed);
        page->pageSends({{"action", "ready"}});
        page->pageSends({{"action", "startupSound"}});
        QVERIFY(window->startupSoundPlayed);
    }

    void windowActions()
    {
        QVERIFY(openWeb());
        MainWindow* window = rig->window.get();
        window->show();
        // The window system changes the window's state in its own time, so the window has to be on
        // screen first and each change below is waited for.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        page->pageSends({{"action", "maximize"}});
        QVERIFY(QTest::qWaitFor([window] { return window->isMaximized(); }, 5000));
        pageReady();
        QCOMPARE(freshState().value("maximized").toBool(), true);
        page->pageSends({{"action", "maximize"}});
        QVERIFY(QTest::qWaitFor([window] { return !window->isMaximized(); }, 5000));

        // Nothing is compared afterwards: values out of range or of the wrong kind just have to
        // pass through without harm, and so does the plain 5 at the end.
        for (const QJsonValue& edge : {QJsonValue(0), QJsonValue(16), QJsonValue(-1), QJsonValue("5"), QJsonValue(1e308),
                                      QJsonValue(QJsonObject{}), QJsonValue(5)})
            page->pageSends({{"action", "resize"}, {"edge", edge}});

        // Without a tray icon shown, "tray" minimises: the taskbar can bring the window back.
        QVERIFY(!window->trayShown());
        page->pageSends({{"action", "tray"}});
        QVERIFY(window->isMinimized());
        // Qt counts a minimised window as visible, which tells it apart from one hidden with no
        // tray icon to bring it back.
        QVERIFY(window->isVisible());
        window->showNormal();
        page->pageSends({{"action", "exit"}});
        QVERIFY(window->exitRequested);
        QVERIFY(QTest::qWaitFor([window] { return !window->isVisible(); }, 5000));

        // And "close" is the window's own close: saved, disconnected, quit. A fresh window, on a
        // browser host of its own once the last one is gone.
        rig.reset();
        host.reset();
        QVERIFY(openWeb());
        window = rig->window.get();
        int quits = 0;
        window->quitApplication = [&quits] { ++quits; };
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        page->pageSends({{"action", "close"}});
        QVERIFY(window->closing);
        // This is what separates the two: "exit" sets exitRequested, while "close" goes through
        // the window's closing alone.
        QVERIFY(!window->exitRequested);
        QVERIFY(QTest::qWaitFor([&quits] { return quits == 1; }, 5000));
        QVERIFY(!window->isVisible());
        // `quits` ends with this function but the window lives until cleanup. The callback holding
        // a reference to it has to be replaced first.
        window->quitApplication = [] {};
    }

    void messageActionsReadIds_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::addColumn<bool>("found");
        QTest::newRow("text") << QJsonValue("42") << true;
        // The page may send an id as text or as a number; both find message 42.
        QTest::newRow("number") << QJsonValue(42) << true;
        QTest::newRow("unknown") << QJsonValue("43") << false;
        QTest::newRow("not a number") << QJsonValue("4x2") << false;
        QTest::newRow("huge") << QJsonValue(1e308) << false;
        // One more than the largest qint64, 9223372036854775807. It must be refused, not wrapped
        // round or cut down to another id.
        QTest::newRow("2^63 as text") << QJsonValue("9223372036854775808") << false;
        QTest::newRow("object") << QJsonValue(QJsonObject{{"id", 42}}) << false;
        QTest::newRow("bool") << QJsonValue(true) << false;
    }
    void messageActionsReadIds()
    {
        QFETCH(QJsonValue, id);
        QFETCH(bool, found);
        QVERIFY(openWeb());
        ChatView* chat = rig->window->chatView;
        chat->store.insert(42, QJsonObject{{"id", "42"}, {"nickname", "ann"}, {"body", "copied text"},
                                           {"attachment", QJsonObject{{"id", AttachmentId}, {"name", "a.bin"}}}});
        // A known text, so that an id which finds no message can be seen to leave the clipboard
        // alone.
        QGuiApplication::clipboard()->setText("before");
        page->pageSends({{"action", "copy"}, {"id", id}});
        QCOMPARE(QGuiApplication::clipboard()->text(), found ? QString("copied text") : QString("before"));

        QSignalSpy anchors(chat->messageView, &QTextBrowser::anchorClicked);
        // The chat view's own handler would start a download; only the request is looked at.
        disconnect(chat->messageView, &QTextBrowser::anchorClicked, chat, nullptr);
        page->pageSends({{"action", "file"}, {"id", id}});
        QCOMPARE(anchors.count(), found ? 1 : 0);
        if (found)
            QCOMPARE(anchors.first().first().toUrl(), QUrl("filechat:42"));

        platform::FakeFileRevealer revealer;
        // The revealer is a local variable behind a global pointer, so the pointer is put back to
        // null before the function ends.
        platform::setFileRevealer(&revealer);
        page->posted.clear();
        page->pageSends({{"action", "reveal"}, {"id", id}});
        // The message is found but has no local copy, so the user is told to download it first. An
        // id that finds nothing gives no notice at all.
        QCOMPARE(posts("notice").size(), found ? 1 : 0);
        if (found) {
            QCOMPARE(posts("notice").first().value("text").toString(), QString("Сначала скачайте файл"));
            chat->downloadLocations.insert(AttachmentId, writeFile("a.bin", "data"));
            page->posted.clear();
            page->pageSends({{"action", "reveal"}, {"id", id}});
            QVERIFY(posts("notice").isEmpty());
            // The path is handed to the platform with its native separators, so the expected one
            // is converted in the same way.
            QCOMPARE(revealer.revealed, QStringList{QDir::toNativeSeparators(files.filePath("a.bin"))});
        }
        platform::setFileRevealer(nullptr);
    }

    void attachmentIdMustBeAUuid()
    {
        QVERIFY(openWeb());
        ChatView* chat = rig->window->chatView;
        // Starts with a valid UUID, so checking just the beginning would let the path behind it
        // through. The second message has a number where the text belongs.
        chat->store.insert(1, QJsonObject{{"id", "1"}, {"attachment", QJsonObject{{"id", AttachmentId + "/../x"}}}});
        chat->store.insert(2, QJsonObject{{"id", "2"}, {"attachment", QJsonObject{{"id", 5}}}});
        disconnect(chat->messageView, &QTextBrowser::anchorClicked, chat, nullptr);
        QSignalSpy anchors(chat->messageView, &QTextBrowser::anchorClicked);
        page->posted.clear();
        for (const char* id : {"1", "2"}) {
            page->pageSends({{"action", "file"}, {"id", id}});
            page->pageSends({{"action", "reveal"}, {"id", id}});
        }
        QCOMPARE(anchors.count(), 0);
        // The message ids are fine, so the attachment ids are what stops both actions. They end
        // silently, without the notice that a valid but undownloaded file would give.
        QVERIFY(posts("notice").isEmpty());
    }

    void links_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://example.com/a?b=c" << true;
        QTest::newRow("http") << "http://example.com/" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        // Refused although the chat view knows this scheme: files have an action of their own,
        // "file", which checks the attachment first.
        QTest::newRow("filechat") << "filechat:42" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        QTest::newRow("empty") << "" << false;
    }
    // Just http and https addresses are passed on, as a click in the chat's message view; other
    // schemes and an empty address end without one.
    void links()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        QVERIFY(openWeb());
        ChatView* chat = rig->window->chatView;
        disconnect(chat->messageView, &QTextBrowser::anchorClicked, chat, nullptr);
        QSignalSpy anchors(chat->messageView, &QTextBrowser::anchorClicked);
        page->pageSends({{"action", "link"}, {"url", url}});
        QCOMPARE(anchors.count(), opened ? 1 : 0);
        // A number in place of the address must not count as a click, so the total stays what the
        // first message made it.
        page->pageSends({{"action", "link"}, {"url", 5}});
        QCOMPARE(anchors.count(), opened ? 1 : 0);
    }
};

// Has to stand after the class, as does the .moc include that follows: the class with Q_OBJECT is
// defined in a .cpp file, so moc's code for it is compiled in here.
QUORLANE_GUI_TEST_MAIN(TestQuorlaneShellWeb)
#include "tst_quorlane_shell_web.moc"
