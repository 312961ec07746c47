#pragma once

#include "app/logger.h"

#include <QAudioFormat>
#include <QString>

// The device format as the capture and the output traces show it (the spelling is the log's own).
inline QString formatTraceText(const QAudioFormat& format)
{
    return QStringLiteral("audio fromat: %1, rate -- %2, channels-- %3, bytePerSample -- %4 ")
        .arg(int(format.sampleFormat()))
        .arg(format.sampleRate())
        .arg(format.channelCount())
        .arg(format.bytesPerSample());
}
