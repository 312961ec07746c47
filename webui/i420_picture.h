#pragma once

#include "video/scaler_destination.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>

// A frame as the page's video channel carries it: BT.709 limited-range I420 behind a header of
// FrameHeaderBytes, stamped in each copy that goes to a page. The
// planes keep the scaler's padded strides; the header says where each one lies.
//
// Header, little-endian: u32 magic "QLF1", u32 header size, u32 width, u32 height, u32 stride of
// Y, u32 stride of U and V, u32 offsets of Y, U and V from the start of the message, u32 0,
// u64 buffer id, u64 sequence, u64 0.
class I420Picture
{
public:
    static constexpr qsizetype FrameHeaderBytes = 64;
    static constexpr quint32 Magic = 0x31464c51; // "QLF1" in memory

    int width() const { return w; }
    int height() const { return h; }
    const scaler::Layout& layout() const { return planes; }
    // The whole message, header and planes, with the buffer id and sequence left at 0.
    const uchar* bytes() const { return memory.get(); }
    qsizetype size() const { return FrameHeaderBytes + planes.bytes; }
    // A copy of the message stamped for one buffer of one page; the picture itself is never
    // written after its conversion, so any thread may take copies of it.
    QByteArray message(quint64 bufferId, quint64 sequence) const;

private:
    friend class I420Converter;
    struct Free
    {
        void operator()(uint8_t* p) const;
    };
    int w = 0;
    int h = 0;
    scaler::Layout planes;
    std::unique_ptr<uint8_t, Free> memory;
};

// Turns pictures into I420 with a converter of its own (SSE2 where the compiler offers it): a
// fixed 2x2 box for chroma needs none of a general scaler's passes, and this runs once per frame
// on the same cores as the page. A picture wanted smaller than it is goes through libswscale
// (bilinear) instead, in one pass. Memory of pictures nobody holds any more is reused for the
// next ones of that size. One converter belongs to one thread; its pictures may be let go on any
// thread.
class I420Converter
{
public:
    I420Converter();
    ~I420Converter();
    I420Converter(const I420Converter&) = delete;
    I420Converter& operator=(const I420Converter&) = delete;

    // The picture at `size` (its own when empty or not smaller); null when the picture is null or
    // out of the scaler's range, or memory is short.
    std::shared_ptr<const I420Picture> convert(const QImage& image, QSize size = QSize());
    // Whether convert() can take a picture of this size at all.
    static bool convertible(QSize size);

    static constexpr int SpareBuffers = 6;
    static constexpr int Scalers = 4; // views of several sizes take turns

private:
    struct Pool;
    struct Scaling;
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Scaling> scaling;
};
