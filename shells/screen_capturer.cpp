/*
 * Keeps the capture state: starting records the mode and window, stopping clears the flag, and
 * feedback adjusts the key interval in between.
 */
#include "shells/screen_capturer.h"

#include "shells/video_encoder.h"

#include <algorithm>

Screen_Capturer::Screen_Capturer(QObject* parent,
                                 std::function<QImage(Screen_Capturer::CaptureMode, WId)> captureOverrideArg,
                                 std::function<std::unique_ptr<VideoEncoderBackend>(QString const&)>)
    : QObject(parent), captureOverride(std::move(captureOverrideArg)),
      encoderCandidates(VideoEncoder::automaticCandidates())
{
}

Screen_Capturer::~Screen_Capturer() = default;

bool Screen_Capturer::StartCapture(Screen_Capturer::CaptureMode modeArg, WId windowArg)
{
    // A second start succeeds but keeps the first mode and window; stop first to switch.
    if (capturing)
        return true;
    mode = modeArg;
    window = windowArg;
    capturing = true;
    return true;
}

void Screen_Capturer::StopCapture()
{
    capturing = false;
    // Feedback from one capture must not carry over into the next.
    keyIntervalSeconds = 1;
}

void Screen_Capturer::ApplyFeedback(int intervalSeconds, bool)
{
    // Kept within 1..10: 0 becomes 1 and 30 becomes 10.
    keyIntervalSeconds = std::clamp(intervalSeconds, 1, 10);
}
