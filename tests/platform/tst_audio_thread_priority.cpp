#include "platform/audio_thread_priority.h"

#include "tests/support/test_main.h"

#include <QFile>
#include <QTest>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using platform::AudioThreadPriority;

namespace {

// CAP_SYS_NICE in effect, or a real-time allowance that covers the voice threads' priority.
bool maySetRealTime()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= rlim_t(AudioThreadPriority::VoicePriority))
        return true;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("CapEff:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> 23) & 1; // CAP_SYS_NICE
    }
    return false;
}

// A thread that carries `name` and waits until the object goes.
class ThreadByName
{
public:
    explicit ThreadByName(const char* name)
        : thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            {
                std::lock_guard<std::mutex> lock(mutex);
                tid = pid_t(::syscall(SYS_gettid));
            }
            changed.notify_all();
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return done; });
        })
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return tid != 0; });
    }
    ~ThreadByName()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        thread.join();
    }
    pid_t id() const { return tid; }

private:
    std::mutex mutex;
    std::condition_variable changed;
    pid_t tid = 0;
    bool done = false;
    std::thread thread;
};

} // namespace

class TestAudioThreadPriority : public QObject
{
    Q_OBJECT

private slots:
    // On this machine's layer: a thread that is granted real time runs round-robin at the
    // priority it was told, and a process it starts does not inherit it; a thread that is not
    // keeps normal scheduling and says why. The thread that asked is the only one changed.
    void raisesOnlyTheCallingThread()
    {
        AudioThreadPriority::Result result;
        int policy = -1;
        int priority = -1;
        int childPolicy = -1;
        std::thread audio([&] {
            result = AudioThreadPriority::system().raiseCurrentThread(AudioThreadPriority::VoicePriority);
            policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
            sched_param param{};
            sched_getparam(0, &param);
            priority = param.sched_priority;
            const pid_t child = fork();
            if (child == 0)
                _exit(sched_getscheduler(0) == SCHED_OTHER ? 0 : 1);
            int status = 0;
            if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
                childPolicy = WEXITSTATUS(status) == 0 ? SCHED_OTHER : SCHED_RR;
        });
        audio.join();
        QCOMPARE(sched_getscheduler(0), SCHED_OTHER);
        if (result.outcome == AudioThreadPriority::Outcome::Unchanged) {
            QCOMPARE(policy, SCHED_OTHER);
            QVERIFY(!result.detail.isEmpty());
            // Where the process may set it itself, the layer must have got it.
            QVERIFY2(!maySetRealTime(), qPrintable(QStringLiteral("not raised though allowed: ") + result.detail));
            return;
        }
        QCOMPARE(policy, SCHED_RR);
        QCOMPARE(priority, AudioThreadPriority::VoicePriority);
        QCOMPARE(result.priority, AudioThreadPriority::VoicePriority);
        QCOMPARE(childPolicy, SCHED_OTHER);
    }

    // The audio client library's threads, found by the name the library gives them, are raised
    // once each; other threads of the process, the caller included, are left as they were.
    void raisesTheClientLibrarysThreadsOnce()
    {
        ThreadByName client("threaded-ml");
        ThreadByName other("voice-unrelated");
        const std::vector<AudioThreadPriority::Result> results =
            AudioThreadPriority::system().raiseClientThreads(AudioThreadPriority::VoicePriority);
        QCOMPARE(results.size(), size_t(1));
        const AudioThreadPriority::Result& result = results.front();
        QCOMPARE(result.thread, qint64(client.id()));
        QCOMPARE(sched_getscheduler(other.id()), SCHED_OTHER);
        QCOMPARE(sched_getscheduler(0), SCHED_OTHER);
        if (result.outcome == AudioThreadPriority::Outcome::Unchanged) {
            QCOMPARE(sched_getscheduler(client.id()), SCHED_OTHER);
            QVERIFY(!result.detail.isEmpty());
            QVERIFY2(!maySetRealTime(), qPrintable(QStringLiteral("not raised though allowed: ") + result.detail));
        } else {
            QCOMPARE(sched_getscheduler(client.id()) & ~SCHED_RESET_ON_FORK, SCHED_RR);
            sched_param param{};
            QCOMPARE(sched_getparam(client.id(), &param), 0);
            QCOMPARE(param.sched_priority, AudioThreadPriority::VoicePriority);
        }
        // Asked for already: not again.
        QVERIFY(AudioThreadPriority::system().raiseClientThreads(AudioThreadPriority::VoicePriority).empty());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioThreadPriority)
#include "tst_audio_thread_priority.moc"
