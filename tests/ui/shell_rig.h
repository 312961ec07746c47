#pragma once

// A main window outside test mode, so it builds its widget shell, on a temporary settings folder,
// with a controller (no devices unless asked) on the fake datagram server and its chat on the
// fake chat server, both on 127.0.0.1. The shell's keep-awake goes to a counting fake.
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "platform/keep_awake.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "ui/quorlane_shell_cards.h"
#include "ui/user_list_widget.h"

#include "tests/support/classic_form.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_web_host.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/quiet_window.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_folders.h"
#include "tests/support/udp_wrapper_test_access.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QtTest/QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace testsupport {

struct ShellRig
{
    std::atomic<qint64> now{1000000};
    std::unique_ptr<FakeUdpServer> udp;
    FakeChatServer chat;
    std::unique_ptr<StandInServer> standIn;
    TemporaryFolder settings;
    Pellwick_Controller* controller = nullptr;
    std::unique_ptr<MainWindow> window;
    QuorlaneShell* shell = nullptr;
    // The window is built with no browser on offer, so the widget shell is its face, as where the
    // engine's helper program is missing; the page is the face wherever a browser exists. Tests
    // of the page clear it (and install the browser they want).
    bool widgetFace = true;
    // The controller's capturer takes the display's real screens and windows (the `capture`
    // callback of start, join and openWindow is then not used).
    bool realCapture = false;
    std::shared_ptr<platform::FakeKeepAwake::Record> awake = std::make_shared<platform::FakeKeepAwake::Record>();
    qint64 wallMs = 1700000000000;
    // The speaking highlight's single shots, held until the test runs them.
    struct Shot
    {
        int ms;
        QPointer<QObject> context;
        std::function<void()> work;
    };
    QList<Shot> shots;

