// The main window's wiring: every connection the constructor makes is there exactly once (counted
// on the objects themselves, against the same kinds of objects left unwired), and each one,
// triggered from its real sender (or emitted where the fakes cannot produce the signal), reaches
// its effect: against the real controller on the fake voice server and the fake chat server.
#include "audio/audio_manager.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "ui/user_list_widget.h"

#include "tests/support/classic_form.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/modal_wait.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/temp_folders.h"
#include "tests/support/udp_wrapper_test_access.h"
#include "tests/ui/shell_rig.h"
#include "tests/ui/window_session.h"

#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>

#include <functional>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

const QString bobId = QStringLiteral("6f1c1e4e-2a8b-4d0c-9a51-1b7c0e9d2f11");
// The protocol sends its goodbye three times over: one disconnect request, three datagrams.
constexpr int goodbyeCopies = 3;

// Connections going out of each signal of `object` (by signal name), as Qt's object dump lists them.
QHash<QString, int> connectionsOut(QObject* object)
{
    static QStringList* captured = nullptr;
    QStringList lines;
    captured = &lines;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { captured->append(text); });
    object->dumpObjectInfo();
    qInstallMessageHandler(previous);
    captured = nullptr;

    QHash<QString, int> counts;
    bool out = false;
    QString current;
    for (const QString& raw : std::as_const(lines)) {
        for (const QString& line : raw.split(QLatin1Char('\n'))) {
            const QString text = line.trimmed();
            if (text == QLatin1String("SIGNALS OUT")) {
                out = true;
            } else if (text == QLatin1String("SIGNALS IN")) {
                out = false;
            } else if (out && text.startsWith(QLatin1String("signal: "))) {
                current = text.mid(8).section(QLatin1Char('('), 0, 0);
                counts[current];
            } else if (out && !current.isEmpty() && (text.startsWith(QLatin1String("-->")) || text.startsWith(QLatin1Char('<')))) {
                ++counts[current];
            }
        }
    }
    return counts;
}

// What the window added: the connections on `object` less those a fresh, unwired one has.
int added(const QHash<QString, int>& wired, const QHash<QString, int>& bare, const char* signal)
{
    return wired.value(QLatin1String(signal)) - bare.value(QLatin1String(signal));
}

// The texts of a menu's entries, then the menu closed.
QStringList entriesOf(QWidget* shown)
{
    QStringList texts;
    if (auto* menu = qobject_cast<QMenu*>(shown)) {
        for (QAction* action : menu->actions())
            texts << action->text();
        menu->close();
    }
    return texts;
}

// A test-mode window on the fake voice server whose chat goes to the fake chat server, observed
// as a normal run observes it.
struct Wired
{
    FakeChatServer chat;
    WindowSession w;
    MainWindow* window = nullptr;

    bool start()
    {
        if (!chat.start() || !w.start())
            return false;
        w.server.chatPort = chat.port();
        chat.keepProfiles = true;
        window = w.window.get();
        window->chatClient->observe(QStringLiteral("127.0.0.1"), chat.port(), false);
        return QTest::qWaitFor([this] { return window->chatReady; }, 10000);
    }

    // The chat server's connection of the chat panel's session.
    int panelConnection() const
    {
        for (int id : chat.openConnections())
            if (const auto* c = chat.connection(id); c && c->authenticated && c->channel == QLatin1String("chat"))
                return id;
        return 0;
    }

    int authCount() const
    {
        int count = 0;
        for (const auto& line : chat.receivedOfType(QStringLiteral("auth")))
            count += line.message.value(QLatin1String("channel")).toString() == QLatin1String("chat");
        return count;
    }
};

} // namespace

