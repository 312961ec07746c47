#pragma once

#include <QImage>

class QVideoFrame;

// The picture of a decoded video frame. Frames in memory in the common formats (planar or
// semi-planar YUV 4:2:0, packed RGB) are converted on the CPU, so showing them needs no graphics
// context; anything else goes through the multimedia library's own conversion.
QImage videoFrameImage(const QVideoFrame& frame);
