#pragma once

#include "app/logger.h"

#include <QAudioFormat>
#include <QString>

// The voice engine's method lines: "[signature] — text", or "[signature] - text" for the
// lines that have always been written with a hyphen.
enum class LogDash { Em, Hyphen };

inline void logMethodLine(const QString& signature, const QString& text, LogMessageTypes level,
                          LogDash dash = LogDash::Em)
{
    // One arg() call: a "%1" inside the text (a device name, a nickname) stays as it is.
    Logger::Log(QStringLiteral("[%1] %2 %3")
                    .arg(signature, dash == LogDash::Em ? QStringLiteral("—") : QStringLiteral("-"), text),
                level);
}

// The device format as the capture and the output traces show it (the spelling is the log's own).
inline QString formatTraceText(const QAudioFormat& format)
{
    return QStringLiteral("audio fromat: %1, rate -- %2, channels-- %3, bytePerSample -- %4 ")
        .arg(int(format.sampleFormat()))
        .arg(format.sampleRate())
        .arg(format.channelCount())
        .arg(format.bytesPerSample());
}
