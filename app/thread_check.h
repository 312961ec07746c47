#pragma once

#include <QObject>
#include <QThread>

// Entry points bound to their object's thread call checkOwnThread(this) first. With the build
// option QUORLANE_THREAD_CHECKS (on in Debug, sanitizer and test builds) a call from any other
// thread goes to the failure handler, which by default logs the call and aborts, so a wrong
// thread fails a test instead of racing; without it the check compiles to nothing. The check
// itself is two pointer loads and a compare, cheap enough for the 20 ms paths. A call while the
// object's thread does not run (not yet started, or ended) passes: nothing can race it there,
// which is what runBlockingOn relies on when it runs such work on the caller's thread.
namespace ThreadCheck {

#ifdef QUORLANE_THREAD_CHECKS
inline constexpr bool Enabled = true;
#else
inline constexpr bool Enabled = false;
#endif

struct Failure
{
    const char* className = ""; // the object's class, from its meta-object
    const char* function = "";  // the entry point's name
    const QObject* object = nullptr;
    QThread* expected = nullptr; // the object's thread
    QThread* actual = nullptr;   // the calling thread
};

// Called on the calling thread. Returning lets the call go on, which only a test wants.
using Handler = void (*)(const Failure&);

// Replaces the handler for the whole process and returns the previous one; nullptr restores
// the default (log, then abort).
Handler setFailureHandler(Handler handler);

// The slow path of checkOwnThread, once the threads differ: reports unless the object's thread
// does not run.
void mismatch(const char* function, const QObject* object);

} // namespace ThreadCheck

// `function` is filled in at the call site (GCC and clang alike; the clang of the fuzz build has
// no std::source_location).
inline void checkOwnThread(const QObject* object, const char* function = __builtin_FUNCTION())
{
    if constexpr (ThreadCheck::Enabled) {
        if (Q_UNLIKELY(object->thread() != QThread::currentThread()))
            ThreadCheck::mismatch(function, object);
    }
}
