/*
 * Cuts encoded frames into fragments for sending and joins received fragments back into frames.
 * `add` first ages out stale assemblies, then puts the fragment into the assembly of its frame id,
 * and the fragment that fills the last gap returns the whole frame. Completion, expiry and
 * conflicting fragments all end in `discard`, which keeps `bufferedBytes` and the loss counter in
 * step with `assemblies` and records the id, so that late fragments cannot reopen the frame.
 * `takeRepairRequest` works on the same assemblies and picks one that has stalled.
 */
#include "video/video_packets.h"

QList<VideoFragment> VideoPacketizer::split(const EncodedVideoFrame& frame, int payloadSize)
{
    QList<VideoFragment> fragments;
    const qsizetype size = frame.data.size();
    if (payloadSize < MinPayloadSize || payloadSize > MaxPayloadSize || size == 0 || size > MaxFrameBytes)
        return fragments;
    // Rounds up: 1601 bytes at 800 per piece give (1601 + 799) / 800 = 3 pieces, the last holding
    // 1 byte.
    const qsizetype count = (size + payloadSize - 1) / payloadSize;
    // At 800 bytes the largest frame makes exactly 4096 pieces, so this limit matters for smaller
    // payloads: at 256 it refuses frames above 1,048,576 bytes.
    if (count > MaxFragments)
        return fragments;

    fragments.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        VideoFragment fragment;
        fragment.data = frame.data.mid(i * payloadSize, payloadSize);
        fragment.frameId = frame.frameId;
        fragment.fragmentIndex = quint16(i);
        fragment.totalFragments = quint16(count);
        fragment.isKeyFragment = frame.isKey ? 1 : 0;
        fragment.timestamp = frame.timestamp;
        fragments.append(std::move(fragment));
    }
    return fragments;
}

std::optional<EncodedVideoFrame> VideoAssembler::add(const VideoFragment& fragment, qint64 nowMs)
{
    expire(nowMs);

    const qsizetype payload = fragment.data.size();
    if (fragment.totalFragments == 0 || fragment.totalFragments > MaxFragments ||
        fragment.fragmentIndex >= fragment.totalFragments || payload == 0 || payload > MaxPayloadBytes)
        return std::nullopt;
    if (finishedIds.contains(fragment.frameId))
        return std::nullopt;

    auto it = assemblies.find(fragment.frameId);
    if (it == assemblies.end()) {
        // A full table refuses the new frame instead of evicting an open one. The id is not
        // remembered, so a later fragment can still open the frame once there is room.
        if (assemblies.size() >= MaxOpenFrames)
            return std::nullopt;
        Assembly assembly;
        assembly.total = fragment.totalFragments;
        assembly.isKey = fragment.isKeyFragment;
        assembly.timestamp = fragment.timestamp;
        assembly.firstArrivalMs = nowMs;
        it = assemblies.insert(fragment.frameId, std::move(assembly));
    } else if (fragment.totalFragments != it->total || fragment.isKeyFragment != it->isKey ||
               fragment.timestamp != it->timestamp) {
        // The first fragment seen fixes the count, key flag and timestamp. A mismatch costs the
        // whole frame, and its id stays blocked while it is remembered.
        discard(fragment.frameId);
        return std::nullopt;
    }

    Assembly& assembly = it.value();
    const int index = fragment.fragmentIndex;
    const auto held = assembly.fragments.constFind(index);
    if (held != assembly.fragments.constEnd()) {
        // A repeat with the same bytes is harmless; different bytes mean the frame cannot be trusted.
        if (held.value() != fragment.data)
            discard(fragment.frameId);
        return std::nullopt;
    }
    if (assembly.bytes + payload > MaxFrameBytes || bufferedBytes + payload > MaxBufferedBytes) {
        discard(fragment.frameId);
        return std::nullopt;
    }

    assembly.fragments.insert(index, fragment.data);
    ++receivedFragments;
    // True only for an index named in an earlier repair request; an original that was merely late
    // counts as recovered too.
    if (assembly.requested.remove(index))
        ++recoveredFragments;
    assembly.bytes += payload;
    assembly.lastArrivalMs = nowMs;
    bufferedBytes += payload;

    // Held indexes are distinct and below the total, so the count alone proves that none is
    // missing.
    if (assembly.fragments.size() < assembly.total)
        return std::nullopt;

    EncodedVideoFrame frame;
    frame.data.reserve(assembly.bytes);
    // The map iterates by ascending index, which restores the order whatever order the pieces
    // arrived in.
    for (const QByteArray& piece : std::as_const(assembly.fragments))
        frame.data.append(piece);
    frame.frameId = fragment.frameId;
    frame.isKey = assembly.isKey != 0;
    frame.timestamp = assembly.timestamp;
    discard(fragment.frameId); // nothing is missing, so no loss is counted
    return frame;
}

