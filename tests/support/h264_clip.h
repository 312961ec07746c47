#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QSize>

#include "tests/support/video_pattern.h"

#include <functional>

// H.264 test material made with libx264 through libavcodec, independent of the project's own
// encoder, so decoding is tested against a reference stream.
namespace testsupport {

struct H264Frame
{
    QByteArray data;
    bool isKey = false;
};

struct H264ClipOptions
{
    QSize size{416, 240}; // the smallest multiple of 16 that carries the pattern's number
    int frames = 1;
    // Frames that start afresh (IDR, with the parameter sets); all others predict from the last.
    QList<int> keyFrames{0};
    // Coefficients the RGB pictures are converted to YUV with, and whether the stream says so.
    bool convertBt709 = false;
    bool flagBt709 = false;
    bool fullRange = false;
    int crf = 20;
    // Mid-grey pictures written straight into the planes: no RGB picture of the full size is
    // made, which matters for the very large sizes.
    bool flatGrey = false;
    // Picture of frame i; empty: the test pattern numbered `firstNumber + i`.
    std::function<QImage(int index)> picture;
    quint32 firstNumber = 0;
};

// Encodes the clip; every input frame gives exactly one output frame. Empty on failure.
QList<H264Frame> encodeH264Clip(const H264ClipOptions& options);

// Keeps the codecs' own log lines (encoder summaries, warnings about broken test input) off the
// test output.
void quietCodecLogs();

// Mean colour of the picture's central quarter.
QColor centreColour(const QImage& picture);

} // namespace testsupport
