// The main window's chrome: the tray icon and its menu, the notification sounds, the startup
// sound, the close sequence with its exit sound, and the memory of the window's placement.
#include "ui/mainwindow.h"

#include "platform/window_iconify.h"
#include "platform/window_policy.h"
#include "session/pellwick_controller.h"
#include "ui/notification_sound.h"
#include "ui/quorlane_shell.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QMenu>
#include <QScreen>
#include <QSoundEffect>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <algorithm>

// Carries the window from its sounds and tray icon to its exit. A real close takes two passes
// through closeEvent: the first saves, disconnects and starts the exit sound, and that sound's
// callback sets readyToQuit and closes again, which ends the program. Move, resize and state
// events keep recording the normal geometry, the maximised flag and the screen name, and
// restoreWindowPosition applies them. The placementRestoring and placementMinimized flags stop the
// window's own transitions from overwriting that record.
QAudioDevice MainWindow::chosenOutputDevice() const
{
    for (const QAudioDevice& device : QMediaDevices::audioOutputs())
        if (device.id() == outputDeviceId)
            return device;
    // An id that matches no present output, such as that of an unplugged device, ends here, so the
    // sound goes to the default output.
    return defaultAudioDevice(QAudioDevice::Output);
}

void MainWindow::createSoundEffects()
{
    auto make = [this](const char* source, double volume) {
        auto* effect = new QSoundEffect(this);
        effect->setSource(QUrl(QString::fromLatin1(source)));
        // A negative volume means "leave it alone": the effect keeps Qt's default of full volume.
        if (volume >= 0)
            effect->setVolume(volume);
        return effect;
    };
    joinEffect = make("qrc:/sounds/join-soft.wav", 0.2);
    leaveEffect = make("qrc:/sounds/leave-soft.wav", -1);
    streamEffect = make("qrc:/sounds/stream-start.wav", 0.2);
    startupEffect = new QSoundEffect(this);
    startupEffect->setAudioDevice(chosenOutputDevice());
    startupEffect->setVolume(0.5);
    startupEffect->setSource(QUrl(QStringLiteral("qrc:/sounds/startup-soft.wav")));
    // This 0.65 is the volume a ping plays at, since notifyUserPing sets none. The join, leave and
    // stream volumes are replaced from notificationVolume before each play.
    pingEffect = make("qrc:/sounds/hey.wav", 0.65);

    // The names are the keys looked up in customSounds. A missing entry reads as an empty path and
    // keeps the built-in sound; the startup sound is not in the table and cannot be replaced here.
    const std::pair<const char*, QSoundEffect*> custom[] = {
        {"join", joinEffect}, {"leave", leaveEffect}, {"stream", streamEffect}, {"ping", pingEffect}};
    for (const auto& [name, effect] : custom) {
        // Only a regular file: a FIFO or a device would block or never end the loader.
        const QString path = customSounds.value(QLatin1String(name)).toString();
        if (!path.isEmpty() && QFileInfo(path).isFile())
            effect->setSource(QUrl::fromLocalFile(path));
    }
}

void MainWindow::createTrayIcon()
{
    // Without a tray the pointer stays unset, which is why trayShown and closeEvent test it before
    // use.
    if (testMode || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    trayIcon = new QSystemTrayIcon(windowIcon(), this);
    trayIcon->setToolTip(QStringLiteral("Quorlane — голос, стримы и музыка"));
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("trayMenu"));
    auto reopen = [this] {
        restoreWindowPosition();
        raise();
        activateWindow();
    };
    connect(menu->addAction(QStringLiteral("Открыть Quorlane")), &QAction::triggered, this, reopen);
    connect(menu->addAction(QStringLiteral("Свернуть в трей")), &QAction::triggered, this, &MainWindow::minimizeToTray);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Выход")), &QAction::triggered, this, [this] {
        // Set before close(), so that closeEvent goes straight to the exit and does not let the
        // shell hide the window instead.
        exitRequested = true;
        close();
    });
    trayIcon->setContextMenu(menu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, [reopen](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            reopen();
    });
    trayIcon->show();
}

