// The main window's session reactions, member labels, user labels, the profile fingerprint,
// the new-room dialog and the user menu, against the real controller, the fake voice server
// and the fake chat server.
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"
#include "ui/mainwindow.h"
#include "ui/user_list_widget.h"

#include "tests/support/classic_form.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/udp_wrapper_test_access.h"
#include "tests/support/modal_wait.h"
#include "tests/ui/window_session.h"

#include <QCryptographicHash>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>

#include <atomic>
#include <memory>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

using Window = WindowSession;

// The digest is the raw 32 bytes, not hex text, so it can be compared directly with what
// connectionProfileFingerprint() returns.
QByteArray sha256(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256);
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name with the _data suffix adds.
// Each run builds its own Window, and its own FakeChatServer where one is needed, so no test
// relies on what an earlier one left behind.
class TestMainWindowSession : public QObject
{
    Q_OBJECT

private slots:
    // The reaction number picks the case in the switch of reactions(), so the two have to be
    // changed together. An empty message means that the row makes no claim about the message text.
    void reactions_data()
    {
        QTest::addColumn<int>("reaction");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        // A silent server yields the same failure message as a refusal. The status line tells them
        // apart: silence announces a retry, while a refusal ends as not connected.
        QTest::newRow("silence: the retry after 1 s") << 0 << QStringLiteral("Повтор подключения через 1 с…")
                                                      << QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм.");
        QTest::newRow("refusal: the failure text") << 1 << QStringLiteral("Не подключено")
                                                   << QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм.");
        QTest::newRow("later disconnect") << 2 << QStringLiteral("Не подключено") << QStringLiteral("Вы отключились от комнаты");
        // The delay is shown in whole seconds with the remainder dropped: 1500 ms reads as 1,
        // where rounding would give 2, and 999 ms in the next row reads as 0.
        QTest::newRow("reconnect in 1500 ms") << 3 << QStringLiteral("Повтор подключения через 1 с…") << QString();
        QTest::newRow("reconnect in 999 ms") << 4 << QStringLiteral("Повтор подключения через 0 с…") << QString();
        QTest::newRow("voice processing error") << 5 << QStringLiteral("Не подключено") << QStringLiteral("Шумодав не загрузился");
        QTest::newRow("stream audio error") << 6 << QStringLiteral("Не подключено") << QStringLiteral("Звук трансляции недоступен");
    }

    // Cases 0 to 2 go through the fake voice server and wait for the result. Cases 3 to 6 emit the
    // controller's signal by hand and go straight to the shared checks at the end, so those labels
    // have to change within the emit itself.
    void reactions()
    {
        QFETCH(int, reaction);
        QFETCH(QString, status);
        QFETCH(QString, message);
        Window w;
        QVERIFY(w.start());
        switch (reaction) {
        case 0:
            // The reply mode is set before the connection begins, or the request could still be
            // answered. The wait for the connect request then makes sure that it has reached the
            // server before the tick.
            w.server.connectReply = FakeUdpServer::ConnectReply::Ignore;
            w.nick()->setText(QStringLiteral("ann"));
            w.window->beginConnection(false);
            QVERIFY(w.server.waitForCount(QStringLiteral("connect"), 1));
            w.tickAfter(5001);
            QTRY_COMPARE_WITH_TIMEOUT(w.label("connectionStatus"), status, 5000);
            // A pending retry still counts as connecting, so the nickname field stays locked.
            QVERIFY(w.window->connecting);
            QVERIFY(!w.nick()->isEnabled());
            break;
        case 1:
            // Only the message is waited for here. The status is compared once, after the switch,
            // so it has to be in place by the time the failure text appears.
            w.server.connectReply = FakeUdpServer::ConnectReply::Refuse;
            w.nick()->setText(QStringLiteral("ann"));
            w.window->beginConnection(false);
            QTRY_COMPARE_WITH_TIMEOUT(w.message(), message, 5000);
            break;
        case 2:
            QVERIFY(w.connectAs(QStringLiteral("ann")));
            // The one member counted is ann herself. After the disconnect her own entry has to go
            // too, the nickname can be edited again and the stream button is disabled.
            QCOMPARE(w.label("membersTitle"), QStringLiteral("В КОМНАТЕ — 1"));
            w.window->disconnectFromServer();
            QTRY_COMPARE_WITH_TIMEOUT(w.message(), message, 5000);
            QVERIFY(w.window->members.empty());
            QVERIFY(w.nick()->isEnabled());
            QVERIFY(!testsupport::classicWidget<QPushButton>(*w.window, QStringLiteral("startStreamButton"))->isEnabled());
            QVERIFY(w.server.waitForCount(QStringLiteral("disconnect"), 1));
            break;
        case 3:
            emit w.controller->Reconnecting(1500);
            break;
        case 4:
            emit w.controller->Reconnecting(999);
            break;
        case 5:
            emit w.controller->VoiceProcessingError(message);
            break;
        case 6:
            emit w.controller->StreamAudioError(message);
            break;
        }
        // These comparisons do not wait. A new case whose effect arrives later needs its own wait
        // before its break.
        QCOMPARE(w.label("connectionStatus"), status);
        if (!message.isEmpty())
            QCOMPARE(w.message(), message);
    }

