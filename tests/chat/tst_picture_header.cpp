// The header reader the loopback media server asks before a chat picture goes to the page: the
// size each format names, every frame of the animated ones counted, and bad or cut input read
// as unreadable (or as what the cut part holds) without reading past the bytes.
#include "chat/picture_header.h"

#include "tests/support/test_main.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QTest>

#include <cstring>
#include <memory>

namespace {

using Format = PictureHeader::Format;

// Keeps the low byte of each value, so callers shift without masking: be16(0x12345) passes 0x123
// and 0x12345 and gets the bytes 0x23 0x45. be32() and le32() rely on this when they hand a whole
// 32-bit value to the 16-bit helpers.
QByteArray bytesOf(std::initializer_list<quint32> values)
{
    QByteArray bytes;
    for (const quint32 value : values)
        bytes += char(value & 0xff);
    return bytes;
}
QByteArray be16(quint32 v)
{
    return bytesOf({v >> 8, v});
}
QByteArray be32(quint32 v)
{
    return be16(v >> 16) + be16(v);
}
QByteArray le16(quint32 v)
{
    return bytesOf({v, v >> 8});
}
QByteArray le24(quint32 v)
{
    return le16(v) + QByteArray(1, char(v >> 16));
}
QByteArray le32(quint32 v)
{
    return le16(v) + le16(v >> 16);
}

// The length counts the data alone, so a chunk takes 12 bytes more than its data. The type must be
// four characters, as nothing here pads or checks it.
QByteArray pngChunk(const char* type, const QByteArray& data)
{
    return be32(quint32(data.size())) + type + data + QByteArray(4, '\0'); // the CRC is not read
}

QByteArray png(quint32 width, quint32 height, const QByteArray& chunks = {})
{
    // The explicit length 5 is needed because the literal holds zero bytes, where the one-argument
    // constructor would stop. With the two sizes it makes the 13 data bytes an IHDR must have.
    return QByteArray("\x89PNG\r\n\x1a\n") + pngChunk("IHDR", be32(width) + be32(height) + QByteArray("\x08\x02\0\0\0", 5)) +
           chunks + pngChunk("IEND", {});
}

QByteArray frameControl(quint32 width, quint32 height, quint32 x, quint32 y)
{
    // Comes to 26 data bytes; the rows with a cut or short frame control are measured against that
    // length.
    return pngChunk("fcTL", be32(0) + be32(width) + be32(height) + be32(x) + be32(y) + be16(1) + be16(10) + QByteArray(2, '\0'));
}

QByteArray gifFrame(const QRect& rect, bool localTable = false)
{
    QByteArray frame("\x21\xf9\x04\x04\x0a\x00\x00\x00", 8); // graphic control extension
    frame += '\x2c' + le16(rect.x()) + le16(rect.y()) + le16(rect.width()) + le16(rect.height());
    // 0x80 announces a local colour table of two entries, which is the six bytes appended below.
    // Flag and table must change together, or the table would be taken for image data.
    frame += localTable ? '\x80' : '\x00';
    if (localTable)
        frame += QByteArray(6, '\x11');
    // A code size, one block of two bytes and the zero that ends the blocks, so a reader can step
    // over the image data without decoding it.
    return frame + QByteArray("\x02\x02\x44\x01\x00", 5);
}

QByteArray gif(int screenWidth, int screenHeight, const QList<QRect>& frames, bool trailer = true)
{
    // 0x81 announces a global colour table of four entries, hence the 12 bytes of 0x22 at the end.
    QByteArray bytes = "GIF89a" + le16(screenWidth) + le16(screenHeight) + QByteArray("\x81\x00\x00", 3) + QByteArray(12, '\x22');
    // The literal is split after \x03 because "abc" would otherwise be read as further hex digits
    // of that escape.
    bytes += QByteArray("\x21\xfe\x03" "abc" "\x00", 7); // a comment
    // A frame exactly 3 pixels wide gets a local colour table, which lets the rows ask for one
    // through the rectangle alone. Any new rectangle of that width gets one too.
    for (const QRect& frame : frames)
        bytes += gifFrame(frame, frame.width() == 3);
    return trailer ? bytes + ';' : bytes;
}

QByteArray jpegSegment(quint8 marker, const QByteArray& data)
{
    // The length field counts its own two bytes but not the marker: 14 bytes of data are announced
    // as 16.
    return QByteArray(1, '\xff') + char(marker) + be16(quint32(data.size() + 2)) + data;
}

QByteArray jpegFrame(quint8 marker, quint32 width, quint32 height)
{
    // JPEG stores the height before the width, the reverse of the parameters here.
    return jpegSegment(marker, QByteArray(1, 8) + be16(height) + be16(width) + QByteArray("\x01\x01\x11\x00", 4));
}

QByteArray jpeg(const QByteArray& segments)
{
    // The segments go between an 18-byte JFIF segment and the scan, so a frame header passed in
    // starts at byte 20 at the earliest. The scan data holds ff 00, an escaped ff that is no
    // marker.
    return QByteArray("\xff\xd8", 2) + jpegSegment(0xe0, QByteArray("JFIF\0\1\1\0\0\1\0\1\0\0", 14)) + segments +
           jpegSegment(0xda, QByteArray("\x01\x01\x00\x00\x3f\x00", 6)) + QByteArray("\x12\x34\xff\x00\x56", 5) +
           QByteArray("\xff\xd9", 2);
}

QByteArray riffChunk(const char* type, const QByteArray& data)
{
    QByteArray chunk = type + le32(quint32(data.size())) + data;
    // RIFF chunks start at even offsets. The padding byte is left out of the size field, so a
    // reader has to round an odd size up to find the next chunk.
    if (data.size() % 2)
        chunk += '\0';
    return chunk;
}

QByteArray webp(const QByteArray& chunks)
{
    // The RIFF size covers the "WEBP" tag as well as the chunks, hence the 4.
    return "RIFF" + le32(quint32(chunks.size() + 4)) + "WEBP" + chunks;
}

QByteArray lossy(quint32 width, quint32 height)
{
    // The three bytes 9d 01 2a are the start code that must precede the sizes. Each size has 14
    // usable bits, so 16383 is the largest a lossy image can name.
    return riffChunk("VP8 ", QByteArray("\x10\x02\x00\x9d\x01\x2a", 6) + le16(width) + le16(height) + QByteArray(4, '\0'));
}

QByteArray lossless(quint32 width, quint32 height)
{
    // Both sizes are stored less one, 14 bits each, in one little-endian number: 100 by 50 becomes
    // 99 | 49 << 14 = 802915. A size of 0 cannot be written this way.
    return riffChunk("VP8L", QByteArray(1, '\x2f') + le32((width - 1) | (height - 1) << 14) + QByteArray(3, '\0'));
}

QByteArray canvas(quint32 width, quint32 height)
{
    // The canvas stores its sizes less one in 24 bits. The flag 0x02 marks an animation and is set
    // even for the row that holds a still image.
    return riffChunk("VP8X", QByteArray("\x02\0\0\0", 4) + le24(width - 1) + le24(height - 1));
}

QByteArray animationFrame(const QRect& rect, const QByteArray& image)
{
    // Offsets are stored halved, so only even x and y survive: 2000 is written as 1000, while 3
    // would come back as 2. The image is a complete chunk nested after 16 bytes of frame fields.
    return riffChunk("ANMF", le24(rect.x() / 2) + le24(rect.y() / 2) + le24(rect.width() - 1) + le24(rect.height() - 1) +
                                 le24(100) + QByteArray(1, '\0') + image);
}

QByteArray bmp(quint32 infoSize, qint32 width, qint32 height)
{
    QByteArray info = le32(infoSize);
    // The 12-byte header has 16-bit sizes; the others have signed 32-bit ones, so a negative
    // height keeps its sign bits through the cast. qMax keeps the padding count from going below
    // zero for a header size such as 13, which is then announced but followed by the full 16
    // bytes.
    if (infoSize == 12)
        info += le16(quint32(width)) + le16(quint32(height)) + le16(1) + le16(24);
    else
        info += le32(quint32(width)) + le32(quint32(height)) + le16(1) + le16(24) + QByteArray(int(qMax<quint32>(infoSize, 16)) - 16, '\0');
    // Four bytes stand in for the pixels whatever the size named, so a 30000 by 30000 file stays
    // tiny: only the headers matter to these tests.
    return "BM" + le32(quint32(14 + info.size() + 4)) + QByteArray(4, '\0') + le32(quint32(14 + info.size())) + info + QByteArray(4, '\x7f');
}

QByteArray encoded(const char* format, const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 220));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A failed save gives an empty array, which sizes() rejects before it reads the header; a
    // missing image plugin then shows up as that and not as a wrong size.
    return image.save(&buffer, format) ? bytes : QByteArray();
}

} // namespace

