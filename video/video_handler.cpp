/*
 * Turns video packets into decoded pictures: packets posted from callers are joined into frames,
 * complete frames wait in `ready`, and `drain` decodes them in id order and emits them. Decoding
 * starts at a keyframe and then goes on with the next id; a gap is bridged by the newest waiting
 * keyframe, or by asking for a new one. `drain` runs after each completed frame and on a timer, so
 * that timeouts and requests proceed while no packets arrive. `startProcessing` must come first,
 * since packets are ignored until then. The buffer, decoder and counters carry no lock and rely on
 * running on this object's thread.
 */
#include "video/video_handler.h"

#include <QMetaObject>
#include <QTimer>

#include <cmath>

Video_Handler::Video_Handler(QObject* parent)
    : QObject(parent)
{
    assembler.maxAgeMs = 1500;
    clock.start();
    drainTimer = new QTimer(this);
    drainTimer->setInterval(DrainIntervalMs);
    connect(drainTimer, &QTimer::timeout, this, &Video_Handler::drain);
    statsTimer = new QTimer(this);
    statsTimer->setInterval(StatisticsIntervalMs);
    connect(statsTimer, &QTimer::timeout, this, &Video_Handler::statisticsTick);
}

Video_Handler::~Video_Handler() = default;

// The statistics span restarts here because a start time taken from the former clock can't be
// compared with the new one.
void Video_Handler::setClock(MonotonicClock clock_)
{
    clockOverride = std::move(clock_);
    statsStartMs = nowMs();
}

qint64 Video_Handler::nowMs() const
{
    return clockOverride ? clockOverride() : clock.elapsed();
}

// At least 1, because with 0 the fullness test in `processVideoPacket` would hold for an empty
// buffer and flush on every frame.
void Video_Handler::SetMaxJitterBufferSize(int frames)
{
    maxReadyFrames = qBound(1, frames, MaxReadyFrames);
}

void Video_Handler::SetMaxAssemblyTime(int ms)
{
    assembler.maxAgeMs = qBound(20, ms, 2000);
}

void Video_Handler::SetTargetFps(int fps)
{
    // The streamer's announced rate; no rule of the pipeline depends on it (frames are decoded as
    // soon as their predecessor is), so it is only accepted.
    Q_UNUSED(fps)
}

void Video_Handler::SetMaxFrameDelay(int ms)
{
    maxFrameDelayMs = qBound(20, ms, 500);
}

void Video_Handler::emptyReady()
{
    ready.clear();
    readyBytes = 0;
}

// Forgetting the last decoded frame matters as much as emptying the buffers: otherwise a stream
// that restarts at lower ids would be rejected as already decoded.
void Video_Handler::ClearBuffer()
{
    assembler.clear();
    emptyReady();
    waitingForKeyframe = true;
    haveDecodedFrame = false;
    decoder.reset();
}

void Video_Handler::Reset()
{
    ClearBuffer();
    droppedFrames = 0;
    decodedSinceStats = 0;
    lastKeyframeRequestMs = -1000;
    receivedAtLastStats = 0;
    lostAtLastStats = 0;
    // These totals and their `AtLastStats` baselines must be zeroed together; a baseline above its
    // total would wrap the unsigned difference in `statisticsTick`.
    assembler.receivedFragments = 0;
    assembler.lostFragments = 0;
    assembler.recoveredFragments = 0;
    statsStartMs = nowMs();
    lastFrameArrivalMs = -1;
    lastFrameTimestamp = 0;
    jitterMs = 0;
    decodeMs = 0;
}

void Video_Handler::startProcessing()
{
    Reset();
    processing = true;
    drainTimer->start();
    statsTimer->start();
}

void Video_Handler::stopProcessing()
{
    // Packets already posted to the event loop still arrive after this, and the cleared flag makes
    // `processVideoPacket` ignore them.
    processing = false;
    drainTimer->stop();
    statsTimer->stop();
    ClearBuffer();
}