    // A failed own stream resets the widgets before the warning box shows the text.
    void streamingErrorShowsTheBoxAfterTheReset()
    {
        Window w;
        QVERIFY(w.start());
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        auto* stream = testsupport::classicWidget<QPushButton>(*w.window, QStringLiteral("startStreamButton"));
        // The look of a running stream is set up by hand, with no stream started. setChecked()
        // does not emit clicked(), so this does not act as a press of the button.
        stream->setChecked(true);
        stream->setText(QStringLiteral("Остановить трансляцию"));
        w.window->userList->Set_Streaming(QStringLiteral("ann"), true);
        QString title;
        QString text;
        bool resetFirst = false;
        // The handler has to be registered before the signal is emitted, because the emit does not
        // return until the box is closed. It copies title and text into locals that outlive the
        // box.
        onNextModal([&](QWidget* box) {
            auto* messageBox = qobject_cast<QMessageBox*>(box);
            QVERIFY(messageBox);
            title = messageBox->windowTitle();
            text = messageBox->text();
            // The widgets are read while the box is still open. The same check after the emit
            // would also pass if the reset came only once the user had closed the box.
            resetFirst = !stream->isChecked() && stream->text() == QStringLiteral("Показать экран")
                         && !w.window->userList->row(QStringLiteral("ann"))->streaming;
            messageBox->accept();
        });
        emit w.controller->StreamingError(QStringLiteral("Кодер не открылся"));
        QCOMPARE(title, QStringLiteral("Трансляция"));
        QCOMPARE(text, QStringLiteral("Кодер не открылся"));
        QVERIFY(resetFirst);
    }

