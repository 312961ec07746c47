#pragma once

#include <QStringList>

class VideoEncoder
{
public:
    // The encoder names tried in "auto" mode, in this order.
    static QStringList automaticCandidates()
    {
        return {QStringLiteral("h264_nvenc"), QStringLiteral("h264_qsv"), QStringLiteral("h264_amf"), QStringLiteral("libx264")};
    }
};
