/*
 * Mixes several 16-bit stereo PCM inputs into 20 ms frames paced by the caller's clock. Each input
 * fills its own ring at its own rate; cutting works out how many frames are due since the start
 * time, trims inputs that lag and sums the rest, with silence where an input runs short. A
 * synthetic source at the end produces generated frames, or failures at a chosen stage.
 */
#include "platform/loopback_audio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace platform {

namespace {

constexpr int BytesPerMs = LoopbackFrameBytes / 20;
constexpr qsizetype RingBytes = qsizetype(LoopbackMixer::MaxBufferedMs) * BytesPerMs;
// Audio an input may hold beyond the frames being cut before its oldest part is dropped: a
// stream that delivered a burst after a stall would otherwise stay that much late for good.
constexpr qsizetype MaxLagBytes = 5 * qsizetype(LoopbackFrameBytes);

// Sums in 32 bits so loud inputs don't wrap: 30000 + 10000 stays 40000 until mixFrameInto() clamps
// it to 32767. The memcpy avoids assuming that pcm is aligned.
void addSamples(qint32* acc, const char* pcm, qsizetype bytes)
{
    for (qsizetype i = 0; i < bytes / 2; ++i) {
        qint16 sample;
        std::memcpy(&sample, pcm + 2 * i, 2);
        acc[i] += sample;
    }
}

} // namespace

LoopbackMixer::LoopbackMixer()
    : accumulator(LoopbackFrameSamples * 2, 0)
{
}

int LoopbackMixer::addInput()
{
    Input input;
    input.id = nextId++;
    // The contents may stay uninitialised because reads never go past size, which counts only
    // bytes already pushed.
    input.ring = QByteArray(RingBytes, Qt::Uninitialized);
    inputs.append(std::move(input));
    return inputs.last().id;
}

void LoopbackMixer::removeInput(int input)
{
    inputs.removeIf([input](const Input& i) { return i.id == input; });
}

void LoopbackMixer::clearInput(int input)
{
    if (Input* i = find(input)) {
        i->head = 0;
        i->size = 0;
    }
}

LoopbackMixer::Input* LoopbackMixer::find(int input)
{
    for (Input& i : inputs)
        if (i.id == input)
            return &i;
    return nullptr;
}

void LoopbackMixer::push(int input, const char* data, qsizetype bytes)
{
    Input* in = find(input);
    if (!in || bytes <= 0)
        return;
    // Whole sample frames only, newest audio wins when more arrives than the ring holds.
    bytes &= ~qsizetype(3);
    if (bytes > RingBytes) {
        data += bytes - RingBytes;
        bytes = RingBytes;
    }
    // Makes room by dropping the oldest bytes. With a ring of 100 bytes, 80 held and 30 arriving,
    // head moves on by 10 and size falls to 70, then the copy fills it to 100.
    const qsizetype overflow = in->size + bytes - RingBytes;
    if (overflow > 0) {
        in->head = (in->head + overflow) % RingBytes;
        in->size -= overflow;
    }
    qsizetype tail = (in->head + in->size) % RingBytes;
    // The write is split where the ring ends; the second copy has length 0 when nothing wraps.
    const qsizetype first = std::min(bytes, RingBytes - tail);
    std::memcpy(in->ring.data() + tail, data, size_t(first));
    std::memcpy(in->ring.data(), data + first, size_t(bytes - first));
    in->size += bytes;
}

void LoopbackMixer::start(qint64 nowMs)
{
    // Resets the clock and empties the rings, so audio pushed before the start is not mixed into
    // the first frames.
    startMs = nowMs;
    framesCut = 0;
    for (Input& i : inputs) {
        i.head = 0;
        i.size = 0;
    }
}

void LoopbackMixer::mixFrameInto(char* frame)
{
    std::fill(accumulator.begin(), accumulator.end(), 0);
    qint32* acc = accumulator.data();
    for (Input& in : inputs) {
        const qsizetype take = std::min<qsizetype>(in.size, LoopbackFrameBytes);
        // The ring's audio in at most two runs: up to its end, then from its start.
        const qsizetype first = std::min(take, RingBytes - in.head);
        addSamples(acc, in.ring.constData() + in.head, first);
        // The offset is halved because acc counts 16-bit samples while first counts bytes.
        addSamples(acc + first / 2, in.ring.constData(), take - first);
        in.head = (in.head + take) % RingBytes;
        in.size -= take;
    }
    for (int s = 0; s < LoopbackFrameSamples * 2; ++s) {
        const qint16 v = qint16(std::clamp<qint32>(acc[s], std::numeric_limits<qint16>::min(),
                                                  std::numeric_limits<qint16>::max()));
        std::memcpy(frame + 2 * s, &v, 2);
    }
}

