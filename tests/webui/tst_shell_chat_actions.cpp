// Page actions of the chat, the rooms, the members and the profile, from the page's channel to
// the fake chat server, the main window and the controller: what reaches the server, what the
// server refuses (shown to the page as a notice), the member clamps, and dialogs that turn the
// event loop while other actions arrive.
#include "tests/webui/shell_page.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/user_list_widget.h"
#include "webui/page_values.h"

#include "tests/support/classic_form.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/test_images.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

using testsupport::ShellPage;

namespace {

QJsonObject fileJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

class TestShellChatActions : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ShellPage> s;
    testsupport::FakeChatServer& server() { return s->rig->chat; }

    // Connected as ann in the lobby; bob's five messages are the history.
    bool openConnected()
    {
        s = std::make_unique<ShellPage>();
        if (!s->open())
            return false;
        server().generateHistory(QStringLiteral("lobby"), 5, QStringLiteral("bob"));
        server().rooms = QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Зал"}, {"voiceBitrate", 64}},
                                    QJsonObject{{"id", "r2"}, {"name", "Погреб"}, {"voiceBitrate", 64}}};
        server().directory = QJsonArray{QJsonObject{{"nickname", "bob"}}, QJsonObject{{"nickname", "ann"}}};
        if (!s->connectAs(QStringLiteral("ann")))
            return false;
        return QTest::qWaitFor([this] { return s->window->chatView->store.size() == 5 && !s->window->directory.isEmpty(); }, 10000);
    }

    bool noticeShown(const QString& text)
    {
        return QTest::qWaitFor([&] { return s->notices().contains(text); }, 10000);
    }

