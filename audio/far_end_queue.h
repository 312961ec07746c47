#pragma once

#include <QMutex>
#include <QtGlobal>

#include <array>

// The offset between the monotonic clock and an audio stream's own clock (what the server says
// it has played or recorded), as one side of the echo canceller holds it. The stream's clock is
// the truth about the sound: it stands still while an output runs dry, and it keeps time while
// the thread that reads it is late, which arrival times and queue lengths do not. Its reports
// err by a little and drift against the monotonic clock by up to a few milliseconds a second,
// while the sound itself does not move: a filter learnt at one delay cancels nothing at another
// a tenth of a millisecond away. So the offset is held as first reported, and moves only when
// the reports stay more than `jumpUs` off it for `reports` reports in a row, or go more than
// `leapUs` off in one (the output ran dry, or the stream started again).
class StreamClockOffset
{
public:
    StreamClockOffset(qint64 jumpUs, int reports, qint64 leapUs) : jumpUs(jumpUs), reports(reports), leapUs(leapUs) {}

    // One report: the offset measured now. Returns the held offset.
    qint64 update(qint64 measuredUs);
    void reset();
    bool known() const { return has; }
    qint64 value() const { return held; }

private:
    qint64 jumpUs;
    int reports;
    qint64 leapUs;
    qint64 held = 0;
    bool has = false;
    int offReports = 0;
};

// The offset between the monotonic clock and an output's played clock, as the far end's placing
// holds it. The reports drift against the monotonic clock (the server's timing estimate, some
// milliseconds in ten seconds) while the sound stays put, so drift never moves the held offset.
// An output that stood still plays all that follows later by as long, which the reports show as
// a jump away from where they lately were: the held offset moves by that jump when it lasts
// Reports reports and goes forward, either way within DryWindow reports of a dry spell the
// caller saw or of a new sink (MovedReports suffice then, and a smaller jump), and at once by a
// leap.
class PlayedClockOffset
{
public:
    static constexpr qint64 JumpUs = 6000;
    static constexpr qint64 SeenJumpUs = 2000; // a dry spell seen: what the reports' noise leaves
    static constexpr qint64 LeapUs = 50000;
    static constexpr int Reports = 3;
    static constexpr int MovedReports = 2;
    static constexpr int DryWindow = 10;

    // One report: the offset measured now, and the times the output was seen running dry or
    // started anew (negative: not known, so any jump may be real). Returns the held offset.
    qint64 update(qint64 measuredUs, qint64 ranDry);
    void reset();
    bool known() const { return has; }
    qint64 value() const { return held; }
    // The last report was off where the reports lately were, and the held offset has not moved
    // (yet).
    bool pending() const { return offReports > 0; }

private:
    qint64 held = 0;
    qint64 recent = 0; // where the reports lately were, following their drift
    bool has = false;
    int offReports = 0;
    bool offForward = false;
    qint64 lastDry = 0;
    int dryLeft = 0;
};

// The echo canceller's far end on its way from the playback thread to the capture thread: mono
// frames in a preallocated ring, each placed on the monotonic clock, in 48 kHz samples, where it
// is heard. Both sides copy under a short lock; nothing allocates.
//
// Every captured frame takes the far end heard from LeadSamples after its first sample was
// recorded on, sample for sample, silence where nothing was heard: the filter gets the far end
// before its echo, which follows it by the lead and the room's own delay, inside the filter's
// 200 ms tail while either side's placing errs by less than the lead. Since both sides place their
// audio by the streams' own clocks, the echo stays at that one delay through load, an output that
// ran dry, a capture restart and a player that holds little ahead.
class FarEndQueue
{
public:
    static constexpr int FrameSamples = 960;
    static constexpr qint64 FrameMs = 20;
    static constexpr qint64 SamplesPerMs = 48;
    static constexpr int Capacity = 64; // 1.28 s: the output's delay, the capture's lag and slack
    static constexpr qint64 LeadMs = 40;
    static constexpr qint64 LeadSamples = LeadMs * SamplesPerMs;
    static constexpr qint64 RetainSamples = 300 * SamplesPerMs; // kept after it was taken

    // Captured frames that took any far end, and those that took none while the output played.
    struct Pairing
    {
        qint64 paired = 0;
        qint64 missed = 0;
    };

    static qint64 samplesOfUs(qint64 us) { return us * SamplesPerMs / 1000; }

    // Playback thread: one frame, heard from `heardSample` on. A frame placed before the end of
    // the one before cuts that one short: the output played this one in its place (the rest was
    // refused, or the clock moved back). A full queue drops its oldest frame.
    void push(const qint16* frame, qint64 heardSample);
    // Capture thread: the far end of the frame recorded from `recordedSample` on, into `out`;
    // false (and silence) when nothing heard falls in it.
    bool take(qint64 recordedSample, qint16* out);
    // The output ran dry (or its clock moved otherwise): what was placed from `fromSample` on (a
    // frame across it is cut there) is heard `bySamples` later.
    void shift(qint64 fromSample, qint64 bySamples);
    // A copy of what is heard in [fromSample, fromSample + samples), silence where nothing is;
    // nothing is dropped.
    void copy(qint64 fromSample, int samples, qint16* out);
    // Where the far end pushed so far ends.
    qint64 heardUntil();
    // Where the far end of the frame recorded from `recordedSample` on ends.
    static qint64 farEndOf(qint64 recordedSample) { return recordedSample + LeadSamples + FrameSamples; }
    // Forgets the frames.
    void clear();
    int size();
    // A copy of the waiting frame `index` (0 the oldest) into `out`; false when there is none.
    bool peek(int index, qint16* out);
    // Counted since the queue was made.
    Pairing pairing();

private:
    void dropFrontLocked();
    bool copyLocked(qint64 from, int samples, qint16* out) const;
    int slotOf(int index) const { return (head + index) % Capacity; }

    QMutex mutex;
    std::array<qint16, FrameSamples * Capacity> frames{};
    std::array<qint64, Capacity> starts{};
    std::array<int, Capacity> lengths{};
    int head = 0;
    int count = 0;
    qint64 lastEnd = 0; // where the newest frame pushed ends, cut or not
    Pairing counts;
};