void Video_Handler::enqueueVideoPacket(QByteArray packet, uint32_t id, uint16_t index, uint16_t count, uint8_t key,
                                       qlonglong timestamp)
{
    if (packet.size() > MaxPacketBytes)
        return;
    // Counting before testing keeps two threads from both taking the last slot. Each accepted
    // packet gives its slot back when its posted call runs, so the limit bounds what waits in the
    // event loop.
    if (inFlight.fetch_add(1) > MaxQueuedPackets - 1) {
        inFlight.fetch_sub(1);
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, packet = std::move(packet), id, index, count, key, timestamp]() mutable {
            inFlight.fetch_sub(1);
            processVideoPacket(std::move(packet), id, index, count, key, timestamp);
        },
        Qt::QueuedConnection);
}

void Video_Handler::processVideoPacket(QByteArray packet, uint32_t id, uint16_t index, uint16_t count, uint8_t key,
                                       qlonglong timestamp)
{
    if (!processing || (haveDecodedFrame && frameIdAtOrBefore(id, lastDecodedFrameId)))
        return;

    // Only the first fragment with a newer timestamp is measured, so the rest of a frame doesn't
    // count as jitter. Frames stamped 33 ms apart that arrive 50 ms apart differ by 17, which
    // moves a jitter of 0 to 17 / 16 = 1.0625.
    if (timestamp > lastFrameTimestamp) {
        const qint64 now = nowMs();
        if (lastFrameArrivalMs >= 0) {
            const double d = double((now - lastFrameArrivalMs) - (timestamp - lastFrameTimestamp));
            jitterMs += (std::abs(d) - jitterMs) * 0.0625;
        }
        lastFrameArrivalMs = now;
        lastFrameTimestamp = timestamp;
    }

    VideoFragment fragment;
    fragment.data = std::move(packet);
    fragment.frameId = id;
    fragment.fragmentIndex = index;
    fragment.totalFragments = count;
    fragment.isKeyFragment = key ? 1 : 0;
    fragment.timestamp = timestamp;
    std::optional<EncodedVideoFrame> complete = assembler.add(fragment, nowMs());
    if (!complete)
        return;

    // A frame id can complete again once it has left the assembler's remembered ids while its
    // first copy still waits: the copy it replaces leaves the byte count with it.
    const auto replaced = [this](quint32 frameId) -> qint64 {
        const auto existing = ready.find(frameId);
        return existing == ready.end() ? 0 : existing->second.data.size();
    };
    const qint64 size = complete->data.size();
    // A full buffer is flushed whole, since later frames depend on the ones thrown away. The new
    // frame is still stored below, so if it is a keyframe decoding resumes with it at once.
    if (int(ready.size()) >= maxReadyFrames || readyBytes - replaced(complete->frameId) + size > MaxReadyBytes) {
        emptyReady();
        waitingForKeyframe = true;
        decoder.reset();
        ++droppedFrames;
    }
    readyBytes += size - replaced(complete->frameId);
    ready[complete->frameId] =
        Ready{std::move(complete->data), complete->frameId, complete->isKey, complete->timestamp, nowMs()};
    drain();
}

// Compares ids through `frameIdAtOrBefore` rather than trusting the map's order. Returns
// `ready.end()` when no keyframe waits.
Video_Handler::ReadyMap::iterator Video_Handler::newestKeyFrame()
{
    auto newest = ready.end();
    for (auto it = ready.begin(); it != ready.end(); ++it)
        if (it->second.isKey && (newest == ready.end() || !frameIdAtOrBefore(it->first, newest->first)))
            newest = it;
    return newest;
}