private slots:
    void cleanup() { s.reset(); }

    void sendCutsAndReplies()
    {
        QVERIFY(openConnected());
        s->act({{"action", "send"}, {"text", QString(5000, QLatin1Char('a'))}, {"replyTo", "0"}});
        QVERIFY(server().waitForCount("send", 1));
        QCOMPARE(server().lastOf("send").value("body").toString(), QString(4000, QLatin1Char('a')));
        // A cut never leaves half of a surrogate pair behind.
        s->act({{"action", "send"}, {"text", QString(3999, QLatin1Char('b')) + QStringLiteral("😀tail")}, {"replyTo", "2"}});
        QVERIFY(server().waitForCount("send", 2));
        const QJsonObject reply = server().lastOf("send");
        QCOMPARE(reply.value("body").toString(), QString(3999, QLatin1Char('b')));
        QCOMPARE(server().messagesOf("lobby").last().value("reply").toObject().value("id").toString(), QStringLiteral("2"));
        // A reply id sent as a number is no id: a plain message.
        s->act({{"action", "send"}, {"text", "ещё"}, {"replyTo", 3}});
        QVERIFY(server().waitForCount("send", 3));
        QVERIFY(!server().messagesOf("lobby").last().contains("reply"));
    }

    void roomsAreCreatedEditedAndDeleted()
    {
        QVERIFY(openConnected());
        // Blank and 33 characters go nowhere; 32 is created. The connection keeps the order, so
        // the one request that arrives is the last one.
        s->act({{"action", "createChannel"}, {"title", "    "}});
        s->act({{"action", "createChannel"}, {"title", QString(33, QChar(0x0416))}});
        s->act({{"action", "createChannel"}, {"title", "  " + QString(32, QChar(0x0416)) + "  "}});
        QVERIFY(server().waitForCount("create_room", 1));
        QCOMPARE(server().lastOf("create_room").value("name").toString(), QString(32, QChar(0x0416)));

        // Room edits are for moderators: ann's refusal reaches the page as a notice.
        s->act({{"action", "deleteChannel"}, {"id", "r2"}, {"title", "Погреб"}, {"description", ""}});
        QVERIFY(server().waitForCount("delete_room", 1));
        QCOMPARE(server().lastOf("delete_room").value("voiceBitrate").toInt(), 32);
        QVERIFY(noticeShown(server().rightsRefusal));
        QCOMPARE(server().rooms.size(), 3);

        server().moderators = {"ann"};
        s->act({{"action", "editChannel"}, {"id", "r2"}, {"title", "Подвал"}, {"description", "тихо"}, {"voiceBitrate", 96}});
        QVERIFY(server().waitForCount("edit_room", 1));
        QTRY_COMPARE_WITH_TIMEOUT(s->window->rooms.at(1).toObject().value("name").toString(), QStringLiteral("Подвал"), 10000);
        s->act({{"action", "deleteChannel"}, {"id", "r2"}, {"title", "Подвал"}, {"description", ""}, {"voiceBitrate", 96}});
        QVERIFY(server().waitForCount("delete_room", 2));
        QTRY_COMPARE_WITH_TIMEOUT(s->window->rooms.size(), 2, 10000);
    }

    void moveAndDeleteNeedRights()
    {
        QVERIFY(openConnected());
        // Only known members are moved: a name nobody knows sends nothing.
        s->act({{"action", "moveUser"}, {"name", "nobody"}, {"room", "r2"}});
        s->act({{"action", "moveUser"}, {"name", "bob"}, {"room", "r2"}});
        QVERIFY(server().waitForCount("move_user", 1));
        QCOMPARE(server().lastOf("move_user").value("nickname").toString(), QStringLiteral("bob"));
        QCOMPARE(server().lastOf("move_user").value("room").toString(), QStringLiteral("r2"));
        QVERIFY(noticeShown(server().rightsRefusal));

        // bob's message is not ann's to delete; her own is.
        const qint64 bobs = s->window->chatView->store.firstKey();
        s->act({{"action", "deleteMessage"}, {"id", QString::number(bobs)}});
        QVERIFY(server().waitForCount("delete_message", 1));
        QTRY_COMPARE_WITH_TIMEOUT(s->notices().count(server().rightsRefusal), 2, 10000);
        QVERIFY(s->window->chatView->store.contains(bobs));

        s->act({{"action", "send"}, {"text", "моё"}, {"replyTo", "0"}});
        QTRY_COMPARE_WITH_TIMEOUT(s->window->chatView->store.size(), 6, 10000);
        const qint64 own = s->window->chatView->store.lastKey();
        // An id that the store does not hold, or sent as a number, asks nothing.
        s->act({{"action", "deleteMessage"}, {"id", "999999"}});
        s->act({{"action", "deleteMessage"}, {"id", double(own)}});
        s->act({{"action", "deleteMessage"}, {"id", QString::number(own)}});
        QVERIFY(server().waitForCount("delete_message", 2));
        QCOMPARE(server().lastOf("delete_message").value("id").toString(), QString::number(own));
        QTRY_VERIFY_WITH_TIMEOUT(!s->window->chatView->store.contains(own), 10000);
    }

    void memberVolumesAreClamped_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<int>("percent");
        QTest::newRow("150") << QJsonValue(150) << 150;
        QTest::newRow("-3") << QJsonValue(-3) << 0;
        QTest::newRow("250") << QJsonValue(250) << 200;
        QTest::newRow("NaN as text") << QJsonValue("NaN") << 0;
        QTest::newRow("a fraction") << QJsonValue(99.5) << 0;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 0;
    }

    void memberVolumesAreClamped()
    {
        QFETCH(QJsonValue, value);
        QFETCH(int, percent);
        QVERIFY(openConnected());
        QSignalSpy gains(s->rig->controller, &Pellwick_Controller::SetUserGain);
        QJsonObject action{{"action", "memberVolume"}, {"name", "bob"}};
        if (!value.isUndefined())
            action.insert("value", value);
        s->act(action);
        QCOMPARE(s->window->userVolumes.value("bob"), percent);
        QTRY_VERIFY_WITH_TIMEOUT(!gains.isEmpty(), 5000);
        QCOMPARE(gains.last().at(0).toString(), QStringLiteral("bob"));
        QCOMPARE(gains.last().at(1).toFloat(), percent / 100.0f);
        QCOMPARE(fileJson(s->window->settingsPath).value("userVolumes").toObject().value("bob").toInt(-1), percent);
    }

    void memberMuteAndAlias()
    {
        QVERIFY(openConnected());
        QSignalSpy gains(s->rig->controller, &Pellwick_Controller::SetUserGain);
        s->act({{"action", "memberVolume"}, {"name", "bob"}, {"value", 70}});
        s->act({{"action", "memberMute"}, {"name", "bob"}, {"muted", true}});
        QVERIFY(s->window->mutedUsers.contains("bob"));
        QTRY_COMPARE_WITH_TIMEOUT(gains.last().at(1).toFloat(), 0.0f, 5000);
        // Unmuting gives back the stored volume.
        s->act({{"action", "memberMute"}, {"name", "bob"}, {"muted", false}});
        QVERIFY(!s->window->mutedUsers.contains("bob"));
        QTRY_COMPARE_WITH_TIMEOUT(gains.last().at(1).toFloat(), 0.7f, 5000);
        // Oneself and strangers are left alone.
        const int before = gains.size();
        s->act({{"action", "memberMute"}, {"name", "ann"}, {"muted", true}});
        s->act({{"action", "memberMute"}, {"name", "stranger"}, {"muted", true}});
        s->act({{"action", "memberAlias"}, {"name", "ann"}, {"alias", "я"}});
        QVERIFY(!s->window->mutedUsers.contains("ann") && !s->window->mutedUsers.contains("stranger"));
        QVERIFY(!s->window->userAliases.contains("ann"));
        QCOMPARE(gains.size(), before);

        s->act({{"action", "memberAlias"}, {"name", "bob"}, {"alias", "  " + QString(40, QLatin1Char('x')) + " "}});
        const QString key = s->window->identities.value("bob", "bob");
        QCOMPARE(s->window->userAliases.value(key).toString(), QString(32, QLatin1Char('x')));
        QCOMPARE(fileJson(s->window->settingsPath).value("userAliases").toObject().value(key).toString(),
                 QString(32, QLatin1Char('x')));
        // What the page then shows comes from the state it is sent.
        QVERIFY(!s->posts("state").isEmpty());
        s->act({{"action", "memberAlias"}, {"name", "bob"}, {"alias", "   "}});
        QVERIFY(!s->window->userAliases.contains(key));

        // The name typed into the form's nickname field is one's own too, though the form is out
        // of the window while the page is its face.
        auto* typed = testsupport::classicWidget<QLineEdit>(*s->window, QStringLiteral("nickNameEdit"));
        QVERIFY(typed && !s->window->isAncestorOf(typed));
        const QString kept = typed->text();
        typed->setText(QStringLiteral("bob"));
        s->act({{"action", "memberAlias"}, {"name", "bob"}, {"alias", "друг"}});
        typed->setText(kept);
        QVERIFY(!s->window->userAliases.contains(key));
    }

    // The user menu and the file picker are dialogs of the seam; an unknown name opens nothing.
    void menuAndAttachGoThroughTheDialogs()
    {
        QVERIFY(openConnected());
        QTemporaryDir dir;
        QFile file(dir.filePath("заметка.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("привет");
        file.close();

        s->act({{"action", "userMenu"}, {"name", "stranger"}});
        s->act({{"action", "userMenu"}, {"name", "ann"}});
        QCOMPARE(s->dialogs->calls.size(), 1);
        QCOMPARE(s->dialogs->calls.last().kind, QStringLiteral("menu"));
        QCOMPARE(s->dialogs->calls.last().subject, QStringLiteral("ann"));

        s->dialogs->files.enqueue(file.fileName());
        s->act({{"action", "attach"}});
        QCOMPARE(s->dialogs->calls.last().kind, QStringLiteral("file"));
        QCOMPARE(s->dialogs->calls.last().caption, QStringLiteral("Прикрепить файл"));
        QVERIFY(server().waitForCount("file_begin", 1, 10000));
        QCOMPARE(server().lastOf("file_begin").value("name").toString(), QStringLiteral("заметка.txt"));
        // Cancelled: nothing more.
        s->act({{"action", "attach"}});
        QCOMPARE(s->dialogs->calls.size(), 3);
    }

    // A paste is taken only for the room the page shows.
    void pasteGoesToTheShownRoomOnly()
    {
        QVERIFY(openConnected());
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(picture);
        s->act({{"action", "pasteFiles"}, {"room", "r2"}});
        s->act({{"action", "pasteFiles"}});
        s->act({{"action", "pasteFiles"}, {"room", "lobby"}});
        QVERIFY(server().waitForCount("file_begin", 1, 10000));
        QVERIFY(server().waitForCount("file_finish", 1, 10000));
        QCOMPARE(server().countOf("file_begin"), 1);
    }

    // The profile form keeps its avatar between actions: "saveProfile" registers with the
    // server what the form holds, never dropping the avatar by omission.
    void profileIsRegistered()
    {
        QVERIFY(openConnected());
        const QByteArray current = testsupport::solidPng({128, 128}, QColor(qRgb(10, 200, 30)));
        s->window->profileAvatar = current;

        const int registered = server().countOf("profile_register"); // the connection's own
        s->act({{"action", "beginProfile"}});
        s->act({{"action", "saveProfile"}, {"name", "ann2"}, {"about", "<b>о себе</b>"}});
        QVERIFY(server().waitForCount("profile_register", registered + 1));
        QJsonObject registration = server().lastOf("profile_register");
        QCOMPARE(registration.value("nickname").toString(), QStringLiteral("ann2"));
        QCOMPARE(registration.value("about").toString(), QStringLiteral("<b>о себе</b>"));
        QCOMPARE(QByteArray::fromBase64(registration.value("avatar").toString().toLatin1()), current);

        const QByteArray cropped = testsupport::solidPng({128, 128}, QColor(qRgb(200, 10, 10)));
        s->dialogs->files.enqueue("/nonexistent/picture.png");
        s->dialogs->crops.enqueue(cropped);
        s->act({{"action", "editAvatar"}});
        QCOMPARE(s->dialogs->calls.at(0).caption, QStringLiteral("Аватар"));
        QCOMPARE(s->dialogs->calls.at(0).filter, QStringLiteral("Изображения (*.png *.jpg *.jpeg *.webp *.gif)"));
        QCOMPARE(s->dialogs->calls.at(1).subject, QStringLiteral("/nonexistent/picture.png"));
        QCOMPARE(s->posts("editedAvatar").size(), 1);
        QCOMPARE(s->posts("editedAvatar").last().value("image").toString(), avatarUrl(cropped));
        // A cancelled crop keeps what the form had and tells the page nothing.
        s->dialogs->files.enqueue("/nonexistent/other.png");
        s->act({{"action", "editAvatar"}});
        QCOMPARE(s->posts("editedAvatar").size(), 1);
        s->act({{"action", "saveProfile"}, {"name", "ann2"}, {"about", ""}});
        QVERIFY(server().waitForCount("profile_register", registered + 2));
        QCOMPARE(QByteArray::fromBase64(server().lastOf("profile_register").value("avatar").toString().toLatin1()), cropped);

        s->act({{"action", "resetAvatar"}});
        s->act({{"action", "saveProfile"}, {"name", "ann2"}, {"about", ""}});
        QVERIFY(server().waitForCount("profile_register", registered + 3));
        QCOMPARE(server().lastOf("profile_register").value("avatar").toString(), QString());

        // A name the rules refuse is warned about through the seam and registers nothing.
        s->act({{"action", "saveProfile"}, {"name", "два слова"}, {"about", ""}});
        QCOMPARE(s->dialogs->calls.last().kind, QStringLiteral("warning"));
        QCOMPARE(server().countOf("profile_register"), registered + 3);
    }

    // A dialog that turns the event loop while a refresh and other actions arrive: the first
    // action finishes against the state as it is when the dialog returns.
    void dialogsLetOtherActionsThrough()
    {
        QVERIFY(openConnected());
        const QByteArray cropped = testsupport::solidPng({128, 128}, QColor(qRgb(1, 2, 3)));
        s->window->profileAvatar = testsupport::solidPng({128, 128}, QColor(qRgb(9, 9, 9)));
        s->dialogs->files.enqueue("/nonexistent/picture.png");
        s->dialogs->crops.enqueue(cropped);
        int statesDuring = 0;
        s->dialogs->during = [this, &statesDuring] {
            const qsizetype before = s->posts("state").size();
            s->act({{"action", "resetAvatar"}});
            s->act({{"action", "memberVolume"}, {"name", "bob"}, {"value", 40}});
            s->shell->lastState.clear();
            s->shell->refresh();
            s->shell->publishWebState();
            QCoreApplication::processEvents();
            statesDuring = int(s->posts("state").size() - before);
        };
        s->act({{"action", "editAvatar"}});
        QVERIFY(statesDuring > 0);
        QCOMPARE(s->shell->editedAvatar, cropped);
        QCOMPARE(s->window->userVolumes.value("bob"), 40);
        const int registered = server().countOf("profile_register");
        s->act({{"action", "saveProfile"}, {"name", "ann"}, {"about", ""}});
        QVERIFY(server().waitForCount("profile_register", registered + 1));
        QCOMPARE(QByteArray::fromBase64(server().lastOf("profile_register").value("avatar").toString().toLatin1()), cropped);

        // The user menu open while the member leaves the store of known names: nothing breaks.
        s->dialogs->during = [this] {
            s->act({{"action", "send"}, {"text", "во время меню"}, {"replyTo", "0"}});
            s->window->directory = QJsonArray();
        };
        s->act({{"action", "userMenu"}, {"name", "ann"}});
        QVERIFY(server().waitForCount("send", 1));
    }
};

QUORLANE_GUI_TEST_MAIN(TestShellChatActions)
#include "tst_shell_chat_actions.moc"
