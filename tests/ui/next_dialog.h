#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace testsupport {

// Works on the next modal dialog from inside the dialog's own event loop (a dialog's exec()
// returns only when it closes); a dialog the work leaves open is cancelled, so a test that fails
// half-way never waits for a click. Make it a local of the test: it stops with it.
class NextDialog : public QObject
{
public:
    explicit NextDialog(std::function<void(QDialog&)> workArg)
        : work(std::move(workArg))
    {
        connect(&poll, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            poll.stop();
            QPointer<QDialog> alive(dialog);
            work(*dialog);
            ran = true;
            if (alive && alive->isVisible())
                alive->reject();
        });
        poll.start(5);
    }

    bool ran = false;

private:
    std::function<void(QDialog&)> work;
    QTimer poll;
};

} // namespace testsupport
