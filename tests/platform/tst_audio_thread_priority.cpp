#include "platform/audio_thread_priority.h"

#include "tests/support/test_main.h"

#include <QFile>
#include <QTest>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/wait.h>

#include <thread>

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
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioThreadPriority)
#include "tst_audio_thread_priority.moc"
