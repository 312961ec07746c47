#pragma once

#include "session/udp_wrapper.h"
#include "video/screen_capturer.h"

#include <chrono>

// The glass benches' sender: libx264 at 30 per second, CRF 20, 800-byte payloads, capture times
// on the monotonic clock (comparable with the pattern window's draw times), wired to `sender`.
inline void setUpGlassCapturer(Screen_Capturer& capturer, int quality, Udp_Wrapper* sender)
{
    capturer.setTestHooks(Screen_Capturer::TestHooks{
        [] { return qint64(std::chrono::steady_clock::now().time_since_epoch().count()); }, false});
    capturer.setFps(30);
    capturer.setCrf(20);
    capturer.setPayloadSize(800);
    capturer.setQuality(quality);
    capturer.setEncoderCandidates({QStringLiteral("libx264")});
    QObject::connect(&capturer, &Screen_Capturer::videoPacketReady, sender, &Udp_Wrapper::SendVideo);
    QObject::connect(sender, &Udp_Wrapper::VideoFeedback, &capturer, &Screen_Capturer::ApplyFeedback);
}