class TestPictureHeader : public QObject
{
    Q_OBJECT

private slots:
    void sizes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("format");
        // 64 bits wide, because some expected sizes pass 32-bit signed range: two PNG numbers of
        // 0x7fffffff add up to 0xfffffffe.
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<bool>("fits");
        auto row = [](const char* name, const QByteArray& bytes, Format format, qint64 width, qint64 height, bool fits) {
            QTest::newRow(name) << bytes << int(format) << width << height << fits;
        };
        row("png written by Qt", encoded("PNG", QSize(240, 160)), Format::Png, 240, 160, true);
        row("jpeg written by Qt", encoded("JPEG", QSize(300, 200)), Format::Jpeg, 300, 200, true);
        row("bmp written by Qt", encoded("BMP", QSize(33, 7)), Format::Bmp, 33, 7, true);
        // WebP support is an optional Qt plugin, so this row exists only where it is installed;
        // the hand-built WebP rows run everywhere.
        if (QImageWriter::supportedImageFormats().contains("webp"))
            row("webp written by Qt", encoded("WEBP", QSize(64, 48)), Format::WebP, 64, 48, true);

        // This row and the four after it fix the limit at 16,000,000 pixels in total, inclusive:
        // 4000 x 4001 is 16,004,000 and fails, while a single row of 16,000,000 passes, so no side
        // has a limit of its own there.
        row("png of 16 megapixels", png(4000, 4000), Format::Png, 4000, 4000, true);
        row("png one row over", png(4000, 4001), Format::Png, 4000, 4001, false);
        row("png 20000 square", png(20000, 20000), Format::Png, 20000, 20000, false);
        row("png one pixel high, 16M wide", png(16000000, 1), Format::Png, 16000000, 1, true);
        row("png 16M and one wide", png(16000001, 1), Format::Png, 16000001, 1, false);
        row("animated png, frames inside", png(100, 100, frameControl(100, 100, 0, 0) + frameControl(20, 10, 80, 90)), Format::Png,
            100, 100, true);
        // The size expected is the extent that holds the canvas and each frame where it is placed:
        // 90 + 20 gives a width of 110, and the height stays at the canvas's 100.
        row("animated png, a frame past the canvas", png(100, 100, frameControl(20, 20, 90, 0)), Format::Png, 110, 100, true);
        row("animated png, a huge frame", png(100, 100, frameControl(20000, 20000, 0, 0)), Format::Png, 20000, 20000, false);
        // The product of these two sizes is just under 2^63, so the pixel count still fits a
        // signed 64-bit number.
        row("png of the largest numbers", png(0x7fffffff, 0x7fffffff, frameControl(0x7fffffff, 1, 0x7fffffff, 0)), Format::Png,
            0xfffffffeLL, 0x7fffffff, false);
        // Keeps the signature (8), the whole IHDR chunk (25), the frame control's length and type
        // (8) and 10 of its 26 data bytes. The frame's height is cut, so the frame does not count
        // and the canvas size stands.
        row("png cut inside a frame control",
            png(100, 100, frameControl(20000, 20000, 0, 0)).left(8 + 25 + 8 + 10), Format::Png, 100, 100, true);

