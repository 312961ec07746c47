// Rooms: the chat server's list applied to the window and the rail, the current room's voice bit
// rate at the engine, switching with and without a reconnect (reusing the accepted registration
// when it still holds), the deferred reconnect that a newer switch or a cancel drops, the move
// notice, and lists of the wrong shape or size.
#include "audio/audio_manager.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"

#include "tests/support/classic_form.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/ui/shell_rig.h"
#include "tests/ui/window_session.h"

#include <QHelpEvent>
#include <QKeySequence>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocumentFragment>
#include <QToolTip>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

QJsonObject room(const QString& id, const QString& name)
{
    return QJsonObject{{"id", id}, {"name", name}};
}

QStringList buttonNames(const MainWindow& window)
{
    QStringList names;
    for (const QPushButton* button : window.roomButtons)
        names << button->objectName();
    return names;
}

QStringList checkedButtons(const MainWindow& window)
{
    QStringList names;
    for (const QPushButton* button : window.roomButtons)
        if (button->isChecked())
            names << button->objectName();
    return names;
}

// The rail's widgets in layout order, by object name.
QStringList railOrder(MainWindow& window)
{
    QStringList names;
    QLayout* layout = testsupport::classicWidget<QWidget>(window, QStringLiteral("serverRail"))->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        names << (item->widget() ? item->widget()->objectName() : QStringLiteral("|"));
    }
    return names;
}

} // namespace

class TestMainWindowRooms : public QObject
{
    Q_OBJECT

private slots:
    void voiceBitrate_data()
    {
        QTest::addColumn<QJsonValue>("bitrate");
        QTest::addColumn<int>("bitsPerSecond");
        QTest::newRow("16 is raised to 32") << QJsonValue(16) << 32000;
        QTest::newRow("300 is lowered to 256") << QJsonValue(300) << 256000;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 32000;
        QTest::newRow("text") << QJsonValue(QStringLiteral("abc")) << 32000;
        QTest::newRow("64") << QJsonValue(64) << 64000;
        QTest::newRow("a huge number") << QJsonValue(1e300) << 256000;
    }

    void voiceBitrate()
    {
        QFETCH(QJsonValue, bitrate);
        QFETCH(int, bitsPerSecond);
        WindowSession w;
        QVERIFY(w.start());
        QSignalSpy engine(Access::audioManager(*w.controller), &Audio_Manager::Set_Bitrate);
        QJsonObject lobby = room(QStringLiteral("lobby"), QStringLiteral("Лобби"));
        if (!bitrate.isUndefined())
            lobby.insert("voiceBitrate", bitrate);
        w.window->applyRooms(QJsonArray{lobby, room(QStringLiteral("den"), QStringLiteral("Берлога"))});
        QCOMPARE(engine.size(), 1);
        QCOMPARE(engine.first().first().toInt(), bitsPerSecond);
        QCOMPARE(w.window->roomName, QStringLiteral("Лобби"));
    }

    // Nothing changes for an empty list or one of more than 32 rooms, however its entries look.
    void listsThatChangeNothing_data()
    {
        QTest::addColumn<QJsonArray>("rooms");
        QJsonArray thirtyThree;
        for (int i = 0; i < 33; ++i)
            thirtyThree.append(room(QStringLiteral("r%1").arg(i), QStringLiteral("Комната %1").arg(i)));
        QJsonArray tenThousand;
        for (int i = 0; i < 10000; ++i)
            tenThousand.append(i % 2 ? QJsonValue(i) : QJsonValue(QJsonObject{{"id", i}, {"name", QJsonArray{}}}));
        QTest::newRow("empty") << QJsonArray();
        QTest::newRow("33 rooms") << thirtyThree;
        QTest::newRow("10000 entries of wrong types") << tenThousand;
    }

