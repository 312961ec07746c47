#pragma once

#include <QString>

extern "C" {
#include <libavutil/error.h>
}

#include <cstring>

// The library's text for an FFmpeg error code, e.g. "Invalid data found when processing input".
// Header-only, so code that links FFmpeg but not the video library can use it too.
inline QString ffmpegErrorText(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    const void* end = std::memchr(buffer, 0, sizeof buffer);
    return QString::fromUtf8(buffer, end ? static_cast<const char*>(end) - buffer : qsizetype(sizeof buffer));
}
