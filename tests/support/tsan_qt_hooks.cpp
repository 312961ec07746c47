// Linked into every program of the ThreadSanitizer build (QUORLANE_TSAN). The distribution's Qt
// is not instrumented: its event queues, semaphores and thread ends synchronise through atomics
// and futexes that ThreadSanitizer never sees, so every value handed over by a queued signal would
// be reported as a race. These hooks tell ThreadSanitizer about exactly those hand-offs, as an
// instrumented Qt would, and about nothing else: a project access that no Qt hand-off orders is
// still reported.
//
//   queued call      the emitting or posting thread releases the sender (the receiver when there
//                    is no sender) before Qt queues the event; the receiving thread acquires it
//                    before the event is delivered
//   Qt's own posts   Qt wakes the receiving thread's glib context after it queued an event; the
//                    receiver acquires that context before it delivers
//   blocking call    the callee releases the caller's semaphore once the call ran; the caller
//                    acquires it when its emission or invocation returns
//   invoked functor  the thread that ran it releases it; the invoking thread, should it hold the
//                    last reference, acquires it before it destroys the functor
//   futex            release before and acquire after every futex call, as Qt's own annotations
//                    do (contended Qt and glib mutexes, semaphores and wait conditions)
//   thread end       the ending thread releases its QThread when its event dispatcher goes;
//                    QThread::wait acquires it
//   QSemaphore       release and acquire of the project's own semaphores
// QMutex needs nothing: its inline lock and unlock carry annotations of their own. Calls from the
// project reach the hooks because a program's own definitions come first; Qt's calls inside its
// own library do not, which is why the receiving side hooks the event delivery.
//
// One hook keeps the runtime itself sound: QProcess starts programs with a vfork-like clone, whose
// child shares the parent's memory, and the runtime applies its handling of a forked child to the
// parent's own state (from then on the parent's thread is no longer checked and new threads are
// refused). A real fork keeps the child's handling in the child.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <sanitizer/tsan_interface.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include <dlfcn.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The definition that the program's own one hides.
template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void release(const void* address)
{
    __tsan_release(const_cast<void*>(address));
}

void acquire(const void* address)
{
    __tsan_acquire(const_cast<void*>(address));
}

// glib, through the symbols Qt already loaded.
using GMainContext = void;
GMainContext* currentGlibContext()
{
    static const auto threadDefault =
        reinterpret_cast<GMainContext* (*)()>(dlsym(RTLD_DEFAULT, "g_main_context_get_thread_default"));
    static const auto globalDefault = reinterpret_cast<GMainContext* (*)()>(dlsym(RTLD_DEFAULT, "g_main_context_default"));
    GMainContext* context = threadDefault ? threadDefault() : nullptr;
    return context ? context : (globalDefault ? globalDefault() : nullptr);
}

// Qt 6.4's QAbstractMetaCallEvent (a private header) after its QEvent: int signalId_,
// const QObject* sender_, QSemaphore* semaphore_ (set for a blocking call); its QMetaCallEvent
// then holds the QSlotObjectBase* of a functor first.
static_assert(sizeof(QEvent) == 16, "QAbstractMetaCallEvent is laid out differently from Qt 6.4's");
constexpr std::size_t SenderOffset = 24;
constexpr std::size_t SemaphoreOffset = 32;
constexpr std::size_t SlotObjectOffset = 40;

// The slot object of a QMetaCallEvent; other kinds of MetaCall event have none there.
const void* slotObjectOf(const QEvent* event)
{
    static const auto* vtable = static_cast<const char*>(dlsym(RTLD_DEFAULT, "_ZTV14QMetaCallEvent"));
    const void* vptr = nullptr;
    std::memcpy(&vptr, static_cast<const void*>(event), sizeof vptr);
    if (!vtable || vptr != vtable + 2 * sizeof(void*))
        return nullptr;
    const void* slotObject = nullptr;
    std::memcpy(&slotObject, reinterpret_cast<const char*>(event) + SlotObjectOffset, sizeof slotObject);
    return slotObject;
}

const void* pointerAt(const QEvent* event, std::size_t offset)
{
    const void* value = nullptr;
    std::memcpy(&value, reinterpret_cast<const char*>(event) + offset, sizeof value);
    return value;
}

