#pragma once

#include "app/monotonic_clock.h"
#include "audio/far_end_queue.h"

#include <QByteArray>
#include <QMutex>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

// One 960-sample echo-cancelling filter: a near-end frame and the far-end frame that goes with it
// in, the cleaned near end out. The caller pairs the two, so the filter keeps no far-end queue.
class EchoCanceller
{
public:
    static constexpr int FrameSamples = 960;
    virtual ~EchoCanceller() = default;
    virtual void cancel(const qint16* nearEnd, const qint16* farEnd, qint16* cleaned) = 0;
    virtual void reset() = 0;

    // speexdsp with a 200 ms tail at 48 kHz; null when the library cannot create one.
    static std::unique_ptr<EchoCanceller> createSpeex();
};

// Acoustic echo cancellation of the captured voice against what the client plays: the room's
// voice mix, with the watched streams' audio added in, or the stream audio alone when no voice
// mix has been fed for a while. The playback thread builds far-end frames (playback,
// streamPlayback) into `farEnd`, placed where they will be heard; the capture thread (process)
// places every captured frame where it was recorded and takes the far end heard just after it,
// and finds from the signals themselves where the echo lies whenever a stream starts or moves.
// `mutex` guards the canceller and the near end, `playbackMutex` the far end's building; the
// playback thread never waits for the filter. Lock order: `mutex` before `playbackMutex`.
class AudioEcho
{
public:
    static constexpr int FrameBytes = 1920;       // mono voice frame
    static constexpr int StreamFrameBytes = 3840; // stereo stream-audio frame
    static constexpr qint64 StreamFreshMs = 39;   // newest stream frame still added to voice
    static constexpr qint64 VoiceQuietMs = 35;    // after this, stream audio feeds alone
    static constexpr int HoldFrames = 3;          // captured frames that wait for their far end
    // After a capture restart or a move of the output's clock, AlignFrames frames at a time wait
    // until they have placed the stream where the filter's echo lies, within RestartSpan or
    // FollowSpan samples; for AlignMs at most.
    static constexpr int AlignFrames = 6;
    static constexpr int RestartSpan = 2400; // 50 ms: how far a new stream's own clock errs
    static constexpr int FollowSpan = 960;   // 20 ms: what a dry output's clock leaves over
    static constexpr int SearchSpan = 2400;  // 50 ms each way of the lead, while none is known
    static constexpr int MaxAlignAttempts = 50; // groups searched without the echo showing
    static constexpr int CoarseStep = 4;
    static constexpr qint64 AlignMs = 1000;
    static constexpr float AlignCorrelation = 0.3f;
    static constexpr float ClearAlignCorrelation = 0.8f; // found by one group alone
    // Once found, where the echo lies is looked at again every CheckGroups groups of cancelled
    // frames (and at once after a look that saw it moved): a lag that never showed is corrected,
    // a move of the echo under the filter is undone.
    static constexpr int CheckGroups = 2;
    static constexpr float CheckCorrelation = 0.5f;
    // A move is taken after MoveSightings of sightings in a row, a look that sees it with
    // CheckCorrelation counting two, a fainter one (the near end talking over the echo) one.
    static constexpr int MoveSightings = 4;
    static constexpr int LagTolerance = 2;

    // A second filter learns the echo ShadowFrames frames behind the first, from frames whose far
    // end the output's clock has placed for good by then. When the output ran dry under frames
    // the first filter has just learnt, it learnt them against a far end heard elsewhere and
    // unlearns the echo for a second or more; the second has not seen them: it takes them with
    // the far end where it was heard and cancels from there on, and the first trails in its
    // place. It takes over once it has learnt TrailFrames frames since it started or gave way
    // (what a filter that learnt a few frames wrong takes to cancel again).
    static constexpr int ShadowFrames = 8;
    static constexpr int TrailFrames = 50;

    // speexdsp filters, the second trailing.
    AudioEcho();
    explicit AudioEcho(std::unique_ptr<EchoCanceller> canceller, MonotonicClock clock = {},
                       std::unique_ptr<EchoCanceller> trailing = {});

    // Where an output stands, read on its thread (µs of its line of samples, all it pulled,
    // silence included): the next write is played at `nextUs`, and it has played up to
    // `playedUs` by the server's clock.
    struct OutputPosition
    {
        qint64 nextUs = 0;
        qint64 playedUs = 0;
        // Times the output was seen running dry or started anew: its clock may then move either
        // way. Negative: not known, any jump may be real.
        qint64 ranDry = -1;
    };

    // Echo-cancelled capture audio: the input unchanged while disabled, otherwise whole cleaned
    // frames (possibly none) with any remainder kept for the next call; an odd-sized input is
    // dropped. `originUs`: when the capture stream's first sample was recorded, by the monotonic
    // clock in µs, as the stream's own clock tells; without it, the earliest arrival bounds it.
    QByteArray process(QByteArray const& capture, std::optional<qint64> originUs = {});
    // Far end: the mixed room voices (mono voice frames), heard where `position` places them, or
    // `delayMs` from now without one.
    void playback(QByteArray const& voiceMix, qint64 delayMs = 0, std::optional<OutputPosition> position = {});
    // Far end: the mixed stream audio (stereo frames of 3840 bytes), heard `delayMs` from now;
    // remembered even while off.
    void streamPlayback(QByteArray const& streamMix, qint64 delayMs = 0);

