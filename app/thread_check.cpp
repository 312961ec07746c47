/*
 * Turns a detected thread mismatch into a report: mismatch gathers the class, entry point and both
 * threads, lets calls pass while the object's thread is not running, and hands the rest to one
 * process-wide handler. The handler is atomic because mismatches can arise on different threads
 * while it is being replaced.
 */
#include "app/thread_check.h"

#include "app/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

QString threadName(const QThread* thread)
{
    if (!thread)
        return QStringLiteral("none");
    const QString name = thread->objectName();
    return QStringLiteral("%1 (0x%2)")
        .arg(name.isEmpty() ? QStringLiteral("unnamed") : name)
        .arg(quintptr(thread), 0, 16);
}

void logAndAbort(const ThreadCheck::Failure& failure)
{
    const QString where = QStringLiteral("%1::%2").arg(QLatin1String(failure.className), QLatin1String(failure.function));
    const QString text = QStringLiteral("called on thread %1, bound to thread %2")
                             .arg(threadName(failure.actual), threadName(failure.expected));
    logMethodLine(where, text, LogError);
    std::fprintf(stderr, "thread check failed: %s %s\n", qPrintable(where), qPrintable(text));
    std::fflush(stderr);
    std::abort();
}

std::atomic<ThreadCheck::Handler> handler{&logAndAbort};

} // namespace

ThreadCheck::Handler ThreadCheck::setFailureHandler(Handler replacement)
{
    // Null is swapped for the default before it is stored, so mismatch can call the loaded pointer
    // without a check.
    return handler.exchange(replacement ? replacement : &logAndAbort);
}

void ThreadCheck::mismatch(const char* function, const QObject* object)
{
    Failure failure;
    failure.className = object->metaObject()->className();
    failure.function = function;
    failure.object = object;
    failure.expected = object->thread();
    failure.actual = QThread::currentThread();
    if (!failure.expected || !failure.expected->isRunning())
        return;
    handler.load()(failure);
}
