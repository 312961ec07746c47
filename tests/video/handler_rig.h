#pragma once

#include "video/video_handler.h"
#include "video/video_packets.h"

#include "tests/support/h264_clip.h"

#include <QSignalSpy>
#include <QSignalSpy>
#include <QTest>

#include <optional>

namespace testsupport {

// A receive handler stepped on the test's own thread with a clock the test moves. Frames go in
// as the 800-byte fragments a sender cuts them into.
struct HandlerRig
{
    qint64 now = 10000;
    Video_Handler handler;
    QSignalSpy frames{&handler, &Video_Handler::frameReady};
    QSignalSpy keyRequests{&handler, &Video_Handler::keyframeRequested};
    QSignalSpy repairs{&handler, &Video_Handler::fragmentsRequested};
    QSignalSpy errors{&handler, &Video_Handler::decoderError};
    QSignalSpy drops{&handler, &Video_Handler::frameDropped};
    QSignalSpy metrics{&handler, &Video_Handler::metricsUpdated};
    QSignalSpy statistics{&handler, &Video_Handler::statisticsUpdated};

    HandlerRig()
    {
        handler.setClock([this] { return now; });
        handler.startProcessing();
    }

    static QList<VideoFragment> fragmentsOf(quint32 id, const QByteArray& data, bool key, qint64 timestamp)
    {
        return VideoPacketizer::split(EncodedVideoFrame{data, id, key, timestamp}, 800);
    }

    void send(const VideoFragment& f)
    {
        handler.processVideoPacket(f.data, f.frameId, f.fragmentIndex, f.totalFragments, f.isKeyFragment, f.timestamp);
    }

    // Every fragment of a frame, in order; the timestamp defaults to 33 ms per id.
    void feed(quint32 id, const QByteArray& data, bool key, std::optional<qint64> timestamp = {})
    {
        for (const VideoFragment& f : fragmentsOf(id, data, key, timestamp.value_or(qint64(id) * 33)))
            send(f);
    }
    void feed(quint32 id, const H264Frame& frame) { feed(id, frame.data, frame.isKey); }

    void advance(qint64 ms)
    {
        now += ms;
        handler.drain();
    }

    // Ids of the decoded frames, in the order they were handed on.
    QList<quint32> decodedIds() const
    {
        QList<quint32> ids;
        for (const QList<QVariant>& args : frames)
            ids << quint32(args.at(2).toInt());
        return ids;
    }
    QImage lastPicture() const { return frames.isEmpty() ? QImage() : frames.last().at(0).value<QImage>(); }
};

// A clip of `count` frames of `size`, key frames where asked, numbered from `first`.
inline QList<H264Frame> clip(int count, QList<int> keys = {0}, QSize size = QSize(416, 240), quint32 first = 0)
{
    H264ClipOptions options;
    options.size = size;
    options.frames = count;
    options.keyFrames = keys;
    options.firstNumber = first;
    return encodeH264Clip(options);
}

} // namespace testsupport
