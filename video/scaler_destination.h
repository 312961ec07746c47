#pragma once

#include <QByteArray>
#include <QImage>
#include <QtGlobal>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <memory>

struct AVFrame;

// Pictures libswscale may write into and read from. Its SIMD converters move whole vectors per
// row: into packed 32-bit pixels groups of 16 (up to 60 bytes past a row's last pixel), into a
// plane of planar or semi-planar YUV groups of 16 bytes, and they read packed 32-bit sources the
// same way. A row whose stride is exactly its pixels spills into the next one, and the last row
// past the buffer. Every row here starts at a stride rounded up to 64 bytes, which keeps every
// group inside the row's own stride, the last row included; buffers are sized by those strides.
// Every hand-over of a buffer to libswscale goes through this file.
namespace scaler {

inline constexpr int StrideAlignment = 64;

constexpr qsizetype paddedStride(qsizetype rowBytes)
{
    return (rowBytes + StrideAlignment - 1) / StrideAlignment * StrideAlignment;
}

// Where each plane of a picture lies in one buffer. Planes follow each other; each starts on a
// 64-byte boundary of the buffer.
struct Layout
{
    int planes = 0; // 0: no layout (unknown or paletted format, or a size out of range)
    int strides[4] = {};
    qsizetype offsets[4] = {};
    qsizetype planeBytes[4] = {}; // stride × the plane's rows
    qsizetype bytes = 0;          // the whole buffer

    bool isValid() const { return planes > 0; }
    // The planes' first rows in a buffer of at least `bytes` bytes.
    void pointers(uint8_t* base, uint8_t* data[4]) const;
};

Layout layout(AVPixelFormat format, int width, int height);

// One picture in a buffer of its own, for planar destinations that are no AVFrame.
class Planes
{
public:
    // False (and nothing held) when the layout is invalid or memory is short.
    bool allocate(AVPixelFormat format, int width, int height);

    uint8_t* data[4] = {};
    int linesize[4] = {};
    const Layout& layout() const { return m_layout; }

private:
    struct Free
    {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> buffer;
    Layout m_layout;
};

// A QImage::Format_RGB32 picture of the true size (B, G, R, 0xff in memory, libswscale's
// AV_PIX_FMT_BGRA) whose bytesPerLine is padded; its buffer goes with the image's last copy.
// Null for sizes below 1 or beyond what FFmpeg takes (av_image_check_size), or when memory is short.
QImage image(int width, int height);

// Makes `frame` hold writable buffers of this format and size with padded strides. Buffers it
// already holds are kept when they fit and are not shared; else they are dropped unread (the
// scaler overwrites the whole picture, so nothing is copied). A negative FFmpeg error on failure.
int writableFrame(AVFrame* frame, AVPixelFormat format, int width, int height);

// Rows of a 32-bit picture libswscale may read whole vectors from: the image's own when its
// stride already has the room, else a padded copy in `scratch` (resized as needed, reused).
struct SourceRows
{
    const uint8_t* data = nullptr;
    int stride = 0;
};
SourceRows sourceRows(const QImage& image, QByteArray& scratch);

} // namespace scaler