        row("gif one frame", gif(120, 80, {QRect(0, 0, 120, 80)}), Format::Gif, 120, 80, true);
        row("gif small screen, a huge frame", gif(10, 10, {QRect(0, 0, 20000, 20000)}), Format::Gif, 20000, 20000, false);
        row("gif huge second frame", gif(10, 10, {QRect(0, 0, 10, 10), QRect(0, 0, 20000, 20000)}), Format::Gif, 20000, 20000, false);
        row("gif frame placed far out", gif(10, 10, {QRect(65535, 0, 65535, 1)}), Format::Gif, 131070, 10, true);
        row("gif huge screen, small frames", gif(30000, 30000, {QRect(0, 0, 1, 1)}), Format::Gif, 30000, 30000, false);
        row("gif local colour table", gif(10, 10, {QRect(2, 3, 3, 4)}), Format::Gif, 10, 10, true);
        row("gif without its trailer", gif(10, 10, {QRect(0, 0, 40, 50)}, false), Format::Gif, 40, 50, true);
        // Drops the trailer, the end of the blocks and one data byte. The first frame was
        // complete, so its 5000 x 5000 must still be reported and refused.
        row("gif cut inside the second frame's data",
            gif(10, 10, {QRect(0, 0, 5000, 5000), QRect(0, 0, 10, 10)}).chopped(3), Format::Gif, 5000, 5000, false);

