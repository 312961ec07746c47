/*
 * Computes padded plane layouts and allocates or reuses buffers that follow them, for memory,
 * QImage and AVFrame destinations as well as for 32-bit sources. Everything rests on layout, which
 * rejects unusable formats and sizes by returning zero planes; the allocating functions check that
 * before touching memory.
 */
#include "video/scaler_destination.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdlib>
#include <cstring>

namespace scaler {

namespace {

uint8_t* allocateAligned(qsizetype bytes)
{
    // Sizes are multiples of the alignment: every plane is whole padded rows.
    return static_cast<uint8_t*>(std::aligned_alloc(StrideAlignment, size_t(bytes)));
}

void freeImageBuffer(void* buffer)
{
    std::free(buffer);
}

} // namespace

void Layout::pointers(uint8_t* base, uint8_t* data[4]) const
{
    for (int p = 0; p < 4; ++p)
        data[p] = p < planes ? base + offsets[p] : nullptr;
}

// For YUV420P at 100 by 50, rows of 100, 50 and 50 bytes get strides of 128, 64 and 64. The planes
// take 6400, 1600 and 1600 bytes at offsets 0, 6400 and 8000, 9600 bytes in all.
Layout layout(AVPixelFormat format, int width, int height)
{
    Layout out;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (!descriptor || (descriptor->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) != 0 || width < 1 ||
        height < 1 || av_image_check_size(unsigned(width), unsigned(height), 0, nullptr) < 0)
        return out;
    int rowBytes[4] = {};
    if (av_image_fill_linesizes(rowBytes, format, width) < 0)
        return out;
    ptrdiff_t strides[4] = {};
    for (int p = 0; p < 4 && rowBytes[p] > 0; ++p)
        strides[p] = ptrdiff_t(paddedStride(rowBytes[p]));
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, height, strides) < 0)
        return out;
    qsizetype offset = 0;
    for (int p = 0; p < 4 && sizes[p] > 0; ++p) {
        out.strides[p] = int(strides[p]);
        out.offsets[p] = offset;
        out.planeBytes[p] = qsizetype(sizes[p]);
        // Each plane's size is a multiple of its padded stride, so the next plane also starts on a
        // 64-byte boundary.
        offset += qsizetype(sizes[p]);
        out.planes = p + 1;
    }
    out.bytes = offset;
    return out;
}

void Planes::Free::operator()(uint8_t* p) const
{
    std::free(p);
}

bool Planes::allocate(AVPixelFormat format, int width, int height)
{
    // The old buffer goes first, so pointers taken from data earlier are invalid after this call
    // even if it fails.
    buffer.reset();
    m_layout = {};
    std::memset(data, 0, sizeof data);
    std::memset(linesize, 0, sizeof linesize);
    // Qualified because the member function layout hides the free function inside the class.
    const Layout wanted = scaler::layout(format, width, height);
    if (!wanted.isValid())
        return false;
    buffer.reset(allocateAligned(wanted.bytes));
    if (!buffer)
        return false;
    m_layout = wanted;
    m_layout.pointers(buffer.get(), data);
    std::memcpy(linesize, m_layout.strides, sizeof linesize);
    return true;
}

QImage image(int width, int height)
{
    const Layout wanted = layout(AV_PIX_FMT_BGRA, width, height);
    if (!wanted.isValid())
        return {};
    uint8_t* buffer = allocateAligned(wanted.bytes);
    if (!buffer)
        return {};
    QImage picture(buffer, width, height, wanted.strides[0], QImage::Format_RGB32, freeImageBuffer, buffer);
    // A null image did not take over the buffer and will not run the cleanup function, so it is
    // freed here.
    if (picture.isNull())
        std::free(buffer);
    return picture;
}

int writableFrame(AVFrame* frame, AVPixelFormat format, int width, int height)
{
    const Layout wanted = layout(format, width, height);
    if (!frame || !wanted.isValid())
        return AVERROR(EINVAL);
    // The strides must match as well: a frame of the right size allocated elsewhere may have
    // tighter rows.
    if (frame->buf[0] && frame->format == format && frame->width == width && frame->height == height &&
        av_frame_is_writable(frame) &&
        std::memcmp(frame->linesize, wanted.strides, sizeof wanted.strides) == 0)
        return 0;
    // Resets the format, size and strides too, so they have to be set after it.
    av_frame_unref(frame);
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // Preset strides are kept by the allocation, which adds padding rows and bytes of its own.
    std::memcpy(frame->linesize, wanted.strides, sizeof wanted.strides);
    return av_frame_get_buffer(frame, StrideAlignment);
}

// The result points into either the image or scratch and is valid only while that one stays alive
// and unchanged. Null images and depths other than 32 bits give null data.
SourceRows sourceRows(const QImage& image, QByteArray& scratch)
{
    if (image.isNull() || image.depth() != 32)
        return {};
    const qsizetype rowBytes = qsizetype(image.width()) * 4;
    const qsizetype stride = paddedStride(rowBytes);
    // A width of 16 fills 64 bytes and is used directly. A width of 100 needs 400 bytes, padded to
    // 448, so an image with 400-byte lines is copied.
    if (image.bytesPerLine() >= stride)
        return {image.constBits(), int(image.bytesPerLine())};
    const qsizetype bytes = stride * image.height();
    if (scratch.size() != bytes)
        scratch = QByteArray(bytes, '\0'); // the padding stays zero
    uchar* rows = reinterpret_cast<uchar*>(scratch.data());
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(rows + qsizetype(y) * stride, image.constScanLine(y), size_t(rowBytes));
    return {rows, int(stride)};
}

} // namespace scaler
