// The widget shell against a real controller on the fake datagram and chat servers: what one
// refresh pass shows for each change of the session, when the rooms list is rebuilt, the
// keep-awake request, the room buttons, the profile sweep and the mirrors.
#include "tests/ui/shell_rig.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/test_images.h"

#include <QDialog>
#include <QGridLayout>
#include <QVBoxLayout>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTabWidget>

using namespace testsupport;

namespace {

// A rig whose chat server lists a second room, "den", started and with both room buttons.
bool startWithTwoRooms(ShellRig& rig)
{
    rig.chat.rooms.append(QJsonObject{{"id", "den"}, {"name", "Берлога"}});
    return rig.start() && QTest::qWaitFor([&rig] { return rig.window->roomButtons.size() == 2; }, 10000);
}

// Runs `change`, then two passes: the first rebuilds the rooms list exactly when `rebuilds`,
// the second never.
void checkRebuild(ShellRig& rig, bool rebuilds, const std::function<void()>& change)
{
    if (change)
        change();
    const int before = rig.shell->roomsRebuilds;
    const QString signature = rig.shell->sidebarSignature;
    rig.shell->refresh();
    QCOMPARE(rig.shell->roomsRebuilds - before, rebuilds ? 1 : 0);
    QCOMPARE(rig.shell->sidebarSignature != signature, rebuilds);
    rig.shell->refresh();
    QCOMPARE(rig.shell->roomsRebuilds - before, rebuilds ? 1 : 0);
}

// Reports the caller's line when a step fails.
#define expectRebuild(rig, ...)                                              \
    do {                                                                     \
        checkRebuild(rig, __VA_ARGS__);                                      \
        if (QTest::currentTestFailed())                                      \
            QFAIL(qPrintable(QStringLiteral("step at line %1").arg(__LINE__))); \
    } while (false)

bool rowStreaming(ShellRig& rig, const QString& nickname)
{
    UserVolumeRow* row = rig.window->userList->rows.value(nickname);
    return row && row->streaming;
}

} // namespace

class TestQuorlaneShell : public QObject
{
    Q_OBJECT

private slots:
    void takesOverTheWindow()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        MainWindow& window = *rig.window;
        QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("orvShell"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Quorlane"));
        QCOMPARE(window.minimumSize(), QSize(960, 620));
        QVERIFY(window.statusBar()->isHidden());
        QVERIFY(window.styleSheet().contains(QStringLiteral("QWidget#orvSidebar {background:#23262b;}")));
        QCOMPARE(window.styleSheet().count(QLatin1Char('\n')), 26);
        QCOMPARE(window.chatView->parentWidget(), rig.shell->shellWidget);
        QCOMPARE(window.workspaceTabs->indexOf(window.chatView), -1);
        // The classic widgets live on out of the window, hidden, for the shell to mirror and click.
        QVERIFY(rig.shell->classicForm);
        QVERIFY(rig.classic<QPushButton>("startStreamButton")->window() == rig.shell->classicForm.get());
        QVERIFY(!window.isAncestorOf(rig.classic<QPushButton>("startStreamButton")));
        QVERIFY(!rig.shell->classicForm->isVisible());
        QVERIFY(window.chatView->findChild<QLabel*>(QStringLiteral("chatTitle"))->isHidden());
        QCOMPARE(window.chatView->findChild<QPushButton*>(QStringLiteral("chatSend"))->text(), QStringLiteral("➤"));
        QCOMPARE(window.chatView->findChild<QPushButton*>(QStringLiteral("chatAttach"))->text(), QStringLiteral("+"));
        const QHash<QString, QString> tips{{QStringLiteral("orvMic"), QStringLiteral("Микрофон")},
                                           {QStringLiteral("orvHeadphones"), QStringLiteral("Весь звук")},
                                           {QStringLiteral("orvSettings"), QStringLiteral("Голос и настройки")},
                                           {QStringLiteral("orvDisconnect"), QStringLiteral("Отключиться от канала")},
                                           {QStringLiteral("orvAddChannel"), QStringLiteral("Создать канал")}};
        for (auto it = tips.cbegin(); it != tips.cend(); ++it) {
            auto* found = rig.shell->shellWidget->findChild<QPushButton*>(it.key());
            QVERIFY2(found, qPrintable(it.key()));
            QCOMPARE(found->toolTip(), it.value());
        }
        QCOMPARE(rig.shell->shareButton->text(), QStringLiteral("Показать экран"));
        QVERIFY(!rig.shell->shareButton->isEnabled());
        QCOMPARE(rig.shell->profileButton->text(), QStringLiteral("Профиль"));
    }

