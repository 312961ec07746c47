#include "audio/playback_ring.h"

#include <QAudioSink>

#include <algorithm>
#include <cstring>
#include <utility>

PlaybackRing::PlaybackRing(const QAudioFormat& format, qsizetype capacityBytes, QObject* parent)
    : QIODevice(parent)
    , frameBytes(std::max(1, format.bytesPerFrame()))
    , periodBytes(format.bytesForDuration(20000))
    , silenceByte(format.sampleFormat() == QAudioFormat::UInt8 ? char(0x80) : char(0))
    , restAfterBytes(format.bytesForDuration(RestAfterUs))
{
    buffer.resize(size_t(std::max<qsizetype>(0, capacityBytes) / frameBytes * frameBytes));
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

qsizetype PlaybackRing::queuedInServer() const
{
    if (!sink)
        return 0;
    // A stopped or suspended sink reports no free space: nothing of it is playing either.
    const QAudio::State state = sink->state();
    if (state != QAudio::ActiveState && state != QAudio::IdleState)
        return 0;
    return std::clamp<qsizetype>(sink->bufferSize() - sink->bytesFree(), 0, sink->bufferSize());
}

qsizetype PlaybackRing::room() const
{
    const qsizetype free = capacity() - count;
    if (aheadLimit < 0)
        return free;
    return std::clamp<qsizetype>(aheadLimit - count - queuedInServer(), 0, free);
}

qint64 PlaybackRing::readData(char* data, qint64 maxSize)
{
    qsizetype wanted = qsizetype(std::max<qint64>(0, maxSize)) / frameBytes * frameBytes;
    // Nothing left on the server's side of a stream that had played: it ran dry.
    if (sink && handedOut >= sink->bufferSize() && sink->bytesFree() >= sink->bufferSize())
        ++serverDry;
    // Qt 6.4 reads one 20 ms period at a time while the server has room for a whole one, so a
    // server buffer of no whole number of periods is never filled up, and a stream that waits for
    // a full buffer before it starts (PulseAudio's pre-buffering) never starts. The odd part goes
    // first, while more reads of this round follow.
    if (sink && periodBytes > 0) {
        const qsizetype writable = sink->bytesFree();
        const qsizetype odd = writable % periodBytes / frameBytes * frameBytes;
        if (writable >= 2 * periodBytes && odd > 0)
            wanted = std::min(wanted, odd);
    }
    if (wanted == 0)
        return 0;
    if (count == 0) {
        if (rest || (restAfterBytes > 0 && dryBytes >= restAfterBytes)) {
            rest = true;
            return 0;
        }
        std::memset(data, silenceByte, size_t(wanted));
        handedOut += wanted;
        silenceOut += wanted;
        dryBytes += wanted;
        return wanted;
    }
    dryBytes = 0;
    const qsizetype take = std::min(wanted, count);
    const qsizetype first = std::min(take, capacity() - head);
    std::memcpy(data, buffer.data() + head, size_t(first));
    std::memcpy(data + first, buffer.data(), size_t(take - first));
    head = (head + take) % capacity();
    count -= take;
    handedOut += take;
    return take;
}

qint64 PlaybackRing::writeData(const char* data, qint64 size)
{
    const qsizetype take = qsizetype(std::min<qint64>(std::max<qint64>(0, size), room())) / frameBytes * frameBytes;
    if (take == 0)
        return 0;
    const qsizetype tail = (head + count) % capacity();
    const qsizetype first = std::min(take, capacity() - tail);
    std::memcpy(buffer.data() + tail, data, size_t(first));
    std::memcpy(buffer.data(), data + first, size_t(take - first));
    count += take;
    if (std::exchange(rest, false))
        emit readyRead();
    return take;
}

PlaybackRing* startRingSink(QAudioSink* sink, qint64 deviceUs, qint64 ringUs, qint64 aheadUs)
{
    const QAudioFormat format = sink->format();
    auto* ring = new PlaybackRing(format, format.bytesForDuration(ringUs), sink);
    ring->setReader(sink);
    if (aheadUs > 0)
        ring->setAheadLimit(format.bytesForDuration(aheadUs));
    sink->setBufferSize(format.bytesForDuration(deviceUs));
    sink->start(ring);
    // A stream that did not open leaves the sink stopped with an error.
    if (sink->state() == QAudio::StoppedState || sink->error() == QAudio::OpenError
        || sink->error() == QAudio::FatalError) {
        delete ring;
        return nullptr;
    }
    return ring;
}
