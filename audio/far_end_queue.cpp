#include "audio/far_end_queue.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <cstring>

qint64 StreamClockOffset::update(qint64 measuredUs)
{
    if (!has) {
        has = true;
        held = measuredUs;
        offReports = 0;
        return held;
    }
    const qint64 off = std::abs(measuredUs - held);
    if (off <= jumpUs) {
        offReports = 0;
        return held;
    }
    if (++offReports >= reports || off > leapUs) {
        held = measuredUs;
        offReports = 0;
    }
    return held;
}

void StreamClockOffset::reset()
{
    has = false;
    held = 0;
    offReports = 0;
}

qint64 PlayedClockOffset::update(qint64 measuredUs, qint64 ranDry)
{
    if (ranDry != lastDry) {
        lastDry = ranDry;
        dryLeft = DryWindow;
    }
    const bool seen = ranDry < 0 || dryLeft > 0;
    dryLeft = std::max(0, dryLeft - 1);
    if (!has) {
        has = true;
        held = recent = measuredUs;
        offReports = 0;
        return held;
    }
    const qint64 jump = measuredUs - recent;
    if (std::abs(jump) <= (seen ? SeenJumpUs : JumpUs)) {
        recent += jump / 8;
        offReports = 0;
        return held;
    }
    if (std::abs(jump) > LeapUs) {
        held += jump;
        recent = measuredUs;
        offReports = 0;
        return held;
    }
    // Single late reports come and go; a stall stays.
    offReports = offReports > 0 && offForward == (jump > 0) ? offReports + 1 : 1;
    offForward = jump > 0;
    if (offReports >= (seen ? MovedReports : Reports)) {
        // A clock that seems to run ahead unexplained is the estimate catching up, not the sound.
        if (seen || jump > 0)
            held += jump;
        recent = measuredUs;
        offReports = 0;
    }
    return held;
}

void PlayedClockOffset::reset()
{
    *this = PlayedClockOffset();
}

void FarEndQueue::push(const qint16* frame, qint64 heardSample)
{
    QMutexLocker locker(&mutex);
    // What the output played in this frame's place is not heard after all.
    while (count > 0) {
        const int last = slotOf(count - 1);
        if (heardSample > starts[last]) {
            lengths[last] = int(std::min<qint64>(lengths[last], heardSample - starts[last]));
            break;
        }
        --count;
    }
    if (count == Capacity)
        dropFrontLocked();
    const int slot = slotOf(count);
    std::memcpy(frames.data() + slot * FrameSamples, frame, FrameSamples * sizeof(qint16));
    starts[slot] = heardSample;
    lengths[slot] = FrameSamples;
    ++count;
    lastEnd = heardSample + FrameSamples;
}

bool FarEndQueue::take(qint64 recordedSample, qint16* out)
{
    QMutexLocker locker(&mutex);
    const qint64 from = recordedSample + LeadSamples;
    // Heard wholly before this frame's far end: no later captured frame wants it either, only a
    // search for the echo in frames just taken.
    while (count > 0 && starts[head] + lengths[head] <= from - RetainSamples)
        dropFrontLocked();

    const bool any = copyLocked(from, FrameSamples, out);
    if (any)
        ++counts.paired;
    else if (lastEnd > from && count > 0)
        ++counts.missed; // the output played on around this frame and left it nothing
    return any;
}

void FarEndQueue::shift(qint64 fromSample, qint64 bySamples)
{
    QMutexLocker locker(&mutex);
    // A frame heard across the point is cut there: its rest becomes a frame of its own, which
    // moves with those after it.
    for (int i = 0; i < count; ++i) {
        const int slot = slotOf(i);
        const qint64 cut = fromSample - starts[slot];
        if (cut <= 0 || cut >= lengths[slot])
            continue;
        if (count == Capacity) {
            if (i == 0)
                break; // no room to cut the oldest: it stays where it was heard
            dropFrontLocked();
            --i;
        }
        for (int j = count; j > i + 1; --j) {
            const int to = slotOf(j);
            const int from = slotOf(j - 1);
            std::memcpy(frames.data() + to * FrameSamples, frames.data() + from * FrameSamples, FrameSamples * sizeof(qint16));
            starts[to] = starts[from];
            lengths[to] = lengths[from];
        }
        const int cutSlot = slotOf(i);
        const int rest = slotOf(i + 1);
        std::memcpy(frames.data() + rest * FrameSamples, frames.data() + cutSlot * FrameSamples + cut,
                    size_t(lengths[cutSlot] - cut) * sizeof(qint16));
        starts[rest] = fromSample;
        lengths[rest] = int(lengths[cutSlot] - cut);
        lengths[cutSlot] = int(cut);
        ++count;
        break;
    }
    for (int i = 0; i < count; ++i) {
        const int slot = slotOf(i);
        if (starts[slot] >= fromSample)
            starts[slot] += bySamples;
    }
    // Moved back, the frames before may now overlap the moved ones: the later frame wins, as on
    // a push.
    for (int i = count - 1; i > 0; --i) {
        const int slot = slotOf(i);
        const int before = slotOf(i - 1);
        if (starts[before] + lengths[before] > starts[slot])
            lengths[before] = int(std::clamp<qint64>(starts[slot] - starts[before], 0, lengths[before]));
    }
    if (count > 0 && lastEnd >= fromSample)
        lastEnd += bySamples;
}

void FarEndQueue::copy(qint64 fromSample, int samples, qint16* out)
{
    QMutexLocker locker(&mutex);
    copyLocked(fromSample, samples, out);
}

bool FarEndQueue::copyLocked(qint64 from, int samples, qint16* out) const
{
    const qint64 to = from + samples;
    std::fill_n(out, samples, qint16(0));
    bool any = false;
    for (int i = 0; i < count; ++i) {
        const int slot = slotOf(i);
        if (starts[slot] >= to)
            break;
        const qint64 begin = std::max(from, starts[slot]);
        const qint64 end = std::min(to, starts[slot] + lengths[slot]);
        if (begin >= end)
            continue;
        std::memcpy(out + (begin - from), frames.data() + slot * FrameSamples + (begin - starts[slot]),
                    size_t(end - begin) * sizeof(qint16));
        any = true;
    }
    return any;
}

qint64 FarEndQueue::heardUntil()
{
    QMutexLocker locker(&mutex);
    return lastEnd;
}

void FarEndQueue::clear()
{
    QMutexLocker locker(&mutex);
    head = 0;
    count = 0;
    lastEnd = 0;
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
    std::memcpy(out, frames.data() + slotOf(index) * FrameSamples, FrameSamples * sizeof(qint16));
    return true;
}

FarEndQueue::Pairing FarEndQueue::pairing()
{
    QMutexLocker locker(&mutex);
    return counts;
}

void FarEndQueue::dropFrontLocked()
{
    head = (head + 1) % Capacity;
    --count;
}