int LoopbackMixer::cut(qint64 nowMs, QByteArray& out, bool& skipped)
{
    skipped = false;
    const qint64 elapsed = nowMs - startMs - CutDelayMs;
    if (elapsed < 0)
        return 0;
    // Frame n covers [n * 20, n * 20 + 20) ms of the clock and is cut CutDelayMs after its end.
    const qint64 due = elapsed / 20;
    // With elapsed at 65, due is 3, so frames 0 to 2 are complete; if one was cut before, two
    // remain.
    qint64 count = due - framesCut;
    if (count <= 0)
        return 0;
    if (count > MaxFramesPerCut) {
        // The caller was away for long: what piled up is stale, only the newest frame goes out.
        skipped = true;
        for (Input& in : inputs) {
            const qsizetype keep = std::min<qsizetype>(in.size, LoopbackFrameBytes);
            // Moves head past all but the newest keep bytes.
            in.head = (in.head + in.size - keep) % RingBytes;
            in.size = keep;
        }
        // Counts the skipped frames as cut; adding count below then brings framesCut to exactly
        // due.
        framesCut = due - 1;
        count = 1;
    }
    // Frames are appended, so what out already holds is kept.
    const qsizetype base = out.size();
    out.resize(base + count * LoopbackFrameBytes);
    for (qint64 f = 0; f < count; ++f) {
        // The allowance shrinks with each frame cut. For three due frames it is 8 frames of audio
        // at first and 6 at the last, which leaves at most 5 frames, 100 ms, waiting afterwards.
        const qsizetype allowed = (count - f) * LoopbackFrameBytes + MaxLagBytes;
        for (Input& in : inputs) {
            if (in.size > allowed) {
                const qsizetype drop = (in.size - allowed) & ~qsizetype(3);
                in.head = (in.head + drop) % RingBytes;
                in.size -= drop;
            }
        }
        mixFrameInto(out.data() + base + f * LoopbackFrameBytes);
    }
    framesCut += count;
    return int(count);
}

LoopbackStatus SyntheticLoopbackAudio::activate(quint32 pid, Scope scope, const std::function<bool()>& interrupted)
{
    ++log->activations;
    log->pid = pid;
    log->excludeTree = scope == Scope::ExcludeProcessTree;
    // The call is logged before this check, so an interrupted activation still counts;
    // interruption also wins over a configured failure.
    if (interrupted && interrupted())
        return {loopback::Aborted, "activate"};
    if (failStage == "activate")
        return {failCode, "activate"};
    return {};
}

LoopbackStatus SyntheticLoopbackAudio::start()
{
    if (failStage == "start")
        return {failCode, "start"};
    return {};
}

LoopbackStatus SyntheticLoopbackAudio::read(QByteArray& frames, bool& discontinuity)
{
    discontinuity = false;
    if (failStage == "read" && goodReads >= readsBeforeFailure)
        return {failCode, "read"};
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // Too early for the next frame: success with nothing appended. A negative lastFrameMs lets the
    // first read through at once.
    if (intervalMs > 0 && lastFrameMs >= 0 && now - lastFrameMs < intervalMs)
        return {};
    lastFrameMs = now;
    ++goodReads;
    ++log->reads;
    // A negative maxFrames means no limit. frameIndex carries on across reads, so the limit
    // applies to the total.
    for (int i = 0; i < framesPerRead && (maxFrames < 0 || frameIndex < maxFrames); ++i) {
        QByteArray frame = generate ? generate(frameIndex) : QByteArray();
        ++frameIndex;
        // Pads a short frame with zeros and cuts a long one; without a generator the frame is pure
        // silence.
        frame.resize(LoopbackFrameBytes, 0);
        frames += frame;
    }
    return {};
}

void SyntheticLoopbackAudio::stop()
{
    ++log->stops;
}

} // namespace platform