bool MainWindow::trayShown() const
{
    // The icon stays "visible" to Qt after the tray host has gone away; a window hidden then
    // could not be brought back.
    return trayIcon && trayIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::minimizeToTray()
{
    // Hiding needs an icon to come back by. Without one the window is iconified through the window
    // manager, and Qt's own minimise is the last resort.
    if (trayShown())
        hide();
    else if (!platform::iconifyThroughWindowManager(windowHandle()))
        showMinimized();
}

void MainWindow::enableQuorlaneInterface()
{
    shell = new QuorlaneShell(this);
}

bool MainWindow::shellHidesToTray()
{
    // The shell's hide-to-tray: only with a visible tray icon does closing keep the client running.
    return shell && shell->requestClose();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Second pass: the settings are saved and the exit sound is over, so only the quit is left.
    // Test mode accepts the close but leaves the application running.
    if (readyToQuit) {
        event->accept();
        if (!testMode) {
            if (quitApplication)
                quitApplication();
            else
                QCoreApplication::quit();
        }
        return;
    }
    // The exit sound is still playing: another close request must neither restart the sequence nor
    // cut it short.
    if (closing) {
        event->ignore();
        return;
    }
    if (testMode) {
        closing = true;
    } else if (exitRequested || !shell) {
        closing = true;
        // The program now ends through the explicit quit of the second pass, not through Qt
        // noticing that its last window has closed.
        QGuiApplication::setQuitOnLastWindowClosed(false);
    } else if (shellHidesToTray()) {
        event->ignore();
        return;
    } else {
        closing = true;
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }

    SaveSettings();
    // closing is already true here, so onUserLeft stays silent and beginConnection refuses to
    // start a new session during the exit.
    controller->onDisconnectRequest();
    if (trayIcon)
        trayIcon->hide();
    if (testMode) {
        readyToQuit = true;
        event->accept();
        return;
    }
    event->ignore();
    setEnabled(false);
    playExitSound([this] {
        readyToQuit = true;
        close();
    });
}

void MainWindow::playExitSound(std::function<void()> done)
{
    if (!leaveEffect || !leaveNotifications || notificationVolume <= 0 || controller->deafened) {
        // Deferred even when there is nothing to play: done calls close(), which must not happen
        // while the first closeEvent is still running.
        QTimer::singleShot(0, this, std::move(done));
        return;
    }
    leaveEffect->stop();
    moveSoundEffect(leaveEffect, chosenOutputDevice());
    // Percent to Qt's 0..1 scale: 35 gives 0.35, and a stored 150 is limited to 1.0.
    leaveEffect->setVolume(std::clamp(notificationVolume, 0, 100) / 100.0);
    playUntilDone(this, new QtSoundEffectControl(leaveEffect, nullptr), std::move(done));
}

void MainWindow::playStartupSound()
{
    if (startupSoundPlayed)
        return;
    // Set before the checks, so there is one attempt per run: a start that is hidden, deafened or
    // ahead of the sound's loading is not made up for later.
    startupSoundPlayed = true;
    if (!startupSound || !isVisible() || isMinimized() || closing || controller->deafened || !startupEffect
        || startupEffect->status() != QSoundEffect::Ready
        || QCoreApplication::arguments().contains(QStringLiteral("--smoke-test")))
        return;
    startupEffect->play();
}

void MainWindow::stopStartupSound()
{
    if (startupEffect)
        startupEffect->stop();
}

void MainWindow::restoreWindowPosition()
{
    const QRect geometry = placementGeometry;
    const bool maximized = placementMaximized;
    // A recorded screen that is no longer attached leaves the primary one chosen.
    QScreen* screen = QGuiApplication::primaryScreen();
    for (QScreen* candidate : QGuiApplication::screens())
        if (candidate->name() == placementScreen)
            screen = candidate;
    // The calls below cause move, resize and state events; while this is set, the handlers ignore
    // them.
    placementRestoring = true;
    if (screen) {
        if (QWindow* window = windowHandle())
            window->setScreen(screen);
        const QRect available = screen->availableGeometry();
        QRect target = geometry;
        // Any overlap keeps the saved place. With an available area of 1920x1040 at 0,0, a
        // rectangle starting at x=2500 misses it, and a 1000x700 window goes to 30,30 at its
        // current size.
        if (!target.isValid() || !target.intersects(available))
            target = QRect(available.left() + 30, available.top() + 30, std::min(width(), available.width()),
                           std::min(height(), available.height()));
        // Normal state first, so the geometry becomes the one the window returns to when it is
        // later un-maximised.
        showNormal();
        setGeometry(target);
        if (maximized)
            showMaximized();
    }
    placementMinimized = false;
    placementRestoring = false;
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    WindowPolicy::roundCorners(this);
}

void MainWindow::hideEvent(QHideEvent* event)
{
    stopStartupSound();
    QMainWindow::hideEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (placementRestoring || placementMinimized || isMinimized() || isFullScreen() || !isVisible())
        return;
    // normalGeometry, not geometry: for a maximised window it is the size to go back to, not the
    // size of the screen.
    placementGeometry = normalGeometry();
    placementMaximized = isMaximized();
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    if (placementRestoring || placementMinimized || isMinimized() || isFullScreen() || !isVisible())
        return;
    placementGeometry = normalGeometry();
    placementMaximized = isMaximized();
    if (QScreen* current = screen())
        placementScreen = current->name();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || placementRestoring)
        return;
    const Qt::WindowStates previous = static_cast<QWindowStateChangeEvent*>(event)->oldState();
    if (isMinimized()) {
        stopStartupSound();
        // The window manager may report more changes while the window stays minimised (X11
        // drops the maximised flag meanwhile): only the step into it records the placement.
        if (placementMinimized)
            return;
        placementMinimized = true;
        // Taken from the state before the step, because the current one may already have lost the
        // maximised flag.
        placementMaximized = previous.testFlag(Qt::WindowMaximized);
        if (const QRect normal = normalGeometry(); normal.isValid())
            placementGeometry = normal;
        if (placementScreen.isEmpty() && screen())
            placementScreen = screen()->name();
    } else if (previous.testFlag(Qt::WindowMinimized) && !isFullScreen()) {
        // Deferred so that this state change finishes before the restore starts changing the state
        // again.
        QTimer::singleShot(0, this, &MainWindow::restoreWindowPosition);
    }
}

bool MainWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
    // The frameless-window messages the shell answers elsewhere (client area, maximised size)
    // have no X11 counterpart: the window manager frames the window. Everything goes to the base.
    return QMainWindow::nativeEvent(eventType, message, result);
}