    // Switching clears both buffers and starts the canceller afresh.
    void setEnabled(bool enabled);
    // On a change of capture format: the same without touching the switch.
    void reset();
    // On every capture start (unmute, another microphone): the near end's leftover and its place
    // are forgotten; the filter and the far end stay, so the echo is cancelled from the first
    // frames on.
    void restartCapture();
    bool isEnabled();

    QMutex mutex;
    std::unique_ptr<EchoCanceller> state;
    bool enabled = false;
    QByteArray nearPending;
    qint64 streamSamples = 0; // handed to process() since the capture started, kept or not
    std::optional<qint64> arrivalOrigin;
    qint64 captureShift = 0; // samples the capture stream is placed later by, found from the echo
    // Finding where the echo lies: after a restart (frames held meanwhile), after the output's
    // clock moved, or anywhere near the lead while the filter has learnt none.
    enum class Align { None, Restart, Follow, Search };
    Align align = Align::None;
    int alignTarget = 0; // samples the echo is to lie behind its far end
    int echoLag = -1;    // where it was found last since the filter started, -1 before
    bool lagConfirmed = false; // seen there by a later look at the cancelled frames
    std::optional<int> lagMoved; // where the last look saw it instead
    int lagSightings = 0;        // of it, in a row
    int checkGroups = 0;
    int alignSpan = 0;
    std::optional<int> alignSeen; // a faint find of the last group, after a restart or a move
    int alignAttempts = 0;
    qint64 alignUntilSample = 0;
    int recentFrames = 0; // cancelled frames kept for a search without holding (Search)
    qint64 recentFirst = 0;
    qint64 quietUntilSample = std::numeric_limits<qint64>::min();
    FarEndQueue farEnd;

    QMutex playbackMutex;
    bool feeding = false; // `enabled` as the playback side sees it
    QByteArray streamFrame;
    std::optional<qint64> streamClock; // when the last stream frame arrived
    std::optional<qint64> voiceClock;  // when the voice mix was last fed while enabled
    // The voice output's clock, in µs.
    PlayedClockOffset outputOffset;
    // Where the output stood still: between where the last report in step and the first one off
    // since showed it.
    std::optional<qint64> steadyPlayedUs;
    std::optional<qint64> offPlayedUs;
    // Set when the output's clock moved: the capture side finds the echo again.
    std::atomic<bool> outputMoved{false};
    std::atomic<qint64> movedFrom{0}; // where its moved audio began to be heard, in samples
    qint64 followFrom = 0; // capture samples before it still hold the echo where it was
    // Without the output's clock: its reported delay, which saws by a period, on a line of what
    // was pushed.
    StreamClockOffset delayOffset{40000, 3, 200000};
    qint64 delayLineUs = 0;

private:
    void resetLocked();
    // The frame just cancelled, for the trailing filter to learn when its far end is settled.
    void learnLater(const qint16* nearFrame, qint64 recorded);
    void learnTrailing(int slot);
    // The output's audio from `movedFrom` on was heard later than the filter was told: when the
    // filter has learnt frames against it, the trailing one catches up and takes its place.
    void takeOverAfterMove(qint64 movedFrom);
    void restartCaptureLocked();
    void startAlign(Align how);
    // The shift that puts the echo in alignNear (AlignFrames frames recorded from `recorded` on)
    // at alignTarget behind its far end; none when the far end does not show in it clearly.
    std::optional<qint64> findShift(qint64 recorded);
    // Where the echo in alignNear lies against `target` samples behind its far end, within
    // `span`; none when the far end does not show in it with `threshold` correlation. The best
    // correlation found goes to `correlation` when given.
    std::optional<int> measureLag(qint64 recorded, int target, int span, float threshold,
                                  float* correlation = nullptr);
    // A look at the last group of cancelled frames in the steady state; the shift the stream
    // took, if any.
    std::optional<qint64> checkLag(qint64 recorded);
    MonotonicClock clock;
    MonotonicClock microClock; // µs
    qint16 farFrame[EchoCanceller::FrameSamples];  // built on the playback thread
    qint16 pairedFar[EchoCanceller::FrameSamples]; // taken on the capture thread
    std::unique_ptr<EchoCanceller> shadow;
    std::array<qint16, ShadowFrames * EchoCanceller::FrameSamples> shadowNear{};
    std::array<qint64, ShadowFrames> shadowRecorded{};
    int shadowFirst = 0; // oldest slot not learnt yet
    int shadowCount = 0;
    int shadowTrailed = 0; // frames it learnt since it started or gave way, up to TrailFrames
    qint64 cancelledUntil = std::numeric_limits<qint64>::min(); // far end the first filter learnt to
    qint16 shadowFar[EchoCanceller::FrameSamples];
    qint16 shadowOut[EchoCanceller::FrameSamples];
    std::array<qint16, AlignFrames * EchoCanceller::FrameSamples + 2 * SearchSpan> alignFar{};
    std::array<qint16, AlignFrames * EchoCanceller::FrameSamples> alignNear{};
};