    // Widgets made before the shell wear its sheet, not the classic one: the chat view (made
    // while the classic form was the window's centre) and a dialog opened on the window. The
    // classic form, out of the window and never shown, wears neither.
    void widgetsMadeBeforeTheShellWearItsSheet()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        MainWindow& window = *rig.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The top middle of a button: inside its 1-pixel border, above its text.
        const auto buttonColour = [](QPushButton* button) {
            const QImage image = button->grab().toImage();
            return QColor(image.pixel(image.width() / 2, 2)).name();
        };
        const auto shellButton = [](const QPushButton* button) {
            return QString::fromLatin1(button->isEnabled() ? "#353942" : "#25282e");
        };
        auto* send = window.chatView->findChild<QPushButton*>(QStringLiteral("chatSend"));
        QVERIFY(send && send->isVisible());
        QCOMPARE(buttonColour(send), shellButton(send));
        // The chat was shown twice before the window was, never laid out then: the window's own
        // show lays it out at its real size, with the composer at the chat's lower right.
        const QRect sendArea(send->mapTo(window.chatView, QPoint()), send->size());
        QVERIFY(window.chatView->rect().contains(sendArea));
        QVERIFY(sendArea.center().x() > window.chatView->width() / 2);
        QVERIFY(sendArea.center().y() > window.chatView->height() / 2);
        auto* connectButton = rig.classic<QPushButton>("ConnectButton");
        QVERIFY(!window.isAncestorOf(connectButton) && !connectButton->isVisible());
        QVERIFY(rig.shell->classicForm->styleSheet().isEmpty());

