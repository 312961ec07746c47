#pragma once

#include "video/stream_window.h"
#include "video/video_packets.h"

#include "tests/support/h264_clip.h"

namespace testsupport {

// Hands a frame to a viewer window as the session would: its 800-byte fragments in order.
inline void feedWindow(Stream_Window& window, quint32 id, const H264Frame& frame, qint64 timestamp)
{
    for (const VideoFragment& f : VideoPacketizer::split(EncodedVideoFrame{frame.data, id, frame.isKey, timestamp}, 800))
        window.onVideoMessageReceived(f.data, f.frameId, f.fragmentIndex, f.totalFragments, f.isKeyFragment,
                                      f.timestamp);
}

} // namespace testsupport
