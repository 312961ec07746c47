// The main window on a desktop of its own (Xvfb, openbox, the tray host trayer) with an audio
// server of its own: the tray icon and its menu, the ways out with their saving, disconnecting
// and exit sound, the notification sounds on the chosen output, the startup sound, and the
// placement across minimise and restore.
#include "platform/desktop_probe.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "ui/audio_settings_page.h"
#include "ui/mainwindow.h"

#include "tests/support/classic_form.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/fake_web_host.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/private_display_main.h"
#include "tests/support/screenshots.h"
#include "tests/support/temp_folders.h"
#include "tests/support/udp_wrapper_test_access.h"
#include "tests/support/xtest_keys.h"

#include <QAudioDevice>
#include <QCheckBox>
#include <QDir>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QScreen>
#include <QSlider>
#include <QSoundEffect>
#include <QSystemTrayIcon>
#include <QWindow>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>
#include <memory>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

// Records a sink's monitor on the private audio server and reports the loudest sample of either
// channel. Both channels are taken as they are: a downmix to one would scale them by what the
// server chooses (0.5 each on PulseAudio, 0.707 on PipeWire).
class MonitorRecorder
{
public:
    static constexpr int Channels = 2;

    MonitorRecorder(const PrivatePulse& pulse, const QString& sink)
    {
        process.setProcessEnvironment(pulse.environment());
        process.start(QStringLiteral("parec"), {QStringLiteral("--device=") + sink + QStringLiteral(".monitor"),
                                                QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                                QStringLiteral("--channels=%1").arg(Channels),
                                                QStringLiteral("--latency-msec=20")});
        process.waitForStarted(5000);
    }
    ~MonitorRecorder()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // Waits until the monitor's samples flow (a loaded machine starts parec late: a sound
    // played before would be heard only in part).
    bool waitUntilRecording()
    {
        return QTest::qWaitFor([this] {
            peak();
            return received >= 48000 / 10 * 2 * Channels; // 100 ms
        }, 10000);
    }

    // Waits until `ms` more of the monitor's samples have come: what played meanwhile is in.
    bool waitForMore(int ms)
    {
        peak();
        const qint64 until = received + qint64(48000) * ms / 1000 * 2 * Channels;
        return QTest::qWaitFor([&] {
            peak();
            return received >= until;
        }, 10000 + ms);
    }

    int peak()
    {
        const QByteArray data = process.readAllStandardOutput();
        received += data.size();
        for (qsizetype i = 0; i + 1 < data.size(); i += 2)
            loudest = std::max(loudest, std::abs(int(qint16(quint8(data[i]) | (quint8(data[i + 1]) << 8)))));
        return loudest;
    }

private:
    QProcess process;
    int loudest = 0;
    qint64 received = 0;
};

// The loudest sample of a 16-bit mono WAV resource.
int filePeak(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray data = file.readAll().mid(44);
    int loudest = 0;
    for (qsizetype i = 0; i + 1 < data.size(); i += 2)
        loudest = std::max(loudest, std::abs(int(qint16(quint8(data[i]) | (quint8(data[i + 1]) << 8)))));
    return loudest;
}

QJsonObject readJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// A main window outside test mode (settings in a folder of its own, tray, sounds) whose
// controller talks to the fake server.
struct Client
{
    // The window keeps the widget shell as its face: no browser is on offer while it lives.
    testsupport::NoBrowserHost noBrowser;
    TemporaryFolder folder;
    FakeUdpServer server;
    Pellwick_Controller* controller = nullptr;
    std::unique_ptr<MainWindow> window;
    int quits = 0;

    bool start()
    {
        if (!server.start())
            return false;
        controller = Access::create(false, {});
        controller->setServer(server.address(), server.port());
        window = std::make_unique<MainWindow>(nullptr, controller, false, folder.path());
        window->quitApplication = [this] { ++quits; };
        return true;
    }

    bool connectAs(const QString& name)
    {
        testsupport::classicWidget<QLineEdit>(*window, QStringLiteral("nickNameEdit"))->setText(name);
        // The registration needs the chat server; here the voice connection is asked for directly.
        emit window->sendConnectionRequest(name);
        return QTest::qWaitFor([&] { return window->connected || server.members.contains(name); }, 5000);
    }