    void listsThatChangeNothing()
    {
        QFETCH(QJsonArray, rooms);
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        const QJsonArray before = window.rooms;
        const QStringList buttons = buttonNames(window);
        QSignalSpy engine(Access::audioManager(*w.controller), &Audio_Manager::Set_Bitrate);
        window.applyRooms(rooms);
        QCOMPARE(window.rooms, before);
        QCOMPARE(buttonNames(window), buttons);
        QCOMPARE(window.roomId, QStringLiteral("lobby"));
        QCOMPARE(window.roomName, QStringLiteral("Wendtrop"));
        QCOMPARE(engine.size(), 0);
    }

    // Entries of the wrong types in a list of usable size: kept in the list, no buttons, and the
    // client moves to the first entry that has both an id and a name, or nowhere.
    void entriesOfWrongTypes_data()
    {
        QTest::addColumn<QJsonArray>("rooms");
        QTest::addColumn<QString>("movedTo");
        QTest::addColumn<QStringList>("buttons");
        const QJsonArray junk{1, QStringLiteral("x"), QJsonArray{}, QJsonObject{{"id", 5}, {"name", "n"}},
                              QJsonObject{{"id", "noname"}}, QJsonObject{{"name", "noid"}}, QJsonObject{{"id", ""}, {"name", "e"}}};
        QJsonArray withRoom = junk;
        withRoom.append(room(QStringLiteral("den"), QStringLiteral("Берлога")));
        QTest::newRow("junk, then a room") << withRoom << QStringLiteral("den") << QStringList{QStringLiteral("room_den")};
        QTest::newRow("only junk") << junk << QStringLiteral("lobby") << QStringList{};
    }

    void entriesOfWrongTypes()
    {
        QFETCH(QJsonArray, rooms);
        QFETCH(QString, movedTo);
        QFETCH(QStringList, buttons);
        WindowSession w;
        QVERIFY(w.start());
        w.window->applyRooms(rooms);
        QCOMPARE(w.window->rooms, rooms);
        QCOMPARE(w.window->roomId, movedTo);
        QCOMPARE(buttonNames(*w.window), buttons);
    }