class TestMainWindowWiring : public QObject
{
    Q_OBJECT

private slots:
    // Each connection of the constructor exists once: a doubled one would double a sound, a save
    // or a request; a missing one would leave its sender talking to nobody.
    void everyConnectionOnce()
    {
        Pellwick_Controller* controller = Access::create(false, {});
        const QHash<QString, int> bareController = connectionsOut(controller);
        MainWindow window(nullptr, controller, true, QString());

        const QHash<QString, int> c = connectionsOut(window.controller);
        const struct
        {
            const char* signal;
            int count;
        } fromController[] = {
            {"ChatSession", 1},       {"Disconnected", 2},      {"UserIdentity", 1},      {"AudioStateChanged", 1},
            {"StreamingError", 1},    {"StreamEncoderChanged", 1}, {"ConnectionApproved", 1}, {"Reconnecting", 1},
            {"PublicName", 1},        {"RemoteAudioState", 1},  {"Speaking", 1},          {"UserJoined", 1},
            {"UserLeft", 1},          {"UserStartedStream", 1}, {"UserStoppedStream", 1}, {"InputDeviceChanged", 1},
            {"OutputDeviceChanged", 1}, {"StreamAudioError", 1}, {"VoiceProcessingError", 1},
        };
        int rows = 0;
        for (const auto& row : fromController) {
            QVERIFY2(added(c, bareController, row.signal) == row.count, row.signal);
            rows += row.count;
        }

        const QHash<QString, int> w = connectionsOut(&window);
        const struct
        {
            const char* signal;
            int count;
        } fromWindow[] = {
            {"sendDisconnectRequest", 2}, {"sendMuteMicRequest", 1}, {"sendMuteAllRequest", 1},
            {"startScreenCapture", 1},    {"stopScreenCapture", 1},  {"sendShowStreamRequest", 1},
            {"sendUnshowStreamRequest", 1}, {"sendMuteUserRequest", 1}, {"sendConnectionRequest", 1},
            {"sendUserVolume", 1},        {"sendMasterVolume", 1},   {"sendMicVolume", 1},
        };
        for (const auto& row : fromWindow) {
            QVERIFY2(w.value(QLatin1String(row.signal)) == row.count, row.signal);
            rows += row.count;
        }

        ChatClient bareClient;
        const QHash<QString, int> client = connectionsOut(window.chatClient);
        const QHash<QString, int> bareClientCounts = connectionsOut(&bareClient);
        for (const char* signal : {"profileReady", "profileRejected", "profileReceived", "roomsReceived", "rosterReceived",
                                   "directoryReceived", "readyChanged"}) {
            QVERIFY2(added(client, bareClientCounts, signal) == 1, signal);
            ++rows;
        }

        ChatView bareView;
        const QHash<QString, int> view = connectionsOut(window.chatView);
        const QHash<QString, int> bareViewCounts = connectionsOut(&bareView);
        for (const char* signal : {"profileReceived", "downloadLocationsChanged", "userPingReceived", "userContextRequested",
                                   "roomsReceived", "movedToRoom"}) {
            QVERIFY2(added(view, bareViewCounts, signal) == 1, signal);
            ++rows;
        }

        QPushButton bareButton;
        const QHash<QString, int> bareButtonCounts = connectionsOut(&bareButton);
        for (const char* name : {"configurationButton", "createRoom", "diagnosticsButton", "ConnectButton", "MuteMicButton",
                                 "MuteAllButton", "startStreamButton"}) {
            auto* button = window.findChild<QPushButton*>(QLatin1String(name));
            QVERIFY2(button, name);
            QVERIFY2(added(connectionsOut(button), bareButtonCounts, "clicked") == 1, name);
            ++rows;
        }

        UserListWidget bareList;
        const QHash<QString, int> list = connectionsOut(window.userList);
        const QHash<QString, int> bareListCounts = connectionsOut(&bareList);
        for (const char* signal : {"User_Context_Menu", "User_Volume_Changed"}) {
            QVERIFY2(added(list, bareListCounts, signal) == 1, signal);
            ++rows;
        }

        QLineEdit bareEdit;
        auto* nick = testsupport::classicWidget<QLineEdit>(window, QStringLiteral("nickNameEdit"));
        QCOMPARE(added(connectionsOut(nick), connectionsOut(&bareEdit), "returnPressed"), 1);
        ++rows;
        // The device watcher's two rows exist only outside test mode (nextDevicesRows).
        QCOMPARE(rows + 2, 58);
        QVERIFY(!window.mediaDevices);
    }