        row("jpeg baseline", jpeg(jpegFrame(0xc0, 640, 480)), Format::Jpeg, 640, 480, true);
        row("jpeg progressive 20000 square", jpeg(jpegFrame(0xc2, 20000, 20000)), Format::Jpeg, 20000, 20000, false);
        // Two fill bytes and then ff d0, a restart marker that has no length field; reading the
        // next bytes as its length would lose the frame header.
        row("jpeg with fill bytes and a restart marker",
            QByteArray("\xff\xd8\xff\xff\xff\xd0", 6) + jpegFrame(0xc1, 5, 6) + jpegSegment(0xda, QByteArray(6, '\0')), Format::Jpeg,
            5, 6, true);
        row("jpeg with tables before the frame",
            jpeg(jpegSegment(0xdb, QByteArray(65, '\1')) + jpegSegment(0xc4, QByteArray(30, '\2')) + jpegFrame(0xc0, 7, 9)),
            Format::Jpeg, 7, 9, true);

        row("webp lossy", webp(lossy(320, 240)), Format::WebP, 320, 240, true);
        row("webp lossy, the largest", webp(lossy(16383, 16383)), Format::WebP, 16383, 16383, false);
        row("webp lossless", webp(lossless(100, 50)), Format::WebP, 100, 50, true);
        row("webp canvas", webp(canvas(200, 100) + lossless(200, 100)), Format::WebP, 200, 100, true);
        // The second frame's own fields say 16 x 16 but the image inside names 16383 x 16383. The
        // larger one is expected, so trusting the frame fields alone would fail here.
        row("webp animation, a huge frame",
            webp(canvas(16, 16) + riffChunk("ANIM", QByteArray(6, '\0')) + animationFrame(QRect(0, 0, 16, 16), lossy(16, 16)) +
                 animationFrame(QRect(0, 0, 16, 16), lossy(16383, 16383))),
            Format::WebP, 16383, 16383, false);
        row("webp animation, a frame placed out",
            webp(canvas(16, 16) + animationFrame(QRect(2000, 2000, 16, 16), lossless(16, 16))), Format::WebP, 2016, 2016, true);

