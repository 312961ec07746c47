#pragma once

#include <QList>
#include <QString>

namespace platform {

struct TopLevelWindow
{
    quint64 handle = 0;
    QString title;
};

// The desktop's top-level windows: the window manager's client list when one runs, else the
// root window's children in stacking order. Empty when there is no display.
QList<TopLevelWindow> topLevelWindows();

} // namespace platform
