#pragma once

#include <QImage>
#include <QSize>

#include <memory>

namespace platform {

// What the desktop says about one top-level window now.
struct WindowState
{
    bool exists = false;
    bool viewable = false;  // mapped, with every ancestor mapped
    bool minimised = false; // iconified or hidden by the window manager
    qint64 pid = -1;        // owning process; -1 when the desktop does not tell
    QSize size;             // the window's own size, without decorations
};

// Reads one window's pixels as the window drew them, also where other windows cover it.
// Made, used and ended on one thread, with a display connection of its own.
class WindowCapture
{
public:
    virtual ~WindowCapture() = default;
    // The window's state, read through this capture's connection.
    virtual WindowState state() = 0;
    // The window's whole content as 32-bit RGB; null when it cannot be read (unmapped, gone, any
    // error of the display server).
    virtual QImage grab() = 0;
};

// The desktop's windows. On Linux: X11, with the Composite extension keeping each captured
// window's content off-screen. The display server reports its errors as values here; none is
// fatal to the process.
class WindowSystem
{
public:
    virtual ~WindowSystem() = default;
    // A window's state; a window that does not exist (0, unknown, destroyed) gives exists false.
    virtual WindowState inspect(quint64 window) = 0;
    // A capture of the window for the calling thread; never null (its grabs fail instead).
    virtual std::unique_ptr<WindowCapture> openCapture(quint64 window) = 0;

    // The process-wide layer; tests put a table of fake windows in place (null restores X11).
    static WindowSystem& system();
    static void setForTesting(WindowSystem* layer);
};

} // namespace platform
