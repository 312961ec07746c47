#pragma once

#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"

#include <QString>
#include <QWidget>

namespace testsupport {

// The main window's classic form: under the window in test mode, out of it (kept by the shell,
// hidden) once the shell is the face.
inline QWidget& classicForm(MainWindow& window)
{
    if (window.shell && window.shell->classicForm)
        return *window.shell->classicForm;
    return window;
}

// A widget of the classic form by its object name.
template <typename Widget>
Widget* classicWidget(MainWindow& window, const QString& name)
{
    return classicForm(window).findChild<Widget*>(name);
}

} // namespace testsupport
