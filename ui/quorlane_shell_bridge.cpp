// The bridge half's entry points that the widget half calls. The web interface (the page, its
// viewers and frame buffers) is not built on this platform yet: until it is, there is no page to
// publish to, and these keep only their widget-side effects.
#include "ui/quorlane_shell.h"

#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"

#include <QLabel>
#include <QSystemTrayIcon>

namespace {

// The web interface is made only where a browser backend for it exists; none is built yet.
constexpr bool browserBackendAvailable = false;

} // namespace

void QuorlaneShell::enableWebInterface()
{
    // Without a browser backend the widget shell stays the window's content.
    if (!browserBackendAvailable)
        return;
}

void QuorlaneShell::publishWebState()
{
    if (!webView)
        return;
}

void QuorlaneShell::publishFrame(const QString&, const QImage&)
{
    if (!webView)
        return;
}

void QuorlaneShell::forgetPageFrames(const QString&)
{
    if (!webView)
        return;
}

void QuorlaneShell::watch(const QString& name, bool on)
{
    if (!mainWindow->connected) {
        statusLabel->setText(QStringLiteral("Сначала подключитесь к голосовому каналу"));
        statusLabel->show();
        return;
    }
    const QString own = mainWindow->controller->nickname;
    if (name == own) {
        statusLabel->setText(QStringLiteral("Вы транслируете этот экран"));
        statusLabel->show();
        return;
    }
    if (on) {
        emit mainWindow->sendShowStreamRequest(name, own);
    } else {
        forgetPageFrames(name);
        pageFps.remove(name);
        emit mainWindow->sendUnshowStreamRequest(name, own);
    }
    refresh();
}

bool QuorlaneShell::requestClose()
{
    if (!mainWindow->trayIcon || !mainWindow->trayIcon->isVisible())
        return false;
    mainWindow->hide();
    return true;
}

void QuorlaneShell::leaveInlineFullscreen()
{
    inlineStream.clear();
}
