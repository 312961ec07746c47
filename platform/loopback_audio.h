#pragma once

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// Result codes of loopback capture, in the 32-bit form the user-facing error text shows.
namespace loopback {
constexpr quint32 Ok = 0;
constexpr quint32 NotImplemented = 0x80004001;
constexpr quint32 Aborted = 0x80004004;
constexpr quint32 Failed = 0x80004005;
constexpr quint32 OutOfMemory = 0x8007000e;
constexpr quint32 TimedOut = 0x80070102;
constexpr quint32 ProcessEnded = 0x8007042b;
// An audio server error: its error number in the low word.
constexpr quint32 ServerError = 0x80040000;
} // namespace loopback

// Capture format of the layer: 48 kHz, interleaved stereo, signed 16-bit.
constexpr int LoopbackFrameSamples = 960; // per channel, 20 ms
constexpr int LoopbackFrameBytes = LoopbackFrameSamples * 2 * 2;

struct LoopbackStatus
{
    quint32 code = loopback::Ok;
    const char* stage = ""; // where it failed: "activate", "activation result", "initialize", "read", ...
    bool ok() const { return code == loopback::Ok; }
};

// Mixes what several tapped streams deliver, in whatever chunk sizes and at whatever times,
// into 20 ms frames cut on its own clock. A stream that delivered nothing (paused, silent or
// late) adds silence; one that runs ahead keeps at most MaxBufferedMs before its oldest audio
// is dropped, so latency stays bounded. Buffers are allocated once per input.
class LoopbackMixer
{
public:
    static constexpr int MaxBufferedMs = 200;
    // A frame is cut this long after its end, so chunks that straddle it have arrived.
    static constexpr int CutDelayMs = 20;
    // More frames than this due at once (the caller stalled) are skipped, not cut.
    static constexpr int MaxFramesPerCut = 10;

    LoopbackMixer();

    int addInput();
    void removeInput(int input);
    void clearInput(int input);
    int inputCount() const { return int(inputs.size()); }
    void push(int input, const char* data, qsizetype bytes);

    void start(qint64 nowMs);
    // Appends every frame due at `nowMs` to `out`; returns how many. `skipped` becomes true
    // when frames had to be dropped because the caller came too late.
    int cut(qint64 nowMs, QByteArray& out, bool& skipped);

private:
    struct Input
    {
        int id = 0;
        QByteArray ring; // capacity MaxBufferedMs of audio
        qsizetype head = 0;
        qsizetype size = 0;
    };
    Input* find(int input);
    void mixFrameInto(char* frame);

    QList<Input> inputs;
    QList<qint32> accumulator;
    int nextId = 1;
    qint64 startMs = 0;
    qint64 framesCut = 0;
};

// The sound of one process tree, or of everything except one process tree, as 20 ms frames.
// All calls come from one thread; nothing blocks except activate().
class LoopbackAudio
{
public:
    enum class Scope
    {
        IncludeProcessTree, // what the process and its descendants play
        ExcludeProcessTree, // what everything else plays
    };

    virtual ~LoopbackAudio() = default;
    // Connects to the audio server and taps the streams of the scope. Waits for the server in
    // 20 ms steps, at most 2 s; gives up with loopback::Aborted when `interrupted` says so.
    virtual LoopbackStatus activate(quint32 pid, Scope scope, const std::function<bool()>& interrupted) = 0;
    // Starts the clock that frames are cut on.
    virtual LoopbackStatus start() = 0;
    // Never blocks: follows the streams (new ones of the scope are tapped, a moved one is
    // tapped again on its new device, an ended one dropped) and appends every frame due.
    // `discontinuity` is set when audio was skipped.
    virtual LoopbackStatus read(QByteArray& frames, bool& discontinuity) = 0;
    // Removes every tap from the server.
    virtual void stop() = 0;
};

// PulseAudio: one monitor record stream per tapped playback stream.
std::unique_ptr<LoopbackAudio> createLoopbackAudio();

// A deterministic source for tests: each read() returns `framesPerRead` frames made by
// `generate` (silence when empty), and it can be told to fail at a stage. What happened to it
// stays readable through the shared `log` after the capture that owned it is gone.
class SyntheticLoopbackAudio : public LoopbackAudio
{
public:
    struct Log
    {
        std::atomic<int> activations{0};
        std::atomic<int> reads{0};
        std::atomic<int> stops{0};
        std::atomic<quint32> pid{0};
        std::atomic<bool> excludeTree{false};
    };

    std::function<QByteArray(qint64 frameIndex)> generate;
    int framesPerRead = 1;
    // Reads closer together than this return nothing, as a real source paces its audio.
    int intervalMs = 20;
    // After this many frames reads return nothing (as a paused source would); -1: no end.
    qint64 maxFrames = -1;
    // Fails the call of that stage ("activate", "start" or "read") with `failCode`; "read"
    // fails after `readsBeforeFailure` good reads.
    QByteArray failStage;
    quint32 failCode = loopback::Failed;
    int readsBeforeFailure = 0;
    std::shared_ptr<Log> log = std::make_shared<Log>();

    LoopbackStatus activate(quint32 pid, Scope scope, const std::function<bool()>& interrupted) override;
    LoopbackStatus start() override;
    LoopbackStatus read(QByteArray& frames, bool& discontinuity) override;
    void stop() override;

private:
    qint64 frameIndex = 0;
    int goodReads = 0;
    qint64 lastFrameMs = -1;
};

} // namespace platform
