#pragma once

#include <QMutex>
#include <QtGlobal>

#include <array>

// The echo canceller's far end on its way from the playback thread to the capture thread: mono
// 20 ms frames in a preallocated ring, each stamped with when it is heard. Both sides copy one
// frame under a short lock; nothing allocates.
//
// Every captured frame takes exactly one far-end frame, or silence when there is none: the one
// heard LeadMs after the frame came in. What the microphone picked up for the frame was heard
// before that, so the far end reaches the canceller before its echo, never after it (an echo of
// what the canceller has not been given yet stays), and well inside the filter's 200 ms tail.
// The lead keeps it so when either device's stream moves by a few milliseconds, as the servers'
// streams do under load, and when the output is later than the player knows.
//
// Both threads work in batches (the capture side gets up to 160 ms at once, the player's
// reported delay saws by a period), so each side keeps a time line that advances 20 ms a frame
// and follows its clock only where it really moves:
// - heard: 20 ms after the frame before, unless the player's report differs by more than JumpMs
//   for JumpReports frames in a row (the output ran dry) or by more than IdleMs (it plays again
//   after a pause); smaller differences are followed slowly, an odd report is ignored;
// - captured: 20 ms after the frame before and never after it came in; a line that stayed late
//   for CatchUpFrames frames (a stall, or captured audio the server dropped, not a batch) moves
//   up by the least delay of those frames.
// Out of step, the frame heard nearest to the wanted time is waited for (older ones are dropped);
// in step, frames are taken one each until one is more than HoldMs further off, so the pairs
// hold still through jitter and slip only on real changes.
class FarEndQueue
{
public:
    static constexpr int FrameSamples = 960;
    static constexpr qint64 FrameMs = 20;
    static constexpr int Capacity = 32; // 640 ms: the output's delay, a capture batch and slack
    static constexpr qint64 JumpMs = 40;
    static constexpr int JumpReports = 3;
    static constexpr qint64 IdleMs = 200;
    static constexpr qint64 HoldMs = 20;
    static constexpr qint64 LeadMs = 40;
    static constexpr int CatchUpFrames = 16; // 320 ms: two of the longest capture batches

    // Playback thread: one frame, heard at `heardMs` on the monotonic clock by the player's
    // account. A full queue drops its oldest frame.
    void push(const qint16* frame, qint64 heardMs);
    // Capture thread: the far end of the next captured frame, taken at `nowMs`, into `out`;
    // silence (and false) when there is none.
    bool take(qint64 nowMs, qint16* out);
    // Forgets the frames and both time lines.
    void clear();
    int size();
    // A copy of the waiting frame `index` (0 the oldest) into `out`; false when there is none.
    bool peek(int index, qint16* out);

private:
    void dropFrontLocked();

    QMutex mutex;
    std::array<qint16, FrameSamples * Capacity> frames{};
    std::array<qint64, Capacity> heard{};
    int head = 0;
    int count = 0;
    bool heardLine = false;
    double lastHeard = 0; // followed in fractions of a millisecond
    int offReports = 0;   // reports in a row more than JumpMs off the line
    bool captureLine = false;
    qint64 captured = 0;
    qint64 leastLag = 0;
    int lagFrames = 0;
    bool inStep = false;
};