// Semaphores of blocking calls that ran, until their callers pick them up. Relaxed atomics: the
// table itself must order nothing.
constexpr int CompletedSlots = 64;
std::atomic<const void*> completed[CompletedSlots];
std::atomic<int> completedCount{0};
std::atomic<unsigned> nextVictim{0};

void publishCompleted(const void* semaphore)
{
    for (auto& slot : completed) {
        const void* expected = nullptr;
        if (slot.compare_exchange_strong(expected, semaphore, std::memory_order_relaxed)) {
            completedCount.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // Full of calls nobody picks up (Qt's own blocking calls): an old entry gives way.
    completed[nextVictim.fetch_add(1, std::memory_order_relaxed) % CompletedSlots].store(semaphore, std::memory_order_relaxed);
}

// A blocking call's semaphore lives in the frame of the Qt function that waited on it, just below
// the caller's frame on the caller's own stack.
void acquireCompletedBelow(const void* frame)
{
    if (completedCount.load(std::memory_order_relaxed) == 0)
        return;
    const auto top = reinterpret_cast<std::uintptr_t>(frame);
    for (auto& slot : completed) {
        const void* semaphore = slot.load(std::memory_order_relaxed);
        const auto at = reinterpret_cast<std::uintptr_t>(semaphore);
        if (!semaphore || at >= top || top - at > 64 * 1024)
            continue;
        if (slot.compare_exchange_strong(semaphore, nullptr, std::memory_order_relaxed)) {
            completedCount.fetch_sub(1, std::memory_order_relaxed);
            acquire(semaphore);
        }
    }
}

thread_local const QThread* ownQThread = nullptr;
thread_local const QEvent* delivering = nullptr;

bool beforeDelivery(void** data)
{
    auto* receiver = static_cast<QObject*>(data[0]);
    auto* event = static_cast<QEvent*>(data[1]);
    if (!ownQThread)
        ownQThread = QThread::currentThread(); // a thread that delivers events has its QThread already
    const QEvent::Type type = event->type();
    // What other threads post: queued calls, deferred deletes, the project's own events.
    if (type != QEvent::MetaCall && type != QEvent::DeferredDelete && type < QEvent::User)
        return false;
    acquire(currentGlibContext());
    const void* sender = type == QEvent::MetaCall ? pointerAt(event, SenderOffset) : nullptr;
    acquire(sender ? sender : receiver);
    if (type != QEvent::MetaCall || event == delivering)
        return false;
    const void* semaphore = pointerAt(event, SemaphoreOffset);
    const void* slotObject = slotObjectOf(event);
    if (!semaphore && !slotObject)
        return false;
    // Delivered here, so that what the call did is released once it has run.
    const QEvent* outer = delivering;
    delivering = event;
    *static_cast<bool*>(data[2]) = QCoreApplication::sendEvent(receiver, event);
    delivering = outer;
    if (slotObject)
        release(slotObject);
    if (semaphore) {
        release(semaphore);
        publishCompleted(semaphore);
    }
    return true;
}

// Holds a reference to a functor while Qt invokes it, and drops it afterwards: when that is the
// last one, the functor ran on another thread, whose release of it is acquired before it goes.
class FunctorReference
{
public:
    explicit FunctorReference(QtPrivate::QSlotObjectBase* slot)
        : slot(slot)
    {
        if (slot)
            slot->ref();
    }
    ~FunctorReference()
    {
        if (!slot)
            return;
        // Another holder left (QSlotObjectBase counts in its first member): it destroys it.
        if (reinterpret_cast<QAtomicInt*>(slot)->testAndSetOrdered(2, 1))
            return;
        acquire(slot);
        slot->destroyIfLastRef();
    }
    FunctorReference(const FunctorReference&) = delete;
    FunctorReference& operator=(const FunctorReference&) = delete;

private:
    QtPrivate::QSlotObjectBase* slot;
};

[[maybe_unused]] const bool registered = QInternal::registerCallback(QInternal::EventNotifyCallback, beforeDelivery);

} // namespace

extern "C" {

long syscall(long number, ...) noexcept
{
    static const auto real = next<long (*)(long, ...)>("syscall");
    long a[6];
    va_list args;
    va_start(args, number);
    for (long& each : a)
        each = va_arg(args, long);
    va_end(args);
    if (number != SYS_futex)
        return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);

    const auto* word = reinterpret_cast<const void*>(a[0]);
    const int op = int(a[1]) & FUTEX_CMD_MASK;
    const void* second =
        op == FUTEX_WAKE_OP || op == FUTEX_REQUEUE || op == FUTEX_CMP_REQUEUE ? reinterpret_cast<const void*>(a[4]) : nullptr;
    if (second)
        release(second);
    release(word);
    const long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    const int error = errno;
    acquire(word);
    if (second)
        acquire(second);
    errno = error;
    return result;
}

int clone(int (*child)(void*), void* stack, int flags, void* argument, ...) noexcept
{
    static const auto real = next<int (*)(int (*)(void*), void*, int, void*, ...)>("clone");
    va_list args;
    va_start(args, argument);
    auto* parentTid = va_arg(args, int*);
    void* tls = va_arg(args, void*);
    auto* childTid = va_arg(args, int*);
    va_end(args);
    const int vforkLike = CLONE_VM | CLONE_VFORK | SIGCHLD;
    if ((flags & ~CLONE_PIDFD) != vforkLike)
        return real(child, stack, flags, argument, parentTid, tls, childTid);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(child(argument));
    if (pid > 0 && (flags & CLONE_PIDFD)) {
        const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
        if (pidfd < 0) {
            // Nobody could wait for the child: it goes, and the start fails as clone would have.
            const int error = errno;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            errno = error;
            return -1;
        }
        *parentTid = int(pidfd);
    }
    return pid;
}

// Qt calls it after it queued an event for the context's thread.
void g_main_context_wakeup(GMainContext* context)
{
    static const auto real = next<void (*)(GMainContext*)>("g_main_context_wakeup");
    release(context);
    real(context);
}

// The last step of a QThread's end that leaves Qt: its event dispatcher goes, after the thread's
// deferred deletes and before QThread::wait can return.
void g_main_context_pop_thread_default(GMainContext* context)
{
    static const auto real = next<void (*)(GMainContext*)>("g_main_context_pop_thread_default");
    if (ownQThread)
        release(ownQThread);
    real(context);
}

} // extern "C"

