#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <functional>

namespace testsupport {

// Runs `steps` on the next modal dialog from inside that dialog's own event loop, once it shows.
// A dialog opened by something the event loop delivers (a click, a server's answer) runs its loop
// above the test's code, which cannot reach it from below; a timer polling for it can. The timer
// is a child of `context`: it goes with it, and with it the captures of `steps`.
inline void whenModalShows(QObject* context, std::function<void(QDialog*)> steps)
{
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [poll, steps = std::move(steps)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        steps(dialog);
    });
    poll->start(20);
}

} // namespace testsupport
