#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

// Runs `work` on the thread of `context` and returns when it is done there. On the caller's own
// thread, or on a thread that does not run (nothing else can be there), it simply runs here: a
// blocking queued call into one's own thread would never return.
template <typename Work>
void runBlockingOn(QObject* context, Work&& work)
{
    if (!context)
        return;
    QThread* thread = context->thread();
    if (thread == QThread::currentThread() || !thread || !thread->isRunning())
        work();
    else
        QMetaObject::invokeMethod(context, std::forward<Work>(work), Qt::BlockingQueuedConnection);
}