    // The chat server listens on the datagram server's port number: the window observes the
    // chat at the server endpoint it connects to.
    bool startServers()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            udp = std::make_unique<FakeUdpServer>();
            if (!udp->start())
                return false;
            if (chat.start(udp->port())) {
                udp->chatPort = chat.port();
                // A chat session carries the nickname its datagram session was approved for.
                chat.acceptAuth = [this](const QString& session) {
                    for (const FakeUdpServer::Member& member : std::as_const(udp->members))
                        if (!session.isEmpty() && member.session == session)
                            chat.nicknames.insert(session, member.nickname);
                    return !session.isEmpty();
                };
                return true;
            }
        }
        return false;
    }

    // `realTime`: the protocol runs on the steady clock with its own ticks (streams flow);
    // otherwise on the test's clock with its tick stopped.
    bool start(bool devices = false, std::function<QImage(Screen_Capturer::CaptureMode, quint64)> capture = {},
               bool realTime = false)
    {
        if (!startServers())
            return false;
        return openWindow(devices, std::move(capture), realTime);
    }

    // A window on servers that another rig started (a second client in the same room).
    bool join(ShellRig& host, bool devices = false,
              std::function<QImage(Screen_Capturer::CaptureMode, quint64)> capture = {}, bool realTime = false)
    {
        serversOf = &host;
        return openWindow(devices, std::move(capture), realTime);
    }

    // The whole stand-in server (what scripts/serve runs) in place of the two fakes. Stopped, it
    // starts again on the port it had, as a restarted server does.
    bool startStandIn()
    {
        standIn = std::make_unique<StandInServer>();
        if (!standIn->start(standInPort))
            return false;
        standInPort = standIn->port();
        return true;
    }
    void stopStandIn() { standIn.reset(); }
    quint16 standInPort = 0;

    FakeUdpServer& udpServer() { return hostRig().standIn ? hostRig().standIn->udp : *hostRig().udp; }
    FakeChatServer& chatServer() { return hostRig().standIn ? hostRig().standIn->chat : hostRig().chat; }
    ShellRig& hostRig() { return serversOf ? *serversOf : *this; }
    ShellRig* serversOf = nullptr;

    bool openWindow(bool devices, std::function<QImage(Screen_Capturer::CaptureMode, quint64)> capture, bool realTime)
    {
        MonotonicClock clock = realTime ? MonotonicClock(monotonicNowMs) : MonotonicClock([this] { return now.load(); });
        controller = realCapture ? PellwickControllerTestAccess::createCapturing(devices, std::move(clock))
                                 : PellwickControllerTestAccess::create(devices, std::move(clock), std::move(capture));
        if (!realTime)
            PellwickControllerTestAccess::onNetworkThread(*controller,
                                                          [](Udp_Wrapper& w) { UdpWrapperTestAccess::stopTick(w); });
        controller->setServer(udpServer().address(), udpServer().port());
        {
            std::optional<NoBrowserHost> noBrowser;
            if (widgetFace)
                noBrowser.emplace();
            window = std::make_unique<MainWindow>(nullptr, controller, false, settings.path());
        }
        shell = window->shell;
        if (!shell)
            return false;
        silenceNotifications(*window);
        shell->setKeepAwakeBackend(std::make_unique<platform::FakeKeepAwake>(awake));
        shell->wallClock = [this] { return wallMs; };
        shell->singleShot = [this](int ms, QObject* context, std::function<void()> work) {
            shots.append({ms, context, std::move(work)});
        };
        // Passes run when the test says so.
        shell->refreshTimer->stop();
        shell->profileTimer->stop();
        shell->thumbnailTimer->stop();
        return true;
    }

    // The protocol's 500 ms tick after `ms` more of the test's clock (not for a real-time rig).
    void tickAfter(qint64 ms)
    {
        now += ms;
        PellwickControllerTestAccess::onNetworkThread(*controller, [](Udp_Wrapper& w) { w.streamTick(); });
    }

    void runShots()
    {
        const QList<Shot> due = std::exchange(shots, {});
        for (const Shot& shot : due)
            if (shot.context)
                shot.work();
    }

    // A widget of the hidden classic form by its object name.
    template <typename Widget>
    Widget* classic(const char* name) const
    {
        return classicWidget<Widget>(*window, QLatin1String(name));
    }
    QLineEdit* nickField() const { return classic<QLineEdit>("nickNameEdit"); }

    bool waitForChatReady(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([this] { return window->chatClient->ready; }, timeoutMs);
    }

    bool connectAs(const QString& name)
    {
        QSignalSpy approved(controller, &Pellwick_Controller::ConnectionApproved);
        nickField()->setText(name);
        window->connectToServer();
        return approved.wait(10000) || window->connected;
    }

    // Names of the member rows in the rooms list, in order.
    QStringList roomRows() const
    {
        QStringList names;
        for (QLabel* avatar : shell->roomsPage->findChildren<QLabel*>())
            if (avatar->property("nickname").isValid())
                names.append(avatar->property("nickname").toString());
        return names;
    }
    // The avatar label of a member row.
    QLabel* avatarOf(const QString& nickname) const
    {
        for (QLabel* avatar : shell->roomsPage->findChildren<QLabel*>())
            if (avatar->property("nickname").toString() == nickname)
                return avatar;
        return nullptr;
    }
    QList<QPushButton*> roomsButtons(const QString& objectName) const
    {
        return shell->roomsPage->findChildren<QPushButton*>(objectName);
    }
    QStringList roomsLabels(const QString& objectName) const
    {
        QStringList texts;
        for (QLabel* each : shell->roomsPage->findChildren<QLabel*>(objectName))
            texts.append(each->text());
        return texts;
    }
    QuorlaneStreamCard* card(const QString& nickname) const { return shell->streamCards.value(nickname); }

    // Waits until the window's members are exactly `names` (presence arrives by datagram).
    bool waitForMembers(const QSet<QString>& names, int timeoutMs = 10000)
    {
        auto current = [this] { return QSet<QString>(window->members.begin(), window->members.end()); };
        return QTest::qWaitFor([&] { return current() == names; }, timeoutMs);
    }
};

// A scripted member of the datagram server's room.
inline FakeUdpServer::Member scripted(const QString& nickname, const QString& room = QStringLiteral("lobby"))
{
    FakeUdpServer::Member member;
    member.nickname = nickname;
    member.room = room;
    return member;
}

// Real time for a rig that a person uses: the shell's clocks and passes run by themselves.
inline void runsAsForAUser(ShellRig& rig)
{
    rig.shell->wallClock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    rig.shell->singleShot = [](int ms, QObject* context, std::function<void()> work) {
        QTimer::singleShot(ms, context, std::move(work));
    };
    rig.shell->refreshTimer->start(300);
    rig.shell->profileTimer->start(1500);
    rig.shell->thumbnailTimer->start(1500);
}

} // namespace testsupport
