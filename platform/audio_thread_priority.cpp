#include "platform/audio_thread_priority.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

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
    QDBusMessage get = QDBusMessage::createMethodCall(Service, ServicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << Service << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, BusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

class LinuxAudioThreadPriority final : public AudioThreadPriority
{
public:
    Result raiseCurrentThread(int priority) override
    {
        Result result;
        const int lowest = sched_get_priority_min(SCHED_RR);
        const int highest = sched_get_priority_max(SCHED_RR);
        priority = std::clamp(priority, lowest, highest);
        sched_param param{};
        param.sched_priority = priority;
        // Not passed on to processes the thread starts.
        if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
            result.outcome = Outcome::RealTime;
            result.priority = priority;
            return result;
        }
        const QString direct = QString::fromLocal8Bit(std::strerror(errno));
        return byService(priority, direct);
    }

private:
    static Result byService(int priority, const QString& direct)
    {
        Result result;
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
        priority = std::min(priority, maxPriority.toInt());
        if (priority < 1) {
            result.detail = QStringLiteral("%1; the real-time service grants no priority").arg(direct);
            return result;
        }
        // The service grants real time only to a process whose real-time CPU time is bounded:
        // a thread that never sleeps is then stopped instead of stalling the machine.
        rlimit limit{};
        const rlim_t bound = rlim_t(std::max<qlonglong>(1, maxTime.toLongLong()));
        if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_max == RLIM_INFINITY || limit.rlim_max > bound) {
            limit.rlim_cur = limit.rlim_max = bound;
            if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
                result.detail = QStringLiteral("%1; real-time CPU time not bounded: %2")
                                    .arg(direct, QString::fromLocal8Bit(std::strerror(errno)));
                return result;
            }
        }
        QDBusMessage make = QDBusMessage::createMethodCall(Service, ServicePath, Service, QStringLiteral("MakeThreadRealtime"));
        make << qulonglong(::syscall(SYS_gettid)) << uint(priority);
        const QDBusMessage reply = bus.call(make, QDBus::Block, BusTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            result.detail = QStringLiteral("%1; real-time service: %2").arg(direct, reply.errorMessage());
            return result;
        }
        result.outcome = Outcome::RealTimeByService;
        result.priority = priority;
        return result;
    }
};

std::atomic<AudioThreadPriority*> override{nullptr};

} // namespace

AudioThreadPriority& AudioThreadPriority::system()
{
    static LinuxAudioThreadPriority linuxLayer;
    AudioThreadPriority* layer = override.load();
    return layer ? *layer : linuxLayer;
}

void AudioThreadPriority::setForTesting(AudioThreadPriority* layer)
{
    override.store(layer);
}

} // namespace platform
