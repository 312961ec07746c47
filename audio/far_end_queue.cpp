#include "audio/far_end_queue.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <cstring>

void FarEndQueue::push(const qint16* frame, qint64 heardMs)
{
    QMutexLocker locker(&mutex);
    double at = double(heardMs);
    if (heardLine) {
        const double expected = lastHeard + double(FrameMs);
        const double error = at - expected;
        if (std::abs(error) <= double(JumpMs)) {
            at = expected + error / 16;
            offReports = 0;
        } else if (std::abs(error) <= double(IdleMs) && ++offReports < JumpReports) {
            at = expected; // an odd report or two are no move
        } else {
            offReports = 0;
        }
    }
    heardLine = true;
    lastHeard = at;

    if (count == Capacity)
        dropFrontLocked();
    const int slot = (head + count) % Capacity;
    std::memcpy(frames.data() + slot * FrameSamples, frame, FrameSamples * sizeof(qint16));
    heard[slot] = qint64(std::lround(at));
    ++count;
}

bool FarEndQueue::take(qint64 nowMs, qint16* out)
{
    QMutexLocker locker(&mutex);
    if (!captureLine) {
        captureLine = true;
        captured = nowMs;
        leastLag = 0;
        lagFrames = 0;
    } else {
        captured = std::min(captured + FrameMs, nowMs);
        // Behind its clock all through CatchUpFrames frames: the least of that lag was no batch.
        leastLag = lagFrames == 0 ? nowMs - captured : std::min(leastLag, nowMs - captured);
        if (++lagFrames == CatchUpFrames) {
            captured += leastLag;
            lagFrames = 0;
        }
    }

    // In step, frames are taken one each while they stay near their captured frame's time; out
    // of step, the one heard nearest to it is waited for.
    const qint64 target = captured + LeadMs;
    if (inStep && count > 0 && std::abs(heard[head] - target) > FrameMs / 2 + HoldMs)
        inStep = false;
    if (!inStep) {
        while (count > 0 && heard[head] < target - FrameMs / 2)
            dropFrontLocked();
        inStep = count > 0 && heard[head] <= target + FrameMs / 2;
    }
    if (!inStep || count == 0) {
        std::fill_n(out, FrameSamples, qint16(0));
        return false;
    }
    std::memcpy(out, frames.data() + head * FrameSamples, FrameSamples * sizeof(qint16));
    dropFrontLocked();
    return true;
}

void FarEndQueue::clear()
{
    QMutexLocker locker(&mutex);
    head = 0;
    count = 0;
    heardLine = false;
    offReports = 0;
    captureLine = false;
    inStep = false;
}

int FarEndQueue::size()
{
    QMutexLocker locker(&mutex);
    return count;
}

bool FarEndQueue::peek(int index, qint16* out)
{
    QMutexLocker locker(&mutex);
    if (index < 0 || index >= count)
        return false;
    std::memcpy(out, frames.data() + (head + index) % Capacity * FrameSamples, FrameSamples * sizeof(qint16));
    return true;
}

void FarEndQueue::dropFrontLocked()
{
    head = (head + 1) % Capacity;
    --count;
}
