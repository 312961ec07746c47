// Two real clients in one room, ann and bob, on the fake voice and chat servers: bob's avatar and
// display name reach ann's window, ann's menu on bob's row sets his volume, mute and alias, and
// all three follow bob across a rename to the window's next start; ann's own profile edit while
// connected, accepted (the next reconnect uses the new name), refused (everything back) and given
// up on (the old name registered again).
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/modal_wait.h"
#include "tests/support/test_images.h"
#include "tests/ui/shell_rig.h"

#include <QContextMenuEvent>
#include <QInputDialog>
#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QSlider>
#include <QTextBrowser>
#include <QTimer>
#include <QWidgetAction>

#include <functional>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

// Opens the shell's menu on a member's row, with a right click, and runs `work` on it.
void withRowMenu(ShellRig& rig, const QString& nickname, std::function<void(QMenu*)> work)
{
    rig.shell->refresh();
    QLabel* avatar = rig.avatarOf(nickname);
    QVERIFY(avatar);
    QWidget* row = avatar->parentWidget();
    onNextModal([work](QWidget* shown) {
        auto* menu = qobject_cast<QMenu*>(shown);
        QVERIFY(menu);
        work(menu);
        menu->close();
    });
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(3, 3), row->mapToGlobal(QPoint(3, 3)));
    QApplication::sendEvent(row, &rightClick);
}

QAction* actionOf(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

QSlider* sliderOf(QMenu* menu)
{
    for (QAction* action : menu->actions())
        if (auto* box = qobject_cast<QWidgetAction*>(action))
            return box->defaultWidget()->findChild<QSlider*>(QStringLiteral("userVolumeSlider"));
    return nullptr;
}

// The last gain the controller was asked to use for `nickname`, or -1.
float lastGain(const QSignalSpy& gains, const QString& nickname)
{
    float gain = -1;
    for (const QList<QVariant>& call : gains)
        if (call.at(0).toString() == nickname)
            gain = call.at(1).toFloat();
    return gain;
}

QJsonObject settingsOf(const ShellRig& rig)
{
    return QJsonDocument::fromJson(rig.settings.readFile(QStringLiteral("settings.json"))).object();
}

} // namespace

