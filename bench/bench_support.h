#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// Helpers the stream benchmarks share: clocks, percentiles, an event-loop wait and objects that
// live on a thread of their own.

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