void QMetaObject::activate(QObject* sender, const QMetaObject* meta, int localSignalIndex, void** argv)
{
    static const auto real =
        next<void (*)(QObject*, const QMetaObject*, int, void**)>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    release(sender);
    real(sender, meta, localSignalIndex, argv);
    acquireCompletedBelow(__builtin_frame_address(0));
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    static const auto real = next<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    FunctorReference reference(slot);
    release(object);
    const bool invoked = real(object, slot, type, ret);
    if (type == Qt::BlockingQueuedConnection)
        acquireCompletedBelow(__builtin_frame_address(0));
    return invoked;
}

void QTimer::singleShotImpl(int msec, Qt::TimerType timerType, const QObject* receiver, QtPrivate::QSlotObjectBase* slot)
{
    static const auto real = next<void (*)(int, Qt::TimerType, const QObject*, QtPrivate::QSlotObjectBase*)>(
        "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
    FunctorReference reference(slot);
    if (receiver)
        release(receiver);
    real(msec, timerType, receiver, slot);
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    static const auto real = next<void (*)(QObject*, QEvent*, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    release(receiver);
    real(receiver, event, priority);
}

void QObject::deleteLater()
{
    static const auto real = next<void (*)(QObject*)>("_ZN7QObject11deleteLaterEv");
    release(this);
    real(this);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto real = next<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        acquire(this);
    return ended;
}

void QSemaphore::acquire(int n)
{
    static const auto real = next<void (*)(QSemaphore*, int)>("_ZN10QSemaphore7acquireEi");
    real(this, n);
    ::acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    static const auto real = next<bool (*)(QSemaphore*, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool taken = real(this, n);
    if (taken)
        ::acquire(this);
    return taken;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    static const auto real = next<bool (*)(QSemaphore*, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool taken = real(this, n, timeout);
    if (taken)
        ::acquire(this);
    return taken;
}

void QSemaphore::release(int n)
{
    static const auto real = next<void (*)(QSemaphore*, int)>("_ZN10QSemaphore7releaseEi");
    ::release(this);
    real(this, n);
}