        row("bmp of the oldest kind", bmp(12, 640, 480), Format::Bmp, 640, 480, true);
        row("bmp top-down", bmp(40, 100, -60), Format::Bmp, 100, 60, true);
        row("bmp 124-byte header", bmp(124, 30000, 30000), Format::Bmp, 30000, 30000, false);
        // The height is -2^31, whose positive counterpart does not fit 32 bits; the sign has to be
        // dropped after widening.
        row("bmp of the least height", bmp(40, 1, qint32(0x80000000u)), Format::Bmp, 1, 0x80000000LL, false);
    }

    void sizes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, format);
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(bool, fits);
        QVERIFY(!bytes.isEmpty());
        const PictureHeader header = readPictureHeader(bytes);
        QCOMPARE(int(header.format), format);
        QCOMPARE(header.width, width);
        QCOMPARE(header.height, height);
        QCOMPARE(pictureFitsInline(header), fits);
        QVERIFY(!header.mimeType().isEmpty());
    }

    // Many of these rows are well formed up to the fault and would give a small size if reading
    // stopped there. A broken structure voids the whole file, unlike a file that merely ends
    // early, which keeps the size read so far once that is complete.
    void unreadable_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("text") << QByteArray("hello, this is no picture");
        QTest::newRow("an icon") << QByteArray("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14) + QByteArray(40, '\0');
        QTest::newRow("svg") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"99999\"/>");
        QTest::newRow("png signature only") << QByteArray("\x89PNG\r\n\x1a\n");
        QTest::newRow("png cut in its header") << png(10, 10).left(20);
        QTest::newRow("png header of the wrong length")
            << QByteArray("\x89PNG\r\n\x1a\n") + pngChunk("IHDR", be32(10) + be32(10) + QByteArray(4, '\0'));
        QTest::newRow("png without a header first") << QByteArray("\x89PNG\r\n\x1a\n") + pngChunk("IEND", {});
        QTest::newRow("png width 0") << png(0, 10);
        QTest::newRow("png height past 2^31") << png(10, 0x80000000u);
        // The first header alone would fit; the second names 20000 x 20000, so neither may be
        // picked.
        QTest::newRow("png second header") << png(10, 10, pngChunk("IHDR", be32(20000) + be32(20000) + QByteArray(5, '\0')));
        QTest::newRow("png short frame control") << png(10, 10, pngChunk("fcTL", QByteArray(20, '\0')));
        QTest::newRow("png frame of width 0") << png(10, 10, frameControl(0, 10, 0, 0));
        QTest::newRow("png chunk length past 2^31") << png(10, 10, be32(0x80000000u) + "tEXt");
        QTest::newRow("jpeg no frame before the scan") << jpeg({});
        QTest::newRow("jpeg two frames") << jpeg(jpegFrame(0xc0, 10, 10) + jpegFrame(0xc2, 20000, 20000));
        // JPEG lets a height of 0 be filled in by a later marker; such a file counts as
        // unreadable, since its size is unknown at the frame header.
        QTest::newRow("jpeg height named later") << jpeg(jpegFrame(0xc0, 10, 0));
        QTest::newRow("jpeg bytes between segments")
            << QByteArray("\xff\xd8", 2) + jpegSegment(0xe0, QByteArray(4, 'x')) + "junk" + jpegFrame(0xc0, 10, 10);
        // Byte 14 is still inside the JFIF segment, so no frame header is left.
        QTest::newRow("jpeg cut before its frame") << jpeg(jpegFrame(0xc0, 10, 10)).left(14);
        QTest::newRow("jpeg segment length 1") << QByteArray("\xff\xd8\xff\xe0\x00\x01", 6) + jpegFrame(0xc0, 10, 10);
        QTest::newRow("jpeg frame header too short") << QByteArray("\xff\xd8", 2) + jpegSegment(0xc0, QByteArray(4, '\1'));
        QTest::newRow("jpeg second start") << QByteArray("\xff\xd8\xff\xd8", 4) + jpegFrame(0xc0, 10, 10);
        QTest::newRow("gif without frames") << gif(10, 10, {});
        QTest::newRow("gif cut in its screen") << gif(10, 10, {QRect(0, 0, 10, 10)}).left(10);
        QTest::newRow("gif cut in its only frame's descriptor") << gif(10, 10, {}, false) + QByteArray("\x2c\0\0\0\0\x20", 6);
        // Unlike the cut files in sizes_data(), the good first frame does not save this one: a
        // huge frame follows the unknown block.
        QTest::newRow("gif unknown block") << gif(10, 10, {QRect(0, 0, 10, 10)}, false) + '\x99' + gifFrame(QRect(0, 0, 20000, 20000));
        QTest::newRow("webp without an image") << webp(riffChunk("ICCP", QByteArray(20, '\0')));
        QTest::newRow("webp lossy, bad start code") << webp(riffChunk("VP8 ", QByteArray(10, '\0')));
        QTest::newRow("webp lossy of width 0") << webp(lossy(0, 10));
        QTest::newRow("webp lossless, bad signature") << webp(riffChunk("VP8L", QByteArray(5, '\0')));
        QTest::newRow("webp canvas not first") << webp(lossy(10, 10) + canvas(20000, 20000));
        QTest::newRow("webp frame inside a frame")
            << webp(canvas(16, 16) + animationFrame(QRect(0, 0, 16, 16), animationFrame(QRect(0, 0, 16, 16), lossy(16, 16))));
        QTest::newRow("webp short frame") << webp(canvas(16, 16) + riffChunk("ANMF", QByteArray(8, '\0')));
        QTest::newRow("webp cut in its canvas") << webp(canvas(16, 16)).left(20);
        QTest::newRow("bmp cut") << bmp(40, 10, 10).left(20);
        QTest::newRow("bmp header of 13 bytes") << bmp(13, 10, 10);
        QTest::newRow("bmp header of 200 bytes") << bmp(200, 10, 10);
        QTest::newRow("bmp width 0") << bmp(40, 0, 10);
        // A negative height means rows stored top-down and is accepted; a negative width has no
        // such meaning.
        QTest::newRow("bmp negative width") << bmp(40, -10, 10);
        QTest::newRow("bmp height 0") << bmp(40, 10, 0);
        QTest::newRow("bmp oldest kind, width 0") << bmp(12, 0, 10);
    }

    void unreadable()
    {
        QFETCH(QByteArray, bytes);
        const PictureHeader header = readPictureHeader(bytes);
        QCOMPARE(int(header.format), int(Format::None));
        QVERIFY(!pictureFitsInline(header));
        QVERIFY(header.mimeType().isEmpty());
    }

    // Every prefix of every kind of file, each in a buffer of exactly its size (the sanitizer
    // build sees a read past it): a cut file is unreadable or smaller, never larger.
    void cutFilesNeverReadPastTheirBytes()
    {
        // Several of these hold frames that enlarge the size as more of the file is read, so a
        // prefix may rightly report less than the whole. The GIF goes from 10 x 10 to 20000 x
        // 20000 with its last frame.
        const QList<QByteArray> files{
            png(100, 100, frameControl(20, 20, 90, 90)),
            gif(10, 10, {QRect(0, 0, 10, 10), QRect(2, 3, 3, 4), QRect(0, 0, 20000, 20000)}),
            jpeg(jpegSegment(0xdb, QByteArray(65, '\1')) + jpegFrame(0xc2, 700, 500)),
            webp(canvas(16, 16) + animationFrame(QRect(0, 0, 16, 16), lossy(16, 16)) + animationFrame(QRect(8, 8, 8, 8), lossless(8, 8))),
            bmp(124, 30, 40),
            encoded("PNG", QSize(20, 10)),
            encoded("JPEG", QSize(20, 10)),
        };
        for (const QByteArray& file : files) {
            const PictureHeader whole = readPictureHeader(file);
            QVERIFY(whole.readable());
            for (qsizetype length = 0; length <= file.size(); ++length) {
                // At length 0 one byte is allocated, so that the copy and the view still get a
                // pointer to real storage.
                const std::unique_ptr<char[]> exact(new char[size_t(qMax<qsizetype>(length, 1))]);
                // The copy matters: a view of the first bytes of the file itself would let a read
                // past the cut land in valid memory and go unnoticed.
                std::memcpy(exact.get(), file.constData(), size_t(length));
                const PictureHeader cut = readPictureHeader(QByteArrayView(exact.get(), length));
                QVERIFY2(!cut.readable() || (cut.format == whole.format && cut.width <= whole.width && cut.height <= whole.height),
                         qPrintable(QStringLiteral("%1 of %2 bytes").arg(length).arg(file.size())));
            }
        }
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its moc output has to be included below,
// after the class.
QUORLANE_GUILESS_TEST_MAIN(TestPictureHeader)
#include "tst_picture_header.moc"