    void memberLabels()
    {
        Window w;
        QVERIFY(w.start());
        // An empty list has two hints: waiting for the members before the chat is ready, and a
        // free room afterwards. The title shows 0 in both cases, so only the hint tells them
        // apart.
        QCOMPARE(w.label("membersTitle"), QStringLiteral("В КОМНАТЕ — 0"));
        QCOMPARE(w.label("membersHint"), QStringLiteral("Ожидание состава комнаты…"));
        // Readiness alone redraws nothing; the next redraw tells the free room from the waiting one.
        emit w.window->chatClient->readyChanged(true);
        w.window->updateMembers();
        QCOMPARE(w.label("membersHint"), QStringLiteral("Комната свободна"));
        w.window->addUser(QStringLiteral("bob"));
        QCOMPARE(w.label("membersTitle"), QStringLiteral("В КОМНАТЕ — 1"));
        QCOMPARE(w.label("membersHint"), QStringLiteral("Правый клик: громкость и экран"));
        w.window->deleteUser(QStringLiteral("bob"));
        // Deleting a member who is already gone has to change nothing: the count stays at 0.
        w.window->deleteUser(QStringLiteral("bob"));
        QCOMPARE(w.label("membersTitle"), QStringLiteral("В КОМНАТЕ — 0"));
        QVERIFY(!w.window->userList->row(QStringLiteral("bob")));

        // Losing the chat connection outside a connection empties the list; while connected it stays.
        w.window->addUser(QStringLiteral("bob"));
        // The signal is emitted by hand, so no chat server is needed. The list has to be empty as
        // soon as the emit returns, and the hint goes back to waiting because readiness is lost
        // again.
        emit w.window->chatClient->readyChanged(false);
        QVERIFY(w.window->members.empty());
        QCOMPARE(w.label("membersHint"), QStringLiteral("Ожидание состава комнаты…"));
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        // bob is added after connecting, so the next loss of readiness meets a list with both
        // oneself and another member, and both have to stay.
        w.window->onUserJoined(QStringLiteral("bob"));
        emit w.window->chatClient->readyChanged(false);
        QVERIFY(w.window->members.count(QStringLiteral("bob")));
        QVERIFY(w.window->members.count(QStringLiteral("ann")));
    }

    // No window method is called to add or remove bob: he comes and goes through the voice server
    // alone.
    void presenceFollowsTheServer()
    {
        Window w;
        QVERIFY(w.start());
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        FakeUdpServer::Member bob;
        bob.nickname = QStringLiteral("bob");
        // bob is placed in the lobby, the room in which the window starts and ann connects.
        bob.room = QStringLiteral("lobby");
        w.server.addScriptedMember(bob);
        QTRY_VERIFY_WITH_TIMEOUT(w.window->members.count(QStringLiteral("bob")), 5000);
        // Only the members map is waited for. The row is checked at once, so map and list widget
        // have to change in the same step, both here and on removal.
        QVERIFY(w.window->userList->row(QStringLiteral("bob")));
        QVERIFY(w.window->userList->row(QStringLiteral("ann"))->isSelf);
        w.server.removeMember(QStringLiteral("bob"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.window->members.count(QStringLiteral("bob")), 5000);
        QVERIFY(!w.window->userList->row(QStringLiteral("bob")));
    }

    // The label is the display name, or the nickname if there is none, followed by the alias in
    // brackets. The alias is looked up by profile id once that is known, otherwise by nickname:
    // with the id known, Боб and the alias сосед give "Боб (сосед)".
    void userLabel_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QJsonObject>("aliases");
        QTest::addColumn<QString>("expected");
        const QString id = QStringLiteral("6f1c2a9e-0000-4000-8000-000000000001");
        QTest::newRow("nothing known") << QString() << QString() << QJsonObject() << QStringLiteral("bob");
        QTest::newRow("display name") << QString() << QStringLiteral("Боб") << QJsonObject() << QStringLiteral("Боб");
        QTest::newRow("alias by profile id") << id << QStringLiteral("Боб") << QJsonObject{{id, QStringLiteral("сосед")}}
                                             << QStringLiteral("Боб (сосед)");
        QTest::newRow("alias by nickname, no id") << QString() << QString()
                                                  << QJsonObject{{QStringLiteral("bob"), QStringLiteral("сосед")}}
                                                  << QStringLiteral("bob (сосед)");
        // Once the id is known there is no fallback to the nickname key, so an alias stored under
        // "bob" is ignored.
        QTest::newRow("alias by nickname ignored once an id is known")
            << id << QString() << QJsonObject{{QStringLiteral("bob"), QStringLiteral("сосед")}} << QStringLiteral("bob");
        // An alias that is not a string, here the number 5, counts as no alias and adds no empty
        // brackets.
        QTest::newRow("alias of another type") << QString() << QString() << QJsonObject{{QStringLiteral("bob"), 5}}
                                               << QStringLiteral("bob");
    }