class TestTwoClients : public QObject
{
    Q_OBJECT

private slots:
    void bobAsAnnSeesHimAcrossARename()
    {
        // Ann runs on the test's clock (her heartbeats and time-outs are driven), bob on his own.
        ShellRig ann;
        QVERIFY(ann.start());
        ann.chat.keepProfiles = true;
        ShellRig bob;
        QVERIFY(bob.join(ann, false, {}, true));
        const QString bobId = bob.window->profileId;
        ann.chat.displayNames.insert(bobId, QStringLiteral("Роберт"));
        ann.udp->displayNames.insert(bobId, QStringLiteral("Роберт"));
        const QByteArray bobAvatar = solidPng({128, 128}, Qt::red);
        bob.window->applyEditedProfile(QStringLiteral("bob"), QStringLiteral("строю"), bobAvatar);
        QVERIFY(bob.connectAs(QStringLiteral("bob")));
        QVERIFY(ann.connectAs(QStringLiteral("ann")));
        QVERIFY(ann.waitForMembers({QStringLiteral("ann"), QStringLiteral("bob")}));
        MainWindow& window = *ann.window;
        QCOMPARE(window.identities.value(QStringLiteral("bob")), bobId);

        // Bob's avatar and display name: the sweep asks for his profile, the row shows both.
        QVERIFY(ann.waitForChatReady());
        QTRY_VERIFY_WITH_TIMEOUT((ann.shell->profileSweep(), window.avatars.value(QStringLiteral("bob")) == bobAvatar), 10000);
        QCOMPARE(window.displayNames.value(QStringLiteral("bob")), QStringLiteral("Роберт"));
        ann.shell->refresh();
        QLabel* avatar = ann.avatarOf(QStringLiteral("bob"));
        QVERIFY(avatar && !avatar->pixmap().isNull());
        QStringList rowTexts;
        for (QLabel* label : avatar->parentWidget()->findChildren<QLabel*>())
            rowTexts << label->text();
        QVERIFY2(rowTexts.contains(QStringLiteral("Роберт")), qPrintable(rowTexts.join(u'|')));
        // In her chat: his avatar beside his messages.
        QCOMPARE(window.chatView->avatarBytes.value(QStringLiteral("bob")), bobAvatar);
        QVERIFY(window.chatView->avatars.contains(QStringLiteral("bob")));

        // Ann's menu on bob's row: volume 80, mute, the alias "Боб".
        QSignalSpy gains(ann.controller, &Pellwick_Controller::SetUserGain);
        withRowMenu(ann, QStringLiteral("bob"), [](QMenu* menu) { sliderOf(menu)->setValue(80); });
        withRowMenu(ann, QStringLiteral("bob"),
                    [](QMenu* menu) { actionOf(menu, QStringLiteral("Выключить звук участника для меня"))->trigger(); });
        withRowMenu(ann, QStringLiteral("bob"), [](QMenu* menu) {
            onNextModal([](QWidget* shown) {
                auto* dialog = qobject_cast<QInputDialog*>(shown);
                dialog->setTextValue(QStringLiteral("Боб"));
                dialog->accept();
            });
            actionOf(menu, QStringLiteral("Подпись для меня…"))->trigger();
        });
        QCOMPARE(window.userVolumes.value(QStringLiteral("bob")), 80);
        QCOMPARE(lastGain(gains, QStringLiteral("bob")), 0.0f);
        QCOMPARE(window.userAliases.value(bobId).toString(), QStringLiteral("Боб"));
        QCOMPARE(window.profilePreferences.value(bobId).toObject(), (QJsonObject{{"volume", 80}, {"muted", true}}));

        // Bob renames, keeping his profile id: he leaves, edits his name and comes back.
        bob.window->disconnectFromServer();
        QTRY_VERIFY_WITH_TIMEOUT(!bob.window->connected, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!window.members.count(QStringLiteral("bob")), 10000);
        bob.window->applyEditedProfile(QStringLiteral("bobby"), QStringLiteral("строю"), bobAvatar);
        QVERIFY(bob.connectAs(QStringLiteral("bobby")));
        QTRY_VERIFY_WITH_TIMEOUT(window.members.count(QStringLiteral("bobby")), 10000);
        // His identity comes with the room's users list (or the directory): the preference follows.
        ann.tickAfter(2001);
        QTRY_COMPARE_WITH_TIMEOUT(window.identities.value(QStringLiteral("bobby")), bobId, 10000);
        QCOMPARE(window.userVolumes.value(QStringLiteral("bobby")), 80);
        QVERIFY(window.mutedUsers.contains(QStringLiteral("bobby")));
        QCOMPARE(lastGain(gains, QStringLiteral("bobby")), 0.0f);
        // Unmuted, his volume is the one set before the rename; muted again for the restart.
        withRowMenu(ann, QStringLiteral("bobby"),
                    [](QMenu* menu) { actionOf(menu, QStringLiteral("Выключить звук участника для меня"))->trigger(); });
        QCOMPARE(lastGain(gains, QStringLiteral("bobby")), 0.8f);
        withRowMenu(ann, QStringLiteral("bobby"),
                    [](QMenu* menu) { actionOf(menu, QStringLiteral("Выключить звук участника для меня"))->trigger(); });
        QCOMPARE(lastGain(gains, QStringLiteral("bobby")), 0.0f);

        // The alias is in ann's rendered chat when bobby writes.
        QTRY_VERIFY_WITH_TIMEOUT(bob.window->chatView->chatClient->ready && window.chatView->chatClient->ready, 10000);
        bob.window->chatView->chatClient->sendMessage(QStringLiteral("привет"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(window.chatView->messageView->toPlainText().contains(QStringLiteral("bobby (Боб)")), 10000);

        // A new window on ann's settings folder keeps all three, by profile id.
        const QString folder = ann.settings.path();
        ann.window.reset();
        Pellwick_Controller* controller = Access::create(false, {});
        controller->setServer(ann.udp->address(), ann.udp->port());
        NoBrowserHost noBrowser;
        MainWindow again(nullptr, controller, false, folder);
        QCOMPARE(again.userAliases.value(bobId).toString(), QStringLiteral("Боб"));
        QCOMPARE(again.profilePreferences.value(bobId).toObject(), (QJsonObject{{"volume", 80}, {"muted", true}}));
        again.applyUserIdentity(QStringLiteral("robert"), bobId);
        QCOMPARE(again.userVolumes.value(QStringLiteral("robert")), 80);
        QVERIFY(again.mutedUsers.contains(QStringLiteral("robert")));
        QCOMPARE(again.chatView->aliases.value(QStringLiteral("robert")), QStringLiteral("Боб"));
    }

    // Ann edits her profile while connected: accepted, the session comes back at once in the same
    // room under the new name with no further registration, and so does a later automatic
    // reconnect; refused, name, about text and avatar come back, saved, and the server's reason is
    // shown as it came.
    void ownEditWhileConnected()
    {
        ShellRig ann;
        QVERIFY(ann.start());
        MainWindow& window = *ann.window;
        const QByteArray firstAvatar = solidPng({128, 128}, Qt::blue);
        window.applyEditedProfile(QStringLiteral("ann"), QStringLiteral("первая"), firstAvatar);
        QVERIFY(ann.connectAs(QStringLiteral("ann")));
        QCOMPARE(ann.chat.countOf(QStringLiteral("profile_register")), 1);

        const QString room = window.roomId;
        const int connects = ann.udp->countOf(QStringLiteral("connect"));
        window.applyEditedProfile(QStringLiteral("anna"), QStringLiteral("вторая"), firstAvatar);
        QVERIFY(ann.chat.waitForCount(QStringLiteral("profile_register"), 2));
        QTRY_COMPARE_WITH_TIMEOUT(ann.controller->reconnectNickname, QStringLiteral("anna"), 10000);
        QVERIFY(!window.profileEditPending);
        QVERIFY(window.registeredFingerprint.isEmpty());
        QVERIFY(ann.udp->waitForCount(QStringLiteral("connect"), connects + 1, 10000));
        QCOMPARE(ann.udp->lastOf(QStringLiteral("connect")).value("nickname").toString(), QStringLiteral("anna"));
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && ann.controller->nickname == QStringLiteral("anna"), 10000);
        QCOMPARE(window.roomId, room);
        QTRY_VERIFY_WITH_TIMEOUT(window.members.count(QStringLiteral("anna")) && !window.members.count(QStringLiteral("ann")), 10000);
        QCOMPARE(ann.chat.countOf(QStringLiteral("profile_register")), 2);
        // The session is lost; the automatic reconnect comes back as "anna" and registers the
        // profile once more (a restarted server would have forgotten it).
        QSignalSpy reconnecting(ann.controller, &Pellwick_Controller::Reconnecting);
        ann.udp->silent = true;
        ann.tickAfter(10001);
        QVERIFY(reconnecting.wait(10000));
        ann.udp->silent = false;
        Access::fireReconnect(*ann.controller);
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, 10000);
        QCOMPARE(ann.udp->lastOf(QStringLiteral("connect")).value("nickname").toString(), QStringLiteral("anna"));
        QVERIFY(ann.chat.waitForCount(QStringLiteral("profile_register"), 3));
        QCOMPARE(ann.chat.lastOf(QStringLiteral("profile_register")).value("nickname").toString(), QStringLiteral("anna"));
        QTRY_VERIFY_WITH_TIMEOUT(!window.registeredFingerprint.isEmpty(), 10000);

        // Refused: all back, saved, the reason literally.
        FakeChatServer::Behaviour refuse;
        refuse.refuse = true;
        ann.chat.behaviours.insert(QStringLiteral("profile_register"), refuse);
        ann.chat.refusalReason = QStringLiteral("<b>Имя занято</b> & всё");
        QString shown;
        Qt::TextFormat format = Qt::AutoText;
        QString title;
        // The box opens when the refusal comes, inside the event loop: it is met there.
        whenModalShows(&window, [&](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                title = box->windowTitle();
                shown = box->text();
                format = box->textFormat();
            }
            dialog->accept();
        });
        window.applyEditedProfile(QStringLiteral("annie"), QStringLiteral("третья"), solidPng({128, 128}, Qt::yellow));
        QCOMPARE(ann.nickField()->text(), QStringLiteral("annie"));
        QTRY_COMPARE_WITH_TIMEOUT(shown, QStringLiteral("<b>Имя занято</b> & всё"), 10000);
        QCOMPARE(title, QStringLiteral("Профиль не изменён"));
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(ann.nickField()->text(), QStringLiteral("anna"));
        QCOMPARE(window.profileAbout, QStringLiteral("вторая"));
        QCOMPARE(window.profileAvatar, firstAvatar);
        QVERIFY(window.pendingProfile.isEmpty());
        const QJsonObject saved = settingsOf(ann);
        QCOMPARE(saved.value("nickname").toString(), QStringLiteral("anna"));
        QCOMPARE(saved.value("profileAbout").toString(), QStringLiteral("вторая"));
        QCOMPARE(QByteArray::fromBase64(saved.value("profileAvatar").toString().toLatin1()), firstAvatar);
        QVERIFY(window.connected); // a refused edit leaves the connection alone
    }

    // An edit the server leaves unanswered is given up on: the name before it comes back, and is
    // registered again over the edit, which a slow server may still take.
    void editGivenUpOnIsRegisteredOver()
    {
        ShellRig ann;
        QVERIFY(ann.start());
        MainWindow& window = *ann.window;
        QVERIFY(ann.connectAs(QStringLiteral("ann")));
        QVERIFY(ann.waitForChatReady());
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && window.chatClient->profileRequestId.isEmpty(), 10000);
        const int before = ann.chat.countOf(QStringLiteral("profile_register"));
        FakeChatServer::Behaviour silent;
        silent.silent = true;
        ann.chat.behaviours.insert(QStringLiteral("profile_register"), silent);
        QString shown;
        QObject watch; // the poll for the box goes with this case
        whenModalShows(&watch, [&shown](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                shown = box->text();
            dialog->accept();
        });
        window.applyEditedProfile(QStringLiteral("anna"), window.profileAbout, window.profileAvatar);
        QVERIFY(ann.chat.waitForCount(QStringLiteral("profile_register"), before + 1));
        QTRY_COMPARE_WITH_TIMEOUT(shown, QStringLiteral("Сервер не ответил на запрос профиля"), 15000);
        QCOMPARE(ann.nickField()->text(), QStringLiteral("ann"));
        QVERIFY(ann.chat.waitForCount(QStringLiteral("profile_register"), before + 2));
        QCOMPARE(ann.chat.lastOf(QStringLiteral("profile_register")).value("nickname").toString(), QStringLiteral("ann"));
        QVERIFY(window.connected);
        QCOMPARE(ann.controller->nickname, QStringLiteral("ann"));
    }

    // An edit refused while a connection waited for it: the old profile back, the window not
    // connected, and 200 ms later a new attempt that registers the old profile.
    void refusedEditWhileAConnectionWaits()
    {
        ShellRig ann;
        QVERIFY(ann.start());
        MainWindow& window = *ann.window;
        QVERIFY(ann.waitForChatReady());
        ann.nickField()->setText(QStringLiteral("ann"));
        window.profileAbout = QStringLiteral("старое");
        FakeChatServer::Behaviour refuseOnce;
        int answered = 0;
        refuseOnce.rewrite = [&answered](const QJsonObject& reply, const QJsonObject&) {
            if (++answered > 1)
                return reply;
            return QJsonObject{{"type", "profile_error"}, {"request_id", reply.value("request_id")}, {"reason", "нет"}};
        };
        ann.chat.behaviours.insert(QStringLiteral("profile_register"), refuseOnce);
        // A connection waits for the registration of an edit that is still unanswered.
        window.profileEditPending = true;
        window.pendingProfile = QJsonObject{{"nickname", "ann"}, {"about", "старое"}, {"avatar", ""}};
        window.profileAbout = QStringLiteral("новое");
        int boxes = 0;
        whenModalShows(&window, [&boxes](QDialog* dialog) {
            boxes += qobject_cast<QMessageBox*>(dialog) != nullptr;
            dialog->accept();
        });
        QSignalSpy requests(&window, &MainWindow::sendConnectionRequest);
        QSignalSpy messages(window.statusBar(), &QStatusBar::messageChanged);
        window.beginConnection(false);
        QVERIFY(ann.chat.waitForCount(QStringLiteral("profile_register"), 2, 10000));
        QCOMPARE(window.profileAbout, QStringLiteral("старое"));
        // The attempt ended (the window went back to not connected) before the new one began.
        bool ended = false;
        for (const QList<QVariant>& message : std::as_const(messages))
            ended = ended || message.first().toString() == QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм.");
        QVERIFY(ended);
        QCOMPARE(ann.chat.lastOf(QStringLiteral("profile_register")).value("about").toString(), QStringLiteral("старое"));
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, 10000);
        QCOMPARE(boxes, 1);
    }
};

QUORLANE_GUI_TEST_MAIN(TestTwoClients)
#include "tst_two_clients.moc"
