#pragma once

#include <QString>

#include <vector>

namespace platform {

// Real-time scheduling for the voice engine's audio threads. A thread that plays or records 20 ms
// at a time must run when its period comes, also while other programs keep every core busy:
// scheduled like them, it waits its turn for tens or hundreds of milliseconds, the output runs
// dry and the echo canceller loses its far end. Round-robin real-time scheduling at a priority
// below the audio server's own threads, set directly where the process may (root, or a real-time
// allowance), else asked of the system's real-time service on the system bus, which wants the
// process's real-time CPU time bounded first.
//
// The audio client library's own thread needs the same: it carries every stream's data and
// timing between the process and the server. Left behind on a busy machine, the server's side of
// the output runs dry while the process still has audio for it, and the output stands still for
// hundreds of milliseconds.
//
// Thread contract: raiseCurrentThread acts on the calling thread only and blocks for at most one
// bus round trip; call it once as the thread starts. raiseClientThreads may be called from any
// thread, as often as devices start: it blocks for one bus round trip per thread newly found.
class AudioThreadPriority
{
public:
    enum class Outcome { RealTime, RealTimeByService, Unchanged };
    struct Result
    {
        Outcome outcome = Outcome::Unchanged;
        int priority = 0;
        QString detail; // why not, for the log
        qint64 thread = 0; // the kernel's id of the thread
    };

    // Below the audio servers' own threads (PulseAudio's run at 5).
    static constexpr int VoicePriority = 4;

    virtual ~AudioThreadPriority() = default;
    virtual Result raiseCurrentThread(int priority) = 0;
    // The audio client library's threads not asked for before (a library that reconnects to its
    // server starts a new one): one result each.
    virtual std::vector<Result> raiseClientThreads(int priority) = 0;

    // The process-wide layer; tests put a fake in place (null restores the system's).
    static AudioThreadPriority& system();
    static void setForTesting(AudioThreadPriority* layer);
};

} // namespace platform