    void userLabel()
    {
        QFETCH(QString, identity);
        QFETCH(QString, display);
        QFETCH(QJsonObject, aliases);
        QFETCH(QString, expected);
        Window w;
        QVERIFY(w.start());
        // Empty columns are not inserted, so userLabel() meets a missing key rather than an empty
        // value.
        if (!identity.isEmpty())
            w.window->identities.insert(QStringLiteral("bob"), identity);
        if (!display.isEmpty())
            w.window->displayNames.insert(QStringLiteral("bob"), display);
        w.window->userAliases = aliases;
        QCOMPARE(w.window->userLabel(QStringLiteral("bob")), expected);
    }

    // The change number picks one edit in fingerprint(); 0 has no case of its own and reaches the
    // default, which edits nothing. A switch of rooms reuses the accepted registration while the
    // fingerprint is unchanged, so a field that the registration depends on has to alter it.
    void fingerprint_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("same");
        QTest::newRow("nothing") << 0 << true;
        QTest::newRow("blanks around the nickname") << 1 << true;
        QTest::newRow("avatar") << 2 << false;
        QTest::newRow("nickname") << 3 << false;
        QTest::newRow("about") << 4 << false;
        QTest::newRow("port") << 5 << false;
        QTest::newRow("secret") << 6 << false;
    }

    void fingerprint()
    {
        QFETCH(int, change);
        QFETCH(bool, same);
        Window w;
        QVERIFY(w.start());
        MainWindow& m = *w.window;
        m.profileId = QStringLiteral("6f1c2a9e-0000-4000-8000-000000000001");
        m.profileSecret = QString(72, u'x');
        m.profileAbout = QStringLiteral("о себе");
        // The first byte, 0x89, is not plain text, so the avatar has to be handled as bytes. Case
        // 2 alters only the last of the four, G to H.
        m.profileAvatar = QByteArray("\x89PNG", 4);
        w.nick()->setText(QStringLiteral("ann"));
        // The baseline is taken once every field is set. Setup moved below this line would count
        // as a change and break the rows that expect the same fingerprint.
        const QByteArray before = m.connectionProfileFingerprint();
        switch (change) {
        case 1: w.nick()->setText(QStringLiteral("  ann\t")); break;
        case 2: m.profileAvatar = QByteArray("\x89PNH", 4); break;
        case 3: w.nick()->setText(QStringLiteral("anne")); break;
        case 4: m.profileAbout += QLatin1Char('!'); break;
        // The address is passed unchanged, so the port alone differs.
        case 5: w.controller->setServer(w.server.address(), quint16(w.server.port() + 1)); break;
        case 6: m.profileSecret[0] = u'y'; break;
        default: break;
        }
        QCOMPARE(m.connectionProfileFingerprint() == before, same);
        // 32 bytes is the length of a raw SHA-256 digest; its hex form would be 64 characters.
        QCOMPARE(before.size(), 32);
    }

    void fingerprintIsTheDigestOfTheSortedCompactObject()
    {
        Window w;
        QVERIFY(w.start());
        // A fixed address and port are needed because both are part of the literal below.
        w.controller->setServer(QHostAddress(QStringLiteral("127.0.0.1")), 12345);
        w.window->profileId = QStringLiteral("id-1");
        w.window->profileSecret = QStringLiteral("secret");
        w.window->profileAbout = QStringLiteral("hi");
        w.window->profileAvatar = QByteArray("ab");
        w.nick()->setText(QStringLiteral(" ann "));
        // QJsonObject keeps its keys sorted, so the text does not depend on the order of
        // insertion. The avatar "ab" becomes "YWI=" in Base64, " ann " is trimmed to "ann", and
        // the port is a number without quotes. Adding, renaming or re-encoding a field changes the
        // digest and fails this test.
        const QByteArray literal = R"({"about":"hi","avatar":"YWI=","host":"127.0.0.1","nickname":"ann","port":12345,)"
                                   R"("profile_id":"id-1","profile_secret":"secret"})";
        QCOMPARE(w.window->connectionProfileFingerprint(), sha256(literal));
    }

    // An empty sent column means that no create_room message may reach the server. A name of
    // blanks alone is treated like a cancelled dialog, even when it is accepted.
    void newRoom_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("sent");
        QTest::newRow("trimmed name") << QStringLiteral("  Кухня ") << true << QStringLiteral("Кухня");
        QTest::newRow("blank") << QStringLiteral("   ") << true << QString();
        QTest::newRow("cancelled") << QStringLiteral("Кухня") << false << QString();
    }

    void newRoom()
    {
        QFETCH(QString, typed);
        QFETCH(bool, accept);
        QFETCH(QString, sent);
        // The server is declared before the window and so is destroyed after it, which keeps it
        // alive for as long as the window's chat client may use it.
        FakeChatServer chat;
        QVERIFY(chat.start());
        Window w;
        QVERIFY(w.start());
        w.window->chatView->open(QStringLiteral("127.0.0.1"), chat.port(), QStringLiteral("session-1"));
        // Waiting for readiness gives the negative rows their meaning: nothing is sent because of
        // the name or the cancel, not because the chat session was still opening.
        QTRY_VERIFY_WITH_TIMEOUT(w.window->chatView->chatClient->ready, 5000);

        QString title;
        QString label;
        onNextModal([&](QWidget* shown) {
            auto* dialog = qobject_cast<QInputDialog*>(shown);
            QVERIFY(dialog);
            title = dialog->windowTitle();
            label = dialog->labelText();
            // The text is typed before the dialog is rejected as well, so the cancelled row shows
            // that a valid name is dropped.
            dialog->setTextValue(typed);
            accept ? dialog->accept() : dialog->reject();
        });
        w.window->createRoom();
        QCOMPARE(title, QStringLiteral("Новая комната"));
        QCOMPARE(label, QStringLiteral("Название (до 32 символов)"));
        if (sent.isEmpty()) {
            // A message that should not come cannot be waited for, so the test gives a stray one
            // 200 ms to arrive before counting.
            QTest::qWait(200);
            QCOMPARE(chat.receivedOfType(QStringLiteral("create_room")).size(), 0);
        } else {
            QVERIFY(chat.waitForCount(QStringLiteral("create_room"), 1));
            QCOMPARE(chat.receivedOfType(QStringLiteral("create_room")).first().message.value(QLatin1String("name")).toString(),
                     sent);
        }
    }

    void userMenu_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("chatSession");
        QTest::newRow("streaming, ping offered") << true << true;
        QTest::newRow("not streaming, no chat session") << false << false;
    }

    // The menu is opened three times, once for each entry to trigger, and the signals and messages
    // are counted over all three.
    void userMenu()
    {
        QFETCH(bool, streaming);
        QFETCH(bool, chatSession);
        FakeChatServer chat;
        QVERIFY(chat.start());
        Window w;
        QVERIFY(w.start());
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        if (chatSession) {
            w.window->chatView->open(QStringLiteral("127.0.0.1"), chat.port(), QStringLiteral("session-1"));
            QTRY_VERIFY_WITH_TIMEOUT(w.window->chatView->chatClient->ready, 5000);
        }
        QSignalSpy show(w.window.get(), &MainWindow::sendShowStreamRequest);
        QSignalSpy unshow(w.window.get(), &MainWindow::sendUnshowStreamRequest);

        QStringList texts;
        QList<bool> enabled;
        // Without a stream the first two choices match no entry, so the menu is just closed and
        // neither request may be sent.
        for (const QString& choice : {QStringLiteral("Смотреть экран"), QStringLiteral("Закрыть просмотр"),
                                      QStringLiteral("Разбудить")}) {
            onNextModal([&](QWidget* shown) {
                auto* menu = qobject_cast<QMenu*>(shown);
                QVERIFY(menu);
                QCOMPARE(menu->objectName(), QStringLiteral("userContextMenu"));
                // The lists are refilled at each opening, so the checks after the loop see the
                // last menu. Both are filled in the same pass, so an index means the same entry in
                // each.
                texts.clear();
                enabled.clear();
                for (QAction* action : menu->actions()) {
                    texts << action->text();
                    enabled << action->isEnabled();
                }
                for (QAction* action : menu->actions())
                    if (action->text() == choice)
                        action->trigger();
                // trigger() does not close a menu, so it is closed here, also when no entry
                // matched.
                menu->close();
            });
            w.window->showUserContextMenu(QStringLiteral("bob"), streaming, QPoint(100, 100));
        }
        // The order matters, as the whole list is compared. The fifth entry has no text and is
        // present in both rows; the stream entries come after it.
        QStringList expected{QStringLiteral("Разбудить"), QStringLiteral("Подпись для меня…"), QStringLiteral("Профиль"),
                             QStringLiteral("Выключить звук участника для меня"), QString()};
        // The stream entries only for a streaming member, while one's own voice connection is up.
        if (streaming)
            expected << QStringLiteral("Смотреть экран") << QStringLiteral("Закрыть просмотр");
        QCOMPARE(texts, expected);
        // The first entry, the ping, stays in the menu without a chat session but is disabled.
        QCOMPARE(enabled.first(), chatSession);
        QCOMPARE(show.size(), streaming ? 1 : 0);
        QCOMPARE(unshow.size(), streaming ? 1 : 0);
        if (streaming) {
            // The arguments are the streaming member first, then the one who watches.
            QCOMPARE(show.first(), (QList<QVariant>{QStringLiteral("bob"), QStringLiteral("ann")}));
            QCOMPARE(unshow.first(), (QList<QVariant>{QStringLiteral("bob"), QStringLiteral("ann")}));
        }
        if (chatSession)
            QVERIFY(chat.waitForCount(QStringLiteral("user_ping"), 1));
    }

    // Closing a docked stream's tab stops watching it, also after the nickname field changed.
    void closingAStreamTabStopsWatching()
    {
        Window w;
        QVERIFY(w.start());
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        FakeUdpServer::Member bob;
        bob.nickname = QStringLiteral("bob");
        bob.room = QStringLiteral("lobby");
        w.server.addScriptedMember(bob);
        // bob has to be a member before his stream starts, and the window has to list him as a
        // streamer before ann begins to watch.
        QVERIFY(w.server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("stream-9"), 30) != 0);
        QTRY_VERIFY_WITH_TIMEOUT(w.window->streamers.contains(QStringLiteral("bob")), 5000);
        w.controller->onStartWatching(QStringLiteral("bob"), QStringLiteral("ann"));
        // The second tab is the stream's, so it has index 1, which is the index closed below.
        QTRY_COMPARE_WITH_TIMEOUT(w.window->workspaceTabs->count(), 2, 5000);
        w.nick()->setText(QStringLiteral("renamed"));
        // Earlier messages are cleared, so the leave_stream counted below can only come from
        // closing the tab.
        w.server.clearReceived();
        QSignalSpy leaves(w.controller, &Pellwick_Controller::leaveStreamRequest);
        emit w.window->workspaceTabs->tabCloseRequested(1);
        QVERIFY(w.server.waitForCount(QStringLiteral("leave_stream"), 1));
        // The watcher is the session's nickname, not the field's new text.
        QCOMPARE(leaves.size(), 1);
        QCOMPARE(leaves.first(), (QList<QVariant>{QStringLiteral("bob"), QStringLiteral("ann")}));
        // The controller's window and the tab both have to be gone, which leaves the one tab there
        // was before watching.
        QVERIFY(w.controller->streamWindows.empty());
        QCOMPARE(w.window->workspaceTabs->count(), 1);
    }
};

// The test class has Q_OBJECT and is defined in a .cpp file, so its moc file has to be included
// here, after the class.
QUORLANE_GUI_TEST_MAIN(TestMainWindowSession)
#include "tst_mainwindow_session.moc"
