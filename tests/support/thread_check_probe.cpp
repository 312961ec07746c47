/*
 * Runs a call on a thread of its own and gathers the thread checks that fail there in a
 * mutex-guarded list, which the waiting caller then copies out.
 */
#include "tests/support/thread_check_probe.h"

#include "app/thread_check.h"

#include <QMutex>
#include <QThread>

namespace testsupport {

namespace {

QMutex recordedMutex;
QStringList recorded;

void record(const ThreadCheck::Failure& failure)
{
    QMutexLocker lock(&recordedMutex);
    recorded << QStringLiteral("%1::%2").arg(QLatin1String(failure.className), QLatin1String(failure.function));
}

} // namespace

QStringList threadCheckFailuresOf(const std::function<void()>& call)
{
    {
        QMutexLocker lock(&recordedMutex);
        recorded.clear();
    }
    const ThreadCheck::Handler previous = ThreadCheck::setFailureHandler(&record);
    QThread* thread = QThread::create(call);
    thread->setObjectName(QStringLiteral("wrong thread"));
    thread->start();
    const bool finished = thread->wait(QDeadlineTimer(60000));
    ThreadCheck::setFailureHandler(previous);
    // Deleting a QThread that still runs aborts, and the call may still use the caller's objects,
    // so a timeout ends the program here.
    if (!finished)
        qFatal("the call on the wrong thread did not return within 60 s");
    delete thread;
    QMutexLocker lock(&recordedMutex);
    return recorded;
}

} // namespace testsupport