int VideoAssembler::expire(qint64 nowMs)
{
    // Ids are collected first because `discard` erases from the map being walked.
    QList<quint32> old;
    for (auto it = assemblies.cbegin(); it != assemblies.cend(); ++it) {
        if (nowMs - it->firstArrivalMs >= maxAgeMs)
            old.append(it.key());
    }
    for (const quint32 id : std::as_const(old))
        discard(id);
    return int(old.size());
}

void VideoAssembler::discard(quint32 frameId)
{
    const auto it = assemblies.find(frameId);
    if (it != assemblies.end()) {
        // Counts what never arrived: a frame of 10 fragments with 7 held adds 3.
        lostFragments += quint64(it->total - it->fragments.size());
        bufferedBytes -= it->bytes;
        assemblies.erase(it);
    }
    remember(frameId);
}

void VideoAssembler::discardThrough(quint32 frameId)
{
    QList<quint32> through;
    for (auto it = assemblies.cbegin(); it != assemblies.cend(); ++it) {
        // The map is sorted by unsigned id, not by age, so every entry is tested. With frameId 2,
        // id 4294967295 gives a difference of -3 and is dropped as older.
        if (frameIdAtOrBefore(it.key(), frameId))
            through.append(it.key());
    }
    for (const quint32 id : std::as_const(through))
        discard(id);
}

void VideoAssembler::remember(quint32 frameId)
{
    // A second entry in `finishedOrder` would make the id forgotten when the first one is evicted.
    if (finishedIds.contains(frameId))
        return;
    finishedIds.insert(frameId);
    finishedOrder.append(frameId);
    if (finishedOrder.size() > MaxRemembered)
        finishedIds.remove(finishedOrder.takeFirst());
}

void VideoAssembler::clear()
{
    assemblies.clear();
    finishedIds.clear();
    finishedOrder.clear();
    bufferedBytes = 0;
}

VideoAssembler::RepairRequest VideoAssembler::takeRepairRequest(qint64 nowMs)
{
    RepairRequest request;
    auto chosen = assemblies.end();
    for (auto it = assemblies.begin(); it != assemblies.end(); ++it) {
        const qint64 age = nowMs - it->firstArrivalMs;
        // A frame qualifies when it is 20 to 120 ms old, has been quiet for 12 ms and was not
        // asked for in the last 30 ms. With fragments at 0 and 5 ms it can be asked for at 20 and,
        // if still quiet, again at 50.
        if (age < 20 || age > 120 || nowMs - it->lastArrivalMs < 12 || nowMs - it->lastRepairRequestMs < 30 ||
            it->repairRequests >= MaxRepairRequests)
            continue;
        // Ascending id order, so a strict comparison keeps the lower id among equal arrivals.
        if (chosen == assemblies.end() || it->firstArrivalMs < chosen->firstArrivalMs)
            chosen = it;
    }
    if (chosen == assemblies.end())
        return request;

    Assembly& assembly = chosen.value();
    // Each request scans from index 0 again, so the lowest gaps still open are named first.
    for (int index = 0; index < assembly.total && request.missing.size() < MaxRepairIndices; ++index) {
        if (!assembly.fragments.contains(index)) {
            request.missing.append(index);
            assembly.requested.insert(index);
        }
    }
    ++assembly.repairRequests;
    assembly.lastRepairRequestMs = nowMs;
    request.frameId = chosen.key();
    request.valid = true;
    return request;
}

qint64 VideoAssembler::missingFragments() const
{
    qint64 missing = 0;
    for (const Assembly& assembly : assemblies)
        missing += assembly.total - assembly.fragments.size();
    return missing;
}
