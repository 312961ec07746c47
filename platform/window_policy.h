#pragma once

class QWidget;

// Window-manager preferences a window asks for. Rounded corners are a request to the desktop's
// compositor on systems that take one; X11 window managers draw their own frames and offer no
// such request, so here it changes nothing.
namespace WindowPolicy {

inline void roundCorners(QWidget*)
{
}

} // namespace WindowPolicy
