#include "audio/far_end_queue.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstring>

void FarEndQueue::push(const qint16* frame, qint64 dueMs)
{
    QMutexLocker locker(&mutex);
    if (count == Capacity)
        dropFrontLocked();
    const int slot = (head + count) % Capacity;
    std::memcpy(frames.data() + slot * FrameSamples, frame, FrameSamples * sizeof(qint16));
    due[slot] = dueMs;
    ++count;
}

bool FarEndQueue::take(qint64 nowMs, qint16* out)
{
    QMutexLocker locker(&mutex);
    while (count > 0 && nowMs - due[head] > StaleMs)
        dropFrontLocked();
    if (count == 0)
        streaming = false;
    else if (!streaming && due[head] <= nowMs)
        streaming = true;
    if (!streaming) {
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
    streaming = false;
}

int FarEndQueue::size()
{
    QMutexLocker locker(&mutex);
    return count;
}

void FarEndQueue::dropFrontLocked()
{
    head = (head + 1) % Capacity;
    --count;
}