    // Changes the microphone volume in the classic dialog, as a person would.
    void changeVolumeInTheDialog(int percent)
    {
        window->openClassicConfiguration();
        window->findChild<AudioSettingsPage*>()->micSlider->setValue(percent);
    }

    int storedMicVolume() { return readJson(folder.filePath(QStringLiteral("settings.json"))).value("micVolume").toInt(-1); }

    bool showAndWait()
    {
        window->show();
        return QTest::qWaitForWindowExposed(window.get(), 10000);
    }
};

// The window manager's active window.
quint64 platformActive()
{
    return platform::createDesktopProbe()->activeWindow();
}

// Sends the window manager a request about a window, as a taskbar or a title bar button does.
void askTheWindowManager(quint32 window, const char* request, quint32 argument)
{
    xcb_connection_t* c = xcb_connect(privateDisplay()->name().toLatin1().constData(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(request)), request), nullptr);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    event.data.data32[0] = argument;
    std::free(atom);
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Moves a window from another client, the way a program that rearranges windows does; Qt's
// own move() would also take the maximised state off the widget.
void moveFromOutside(quint32 window, QPoint to)
{
    xcb_connection_t* c = xcb_connect(privateDisplay()->name().toLatin1().constData(), nullptr);
    const quint32 values[] = {quint32(to.x()), quint32(to.y())};
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Brings a window back (it leaves maximised alone).
void activateAsATaskbarWould(quint32 window)
{
    askTheWindowManager(window, "_NET_ACTIVE_WINDOW", 2); // 2: a pager or taskbar asks
}

// Minimises a window the way a person does, through the window manager. (Qt's own
// showMinimized() on a maximised window takes the maximised state off and puts it back, and the
// window sees a moment of neither before the window manager's answer.)
void minimiseAsAPersonWould(quint32 window)
{
    askTheWindowManager(window, "WM_CHANGE_STATE", 3); // IconicState
}

QImage displayShot(const QString& name)
{
    return testsupport::displayShot(QStringLiteral("mainwindow_desktop"), name);
}

// How many of the sampled points of two pictures of the same area differ clearly.
double changedShare(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return 1.0;
    int changed = 0;
    int all = 0;
    for (int y = 0; y < a.height(); y += 3)
        for (int x = 0; x < a.width(); x += 3, ++all) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            changed += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q)) > 48;
        }
    return all ? double(changed) / all : 1.0;
}

bool haveDisplay()
{
    return privateDisplay() != nullptr;
}

// What the window manager has made of a window: iconic (ICCCM WM_STATE) and maximised both ways
// (EWMH). Qt sets its own state at once; the window manager follows later, and under load a step
// taken before it has followed races its notices.
struct ManagerState
{
    bool iconic = false;
    bool maximized = false;
};

ManagerState managerState(quint32 window)
{
    ManagerState state;
    xcb_connection_t* c = xcb_connect(privateDisplay()->name().toLatin1().constData(), nullptr);
    const auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    const xcb_atom_t wmState = atom("WM_STATE");
    const xcb_atom_t netState = atom("_NET_WM_STATE");
    const xcb_atom_t horizontal = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    const xcb_atom_t vertical = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    if (auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, wmState, wmState, 0, 2), nullptr)) {
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            state.iconic = static_cast<const quint32*>(xcb_get_property_value(reply))[0] == 3; // IconicState
        std::free(reply);
    }
    if (auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, netState, XCB_ATOM_ATOM, 0, 32), nullptr)) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        const int count = reply->format == 32 ? xcb_get_property_value_length(reply) / 4 : 0;
        bool h = false;
        bool v = false;
        for (int i = 0; i < count; ++i) {
            h = h || atoms[i] == horizontal;
            v = v || atoms[i] == vertical;
        }
        state.maximized = h && v;
        std::free(reply);
    }
    xcb_disconnect(c);
    return state;
}

