#include "chat/picture_header.h"

#include <algorithm>
#include <limits>

namespace {

// Reads of fixed-size fields, each only after `has` said the bytes are there.
class Bytes
{
public:
    explicit Bytes(QByteArrayView bytes) : bytes(bytes) {}

    qsizetype size() const { return bytes.size(); }
    bool has(qsizetype at, qsizetype count) const
    {
        return at >= 0 && count >= 0 && at <= bytes.size() && count <= bytes.size() - at;
    }
    bool equals(qsizetype at, QByteArrayView text) const { return has(at, text.size()) && bytes.sliced(at, text.size()) == text; }
    quint32 u8(qsizetype at) const { return quint8(bytes[at]); }
    quint32 le16(qsizetype at) const { return u8(at) | u8(at + 1) << 8; }
    quint32 le24(qsizetype at) const { return le16(at) | u8(at + 2) << 16; }
    quint32 le32(qsizetype at) const { return le24(at) | u8(at + 3) << 24; }
    quint32 be16(qsizetype at) const { return u8(at) << 8 | u8(at + 1); }
    quint32 be32(qsizetype at) const { return be16(at) << 16 | be16(at + 2); }

private:
    QByteArrayView bytes;
};

using Format = PictureHeader::Format;

PictureHeader picture(Format format, qint64 width, qint64 height)
{
    PictureHeader header;
    header.format = format;
    header.width = width;
    header.height = height;
    return header;
}

void extend(PictureHeader& header, qint64 right, qint64 bottom)
{
    header.width = std::max(header.width, right);
    header.height = std::max(header.height, bottom);
}

constexpr quint32 MaxPngNumber = 0x7fffffffu;

// The signature, IHDR first, then every chunk up to IEND: an animated PNG's frame controls
// (fcTL) name each frame's size and place.
PictureHeader readPng(const Bytes& b)
{
    if (!b.equals(12, "IHDR") || b.be32(8) != 13 || !b.has(16, 8))
        return {};
    const quint32 width = b.be32(16);
    const quint32 height = b.be32(20);
    if (width == 0 || height == 0 || width > MaxPngNumber || height > MaxPngNumber)
        return {};
    PictureHeader header = picture(Format::Png, width, height);
    qint64 at = 8 + 12 + 13;
    while (b.has(at, 8)) {
        const quint32 length = b.be32(at);
        if (length > MaxPngNumber)
            return {};
        if (b.equals(at + 4, "IEND"))
            break;
        if (b.equals(at + 4, "IHDR"))
            return {};
        if (b.equals(at + 4, "fcTL")) {
            if (length < 26)
                return {};
            if (!b.has(at + 8, 26))
                break;
            const quint32 frameWidth = b.be32(at + 12);
            const quint32 frameHeight = b.be32(at + 16);
            const quint32 x = b.be32(at + 20);
            const quint32 y = b.be32(at + 24);
            if (frameWidth == 0 || frameHeight == 0 || frameWidth > MaxPngNumber || frameHeight > MaxPngNumber ||
                x > MaxPngNumber || y > MaxPngNumber)
                return {};
            extend(header, qint64(x) + frameWidth, qint64(y) + frameHeight);
        }
        at += 12 + qint64(length);
    }
    return header;
}

bool isJpegFrameMarker(quint32 marker)
{
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Segments from SOI up to the first scan: the one frame header (SOF) gives the size. A second
// frame header, a scan before any, or bytes between segments make it unreadable, as they make
// the decoder fail or guess.
PictureHeader readJpeg(const Bytes& b)
{
    PictureHeader header;
    qint64 at = 2;
    while (b.has(at, 1)) {
        if (b.u8(at) != 0xff)
            return {};
        while (b.has(at, 1) && b.u8(at) == 0xff)
            ++at;
        if (!b.has(at, 1))
            break;
        const quint32 marker = b.u8(at++);
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
            continue;
        if (marker == 0x00 || marker == 0xd8)
            return {};
        if (marker == 0xd9)
            break;
        if (marker == 0xda)
            return header; // the scan starts; its data holds no further frame header before it
        if (!b.has(at, 2))
            break;
        const quint32 length = b.be16(at);
        if (length < 2)
            return {};
        if (isJpegFrameMarker(marker)) {
            if (header.readable() || length < 8)
                return {};
            if (!b.has(at, 7))
                break;
            const quint32 height = b.be16(at + 3);
            const quint32 width = b.be16(at + 5);
            if (width == 0 || height == 0) // a height named later (DNL) is not decoded
                return {};
            header = picture(Format::Jpeg, width, height);
        }
        at += length;
    }
    // Ended before a scan: whatever frame header was read is all the decoder can have.
    return header;
}

// Sub-blocks up to their terminator: the position after it, or -1 when the bytes end first.
qint64 skipSubBlocks(const Bytes& b, qint64 at)
{
    while (b.has(at, 1)) {
        const quint32 count = b.u8(at);
        at += 1 + count;
        if (count == 0)
            return at;
    }
    return -1;
}

qint64 colourTableBytes(quint32 flags)
{
    return (flags & 0x80) ? 3 * (qint64(1) << ((flags & 7) + 1)) : 0;
}

// The logical screen, then every block to the trailer: each image descriptor's frame with its
// offset. The engine takes a first frame larger than the screen as the picture's size.
PictureHeader readGif(const Bytes& b)
{
    if (!b.has(0, 13))
        return {};
    PictureHeader header = picture(Format::Gif, b.le16(6), b.le16(8));
    qint64 at = 13 + colourTableBytes(b.u8(10));
    int frames = 0;
    while (b.has(at, 1)) {
        const quint32 block = b.u8(at++);
        if (block == 0x3b)
            break;
        if (block == 0x21) {
            if (!b.has(at, 1) || (at = skipSubBlocks(b, at + 1)) < 0)
                break;
            continue;
        }
        if (block != 0x2c)
            return {};
        if (!b.has(at, 9))
            break;
        extend(header, qint64(b.le16(at)) + b.le16(at + 4), qint64(b.le16(at + 2)) + b.le16(at + 6));
        ++frames;
        at += 9 + colourTableBytes(b.u8(at + 8));
        if (!b.has(at, 1) || (at = skipSubBlocks(b, at + 1)) < 0)
            break;
    }
    return frames > 0 ? header : PictureHeader{};
}

// Chunks of a WebP's RIFF container between `at` and `end`; ANMF frames are walked into, once.
bool walkWebP(const Bytes& b, qint64 at, qint64 end, bool inFrame, PictureHeader& header, bool& image)
{
    bool first = !inFrame;
    while (at + 8 <= end && b.has(at, 8)) {
        const qint64 length = b.le32(at + 4);
        const qint64 payload = at + 8;
        const bool whole = payload + length <= end && b.has(payload, length);
        if (b.equals(at, "VP8X")) {
            if (!first || length < 10)
                return false;
            if (!b.has(payload, 10))
                return true;
            extend(header, qint64(b.le24(payload + 4)) + 1, qint64(b.le24(payload + 7)) + 1);
            image = true;
        } else if (b.equals(at, "VP8 ")) {
            if (length < 10)
                return false;
            if (!b.has(payload, 10))
                return true;
            if (b.u8(payload + 3) != 0x9d || b.u8(payload + 4) != 0x01 || b.u8(payload + 5) != 0x2a)
                return false;
            const quint32 width = b.le16(payload + 6) & 0x3fff;
            const quint32 height = b.le16(payload + 8) & 0x3fff;
            if (width == 0 || height == 0)
                return false;
            extend(header, width, height);
            image = true;
        } else if (b.equals(at, "VP8L")) {
            if (length < 5)
                return false;
            if (!b.has(payload, 5))
                return true;
            if (b.u8(payload) != 0x2f)
                return false;
            const quint32 bits = b.le32(payload + 1);
            extend(header, qint64(bits & 0x3fff) + 1, qint64((bits >> 14) & 0x3fff) + 1);
            image = true;
        } else if (b.equals(at, "ANMF")) {
            if (inFrame || length < 16)
                return false;
            if (!b.has(payload, 16))
                return true;
            const qint64 x = qint64(b.le24(payload)) * 2;
            const qint64 y = qint64(b.le24(payload + 3)) * 2;
            extend(header, x + b.le24(payload + 6) + 1, y + b.le24(payload + 9) + 1);
            image = true;
            if (!walkWebP(b, payload + 16, std::min(end, payload + length), true, header, image))
                return false;
        } else if (first) {
            return false; // a file starts with its image or with VP8X
        }
        first = false;
        if (!whole)
            return true;
        at = payload + length + (length & 1);
    }
    return true;
}

PictureHeader readWebP(const Bytes& b)
{
    if (!b.has(0, 12) || !b.equals(8, "WEBP"))
        return {};
    const qint64 end = std::min<qint64>(b.size(), qint64(b.le32(4)) + 8);
    PictureHeader header = picture(Format::WebP, 0, 0);
    bool image = false;
    if (!walkWebP(b, 12, end, false, header, image) || !image)
        return {};
    return header;
}

// The file header, then the size of the info header that follows tells its kind: the oldest has
// 16-bit sizes, every later one signed 32-bit ones (a negative height is a top-down picture).
PictureHeader readBmp(const Bytes& b)
{
    if (!b.has(0, 26))
        return {};
    const quint32 infoSize = b.le32(14);
    if (infoSize == 12)
        return b.le16(18) && b.le16(20) ? picture(Format::Bmp, b.le16(18), b.le16(20)) : PictureHeader{};
    if (infoSize < 16 || infoSize > 124)
        return {};
    const qint64 width = qint32(b.le32(18));
    const qint64 height = qint32(b.le32(22));
    if (width <= 0 || height == 0)
        return {};
    return picture(Format::Bmp, width, height < 0 ? -height : height);
}

} // namespace

QByteArray PictureHeader::mimeType() const
{
    switch (format) {
    case Format::Png:
        return QByteArrayLiteral("image/png");
    case Format::Jpeg:
        return QByteArrayLiteral("image/jpeg");
    case Format::Gif:
        return QByteArrayLiteral("image/gif");
    case Format::WebP:
        return QByteArrayLiteral("image/webp");
    case Format::Bmp:
        return QByteArrayLiteral("image/bmp");
    case Format::None:
        break;
    }
    return {};
}

PictureHeader readPictureHeader(QByteArrayView bytes)
{
    const Bytes b(bytes);
    if (b.equals(0, "\x89PNG\r\n\x1a\n"))
        return readPng(b);
    if (b.equals(0, "\xff\xd8\xff"))
        return readJpeg(b);
    if (b.equals(0, "GIF87a") || b.equals(0, "GIF89a"))
        return readGif(b);
    if (b.equals(0, "RIFF"))
        return readWebP(b);
    if (b.equals(0, "BM"))
        return readBmp(b);
    return {};
}

bool pictureFitsInline(const PictureHeader& header)
{
    return header.readable() && header.width >= 1 && header.height >= 1 && header.width <= MaxInlinePicturePixels &&
           header.height <= MaxInlinePicturePixels && header.width * header.height <= MaxInlinePicturePixels;
}
