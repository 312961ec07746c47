#pragma once

#include <QMutex>
#include <QtGlobal>

#include <array>

// The echo canceller's far end on its way from the playback thread to the capture thread: mono
// 20 ms frames, each with the time it reaches the speaker, in a preallocated ring. Both sides
// copy one frame under a short lock and nothing allocates.
//
// Each captured frame takes exactly one far-end frame, so the two streams stay in step whatever
// batches either thread works in. The first frame after a pause is held until it is due (it has
// been played), which puts the far end a little ahead of its echo in the microphone: inside the
// filter's tail, never after the echo. From then on frames are taken one per captured frame; an
// empty queue gives silence and waits for the next due frame again, and a frame left overdue by
// more than StaleMs (the capture side stalled or runs slow) is dropped.
class FarEndQueue
{
public:
    static constexpr int FrameSamples = 960;
    static constexpr int Capacity = 24; // 480 ms: the output's latency, a capture batch and slack
    static constexpr qint64 StaleMs = 120;

    // Playback thread: one frame, heard at `dueMs` on the monotonic clock. A full queue drops its
    // oldest frame.
    void push(const qint16* frame, qint64 dueMs);
    // Capture thread: the far end of the next captured frame into `out`, silence when there is
    // none; false then.
    bool take(qint64 nowMs, qint16* out);
    void clear();
    int size();

private:
    void dropFrontLocked();

    QMutex mutex;
    std::array<qint16, FrameSamples * Capacity> frames{};
    std::array<qint64, Capacity> due{};
    int head = 0;
    int count = 0;
    bool streaming = false;
};
