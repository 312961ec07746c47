#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QtTest/QTest>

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

// Runs `work` on the modal dialog or popup that the next step opens, once it is up (null when
// none comes within 5 s): from a zero timer, so a step that opens it may block meanwhile.
inline void onNextModal(std::function<void(QWidget*)> work)
{
    QTimer::singleShot(0, [work = std::move(work)] {
        QWidget* shown = nullptr;
        (void)QTest::qWaitFor([&] {
            shown = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
            return shown != nullptr;
        }, 5000);
        work(shown);
    });
}

} // namespace testsupport
