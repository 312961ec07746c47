#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>

namespace testsupport {

// The shown modal dialog a member faces: the application's active modal widget when it is one,
// else any shown modal dialog (another modal window may stand first in the application's list).
inline QDialog* shownModalDialog()
{
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()); dialog && dialog->isVisible())
        return dialog;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows)
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible() && dialog->isModal())
            return dialog;
    return nullptr;
}

// Runs `steps` on the next modal dialog from inside that dialog's own event loop, once it shows.
// A dialog opened by something the event loop delivers (a click, a server's answer) runs its loop
// above the test's code, which cannot reach it from below; a timer polling for it can. The timer
// is a child of `context`: it goes with it, and with it the captures of `steps`. When no dialog
// comes within GiveUpMs, the poll says what windows there are and rejects every shown dialog, so a
// test whose dialog went unseen fails on its next check instead of hanging in that dialog's loop.
inline void whenModalShows(QObject* context, std::function<void(QDialog*)> steps)
{
    constexpr int GiveUpMs = 120000;
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [poll, giveUp = QDeadlineTimer(GiveUpMs), steps = std::move(steps)] {
        QDialog* dialog = shownModalDialog();
        if (!dialog && !giveUp.hasExpired())
            return;
        poll->stop();
        poll->deleteLater();
        if (dialog) {
            steps(dialog);
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        qWarning("no modal dialog showed within %d ms; the active modal widget: %s", GiveUpMs,
                 modal ? modal->metaObject()->className() : "none");
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget* window : windows) {
            if (!window->isVisible())
                continue;
            qWarning("  shown: %s \"%s\", modality %d", window->metaObject()->className(), qPrintable(window->windowTitle()),
                     int(window->windowModality()));
            if (auto* shown = qobject_cast<QDialog*>(window))
                shown->reject();
        }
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
