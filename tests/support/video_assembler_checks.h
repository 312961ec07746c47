/*
 * Recounts an assembler's buffers from the fragments up and compares the result with the counters
 * it keeps. Each open frame is checked first and adds its bytes to a sum, which is then held
 * against the buffered total; the remembered ids come last. The first mismatch returns, so later
 * ones go unreported.
 */
#pragma once

#include "video/video_packets.h"

#include <QString>

namespace testsupport {

// The memory bounds and bookkeeping an assembler must keep after every operation; empty when
// they hold, else what is broken. Header-only so the fuzzers can use it without the test library.
inline QString assemblerInvariantViolation(const VideoAssembler& assembler)
{
    if (assembler.assemblies.size() > VideoAssembler::MaxOpenFrames)
        return QStringLiteral("more than 16 open frames");
    qint64 sum = 0;
    for (auto it = assembler.assemblies.cbegin(); it != assembler.assemblies.cend(); ++it) {
        const VideoAssembler::Assembly& a = it.value();
        qint64 bytes = 0;
        for (const QByteArray& piece : a.fragments)
            bytes += piece.size();
        if (bytes != a.bytes)
            return QStringLiteral("frame %1 counts %2 bytes, holds %3").arg(it.key()).arg(a.bytes).arg(bytes);
        if (a.bytes > VideoAssembler::MaxFrameBytes)
            return QStringLiteral("frame %1 above its byte limit").arg(it.key());
        // A frame is open only while a fragment is missing: with a total of 3 it may hold 1 or 2,
        // and with a total of 1 it is never open.
        if (a.fragments.isEmpty() || a.fragments.size() >= a.total)
            return QStringLiteral("frame %1 open with %2 of %3 fragments").arg(it.key()).arg(a.fragments.size()).arg(a.total);
        // Keys are sorted, so the two ends bound them all; both calls need the non-empty map
        // ensured above.
        if (a.fragments.lastKey() >= a.total || a.fragments.firstKey() < 0)
            return QStringLiteral("frame %1 holds an index outside its count").arg(it.key());
        if (assembler.finishedIds.contains(it.key()))
            return QStringLiteral("frame %1 open and finished").arg(it.key());
        sum += a.bytes;
    }
    if (sum != assembler.bufferedBytes)
        return QStringLiteral("buffered %1, frames hold %2").arg(assembler.bufferedBytes).arg(sum);
    if (assembler.bufferedBytes > VideoAssembler::MaxBufferedBytes)
        return QStringLiteral("buffered bytes above 8 MiB");
    if (assembler.finishedOrder.size() > VideoAssembler::MaxRemembered)
        return QStringLiteral("more than 256 remembered ids");
    if (assembler.finishedOrder.size() != assembler.finishedIds.size())
        return QStringLiteral("remembered ids and their order differ");
    // With the sizes equal, looking one way is enough as long as the order holds no id twice.
    for (const quint32 id : assembler.finishedOrder) {
        if (!assembler.finishedIds.contains(id))
            return QStringLiteral("remembered id %1 missing from the set").arg(id);
    }
    return {};
}

} // namespace testsupport