    void railButtons()
    {
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        // Before anything arrives: one room, the lobby, and everyone pointed at it.
        QCOMPARE(buttonNames(window), QStringList{QStringLiteral("room_lobby")});
        QCOMPARE(window.chatClient->room, QStringLiteral("lobby"));

        window.applyRooms(QJsonArray{room(QStringLiteral("lobby"), QStringLiteral("Лобби")),
                                     room(QStringLiteral("den"), QStringLiteral("берлога")),
                                     room(QStringLiteral("odd"), QStringLiteral("<b>Ночь</b> & день"))});
        QCOMPARE(railOrder(window), (QStringList{QStringLiteral("brandBadge"), QStringLiteral("room_lobby"),
                                                 QStringLiteral("room_den"), QStringLiteral("room_odd"),
                                                 QStringLiteral("createRoom"), QStringLiteral("|"),
                                                 QStringLiteral("configurationButton"), QStringLiteral("railFooter")}));
        QPushButton* lobby = window.roomButtons.at(0);
        QPushButton* den = window.roomButtons.at(1);
        QPushButton* odd = window.roomButtons.at(2);
        QCOMPARE(lobby->text(), QStringLiteral("WT"));
        QCOMPARE(den->text(), QStringLiteral("БЕ"));
        QCOMPARE(den->size(), QSize(48, 48));
        QCOMPARE(den->toolTip(), QStringLiteral("берлога"));
        QCOMPARE(den->accessibleName(), QStringLiteral("берлога"));
        QCOMPARE(checkedButtons(window), QStringList{QStringLiteral("room_lobby")});

        // A name that looks like markup is shown as it is written.
        QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), odd->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(odd, &tip);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText(), QStringLiteral("<b>Ночь</b> & день"));
        QToolTip::hideText();
        // An ampersand in a name is shown, and gives the button no Alt shortcut.
        window.applyRooms(QJsonArray{room(QStringLiteral("lobby"), QStringLiteral("Лобби")),
                                     room(QStringLiteral("amp"), QStringLiteral("&ночь"))});
        QPushButton* amp = window.roomButtons.at(1);
        QVERIFY(QKeySequence::mnemonic(amp->text()).isEmpty());
        QCOMPARE(amp->text().replace(QLatin1String("&&"), QLatin1String("&")), QStringLiteral("&Н"));
        window.applyRooms(QJsonArray{room(QStringLiteral("lobby"), QStringLiteral("Лобби")),
                                     room(QStringLiteral("den"), QStringLiteral("берлога")),
                                     room(QStringLiteral("odd"), QStringLiteral("<b>Ночь</b> & день"))});
        lobby = window.roomButtons.at(0);
        den = window.roomButtons.at(1);

        // The current room's button leaves everything alone and stays checked.
        QSignalSpy disconnects(&window, &MainWindow::sendDisconnectRequest);
        lobby->click();
        QCOMPARE(disconnects.size(), 0);
        QCOMPARE(checkedButtons(window), QStringList{QStringLiteral("room_lobby")});

        // Not connected: another room changes the observed room, the panel, the title and the
        // buttons, and starts no connection.
        QSignalSpy requests(&window, &MainWindow::sendConnectionRequest);
        den->click();
        QCOMPARE(window.roomId, QStringLiteral("den"));
        QCOMPARE(window.roomName, QStringLiteral("берлога"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Quorlane • берлога"));
        QCOMPARE(window.chatClient->room, QStringLiteral("den"));
        QCOMPARE(checkedButtons(window), QStringList{QStringLiteral("room_den")});
        QCOMPARE(disconnects.size(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(requests.size(), 0);

        // A list without the current room: not connected, the first room; connected, nothing
        // but the buttons (none checked).
        window.applyRooms(QJsonArray{room(QStringLiteral("attic"), QStringLiteral("Чердак")),
                                     room(QStringLiteral("lobby"), QStringLiteral("Лобби"))});
        QCOMPARE(window.roomId, QStringLiteral("attic"));
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        window.applyRooms(QJsonArray{room(QStringLiteral("lobby"), QStringLiteral("Лобби"))});
        QCOMPARE(window.roomId, QStringLiteral("attic"));
        QCOMPARE(buttonNames(window), QStringList{QStringLiteral("room_lobby")});
        QVERIFY(checkedButtons(window).isEmpty());
    }

    void moveNotices()
    {
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        // Not connected: ignored.
        emit window.chatView->movedToRoom(QStringLiteral("den"), QStringLiteral("Берлога"));
        QCoreApplication::processEvents();
        QCOMPARE(window.roomId, QStringLiteral("lobby"));
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        QSignalSpy disconnects(&window, &MainWindow::sendDisconnectRequest);
        // The room one is in already: nothing.
        emit window.chatView->movedToRoom(QStringLiteral("lobby"), QStringLiteral("Лобби"));
        QCoreApplication::processEvents();
        QCOMPARE(disconnects.size(), 0);
        // Queued: nothing happens inside the notice itself.
        emit window.chatView->movedToRoom(QStringLiteral("den"), QStringLiteral("Берлога"));
        QCOMPARE(window.roomId, QStringLiteral("lobby"));
        QTRY_COMPARE(window.roomId, QStringLiteral("den"));
        // Connected again, in the new room.
        QVERIFY(w.server.waitForCount(QStringLiteral("connect"), 2));
        QTRY_COMPARE_WITH_TIMEOUT(w.server.members.value(QStringLiteral("ann")).room, QStringLiteral("den"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, 10000);
    }

    // Whether a switch connects again, and whether it registers first, by the state it leaves.
    void reconnectAndReuse_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("registrations");
        QTest::newRow("connected, registration for a connection in flight") << "inFlight" << 0 << 1;
        QTest::newRow("connected, an edit awaits its answer") << "editPending" << 0 << 1;
        QTest::newRow("connected, nothing changed since the accepted registration") << "unchanged" << 1 << 0;
        QTest::newRow("connected, the about text changed since") << "aboutChanged" << 0 << 1;
        QTest::newRow("connected, no accepted registration") << "noneAccepted" << 0 << 1;
        QTest::newRow("connecting") << "connecting" << 0 << 1;
        QTest::newRow("neither") << "idle" << 0 << 0;
    }

    void reconnectAndReuse()
    {
        QFETCH(QString, state);
        QFETCH(int, requests);
        QFETCH(int, registrations);
        ShellRig rig;
        // The server knows the room switched to (else its list would move the client back).
        rig.chat.rooms.append(room(QStringLiteral("den"), QStringLiteral("Берлога")));
        QVERIFY(rig.start());
        MainWindow& window = *rig.window;
        QVERIFY(rig.waitForChatReady());
        rig.nickField()->setText(QStringLiteral("ann"));
        // Registrations are counted, never answered: a connect request here is a reused one.
        FakeChatServer::Behaviour silent;
        silent.silent = true;
        rig.chat.behaviours.insert(QStringLiteral("profile_register"), silent);
        rig.udp->connectReply = FakeUdpServer::ConnectReply::Ignore;

        window.connected = state != QLatin1String("connecting") && state != QLatin1String("idle");
        window.connecting = state == QLatin1String("connecting");
        window.connectAfterRegistration = state == QLatin1String("inFlight");
        window.profileEditPending = state == QLatin1String("editPending");
        if (state != QLatin1String("noneAccepted"))
            window.registeredFingerprint = window.connectionProfileFingerprint();
        if (state == QLatin1String("aboutChanged"))
            window.profileAbout = QStringLiteral("новое");

        const int before = rig.chat.countOf(QStringLiteral("profile_register"));
        QSignalSpy sent(&window, &MainWindow::sendConnectionRequest);
        window.switchRoom(QStringLiteral("den"), QStringLiteral("Берлога"));
        QCOMPARE(sent.size(), 0); // deferred
        if (registrations)
            QVERIFY(rig.chat.waitForCount(QStringLiteral("profile_register"), before + 1));
        else
            QTRY_COMPARE(sent.size(), requests);
        QCoreApplication::processEvents();
        QCOMPARE(sent.size(), requests);
        QCOMPARE(rig.chat.countOf(QStringLiteral("profile_register")) - before, registrations);
        QCOMPARE(window.roomId, QStringLiteral("den"));
    }

    // A deferred reconnect runs only while nothing newer happened: a second switch leaves one
    // reconnect (in the last room), a cancel or a disconnect leaves none.
    void deferredReconnectGivesWay_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<int>("requests");
        QTest::newRow("another switch") << "switch" << 1;
        QTest::newRow("cancel") << "cancel" << 0;
        QTest::newRow("disconnect") << "disconnect" << 0;
        QTest::newRow("nothing") << "nothing" << 1;
    }

    void deferredReconnectGivesWay()
    {
        QFETCH(QString, then);
        QFETCH(int, requests);
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        QSignalSpy sent(&window, &MainWindow::sendConnectionRequest);
        window.switchRoom(QStringLiteral("den"), QStringLiteral("Берлога"));
        if (then == QLatin1String("switch"))
            window.switchRoom(QStringLiteral("attic"), QStringLiteral("Чердак"));
        else if (then == QLatin1String("cancel"))
            w.button()->click();
        else if (then == QLatin1String("disconnect"))
            window.disconnectFromServer();
        QTRY_COMPARE(sent.size(), requests);
        QCoreApplication::processEvents();
        QCOMPARE(sent.size(), requests);
        if (requests)
            QTRY_VERIFY_WITH_TIMEOUT(window.connected, 10000);
        if (then == QLatin1String("switch"))
            QCOMPARE(w.server.members.value(QStringLiteral("ann")).room, QStringLiteral("attic"));
    }
};

QUORLANE_GUI_TEST_MAIN(TestMainWindowRooms)
#include "tst_mainwindow_rooms.moc"
