#pragma once

#include "tests/support/test_main.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <QTest>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define QUORLANE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLANE_LEAK_CHECK 1
#endif
#endif
// GCC names ThreadSanitizer by a macro, clang by a feature test.
#if defined(__SANITIZE_THREAD__)
#define QUORLANE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORLANE_THREAD_SANITIZER 1
#endif
#endif
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

namespace testsupport {

#ifdef QUORLANE_LEAK_CHECK
// The number of threads of this process, from the kernel's status file; -1 when unreadable.
inline int threadCount()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    int count = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "Threads: %d", &count) == 1)
            break;
    std::fclose(status);
    return count;
}

// The leak checker stops every thread to scan it and dies when one is exiting meanwhile; the
// media backends end their worker threads shortly after their last object goes. Waits (at most
// five seconds) until the count of threads held still for a quarter of a second.
inline void waitForThreadsToSettle()
{
    int last = threadCount();
    int still = 0;
    for (int waited = 0; waited < 5000 && still < 250; waited += 25) {
        QThread::msleep(25);
        const int now = threadCount();
        still = now == last ? still + 25 : 0;
        last = now;
    }
}
#endif

// _Exit skips the sanitizer's leak check at exit, so a sanitizer build runs it here; leaks turn a
// passing verdict into a failure. A test with the browser engine in its process sets
// QUORLANE_NO_FINAL_LEAK_CHECK in its environment: the checker's stop-the-world tracer can crash
// among the engine's threads, and what the software rasteriser keeps has no name a suppression
// could match.
inline int withLeakCheck(int result)
{
#ifdef QUORLANE_LEAK_CHECK
    if (qEnvironmentVariableIsSet("QUORLANE_NO_FINAL_LEAK_CHECK"))
        return result;
    waitForThreadsToSettle();
    if (__lsan_do_recoverable_leak_check() != 0 && result == 0)
        return 1;
#endif
    return result;
}

// Leaks found by the LeakSanitizer that a teardown test links on its own (-fsanitize=leak). The
// ThreadSanitizer build cannot link it: there the count is 0.
inline int leaksAfterTeardown()
{
#ifdef QUORLANE_THREAD_SANITIZER
    return 0;
#else
    return __lsan_do_recoverable_leak_check();
#endif
}

// Ends the process with the verdict, after the leak check, without library finalizers.
[[noreturn]] inline void exitWithoutFinalizers(int result)
{
    result = withLeakCheck(result);
    std::fflush(nullptr);
#ifdef QUORLANE_THREAD_SANITIZER
    _exit(result); // ThreadSanitizer turns the races it reported into the exit code here, not in _Exit
#else
    std::_Exit(result);
#endif
}

} // namespace testsupport

// Like QTEST_GUILESS_MAIN for tests that open audio devices. Qt Multimedia's PulseAudio backend
// tears its server connection down from a static destructor and can abort there when a server
// event (a device or state change from the test's last steps) is still being dispatched. The
// verdict is known by then, so the process ends without running library finalizers (after the
// leak check of a sanitizer build).
#define QUORLANE_DEVICE_TEST_MAIN(TestObject)                                      \
    QUORLANE_TEST_ENTRY(int argc, char** argv)                                     \
    {                                                                              \
        int result = 0;                                                            \
        {                                                                          \
            QCoreApplication app(argc, argv);                                      \
            TestObject tc;                                                         \
            QTEST_SET_MAIN_SOURCE_PATH                                             \
            result = QTest::qExec(&tc, argc, argv);                                \
        }                                                                          \
        testsupport::exitWithoutFinalizers(result);                                \
    }