// A click on the window's tray icon, once the tray shows it, as the member clicks it.
bool clickTrayIcon(const Client& c)
{
    QRect icon;
    if (!QTest::qWaitFor([&] {
            icon = c.window->trayIcon->geometry();
            return icon.isValid() && icon.width() > 0;
        }, 10000))
        return false;
    xtestClick(privateDisplay()->name(), icon.center().x(), icon.center().y());
    return true;
}

} // namespace

class TestMainWindowDesktop : public QObject
{
    Q_OBJECT

    PrivatePulse pulse;
    QString ownSink;
    QProcess keeper;

private slots:
    void initTestCase()
    {
        if (!haveDisplay())
            QSKIP("no private display");
        QVERIFY(pulse.start());
        ownSink = pulse.addSink(QStringLiteral("chimes"));
        QVERIFY(!ownSink.isEmpty());
        // An idle null sink runs with a 2 s block: one low-latency stream keeps it responsive.
        keeper.setProcessEnvironment(pulse.environment());
        keeper.setStandardInputFile(QStringLiteral("/dev/zero"));
        keeper.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--latency-msec=10"),
                                               QStringLiteral("--device=") + ownSink, QStringLiteral("--format=s16le"),
                                               QStringLiteral("--rate=48000"), QStringLiteral("--channels=2")});
        QVERIFY(keeper.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void cleanupTestCase()
    {
        keeper.kill();
        keeper.waitForFinished(5000);
    }

    void trayToolTipAndMenu()
    {
        Client c;
        QVERIFY(c.start());
        QVERIFY(c.window->trayIcon);
        QVERIFY(c.window->trayIcon->isVisible());
        QCOMPARE(c.window->trayIcon->toolTip(), QStringLiteral("Quorlane — голос, стримы и музыка"));
        QStringList items;
        for (QAction* action : c.window->trayIcon->contextMenu()->actions())
            items << (action->isSeparator() ? QStringLiteral("—") : action->text());
        QCOMPARE(items, (QStringList{QStringLiteral("Открыть Quorlane"), QStringLiteral("Свернуть в трей"), QStringLiteral("—"),
                                     QStringLiteral("Выход")}));
    }

    void clickOnTheIconBringsTheWindowBack()
    {
        Client c;
        QVERIFY(c.start());
        QVERIFY(c.showAndWait());
        c.window->trayIcon->contextMenu()->actions().at(1)->trigger(); // "Свернуть в трей"
        QTRY_VERIFY_WITH_TIMEOUT(!c.window->isVisible(), 5000);
        QVERIFY(clickTrayIcon(c));
        QTRY_VERIFY_WITH_TIMEOUT(c.window->isVisible(), 5000);
        // Active for the window manager and holding the focus.
        QTRY_COMPARE_WITH_TIMEOUT(platformActive(), quint64(c.window->winId()), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), c.window->windowHandle(), 5000);
        QVERIFY(!c.window->isMinimized());
    }

    // Hidden through the tray menu and brought back by a click on the icon, the widget shell
    // paints again: the display shows in the window's place what it showed before.
    void hiddenToTheTrayPaintsWhenBack()
    {
        Client c;
        QVERIFY(c.start());
        QVERIFY(c.window->shell);
        c.window->resize(900, 640);
        QVERIFY(c.showAndWait());
        QImage before;
        QVERIFY(QTest::qWaitFor([&] {
            before = displayShot(QStringLiteral("tray-1-shown")).copy(c.window->geometry());
            return windowPainted(before, before.rect());
        }, 15000));
        c.window->trayIcon->contextMenu()->actions().at(1)->trigger(); // "Свернуть в трей"
        QTRY_VERIFY_WITH_TIMEOUT(!c.window->isVisible(), 5000);
        // Gone from the display: what shows there afterwards is drawn anew.
        QTRY_VERIFY_WITH_TIMEOUT(changedShare(displayShot(QStringLiteral("tray-2-hidden")).copy(c.window->geometry()), before) > 0.5, 10000);
        QVERIFY(clickTrayIcon(c));
        QTRY_VERIFY_WITH_TIMEOUT(c.window->isVisible() && !managerState(quint32(c.window->winId())).iconic, 10000);
        QImage after;
        const bool same = QTest::qWaitFor([&] {
            after = displayShot(QStringLiteral("tray-3-back")).copy(c.window->geometry());
            return windowPainted(after, after.rect()) && changedShare(after, before) < 0.05;
        }, 15000);
        QVERIFY2(same, qPrintable(QStringLiteral("%1 of the window's points differ from before").arg(changedShare(after, before))));
    }

    // With the shell and a tray, closing hides the window and the session stays.
    void closeWithShellAndTrayHides()
    {
        Client c;
        QVERIFY(c.start());
        QVERIFY(c.window->shell);
        QVERIFY(c.showAndWait());
        QVERIFY(c.connectAs(QStringLiteral("ann")));
        c.server.clearReceived();
        QVERIFY(!c.window->close());
        QTRY_VERIFY_WITH_TIMEOUT(!c.window->isVisible(), 5000);
        QVERIFY(!c.window->closing);
        QTest::qWait(300);
        QCOMPARE(c.server.receivedOfType(QStringLiteral("disconnect")).size(), 0);
        QVERIFY(c.server.members.contains(QStringLiteral("ann")));
        QCOMPARE(c.quits, 0);
    }

    // "Выход": saves (with the volume just changed in the dialog), disconnects, sounds, quits.
    void exitFromTheTrayMenu()
    {
        Client c;
        QVERIFY(c.start());
        QVERIFY(c.showAndWait());
        QVERIFY(c.connectAs(QStringLiteral("ann")));
        c.changeVolumeInTheDialog(137);
        c.window->notificationVolume = 100;
        QTRY_COMPARE_WITH_TIMEOUT(c.window->leaveEffect->status(), QSoundEffect::Ready, 10000);
        QSignalSpy playing(c.window->leaveEffect, &QSoundEffect::playingChanged);
        c.window->trayIcon->contextMenu()->actions().at(3)->trigger();
        QVERIFY(c.window->closing);
        QVERIFY(!c.window->isEnabled());
        QCOMPARE(c.storedMicVolume(), 137);
        QVERIFY(c.server.waitForCount(QStringLiteral("disconnect"), 1));
        QVERIFY(!c.window->trayIcon->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(c.quits, 1, 5000);
        QVERIFY(c.window->readyToQuit);
        QVERIFY(playing.size() >= 1); // the exit sound started
        c.window->close();            // a further close is accepted, quits once more at most
    }

    // The tray host goes away under a running client (the widget shell as its face): its icon is
    // made and still "visible" to Qt, yet "Свернуть в трей" minimises to the taskbar, from where
    // the window comes back, painted, as often as it is sent there; a close then quits.
    void trayHostGoneMinimisesAndCloseQuits()
    {
        Client c;
        QVERIFY(c.start());
        QVERIFY(c.window->shell);
        QVERIFY(c.window->trayIcon && c.window->trayShown());
        QVERIFY(c.showAndWait());
        const quint32 id = quint32(c.window->winId());
        privateDisplay()->stopTray();
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        QVERIFY(!c.window->trayShown());
        for (int round = 1; round <= 2; ++round) {
            c.window->trayIcon->contextMenu()->actions().at(1)->trigger(); // "Свернуть в трей"
            QTRY_VERIFY_WITH_TIMEOUT(managerState(id).iconic, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(c.window->isMinimized(), 10000);
            QVERIFY(c.window->isVisible());
            activateAsATaskbarWould(id);
            QTRY_VERIFY_WITH_TIMEOUT(!managerState(id).iconic && !c.window->isMinimized(), 15000);
            QTRY_VERIFY_WITH_TIMEOUT(windowPainted(displayShot(QStringLiteral("tray-gone-%1").arg(round)), c.window->geometry()), 15000);
        }
        QVERIFY(!c.window->close());
        QVERIFY(c.window->closing);
        QTRY_COMPARE_WITH_TIMEOUT(c.quits, 1, 5000);
    }

    // Without a tray host the first close quits, saving first.
    void withoutATrayACloseQuits()
    {
        privateDisplay()->stopTray();
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        Client c;
        QVERIFY(c.start());
        QVERIFY(!c.window->trayIcon);
        QVERIFY(c.showAndWait());
        c.changeVolumeInTheDialog(42);
        c.window->close();
        QVERIFY(c.window->closing);
        QCOMPARE(c.storedMicVolume(), 42);
        QTRY_COMPARE_WITH_TIMEOUT(c.quits, 1, 5000);
    }

    void leaveSoundOnTheChosenOutput_data()
    {
        QTest::addColumn<int>("volume");
        QTest::addColumn<bool>("leave");
        QTest::addColumn<bool>("deafened");
        QTest::addColumn<double>("share");
        QTest::newRow("150 plays at full volume") << 150 << true << false << 1.0;
        QTest::newRow("50 plays at half") << 50 << true << false << 0.5;
        QTest::newRow("volume 0: silence") << 0 << true << false << 0.0;
        QTest::newRow("leave sound off: silence") << 100 << false << false << 0.0;
        QTest::newRow("deafened: silence") << 100 << true << true << 0.0;
    }

    void leaveSoundOnTheChosenOutput()
    {
        QFETCH(int, volume);
        QFETCH(bool, leave);
        QFETCH(bool, deafened);
        QFETCH(double, share);
        Client c;
        QVERIFY(c.start());
        QAudioDevice chimes;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            for (const QAudioDevice& d : QMediaDevices::audioOutputs())
                if (d.id() == ownSink.toUtf8())
                    chimes = d;
            return !chimes.isNull();
        }()), 10000);
        c.window->outputDeviceId = chimes.id();
        c.window->notificationVolume = volume;
        c.window->leaveNotifications = leave;
        c.controller->setDeafened(deafened);
        QTRY_COMPARE_WITH_TIMEOUT(c.window->leaveEffect->status(), QSoundEffect::Ready, 10000);

        MonitorRecorder own(pulse, ownSink);
        MonitorRecorder other(pulse, QStringLiteral("vsink"));
        QVERIFY(own.waitUntilRecording());
        QVERIFY(other.waitUntilRecording());
        bool done = false;
        c.window->playExitSound([&done] { done = true; });
        if (share == 0.0) {
            QVERIFY(!done);
            QCoreApplication::processEvents();
            QVERIFY(done); // on the next turn of the event loop, without waiting for anything
        }
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        // The whole sound (0.48 s) and the way through the server are in what comes next.
        QVERIFY(own.waitForMore(700));
        QVERIFY(other.waitForMore(300));
        if (share == 0.0) {
            QVERIFY2(own.peak() < 200, qPrintable(QString::number(own.peak())));
            QVERIFY2(other.peak() < 200, qPrintable(QString::number(other.peak())));
            return;
        }
        const double expected = filePeak(QStringLiteral(":/sounds/leave-soft.wav")) * share;
        QVERIFY2(std::abs(own.peak() - expected) < expected * 0.25,
                 qPrintable(QStringLiteral("peak %1, expected about %2").arg(own.peak()).arg(expected)));
        QVERIFY2(other.peak() < 200, qPrintable(QString::number(other.peak())));
    }

    void joinSoundsFollowTheSwitches()
    {
        Client c;
        QVERIFY(c.start());
        QVERIFY(c.connectAs(QStringLiteral("ann")));
        QTRY_VERIFY_WITH_TIMEOUT(c.window->members.count(QStringLiteral("ann")), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(c.window->joinEffect->status(), QSoundEffect::Ready, 10000);
        c.window->notificationVolume = 150;
        c.window->onUserJoined(QStringLiteral("bob"));
        QVERIFY(c.window->joinEffect->isPlaying());
        QCOMPARE(c.window->joinEffect->volume(), 1.0f);
        c.window->joinEffect->stop();
        c.window->onUserJoined(QStringLiteral("bob")); // already a member: once
        QVERIFY(!c.window->joinEffect->isPlaying());
        c.controller->setDeafened(true);
        c.window->onUserJoined(QStringLiteral("carol"));
        QVERIFY(!c.window->joinEffect->isPlaying());
        QVERIFY(c.window->members.count(QStringLiteral("carol")));
    }

    // The presence sounds as the voice server reports members, on this test's own audio server:
    // each event plays its sound once, a repeated report plays nothing more, and the sound is
    // heard on the default output.
    void presenceSoundsOncePerEvent()
    {
        Client c;
        QVERIFY(c.start());
        c.window->notificationVolume = 100;
        QVERIFY(c.connectAs(QStringLiteral("ann")));
        QTRY_VERIFY_WITH_TIMEOUT(c.window->connected, 5000);
        for (QSoundEffect* effect : {c.window->joinEffect, c.window->leaveEffect, c.window->streamEffect})
            QTRY_COMPARE_WITH_TIMEOUT(effect->status(), QSoundEffect::Ready, 10000);
        // Plays, counted as the effects start.
        QHash<QSoundEffect*, int> plays;
        QObject counting;
        for (QSoundEffect* effect : {c.window->joinEffect, c.window->leaveEffect, c.window->streamEffect})
            connect(effect, &QSoundEffect::playingChanged, &counting, [effect, &plays] {
                if (effect->isPlaying())
                    ++plays[effect];
            });

        MonitorRecorder speakers(pulse, QStringLiteral("vsink"));
        QVERIFY(speakers.waitUntilRecording());
        FakeUdpServer::Member bob;
        bob.nickname = QStringLiteral("bob");
        bob.room = QStringLiteral("lobby");
        c.server.addScriptedMember(bob);
        QTRY_COMPARE_WITH_TIMEOUT(plays.value(c.window->joinEffect), 1, 10000);
        QVERIFY(speakers.waitForMore(700));
        QVERIFY2(speakers.peak() > 200, qPrintable(QString::number(speakers.peak())));
        // The same member reported again: no second sound.
        emit c.controller->UserJoined(QStringLiteral("bob"));
        c.server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("s1"));
        QTRY_COMPARE_WITH_TIMEOUT(plays.value(c.window->streamEffect), 1, 10000);
        emit c.controller->UserStartedStream(QStringLiteral("bob"));
        emit c.controller->UserStoppedStream(QStringLiteral("bob"));
        c.server.removeMember(QStringLiteral("bob"));
        QTRY_COMPARE_WITH_TIMEOUT(plays.value(c.window->leaveEffect), 1, 10000);
        emit c.controller->UserLeft(QStringLiteral("bob"));
        QVERIFY(speakers.waitForMore(700));
        QCOMPARE(plays.value(c.window->joinEffect), 1);
        QCOMPARE(plays.value(c.window->streamEffect), 1);
        QCOMPARE(plays.value(c.window->leaveEffect), 1);
    }

    // A member pings: bob's chat client asks the chat server, which wakes ann's chat session. The
    // ping sounds once on the chosen output at its own volume, even while deafened, and is passed on.
    void pingSoundsOnTheChosenOutput()
    {
        Client c;
        FakeChatServer chat;
        QVERIFY(chat.start());
        c.server.chatPort = chat.port();
        const QString bobSession = QStringLiteral("bob-session");
        chat.nicknames.insert(bobSession, QStringLiteral("bob"));
        // Ann's chat session carries the nickname her voice session was approved for.
        chat.acceptAuth = [&c, &chat](const QString& session) {
            for (const FakeUdpServer::Member& member : std::as_const(c.server.members))
                if (!session.isEmpty() && member.session == session)
                    chat.nicknames.insert(session, member.nickname);
            return !session.isEmpty();
        };
        QVERIFY(c.start());
        QAudioDevice chimes;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            for (const QAudioDevice& d : QMediaDevices::audioOutputs())
                if (d.id() == ownSink.toUtf8())
                    chimes = d;
            return !chimes.isNull();
        }()), 10000);
        c.window->outputDeviceId = chimes.id();
        c.window->notificationVolume = 0; // the ping keeps its own volume
        c.controller->setDeafened(true);
        MonitorRecorder own(pulse, ownSink);
        MonitorRecorder other(pulse, QStringLiteral("vsink"));
        QVERIFY(own.waitUntilRecording());
        QVERIFY(other.waitUntilRecording());
        QVERIFY(c.connectAs(QStringLiteral("ann")));
        QTRY_VERIFY_WITH_TIMEOUT(c.window->chatView->chatClient->ready, 10000);
        ChatClient bob;
        bob.open(QStringLiteral("127.0.0.1"), chat.port(), bobSession);
        QTRY_VERIFY_WITH_TIMEOUT(bob.ready, 10000);

        QHash<QSoundEffect*, int> plays;
        QObject counting;
        for (QSoundEffect* effect : {c.window->pingEffect, c.window->joinEffect, c.window->leaveEffect, c.window->streamEffect})
            connect(effect, &QSoundEffect::playingChanged, &counting, [effect, &plays] {
                if (effect->isPlaying())
                    ++plays[effect];
            });
        QTRY_COMPARE_WITH_TIMEOUT(c.window->pingEffect->status(), QSoundEffect::Ready, 10000);
        QSignalSpy passedOn(c.window.get(), &MainWindow::userPingNotified);
        bob.pingUser(QStringLiteral("ann"));
        QTRY_COMPARE_WITH_TIMEOUT(passedOn.size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(plays.value(c.window->pingEffect), 1, 10000);
        QCOMPARE(passedOn.first().first().toString(), QStringLiteral("bob"));
        QVERIFY(own.waitForMore(1500));
        QVERIFY(other.waitForMore(300));
        const double expected = filePeak(QStringLiteral(":/sounds/hey.wav")) * 0.65;
        QVERIFY2(std::abs(own.peak() - expected) < expected * 0.25,
                 qPrintable(QStringLiteral("peak %1, expected about %2").arg(own.peak()).arg(expected)));
        QVERIFY2(other.peak() < 200, qPrintable(QString::number(other.peak())));
        QCOMPARE(passedOn.size(), 1);
        QCOMPARE(plays.value(c.window->pingEffect), 1);
        QCOMPARE(plays.size(), 1); // nothing else sounded
    }

    void startupSoundOncePerRunAndWhatStopsIt_data()
    {
        QTest::addColumn<int>("stopper");
        QTest::newRow("hide") << 0;
        QTest::newRow("minimise") << 1;
        QTest::newRow("device change") << 2;
        QTest::newRow("switched off in the dialog") << 3;
        QTest::newRow("deafened") << 4;
    }

    void startupSoundOncePerRunAndWhatStopsIt()
    {
        QFETCH(int, stopper);
        Client c;
        QVERIFY(c.start());
        QVERIFY(c.showAndWait());
        QTRY_COMPARE_WITH_TIMEOUT(c.window->startupEffect->status(), QSoundEffect::Ready, 10000);
        c.window->playStartupSound();
        QVERIFY(c.window->startupSoundPlayed);
        QTRY_VERIFY_WITH_TIMEOUT(c.window->startupEffect->isPlaying(), 5000);
        switch (stopper) {
        case 0: c.window->hide(); break;
        case 1: c.window->showMinimized(); break;
        case 2: c.window->onOutputDeviceChanged(QMediaDevices::defaultAudioOutput()); break;
        case 3:
            c.window->openClassicConfiguration();
            c.window->findChild<AudioSettingsPage*>()->findChild<QCheckBox*>(QStringLiteral("startupSound"))->setChecked(false);
            QVERIFY(!c.window->startupSound);
            break;
        case 4: c.window->muteAll(true); break;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!c.window->startupEffect->isPlaying(), 5000);
        // Once per run: a second request plays nothing.
        c.window->showNormal();
        c.window->startupSound = true;
        c.controller->setDeafened(false);
        c.window->playStartupSound();
        QTest::qWait(100);
        QVERIFY(!c.window->startupEffect->isPlaying());
    }

    // The startup sound is asked for once per run and never plays in a smoke-test run.
    void startupSoundAndTheSmokeTest_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("heard");
        QTest::newRow("a normal run") << QStringList() << QStringLiteral("playing");
        QTest::newRow("smoke test") << QStringList{QStringLiteral("--smoke-test")} << QStringLiteral("silent");
        QTest::newRow("other case") << QStringList{QStringLiteral("--Smoke-Test")} << QStringLiteral("playing");
    }

    void startupSoundAndTheSmokeTest()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, heard);
        QProcess probe;
        QProcessEnvironment env = pulse.environment();
        env.insert(QStringLiteral("DISPLAY"), privateDisplay()->name());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(QUORLANE_STARTUP_PROBE), arguments);
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(QString::fromLatin1(probe.readAllStandardOutput()).trimmed(), heard);
    }

    void minimisedComesBackAsItWas_data()
    {
        QTest::addColumn<bool>("maximised");
        QTest::newRow("maximised") << true;
        QTest::newRow("normal") << false;
    }

    // Minimised and brought back through the window manager: maximised again on its screen, or
    // where it was; a move while minimised changes nothing.
    void minimisedComesBackAsItWas()
    {
        QFETCH(bool, maximised);
        Client c;
        QVERIFY(c.start());
        c.window->setMinimumSize(200, 200);
        c.window->resize(500, 400);
        QVERIFY(c.showAndWait());
        const quint32 id = quint32(c.window->winId());
        QTRY_VERIFY_WITH_TIMEOUT(!c.window->placementScreen.isEmpty() && c.window->placementGeometry.isValid(), 10000);
        const QRect normal = c.window->geometry();
        // Each step waits for the window manager to have taken the last one, and for its notices
        // to have reached the window.
        if (maximised) {
            c.window->showMaximized();
            QTRY_VERIFY_WITH_TIMEOUT(managerState(id).maximized, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(c.window->isMaximized() && c.window->placementMaximized
                                         && c.window->width() > normal.width(), 10000);
        }
        const QString screen = c.window->placementScreen;
        minimiseAsAPersonWould(id);
        QTRY_VERIFY_WITH_TIMEOUT(managerState(id).iconic, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(c.window->placementMinimized, 10000);
        QTest::qWait(100);
        QVERIFY(c.window->placementMinimized);
        QCOMPARE(c.window->placementMaximized, maximised);
        const QRect remembered = c.window->placementGeometry;
        QCOMPARE(remembered.size(), normal.size());
        moveFromOutside(id, remembered.topLeft() + QPoint(40, 40)); // moves while minimised are ignored
        QTest::qWait(200);
        QCOMPARE(c.window->placementGeometry, remembered);
        activateAsATaskbarWould(id); // the window's own restore takes it from here
        QTRY_VERIFY_WITH_TIMEOUT(!c.window->placementMinimized, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(managerState(id).maximized == maximised && !managerState(id).iconic, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(c.window->isMaximized(), maximised, 15000);
        if (!maximised)
            QTRY_COMPARE_WITH_TIMEOUT(c.window->geometry(), remembered, 15000);
        QCOMPARE(c.window->screen()->name(), screen);
    }

    void restoreRules_data()
    {
        QTest::addColumn<QString>("screenName");
        QTest::addColumn<QRect>("recorded");
        QTest::addColumn<bool>("kept");
        QTest::newRow("screen gone, geometry on the primary") << QStringLiteral("HDMI-9") << QRect(200, 150, 400, 300) << true;
        QTest::newRow("geometry outside: 30 px in") << QString() << QRect(5000, 4000, 400, 300) << false;
        QTest::newRow("invalid geometry: 30 px in") << QString() << QRect(QPoint(400, 300), QPoint(100, 100)) << false;
    }

    void restoreRules()
    {
        QFETCH(QString, screenName);
        QFETCH(QRect, recorded);
        QFETCH(bool, kept);
        Client c;
        QVERIFY(c.start());
        c.window->setMinimumSize(200, 200);
        c.window->resize(2400, 1600); // larger than the screen: the fallback caps it
        QVERIFY(c.showAndWait());
        c.window->placementScreen = screenName;
        c.window->placementGeometry = recorded;
        c.window->placementMaximized = false;
        c.window->placementMinimized = true;
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        c.window->restoreWindowPosition();
        QVERIFY(!c.window->placementMinimized);
        QVERIFY(!c.window->placementRestoring);
        if (kept) {
            QTRY_COMPARE_WITH_TIMEOUT(c.window->geometry().topLeft(), recorded.topLeft(), 5000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(c.window->geometry().topLeft(), available.topLeft() + QPoint(30, 30), 5000);
            QVERIFY(c.window->width() <= available.width());
            QVERIFY(c.window->height() <= available.height());
        }
    }
};

QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestMainWindowDesktop, true)
#include "tst_mainwindow_desktop.moc"
