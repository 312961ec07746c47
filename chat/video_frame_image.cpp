/*
 * Turns a video frame into a QImage by mapping its memory and picking a conversion by pixel
 * format. The four YUV layouts share one routine and differ only in where U and V start and how
 * far apart their samples lie. Packed formats are wrapped as an image and copied. Whatever yields
 * no image falls back to the frame's own toImage().
 */
#include "chat/video_frame_image.h"

#include <QVideoFrame>
#include <QVideoFrameFormat>

namespace {

struct YuvMatrix
{
    int rv, gu, gv, bu; // 16.16 fixed point, on luma scaled to full range
};

// BT.601 or BT.709, limited range (the decoders' usual output).
YuvMatrix matrixFor(QVideoFrameFormat::ColorSpace space)
{
    if (space == QVideoFrameFormat::ColorSpace_BT709)
        return {117489, -13975, -34925, 138438};
    return {104597, -25675, -53279, 132201};
}

inline uchar clamp255(int v)
{
    return uchar(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Rows of Y and interleaved or separate U and V planes at half resolution both ways.
QImage yuv420(const QVideoFrame& frame, const uchar* u, const uchar* v, int chromaStep, int chromaStride)
{
    const int width = frame.width();
    const int height = frame.height();
    const YuvMatrix m = matrixFor(frame.surfaceFormat().colorSpace());
    QImage image(width, height, QImage::Format_RGB32);
    const uchar* y = frame.bits(0);
    const int yStride = frame.bytesPerLine(0);
    for (int row = 0; row < height; ++row) {
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
        const uchar* yRow = y + row * yStride;
        // Two rows and two columns share one chroma sample: rows 4 and 5 both read chroma row 2.
        const uchar* uRow = u + (row / 2) * chromaStride;
        const uchar* vRow = v + (row / 2) * chromaStride;
        for (int x = 0; x < width; ++x) {
            // With neutral chroma (128), Y = 126 gives 110 * 76309 = 8393990, and >> 16 makes 128.
            // Y below 16 goes negative, hence the clamping.
            const int luma = (yRow[x] - 16) * 76309; // 255 / 219 in 16.16
            const int cu = uRow[(x / 2) * chromaStep] - 128;
            const int cv = vRow[(x / 2) * chromaStep] - 128;
            out[x] = qRgb(clamp255((luma + m.rv * cv) >> 16), clamp255((luma + m.gu * cu + m.gv * cv) >> 16),
                          clamp255((luma + m.bu * cu) >> 16));
        }
    }
    return image;
}

} // namespace

QImage videoFrameImage(const QVideoFrame& input)
{
    QVideoFrame frame = input;
    // map() comes last, so a frame that fails an earlier test is never left mapped.
    if (!frame.isValid() || frame.handleType() != QVideoFrame::NoHandle || !frame.map(QVideoFrame::ReadOnly))
        return input.toImage();
    QImage image;
    const int width = frame.width();
    const int height = frame.height();
    switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_YUV420P:
        image = yuv420(frame, frame.bits(1), frame.bits(2), 1, frame.bytesPerLine(1));
        break;
    case QVideoFrameFormat::Format_YV12:
        // YV12 stores V before U, so the planes swap.
        image = yuv420(frame, frame.bits(2), frame.bits(1), 1, frame.bytesPerLine(1));
        break;
    case QVideoFrameFormat::Format_NV12:
        image = yuv420(frame, frame.bits(1), frame.bits(1) + 1, 2, frame.bytesPerLine(1));
        break;
    case QVideoFrameFormat::Format_NV21:
        image = yuv420(frame, frame.bits(1) + 1, frame.bits(1), 2, frame.bytesPerLine(1));
        break;
    default: {
        const QImage::Format format = QVideoFrameFormat::imageFormatFromPixelFormat(frame.pixelFormat());
        // The image only borrows the mapped memory, so it needs the deep copy before unmap().
        if (format != QImage::Format_Invalid)
            image = QImage(frame.bits(0), width, height, frame.bytesPerLine(0), format).copy();
        break;
    }
    }
    frame.unmap();
    return image.isNull() ? input.toImage() : image;
}
