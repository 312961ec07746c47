/*
 * Gives threads round-robin scheduling, trying the kernel call first and a D-Bus request to the
 * real-time service only when the kernel refuses. Both public entry points end in raise(), which
 * hands a refusal on to byService() with the kernel's error text, so a failed result tells both
 * reasons. Client threads are found by name among the process's tasks, and the ids already tried
 * are remembered under a mutex from one call to the next. system() picks between this layer and a
 * test's replacement each time it is called.
 */
#include "platform/audio_thread_priority.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

const QString Service = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString ServicePath = QStringLiteral("/org/freedesktop/RealtimeKit1");
constexpr int BusTimeoutMs = 1000;

// A property of the real-time service; invalid when it cannot be read.
QVariant serviceProperty(QDBusConnection& bus, const QString& name)
{
    // Properties.Get takes the interface name and then the property name; here the interface is
    // spelled like the service, so one constant serves for both.
    QDBusMessage get = QDBusMessage::createMethodCall(Service, ServicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << Service << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, BusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Get wraps its value in a D-Bus variant, which has to be unpacked once to reach the number
    // inside.
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

class LinuxAudioThreadPriority final : public AudioThreadPriority
{
public:
    // The scheduler and the service both want the kernel's thread id, not a pthread handle.
    Result raiseCurrentThread(int priority) override { return raise(pid_t(::syscall(SYS_gettid)), priority); }

    std::vector<Result> raiseClientThreads(int priority) override
    {
        std::vector<Result> results;
        // Held through the bus calls too, so a second caller waits until the first has finished
        // its round and then finds those threads already asked.
        std::lock_guard<std::mutex> lock(mutex);
        const QDir tasks(QStringLiteral("/proc/self/task"));
        std::set<pid_t> present;
        for (const QString& entry : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool ok = false;
            const pid_t thread = pid_t(entry.toInt(&ok));
            if (!ok)
                continue;
            present.insert(thread);
            if (asked.count(thread))
                continue;
            // The kernel ends the name with a newline, hence the trim. A thread that exits after
            // the listing fails to open here and is skipped.
            QFile comm(tasks.filePath(entry + QStringLiteral("/comm")));
            if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != ClientThreadName)
                continue;
            // Marked before the outcome is known: a refused thread is reported once and not tried
            // again while it lives.
            asked.insert(thread);
            results.push_back(raise(thread, priority));
        }
        // A thread that ended leaves its id free for another.
        std::erase_if(asked, [&present](pid_t thread) { return !present.count(thread); });
        return results;
    }

private:
    // libpulse's mainloop, which Qt's audio devices (on PulseAudio and on PipeWire's pulse
    // server alike) and our own loopback capture run on.
    static constexpr QByteArrayView ClientThreadName = "threaded-ml";

    static Result raise(pid_t thread, int priority)
    {
        Result result;
        result.thread = thread;
        const int lowest = sched_get_priority_min(SCHED_RR);
        const int highest = sched_get_priority_max(SCHED_RR);
        // Linux allows 1 to 99 for round-robin, so 4 stays 4 and 0 becomes 1.
        priority = std::clamp(priority, lowest, highest);
        sched_param param{};
        param.sched_priority = priority;
        // Not passed on to processes the thread starts.
        if (sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
            result.outcome = Outcome::RealTime;
            result.priority = priority;
            return result;
        }
        const QString direct = QString::fromLocal8Bit(std::strerror(errno));
        return byService(thread, priority, direct);
    }

    // Makes up to three blocking calls, two property reads and the request, each with its own
    // timeout. Every early return leaves the outcome at Unchanged and puts the cause in detail.
    static Result byService(pid_t thread, int priority, const QString& direct)
    {
        Result result;
        result.thread = thread;
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            result.detail = QStringLiteral("%1; no system bus").arg(direct);
            return result;
        }
        const QVariant maxPriority = serviceProperty(bus, QStringLiteral("MaxRealtimePriority"));
        const QVariant maxTime = serviceProperty(bus, QStringLiteral("RTTimeUSecMax"));
        if (!maxPriority.isValid() || !maxTime.isValid()) {
            result.detail = QStringLiteral("%1; no real-time service").arg(direct);
            return result;
        }
        // Asking for 4 where the service allows 20 keeps 4; where it allows 2, the thread gets 2.
        priority = std::min(priority, maxPriority.toInt());
        if (priority < 1) {
            result.detail = QStringLiteral("%1; the real-time service grants no priority").arg(direct);
            return result;
        }
        // The service grants real time only to a process whose real-time CPU time is bounded:
        // a thread that never sleeps is then stopped instead of stalling the machine.
        rlimit limit{};
        // A zero or negative value becomes 1; cast to the unsigned type, a negative one would turn
        // into a huge limit.
        const rlim_t bound = rlim_t(std::max<qlonglong>(1, maxTime.toLongLong()));
        // The limit is only ever lowered. With a bound of 200000, an unlimited hard limit becomes
        // 200000, while one of 100000 stays. It holds for the whole process, and without privilege
        // a lowered hard limit cannot be raised again.
        if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_max == RLIM_INFINITY || limit.rlim_max > bound) {
            limit.rlim_cur = limit.rlim_max = bound;
            if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
                result.detail = QStringLiteral("%1; real-time CPU time not bounded: %2")
                                    .arg(direct, QString::fromLocal8Bit(std::strerror(errno)));
                return result;
            }
        }
        QDBusMessage make = QDBusMessage::createMethodCall(Service, ServicePath, Service, QStringLiteral("MakeThreadRealtime"));
        // The argument types form the call's D-Bus signature: an unsigned 64-bit thread id, then
        // an unsigned 32-bit priority.
        make << qulonglong(thread) << uint(priority);
        const QDBusMessage reply = bus.call(make, QDBus::Block, BusTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            result.detail = QStringLiteral("%1; real-time service: %2").arg(direct, reply.errorMessage());
            return result;
        }
        result.outcome = Outcome::RealTimeByService;
        result.priority = priority;
        return result;
    }

    std::mutex mutex;
    std::set<pid_t> asked;
};

// Not owned: a test keeps its layer alive for as long as it is set here.
std::atomic<AudioThreadPriority*> override{nullptr};

} // namespace

AudioThreadPriority& AudioThreadPriority::system()
{
    // Lives until the process ends, so the set of asked threads carries over between calls.
    static LinuxAudioThreadPriority linuxLayer;
    AudioThreadPriority* layer = override.load();
    return layer ? *layer : linuxLayer;
}

void AudioThreadPriority::setForTesting(AudioThreadPriority* layer)
{
    override.store(layer);
}

} // namespace platform
