#pragma once

class QWindow;

namespace platform {

// Asks the window manager to minimise a shown top-level window, as its title bar button does;
// the window's state then follows the window manager's notices. Qt's own showMinimized() on X11
// sets the state at once and reads the window manager's answer when its notice arrives: a window
// brought back from the taskbar before then stays minimised for Qt while it shows, and a second
// showMinimized() does nothing. False where there is no X11 connection or no window manager
// to ask.
bool iconifyThroughWindowManager(QWindow* window);

} // namespace platform