    // Outside test mode: the device watcher's two rows and the save on a new download location.
    void devicesAndDownloadsOutsideTestMode()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        MainWindow& window = *rig.window;
        QVERIFY(window.mediaDevices);
        QMediaDevices bare;
        const QHash<QString, int> bareCounts = connectionsOut(&bare);
        const QHash<QString, int> watcher = connectionsOut(window.mediaDevices);
        QCOMPARE(added(watcher, bareCounts, "audioInputsChanged"), 1);
        QCOMPARE(added(watcher, bareCounts, "audioOutputsChanged"), 1);

        // A device list change (Qt's notice) makes a stored device that is gone give way.
        QSignalSpy mic(window.controller, &Pellwick_Controller::ChangeMicRequest);
        QSignalSpy speakers(window.controller, &Pellwick_Controller::ChangeHeadphRequest);
        window.inputDeviceId = "gone";
        window.outputDeviceId = QMediaDevices::defaultAudioOutput().id();
        emit window.mediaDevices->audioInputsChanged();
        QCOMPARE(mic.size(), 1);
        QCOMPARE(speakers.size(), 0);
        window.outputDeviceId = "gone";
        emit window.mediaDevices->audioOutputsChanged();
        QCOMPARE(speakers.size(), 1);
        QCOMPARE(mic.size(), 1);