void Video_Handler::drain()
{
    if (!processing)
        return;
    const qint64 now = nowMs();
    if (waitingForKeyframe && now - lastKeyframeRequestMs >= KeyframeRequestIntervalMs) {
        lastKeyframeRequestMs = now;
        emit keyframeRequested();
    }
    droppedFrames += assembler.expire(now);

    // Missing fragments are requested only for frames still ahead of the last decoded one; an
    // older frame could no longer be shown.
    const VideoAssembler::RepairRequest repair = assembler.takeRepairRequest(now);
    if (repair.valid && (!haveDecodedFrame || !frameIdAtOrBefore(repair.frameId, lastDecodedFrameId)))
        emit fragmentsRequested(repair.frameId, repair.missing);

    while (!ready.empty()) {
        auto candidate = ready.end();
        if (waitingForKeyframe) {
            candidate = newestKeyFrame();
        } else {
            // After frame 41 only 42 continues the stream. If 42 is absent but keyframe 45 waits,
            // decoding jumps to 45 with a fresh decoder, and the jump counts as one drop however
            // many ids it skips.
            candidate = ready.find(lastDecodedFrameId + 1);
            if (candidate == ready.end()) {
                candidate = newestKeyFrame();
                if (candidate != ready.end()) {
                    decoder.reset();
                    ++droppedFrames;
                }
            }
        }

        // Nothing is decodable yet, so the missing frame gets until the oldest waiting one has
        // aged `maxFrameDelayMs`. Then the first pass switches to waiting for a keyframe, and the
        // next, finding none, empties the buffer and leaves; the request goes out on a later
        // `drain`.
        if (candidate == ready.end()) {
            qint64 oldest = now;
            for (const auto& [id, frame] : ready)
                oldest = qMin(oldest, frame.receivedMs);
            if (now - oldest < maxFrameDelayMs)
                break;
            if (waitingForKeyframe) {
                emptyReady();
                ++droppedFrames;
                break;
            }
            waitingForKeyframe = true;
            decoder.reset();
            ++droppedFrames;
            continue;
        }

        // The frame leaves the map before decoding, so no iterator is held while the signals below
        // run slots that may clear the buffer.
        Ready frame = std::move(candidate->second);
        ready.erase(candidate);
        readyBytes -= frame.data.size();

        QImage image;
        QElapsedTimer timing;
        timing.start();
        const bool decoded = decoder.decode(frame.data, image);
        decodeMs = double(timing.nsecsElapsed()) / 1000000.0;

        if (decoded) {
            ++decodedSinceStats;
            lastDecodedFrameId = frame.frameId;
            waitingForKeyframe = false;
            haveDecodedFrame = true;
            assembler.discardThrough(frame.frameId);
            emit frameReady(image, frame.timestamp, int(frame.frameId));
        } else {
            waitingForKeyframe = true;
            // The reset keeps the decoder's `lastError`, so the text is still there for the signal
            // below.
            decoder.reset();
            ++droppedFrames;
            emit decoderError(decoder.lastError);
            emit frameDropped(frame.timestamp, DecodeFailureReason);
        }

        // Removes frames that a jump has passed, such as 43 and 44 after going from 41 to 45; they
        // would otherwise keep using up the count and byte limits.
        if (haveDecodedFrame) {
            for (auto it = ready.begin(); it != ready.end();) {
                if (frameIdAtOrBefore(it->first, lastDecodedFrameId)) {
                    readyBytes -= it->second.data.size();
                    it = ready.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
}

// Rate and loss cover the time since the last tick, while dropped and recovered counts run on
// since `Reset`. For example, 15 pictures in 500 ms give 30 fps, and 95 fragments received with 5
// lost give a loss of 5 percent.
void Video_Handler::statisticsTick()
{
    const qint64 now = nowMs();
    const qint64 span = qMax<qint64>(1, now - statsStartMs);
    const double fps = decodedSinceStats * 1000.0 / double(span);
    emit statisticsUpdated(int(ready.size()), assembler.openFrames(), droppedFrames, float(fps));

    const quint64 received = assembler.receivedFragments - receivedAtLastStats;
    const quint64 lost = assembler.lostFragments - lostAtLastStats;
    QJsonObject metrics;
    metrics.insert(QStringLiteral("decodedFps"), fps);
    metrics.insert(QStringLiteral("loss"), received + lost == 0 ? 0.0 : 100.0 * double(lost) / double(received + lost));
    metrics.insert(QStringLiteral("jitter"), jitterMs);
    metrics.insert(QStringLiteral("decodeMs"), decodeMs);
    metrics.insert(QStringLiteral("recovered"), qint64(assembler.recoveredFragments));
    metrics.insert(QStringLiteral("pending"), qint64(assembler.missingFragments()));
    emit metricsUpdated(metrics);

    statsStartMs = now;
    decodedSinceStats = 0;
    receivedAtLastStats = assembler.receivedFragments;
    lostAtLastStats = assembler.lostFragments;
}
