#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

// Helpers the benchmarks share: clocks, percentiles, an event-loop wait, objects that live on a
// thread of their own and the CPU time of a process's threads.

inline qint64 steadyUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(share * double(values.size() - 1) + 0.5)];
}

// Runs the event loop until `done` holds or `ms` pass. It sleeps while no event is due: a loop
// that only polled would keep the GUI thread of the client being measured busy, taking a core
// from the very work the benchmarks time. The millisecond timer wakes it to check `done`, which
// other threads may change without an event.
inline bool spin(int ms, const std::function<bool()>& done = {})
{
    const qint64 end = steadyUs() + qint64(ms) * 1000;
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(1);
    while (steadyUs() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (done && done())
            return true;
    }
    return !done || done();
}

// An object living on a thread of its own, made and deleted there.
template <typename T>
struct OnThread
{
    QThread thread;
    QObject context; // lives on `thread`, to run the making there
    T* object = nullptr;
    template <typename Make>
    explicit OnThread(Make make)
    {
        context.moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(&context, [&] { object = make(); }, Qt::BlockingQueuedConnection);
    }
    // Runs `f` on the object's thread and waits for it.
    template <typename F>
    void run(F f)
    {
        T* o = object;
        QMetaObject::invokeMethod(o, [o, f] { f(*o); }, Qt::BlockingQueuedConnection);
    }
    ~OnThread()
    {
        T* o = object;
        QMetaObject::invokeMethod(o, [o] { delete o; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

// A thread's name and its CPU ticks (user + system) so far.
struct ThreadTicks
{
    QString name;
    qint64 ticks = 0;
};

// Every thread of `pid` by thread id, from /proc; threads that end while it reads are left out.
inline std::map<qint64, ThreadTicks> threadTicks(qint64 pid)
{
    std::map<qint64, ThreadTicks> out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The name may hold spaces and parentheses: the fields are counted from the last ')'.
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // After the name: state (field 3) is the first, utime (14) the 12th, stime (15) the 13th.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13)
            continue;
        out[tid.toLongLong()] = {QString::fromUtf8(line.mid(open + 1, close - open - 1)),
                                 fields.at(11).toLongLong() + fields.at(12).toLongLong()};
    }
    return out;
}

// The ticks each thread name used between two readings (keyed by thread, as threadTicks gives
// them), busiest first; a thread that started in between counts from nothing.
template <typename Key>
std::vector<ThreadTicks> usedByName(const std::map<Key, ThreadTicks>& before, const std::map<Key, ThreadTicks>& after)
{
    std::map<QString, qint64> byName;
    for (const auto& [id, thread] : after) {
        const auto was = before.find(id);
        byName[thread.name] += thread.ticks - (was == before.end() ? 0 : was->second.ticks);
    }
    std::vector<ThreadTicks> used;
    for (const auto& [name, ticks] : byName)
        used.push_back({name, ticks});
    std::stable_sort(used.begin(), used.end(), [](const ThreadTicks& x, const ThreadTicks& y) { return x.ticks > y.ticks; });
    return used;
}
