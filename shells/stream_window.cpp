/*
 * Runs a stream window that is hidden rather than destroyed when closed, so the same object can be
 * shown again. Docking is only requested by signal; the owner answers through setDockState.
 */
#include "shells/stream_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>

Stream_Window::Stream_Window(const QString& streamerArg, QWidget* parent) : QMainWindow(parent), streamer(streamerArg)
{
    setWindowTitle(streamer);
    dockAction = menuBar()->addAction(QStringLiteral("Открыть отдельно"));
    // Hidden until setDockState says that docking is on offer.
    dockAction->setVisible(false);
    connect(dockAction, &QAction::triggered, this, [this] { emit dockToggleRequested(streamer); });
}

Stream_Window::~Stream_Window() = default;

void Stream_Window::setDockState(bool detached, bool visible)
{
    dockAction->setVisible(visible);
    dockAction->setText(detached ? QStringLiteral("Вернуть в приложение") : QStringLiteral("Открыть отдельно"));
}

void Stream_Window::showStream()
{
    // A window already on show is left alone, so repeated calls do not take the focus.
    if (isVisible())
        return;
    show();
    raise();
    activateWindow();
}

void Stream_Window::onStartDisplay()
{
    displaying = true;
}

void Stream_Window::onStopDisplay()
{
    displaying = false;
}

void Stream_Window::onVideoMessageReceived(QByteArray, uint32_t, uint16_t, uint16_t, uint8_t, qlonglong)
{
    ++fragmentsReceived;
}

void Stream_Window::closeEvent(QCloseEvent* event)
{
    onStopDisplay();
    hide();
    // Ignoring the event keeps the window object alive after it was hidden above.
    event->ignore();
    emit windowClosed(windowTitle());
}