        QDialog dialog(&window);
        dialog.resize(200, 100);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(QColor(dialog.grab().toImage().pixel(100, 50)).name(), QStringLiteral("#24272c"));
    }

    // Each change of the session against what one pass shows, and whether the rooms list is
    // rebuilt for it.
    void refreshTable()
    {
        ShellRig rig;
        QVERIFY(startWithTwoRooms(rig));
        MainWindow& window = *rig.window;
        QuorlaneShell& shell = *rig.shell;

        expectRebuild(rig, true, {});
        expectRebuild(rig, false, {});
        // The server's name of the current room.
        QCOMPARE(shell.roomTitle->text(), QStringLiteral("Лобби · 0 участников"));
        QCOMPARE(rig.roomsLabels(QStringLiteral("muted")), QStringList{QStringLiteral("Нажмите канал для подключения")});
        QVERIFY(!shell.disconnectButton->isEnabled());

        // Connect.
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        expectRebuild(rig, true, {});
        QCOMPARE(rig.roomRows(), QStringList{QStringLiteral("ann")});
        QVERIFY(rig.roomsLabels(QStringLiteral("muted")).contains(QStringLiteral("это вы")));
        QVERIFY(rig.roomsLabels(QStringLiteral("muted")).contains(QStringLiteral("Вы подключены")));
        QVERIFY(shell.disconnectButton->isEnabled());
        QVERIFY(shell.shareButton->isEnabled());
        QCOMPARE(shell.profileButton->text(), QStringLiteral("ann"));
        QCOMPARE(shell.profileButton->toolTip(), QStringLiteral("ann\n●  Голос подключён"));
        QCOMPARE(rig.roomsButtons(QStringLiteral("channel")).size(), 2);
        QCOMPARE(rig.roomsButtons(QStringLiteral("channel")).first()->text(), QStringLiteral("♬  Лобби    1"));
        QVERIFY(rig.roomsButtons(QStringLiteral("channel")).first()->isChecked());

        // Join.
        rig.udp->addScriptedMember(scripted(QStringLiteral("bob")));
        QVERIFY(rig.waitForMembers({QStringLiteral("ann"), QStringLiteral("bob")}));
        expectRebuild(rig, true, {});
        QCOMPARE(rig.roomRows(), (QStringList{QStringLiteral("ann"), QStringLiteral("bob")}));
        QCOMPARE(shell.roomTitle->text(), QStringLiteral("Лобби · 2 участника"));

        // Stream start: the live mark and a card.
        rig.udp->startScriptedStream(QStringLiteral("bob"), QStringLiteral("s1"));
        QTRY_VERIFY_WITH_TIMEOUT(rowStreaming(rig, QStringLiteral("bob")), 10000);
        expectRebuild(rig, true, {});
        QCOMPARE(rig.roomsButtons(QStringLiteral("live")).size(), 1);
        QCOMPARE(rig.roomsButtons(QStringLiteral("live")).first()->text(), QStringLiteral("● В эфире"));
        QVERIFY(rig.card(QStringLiteral("bob")));

        // Speaking: reports 200 ms apart keep the ring; it drops 250 ms after the last.
        QLabel* bob = rig.avatarOf(QStringLiteral("bob"));
        QVERIFY(bob);
        emit rig.controller->Speaking(QStringLiteral("bob"));
        QVERIFY(bob->styleSheet().contains(QStringLiteral("#68dca8")));
        QCOMPARE(rig.shots.size(), 1);
        QCOMPARE(rig.shots.first().ms, 250);
        const RigShots first = takeShots(rig);
        rig.wallMs += 200;
        emit rig.controller->Speaking(QStringLiteral("bob"));
        runShots(first);
        QVERIFY(bob->styleSheet().contains(QStringLiteral("#68dca8")));
        rig.wallMs += 250;
        rig.runShots();
        QCOMPARE(bob->styleSheet(), QStringLiteral("background:#565d89;border-radius:15px;font-size:11px;"));
        // The own voice comes with an empty name.
        emit rig.controller->Speaking(QString());
        QVERIFY(rig.avatarOf(QStringLiteral("ann"))->styleSheet().contains(QStringLiteral("#68dca8")));
        expectRebuild(rig, false, {});

        // Own mute and deafen, through the shell's buttons and the hidden classic ones.
        shell.micButton->click();
        QTRY_VERIFY(rig.controller->micMuted);
        expectRebuild(rig, false, {});
        QCOMPARE(shell.micButton->icon().cacheKey(), rig.classic<QPushButton>("MuteMicButton")->icon().cacheKey());
        shell.headphonesButton->click();
        QTRY_VERIFY(rig.controller->deafened);
        expectRebuild(rig, false, {});
        QCOMPARE(shell.headphonesButton->icon().cacheKey(), rig.classic<QPushButton>("MuteAllButton")->icon().cacheKey());
        QCOMPARE(shell.micButton->isEnabled(), rig.classic<QPushButton>("MuteMicButton")->isEnabled());

        // A remote mute marks the row, not the rooms list.
        emit rig.controller->RemoteAudioState(QStringLiteral("bob"), true, false);
        expectRebuild(rig, false, {});

        // Alias and avatar.
        expectRebuild(rig, true, [&] { window.userAliases.insert(QStringLiteral("bob"), QStringLiteral("Боб")); });
        QVERIFY(rig.roomsLabels(QString()).contains(window.userLabel(QStringLiteral("bob"))));
        expectRebuild(rig, true, [&] { window.avatars.insert(QStringLiteral("bob"), solidPng({64, 64}, Qt::red)); });
        QVERIFY(!rig.avatarOf(QStringLiteral("bob"))->pixmap().isNull());
        expectRebuild(rig, false, [&] { window.avatars.insert(QStringLiteral("bob"), solidPng({64, 64}, Qt::red)); });
        expectRebuild(rig, true, [&] { window.avatars.insert(QStringLiteral("bob"), solidPng({64, 64}, Qt::blue)); });

        // Stream stop, leave.
        rig.udp->stopScriptedStream(QStringLiteral("bob"));
        QTRY_VERIFY_WITH_TIMEOUT(!rowStreaming(rig, QStringLiteral("bob")), 10000);
        expectRebuild(rig, true, {});
        QVERIFY(rig.roomsButtons(QStringLiteral("live")).isEmpty());
        QVERIFY(!rig.card(QStringLiteral("bob")));
        rig.udp->removeMember(QStringLiteral("bob"));
        QVERIFY(rig.waitForMembers({QStringLiteral("ann")}));
        expectRebuild(rig, true, {});
        QCOMPARE(rig.roomRows(), QStringList{QStringLiteral("ann")});

        // Room switch from the room's own button: the list rebuilds from the button's click.
        QPushButton* den = rig.roomsButtons(QStringLiteral("channel")).last();
        QCOMPARE(den->text(), QStringLiteral("♬  Берлога"));
        const int before = shell.roomsRebuilds;
        QSignalSpy approved(rig.controller, &Pellwick_Controller::ConnectionApproved);
        den->click();
        QCOMPARE(window.roomId, QStringLiteral("den"));
        QVERIFY(shell.roomsRebuilds > before);
        QCOMPARE(shell.roomTitle->text().left(10), QStringLiteral("Берлога · "));
        QTRY_COMPARE_WITH_TIMEOUT(approved.size(), 1, 10000);
        QVERIFY(rig.waitForMembers({QStringLiteral("ann")}));
        // Back in the same state the click's pass showed (connected, the own row): nothing to redo.
        expectRebuild(rig, false, {});
        QCOMPARE(rig.roomsButtons(QStringLiteral("channel")).last()->text(), QStringLiteral("♬  Берлога    1"));

        // Disconnect.
        shell.disconnectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.connected, 10000);
        expectRebuild(rig, true, {});
        QVERIFY(rig.roomRows().isEmpty());
        QCOMPARE(rig.roomsLabels(QStringLiteral("muted")), QStringList{QStringLiteral("Нажмите канал для подключения")});
        QVERIFY(!shell.disconnectButton->isEnabled());
    }

    void keepAwakeFollowsStreamingAndWatching()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QuorlaneShell& shell = *rig.shell;
        platform::FakeKeepAwake::Record& awake = *rig.awake;
        shell.refresh();
        QCOMPARE(awake.acquireCalls, 0);

        rig.controller->localStreaming = true;
        shell.refresh();
        QVERIFY(shell.keepAwake);
        shell.refresh();
        QCOMPARE(awake.acquireCalls, 1);
        rig.controller->localStreaming = false;
        shell.refresh();
        QVERIFY(!shell.keepAwake);
        QCOMPARE(awake.releaseCalls, 1);

        // A refused request is asked for again on the next pass, and only then held.
        awake.failNext = 1;
        rig.controller->localStreaming = true;
        shell.refresh();
        QVERIFY(!shell.keepAwake);
        shell.refresh();
        QVERIFY(shell.keepAwake);
        QCOMPARE(awake.acquireCalls, 3);

        // Watching holds it too; it goes when both end, a refused release is retried.
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        rig.udp->addScriptedMember(scripted(QStringLiteral("bob")));
        rig.udp->startScriptedStream(QStringLiteral("bob"), QStringLiteral("s1"));
        QTRY_VERIFY_WITH_TIMEOUT(rowStreaming(rig, QStringLiteral("bob")), 10000);
        shell.watch(QStringLiteral("bob"), true);
        QCOMPARE(rig.controller->streamWindows.size(), size_t(1));
        rig.controller->localStreaming = false;
        shell.refresh();
        QVERIFY(shell.keepAwake);
        awake.failNext = 1;
        shell.watch(QStringLiteral("bob"), false);
        QVERIFY(rig.controller->streamWindows.empty());
        QVERIFY(shell.keepAwake);
        shell.refresh();
        QVERIFY(!shell.keepAwake);
        QCOMPARE(awake.releaseCalls, 3);
        QCOMPARE(awake.acquiredWhileHeld, 0);
        QVERIFY(!awake.held);
    }

    void roomButtons()
    {
        ShellRig rig;
        QVERIFY(startWithTwoRooms(rig));
        MainWindow& window = *rig.window;
        QuorlaneShell& shell = *rig.shell;
        QSignalSpy requests(&window, &MainWindow::sendConnectionRequest);

        // No buttons: only the trailing stretch. Buttons but no current room: no rows or label.
        const QList<QPushButton*> buttons = window.roomButtons;
        window.roomButtons.clear();
        shell.refresh();
        QCOMPARE(shell.roomsLayout->count(), 1);
        QVERIFY(shell.roomsLayout->itemAt(0)->spacerItem());
        window.roomButtons = buttons;
        window.roomId = QStringLiteral("elsewhere");
        shell.refresh();
        QCOMPARE(rig.roomsButtons(QStringLiteral("channel")).size(), 2);
        QVERIFY(rig.roomsLabels(QStringLiteral("muted")).isEmpty());
        window.roomId = QStringLiteral("lobby");

        // The current room while disconnected connects; another room while disconnected switches
        // and then connects from the event loop.
        rig.nickField()->setText(QStringLiteral("ann"));
        rig.udp->connectReply = FakeUdpServer::ConnectReply::Ignore;
        shell.refresh();
        rig.roomsButtons(QStringLiteral("channel")).first()->click();
        QVERIFY(window.connecting);
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, 10000);
        const qint64 generation = window.connectGeneration;
        QCOMPARE(rig.roomsLabels(QStringLiteral("muted")), QStringList{QStringLiteral("Подключение…")});
        QVERIFY(shell.disconnectButton->isEnabled());
        // While connecting, the current room only refreshes.
        const int registrations = rig.chat.countOf(QStringLiteral("profile_register"));
        rig.roomsButtons(QStringLiteral("channel")).first()->click();
        QCOMPARE(window.connectGeneration, generation);
        QCOMPARE(rig.chat.countOf(QStringLiteral("profile_register")), registrations);
        QCOMPARE(requests.size(), 1);

        shell.disconnectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.connecting, 10000);
        shell.refresh();
        rig.udp->connectReply = FakeUdpServer::ConnectReply::Approve;
        rig.roomsButtons(QStringLiteral("channel")).last()->click();
        QCOMPARE(window.roomId, QStringLiteral("den"));
        QCOMPARE(requests.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, 10000);
        // Connected: the current room only refreshes.
        shell.refresh();
        rig.roomsButtons(QStringLiteral("channel")).last()->click();
        QCOMPARE(requests.size(), 2);
    }

    void ownRowShowsLiveWhileStreaming()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        rig.shell->refresh();
        QVERIFY(rig.roomsLabels(QStringLiteral("muted")).contains(QStringLiteral("это вы")));
        rig.window->userList->Set_Streaming(QStringLiteral("ann"), true);
        rig.shell->refresh();
        QVERIFY(!rig.roomsLabels(QStringLiteral("muted")).contains(QStringLiteral("это вы")));
        QCOMPARE(rig.roomsButtons(QStringLiteral("live")).size(), 1);
        // Watching oneself is refused with a word in the status line.
        rig.roomsButtons(QStringLiteral("live")).first()->click();
        QCOMPARE(rig.shell->statusLabel->text(), QStringLiteral("Вы транслируете этот экран"));
        QVERIFY(rig.controller->streamWindows.empty());
        // A cleared list's cards are deleted only on the next event-loop turn; until then they
        // must not count as live.
        rig.window->userList->Clear();
        rig.shell->refresh();
        QVERIFY(rig.roomsButtons(QStringLiteral("live")).isEmpty());
    }

    void statusMirror_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("shown");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("room greeting") << QStringLiteral("Вы в комнате Wendtrop") << false;
        QTest::newRow("other case") << QStringLiteral("вы в комнате Wendtrop") << true;
        QTest::newRow("failure") << QStringLiteral("Не удалось подключиться") << true;
    }

    void statusMirror()
    {
        QFETCH(QString, message);
        QFETCH(bool, shown);
        ShellRig rig;
        QVERIFY(rig.start());
        rig.window->show();
        rig.window->statusBar()->showMessage(QStringLiteral("x"));
        rig.window->statusBar()->showMessage(message);
        QCOMPARE(rig.shell->statusLabel->text(), message);
        QCOMPARE(rig.shell->statusLabel->isVisible(), shown);
    }

    void watchingNeedsAConnection()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        rig.shell->watch(QStringLiteral("bob"), true);
        QCOMPARE(rig.shell->statusLabel->text(), QStringLiteral("Сначала подключитесь к голосовому каналу"));
        QVERIFY(rig.controller->streamWindows.empty());
    }

    // Closing hides the window only while a tray icon shows; leaving the inline fullscreen
    // forgets the stream shown there.
    void closeHidesToTrayOnlyWithAVisibleIcon()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        MainWindow& window = *rig.window;
        window.show();
        QSystemTrayIcon* icon = window.trayIcon;
        window.trayIcon = nullptr;
        QVERIFY(!rig.shell->requestClose());
        QVERIFY(window.isVisible());
        if (!icon)
            icon = new QSystemTrayIcon(window.windowIcon(), &window);
        window.trayIcon = icon;
        icon->hide();
        QVERIFY(!rig.shell->requestClose());
        QVERIFY(window.isVisible());
        // A shown icon counts only while a tray host shows it (this display has none, unless
        // one runs): otherwise nothing could bring the hidden window back.
        icon->show();
        const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
        QCOMPARE(rig.shell->requestClose(), tray);
        QCOMPARE(window.isVisible(), !tray);
        icon->hide();

        rig.shell->inlineStream = QStringLiteral("bob");
        rig.shell->leaveInlineFullscreen();
        QVERIFY(rig.shell->inlineStream.isEmpty());
    }

    // Twenty known users are asked for eight at a time, in turn, at the chat server.
    void profileSweepOfTwentyUsers()
    {
        ShellRig rig;
        QStringList users;
        for (int i = 1; i <= 20; ++i)
            users.append(QStringLiteral("u%1").arg(i, 2, 10, QLatin1Char('0')));
        for (const QString& user : users)
            rig.chat.directory.append(QJsonObject{{"nickname", user}});
        QVERIFY(rig.start());
        rig.shell->profileSweep();
        QCOMPARE(rig.chat.countOf(QStringLiteral("profile")), 0); // nothing before the client is ready
        QVERIFY(rig.waitForChatReady());
        QTRY_COMPARE_WITH_TIMEOUT(rig.window->directory.size(), 20, 10000);
        for (int pass = 0; pass < 3; ++pass)
            rig.shell->profileSweep();
        QVERIFY(rig.chat.waitForCount(QStringLiteral("profile"), 24, 10000));
        QStringList asked;
        for (const FakeChatServer::Received& request : rig.chat.receivedOfType(QStringLiteral("profile")))
            asked.append(request.message.value(QStringLiteral("nickname")).toString());
        QCOMPARE(asked, users.mid(0, 16) + users.mid(16) + users.mid(0, 4));
    }

private:
    using RigShots = QList<ShellRig::Shot>;
    static RigShots takeShots(ShellRig& rig) { return std::exchange(rig.shots, {}); }
    static void runShots(const RigShots& shots)
    {
        for (const ShellRig::Shot& shot : shots)
            if (shot.context)
                shot.work();
    }
};

QUORLANE_GUI_TEST_MAIN(TestQuorlaneShell)
#include "tst_quorlane_shell.moc"