        // The chat panel's new download location is saved at once.
        window.chatView->downloadLocations.insert(QStringLiteral("4d2f2e58-2b4f-4d7e-9c6a-0f4f1b1a9e01"),
                                                  QStringLiteral("/tmp/x.txt"));
        emit window.chatView->downloadLocationsChanged();
        const QJsonObject saved =
            QJsonDocument::fromJson(rig.settings.readFile(QStringLiteral("settings.json"))).object();
        QCOMPARE(saved.value("downloadLocations").toObject().value("4d2f2e58-2b4f-4d7e-9c6a-0f4f1b1a9e01").toString(),
                 QStringLiteral("/tmp/x.txt"));
    }

    // The chat server's side: roster, directory, rooms and readiness of the observing connection;
    // profiles, pings, rooms and moves of the panel's session; the registration's answers.
    void chatRows()
    {
        Wired s;
        s.chat.rosters.insert(QStringLiteral("lobby"),
                              QJsonArray{QJsonObject{{"nickname", "bob"}, {"profile_id", bobId}, {"is_streaming", true}}});
        s.chat.directory = QJsonArray{QJsonObject{{"nickname", "bob"}, {"display_name", "Боб Б."}, {"profile_id", bobId},
                                                  {"mic_muted", true}}};
        QVERIFY(s.start());
        MainWindow& window = *s.window;
        // Readiness, the roster, the directory and the rooms of the observing connection.
        QVERIFY(window.chatReady);
        QTRY_VERIFY_WITH_TIMEOUT(window.members.count(QStringLiteral("bob")), 10000);
        QVERIFY(window.userList->row(QStringLiteral("bob"))->streaming);
        QTRY_COMPARE_WITH_TIMEOUT(window.displayNames.value(QStringLiteral("bob")), QStringLiteral("Боб Б."), 10000);
        QCOMPARE(window.remoteAudio.value(QStringLiteral("bob")).value("micMuted").toBool(), true);
        QCOMPARE(window.identities.value(QStringLiteral("bob")), bobId);
        QCOMPARE(window.rooms, s.chat.rooms);
        QCOMPARE(window.roomName, QStringLiteral("Лобби"));

        // The observing connection's profile answer is cached (the shell's sweep asks these).
        s.chat.profiles.insert(QStringLiteral("bob"), QJsonObject{{"nickname", "bob"}, {"avatar", "iVBORw0KGgo="}, {"id", bobId}});
        window.chatClient->requestProfile(QStringLiteral("bob"));
        QTRY_COMPARE_WITH_TIMEOUT(window.avatars.value(QStringLiteral("bob")), QByteArray::fromBase64("iVBORw0KGgo="), 10000);

        // Losing the observing connection while not connected empties the room. From here on the
        // panel's session alone talks to the window (the observer's polls would repeat rooms).
        for (int id : s.chat.openConnections())
            s.chat.dropConnection(id);
        QTRY_VERIFY_WITH_TIMEOUT(!window.chatReady, 10000);
        QVERIFY(window.members.empty());
        window.chatClient->close();

        // The session: ChatSession opens the chat panel's connection once.
        QVERIFY(s.w.connectAs(QStringLiteral("ann")));
        QTRY_VERIFY_WITH_TIMEOUT(s.panelConnection() != 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(window.chatView->chatClient->ready, 10000);
        QCOMPARE(s.authCount(), 1);
        const int panel = s.panelConnection();

        // A ping from the server to the panel's session: the window reports it once.
        QSignalSpy pinged(&window, &MainWindow::userPingNotified);
        s.chat.send(panel, {{"type", "user_ping"}, {"sender", "bob"}});
        QTRY_COMPARE_WITH_TIMEOUT(pinged.size(), 1, 10000);
        QCOMPARE(pinged.first().first().toString(), QStringLiteral("bob"));

        // Rooms announced on the panel's session reach the rail.
        const QJsonArray two{QJsonObject{{"id", "lobby"}, {"name", "Лобби"}}, QJsonObject{{"id", "den"}, {"name", "Берлога"}}};
        s.chat.send(panel, {{"type", "rooms_updated"}, {"rooms", two}});
        QTRY_COMPARE_WITH_TIMEOUT(window.rooms, two, 10000);
        QCOMPARE(window.roomButtons.size(), 2);
        // Profiles are registered on the observing connection: it comes back.
        s.chat.rooms = two;
        window.chatClient->observe(QStringLiteral("127.0.0.1"), s.chat.port(), false);
        QTRY_VERIFY_WITH_TIMEOUT(window.chatReady, 10000);

        // The panel's profile answer opens the profile dialog, once.
        s.chat.profiles.insert(QStringLiteral("bob"), QJsonObject{{"nickname", "bob"}, {"about", "<b>о себе</b>"}, {"id", bobId}});
        window.chatView->chatClient->requestProfile(QStringLiteral("bob"));
        QTRY_COMPARE_WITH_TIMEOUT(window.findChildren<QDialog*>().size(), 1, 10000);
        QDialog* profile = window.findChildren<QDialog*>().first();
        QCOMPARE(profile->windowTitle(), QStringLiteral("Профиль"));
        QStringList texts;
        for (QLabel* label : profile->findChildren<QLabel*>()) {
            texts << label->text();
            if (!label->text().isEmpty())
                QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        QVERIFY(texts.contains(QStringLiteral("<b>о себе</b>")));
        QVERIFY(texts.contains(QStringLiteral("ID: ") + bobId));
        profile->close();

        // An accepted edit of the name: the session ends and comes back under it, with one connect
        // request; the panel's session is opened anew for it.
        QSignalSpy requests(&window, &MainWindow::sendConnectionRequest);
        window.applyEditedProfile(QStringLiteral("anya"), QString(), QByteArray());
        QTRY_COMPARE_WITH_TIMEOUT(window.controller->reconnectNickname, QStringLiteral("anya"), 10000);
        QVERIFY(!window.profileEditPending);
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, 10000);
        QCOMPARE(requests.first().first().toString(), QStringLiteral("anya"));
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && window.controller->nickname == QStringLiteral("anya"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(s.panelConnection() != 0 && s.panelConnection() != panel, 10000);
        const int renamedPanel = s.panelConnection();
        QTRY_VERIFY_WITH_TIMEOUT(window.chatView->chatClient->ready, 10000);

        // A refused edit: the box, once, with the reason as it came.
        FakeChatServer::Behaviour refuse;
        refuse.refuse = true;
        s.chat.behaviours.insert(QStringLiteral("profile_register"), refuse);
        s.chat.refusalReason = QStringLiteral("<i>занято</i>");
        int boxes = 0;
        QString shown;
        Qt::TextFormat format = Qt::AutoText;
        // The box opens when the answer comes, inside the event loop: it is met there.
        whenModalShows(&window, [&](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                ++boxes;
                shown = box->text();
                format = box->textFormat();
            }
            dialog->accept();
        });
        window.applyEditedProfile(QStringLiteral("anna"), QString(), QByteArray());
        QTRY_COMPARE_WITH_TIMEOUT(boxes, 1, 10000);
        QCOMPARE(shown, QStringLiteral("<i>занято</i>"));
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(s.w.nick()->text(), QStringLiteral("anya"));

        // Moved by the server while connected: the window follows on a later turn.
        s.chat.send(renamedPanel, {{"type", "member_moved"}, {"room", QJsonObject{{"id", "den"}, {"name", "Берлога"}}}});
        QTRY_COMPARE_WITH_TIMEOUT(window.roomId, QStringLiteral("den"), 10000);
    }

    // The controller's reports: presence, identities, names, audio state, speaking, devices,
    // errors and the encoder; the session's approval, loss and reconnect notice.
    void controllerRows()
    {
        Wired s;
        FakeUdpServer::Member bob = scripted(QStringLiteral("bob"));
        bob.profileId = bobId;
        bob.displayName = QStringLiteral("Бобби");
        bob.micMuted = true;
        s.w.server.addScriptedMember(bob);
        QVERIFY(s.start());
        MainWindow& window = *s.window;
        Pellwick_Controller& controller = *window.controller;
        QSignalSpy gains(&controller, &Pellwick_Controller::SetUserGain);

        QVERIFY(s.w.connectAs(QStringLiteral("ann")));
        QVERIFY(window.connected);
        QCOMPARE(s.w.status(), QStringLiteral("●  Голос подключён"));
        QTRY_COMPARE_WITH_TIMEOUT(window.identities.value(QStringLiteral("bob")), bobId, 5000);
        QCOMPARE(window.displayNames.value(QStringLiteral("bob")), QStringLiteral("Бобби"));
        QCOMPARE(window.remoteAudio.value(QStringLiteral("bob")).value("micMuted").toBool(), true);
        QTRY_VERIFY_WITH_TIMEOUT(window.members.count(QStringLiteral("bob")), 5000);

        // Joined, started, stopped and left, each reported once.
        gains.clear();
        s.w.server.addScriptedMember(scripted(QStringLiteral("carol")));
        QTRY_VERIFY_WITH_TIMEOUT(window.members.count(QStringLiteral("carol")), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(gains.size(), 1, 5000);
        QCOMPARE(gains.first().at(0).toString(), QStringLiteral("carol"));
        s.w.server.startScriptedStream(QStringLiteral("carol"), QStringLiteral("s1"));
        QTRY_VERIFY_WITH_TIMEOUT(window.streamers.contains(QStringLiteral("carol")), 5000);
        QVERIFY(window.userList->row(QStringLiteral("carol"))->streaming);
        s.w.server.stopScriptedStream(QStringLiteral("carol"));
        QTRY_VERIFY_WITH_TIMEOUT(!window.streamers.contains(QStringLiteral("carol")), 5000);
        s.w.server.removeMember(QStringLiteral("carol"));
        QTRY_VERIFY_WITH_TIMEOUT(!window.members.count(QStringLiteral("carol")), 5000);
        QVERIFY(!window.userList->row(QStringLiteral("carol")));

        // Speaking lights the member's card.
        emit controller.Speaking(QStringLiteral("bob"));
        QVERIFY(window.userList->row(QStringLiteral("bob"))->property("speaking").toBool());

        // Own audio state: the buttons follow the controller.
        controller.setMicMuted(true);
        QVERIFY(testsupport::classicWidget<QPushButton>(window, QStringLiteral("MuteMicButton"))->isChecked());
        QCOMPARE(s.w.label("audioStateLabel"), QStringLiteral("Микрофон выключен"));
        controller.setMicMuted(false);

        // Devices the engine opened are remembered.
        window.micro = QStringLiteral("x");
        window.headph = QStringLiteral("x");
        emit controller.InputDeviceChanged(QAudioDevice());
        emit controller.OutputDeviceChanged(QAudioDevice());
        QCOMPARE(window.micro, QString());
        QCOMPARE(window.headph, QString());

        // Errors and the encoder, shown as the window shows them.
        emit controller.StreamAudioError(QStringLiteral("Звук трансляции недоступен"));
        QCOMPARE(s.w.message(), QStringLiteral("Звук трансляции недоступен"));
        emit controller.VoiceProcessingError(QStringLiteral("Шумодав не загрузился"));
        QCOMPARE(s.w.message(), QStringLiteral("Шумодав не загрузился"));
        emit controller.StreamEncoderChanged(QStringLiteral("libx264"), false);
        QCOMPARE(s.w.message(), QStringLiteral("Кодирование трансляции: программный H.264"));
        int boxes = 0;
        onNextModal([&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                ++boxes;
                box->accept();
            }
        });
        emit controller.StreamingError(QStringLiteral("Экран недоступен"));
        QCOMPARE(boxes, 1);

        // The session is lost: the chat panel closes once, the window shows the retry.
        QSignalSpy panelReady(window.chatView->chatClient, &ChatClient::readyChanged);
        s.w.server.silent = true;
        s.w.tickAfter(10001);
        QTRY_COMPARE_WITH_TIMEOUT(s.w.status(), QStringLiteral("Повтор подключения через 1 с…"), 10000);
        QVERIFY(window.connecting);
        QVERIFY(!window.connected);
        QCOMPARE(panelReady.count(QList<QVariant>{false}), 1);
    }

    // The window's widgets and its request signals, each from its real sender.
    void widgetAndRequestRows()
    {
        Wired s;
        FakeUdpServer::Member bob = scripted(QStringLiteral("bob"));
        s.w.server.addScriptedMember(bob);
        QVERIFY(s.start());
        MainWindow& window = *s.window;
        Pellwick_Controller& controller = *window.controller;
        TemporaryFolder reports;
        window.diagnosticsFolder = reports.filePath(QStringLiteral("diagnostics"));

        // Return in the nickname field connects; the connect button cancels and connects again.
        s.w.nick()->setText(QStringLiteral("ann"));
        s.w.nick()->setFocus();
        QTest::keyClick(s.w.nick(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, 10000);
        QCOMPARE(s.w.server.countOf(QStringLiteral("connect")), 1);
        s.w.button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.connected && !window.connecting, 10000);
        QCOMPARE(s.w.server.countOf(QStringLiteral("disconnect")), goodbyeCopies);
        s.w.button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, 10000);
        QCOMPARE(s.w.server.countOf(QStringLiteral("connect")), 2);
        QTRY_VERIFY_WITH_TIMEOUT(window.members.count(QStringLiteral("bob")), 5000);

        // The audio buttons.
        testsupport::classicWidget<QPushButton>(window, QStringLiteral("MuteMicButton"))->click();
        QVERIFY(controller.micMuted);
        testsupport::classicWidget<QPushButton>(window, QStringLiteral("MuteAllButton"))->click();
        QVERIFY(controller.deafened);
        testsupport::classicWidget<QPushButton>(window, QStringLiteral("MuteAllButton"))->click();
        testsupport::classicWidget<QPushButton>(window, QStringLiteral("MuteMicButton"))->click();
        QVERIFY(!controller.micMuted && !controller.deafened);
        // The web bridge's mute requests toggle.
        emit window.sendMuteMicRequest();
        QVERIFY(controller.micMuted);
        emit window.sendMuteMicRequest();
        emit window.sendMuteAllRequest();
        QVERIFY(controller.deafened);
        emit window.sendMuteAllRequest();
        QVERIFY(!controller.micMuted && !controller.deafened);

        // The stream button starts and stops the own stream through the two capture requests.
        QPushButton* stream = testsupport::classicWidget<QPushButton>(window, QStringLiteral("startStreamButton"));
        QVERIFY(stream->isEnabled());
        // The stream settings dialog comes first; its OK starts the stream.
        onNextModal([](QWidget* shown) {
            if (auto* dialog = qobject_cast<QDialog*>(shown))
                dialog->accept();
        });
        stream->click();
        QVERIFY(s.w.server.waitForCount(QStringLiteral("start_stream"), 1));
        QTRY_VERIFY_WITH_TIMEOUT(controller.localStreaming, 10000);
        stream->click();
        QVERIFY(s.w.server.waitForCount(QStringLiteral("stop_stream"), 1));
        QCOMPARE(s.w.server.countOf(QStringLiteral("start_stream")), 1);

        // The participant list: bob's card's menu and volume.
        QStringList entries;
        onNextModal([&](QWidget* shown) { entries = entriesOf(shown); });
        UserVolumeRow* card = window.userList->row(QStringLiteral("bob"));
        QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(5, 5), card->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(card, &rightClick);
        QCOMPARE(entries.size(), 5);
        QSignalSpy gains(&controller, &Pellwick_Controller::SetUserGain);
        card->Set_Volume_Percent(80);
        QCOMPARE(window.userVolumes.value(QStringLiteral("bob")), 80);
        QCOMPARE(gains.size(), 1);
        QCOMPARE(gains.first(), (QList<QVariant>{QStringLiteral("bob"), 0.8f}));

        // The chat panel's right click on a nickname: the same menu, never with the stream entries.
        s.w.server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("s1"));
        QTRY_VERIFY_WITH_TIMEOUT(window.streamers.contains(QStringLiteral("bob")), 5000);
        onNextModal([&](QWidget* shown) { entries = entriesOf(shown); });
        emit window.chatView->userContextRequested(QStringLiteral("bob"), QPoint(10, 10));
        QCOMPARE(entries.size(), 5);

        // Watching from the menu of a streaming member, then stopping.
        for (const QString& choice : {QStringLiteral("Смотреть экран"), QStringLiteral("Закрыть просмотр")}) {
            onNextModal([choice](QWidget* shown) {
                auto* menu = qobject_cast<QMenu*>(shown);
                for (QAction* action : menu->actions())
                    if (action->text() == choice)
                        action->trigger();
                menu->close();
            });
            window.showUserContextMenu(QStringLiteral("bob"), true, QPoint(10, 10));
        }
        QVERIFY(s.w.server.waitForCount(QStringLiteral("join_stream"), 1));
        QVERIFY(s.w.server.waitForCount(QStringLiteral("leave_stream"), 1));

        // The volume and mute requests.
        QSignalSpy master(&controller, &Pellwick_Controller::SetMasterGain);
        QSignalSpy mic(&controller, &Pellwick_Controller::SetMicGain);
        QSignalSpy muteUser(&controller, &Pellwick_Controller::MuteUserRequest);
        gains.clear();
        emit window.sendUserVolume(QStringLiteral("bob"), 1.5f);
        emit window.sendMasterVolume(0.5f);
        emit window.sendMicVolume(1.25f);
        emit window.sendMuteUserRequest(QStringLiteral("bob"));
        QCOMPARE(gains.size(), 1);
        QCOMPARE(master.size(), 1);
        QCOMPARE(mic.size(), 1);
        QCOMPARE(muteUser.size(), 1);

        // The settings button, the new-room button and the diagnostics button.
        testsupport::classicWidget<QPushButton>(window, QStringLiteral("configurationButton"))->click();
        int pages = 0;
        for (QWidget* child : window.findChildren<QWidget*>())
            pages += child->inherits("AudioSettingsPage");
        QCOMPARE(pages, 1);
        QString title;
        onNextModal([&](QWidget* shown) {
            if (auto* dialog = qobject_cast<QInputDialog*>(shown)) {
                title = dialog->windowTitle();
                dialog->reject();
            }
        });
        testsupport::classicWidget<QPushButton>(window, QStringLiteral("createRoom"))->click();
        QCOMPARE(title, QStringLiteral("Новая комната"));
        window.findChild<QPushButton*>(QStringLiteral("diagnosticsButton"))->click();
        QCOMPARE(QDir(window.diagnosticsFolder).entryList(QDir::Files).size(), 1);

        // A plain disconnect request: the voice server hears one disconnect, and the chat panel
        // closes for the request and again for the controller's notice.
        QSignalSpy panelReady(window.chatView->chatClient, &ChatClient::readyChanged);
        const int disconnects = s.w.server.countOf(QStringLiteral("disconnect"));
        emit window.sendDisconnectRequest();
        QTRY_VERIFY_WITH_TIMEOUT(!window.connected, 10000);
        QVERIFY(s.w.server.waitForCount(QStringLiteral("disconnect"), disconnects + goodbyeCopies));
        QTRY_COMPARE_WITH_TIMEOUT(panelReady.count(QList<QVariant>{false}), 2, 10000);
        QCOMPARE(s.w.server.countOf(QStringLiteral("disconnect")), disconnects + goodbyeCopies);
        QCOMPARE(s.w.message(), QStringLiteral("Вы отключились от комнаты"));
    }
};

QUORLANE_GUI_TEST_MAIN(TestMainWindowWiring)
#include "tst_mainwindow_wiring.moc"
