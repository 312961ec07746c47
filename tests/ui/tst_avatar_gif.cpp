// The animated avatar encoder: palette and delays, the code stream (9-bit codes that a strict
// reader decodes back, table resets below 512), the sub-blocks, the file layout byte by byte,
// a round trip through Qt's GIF reader, and the size limit.
#include "ui/avatar_crop.h"
#include "ui/avatar_gif.h"

#include "tests/support/gui_test_main.h"

#include <QBuffer>
#include <QImageReader>
#include <QRandomGenerator>

#include <optional>
#include <vector>

namespace {

// A strict reader of the encoder's code stream: 9-bit codes only, a table that must never need
// a code above 499. Returns the indices, or nothing when the stream breaks these rules.
std::optional<QByteArray> lzwDecode(const QByteArray& stream)
{
    // The bytes each code stands for, indexed by the code.
    std::vector<QByteArray> table;
    auto reset = [&] {
        // Codes 256 (clear) and 257 (end) keep empty places, so the first sequence learned becomes
        // code 258.
        table.assign(258, QByteArray());
        for (int i = 0; i < 256; ++i)
            table[i] = QByteArray(1, char(i));
    };
    reset();
    QByteArray out;
    qsizetype bit = 0;
    int previous = -1;
    bool started = false;
    for (;;) {
        if (bit + 9 > stream.size() * 8)
            return std::nullopt;  // no end code
        // Codes are packed from the lowest bit up and run across byte borders: the second code
        // starts at bit 9, which is bit 1 of byte 1.
        int code = 0;
        for (int i = 0; i < 9; ++i, ++bit)
            code |= ((quint8(stream[bit / 8]) >> (bit % 8)) & 1) << i;
        if (!started && code != 256)
            return std::nullopt;  // must open with a clear code
        started = true;
        // After a clear there is no previous code, so the next one adds nothing to the table and
        // has to be a plain index.
        if (code == 256) {
            reset();
            previous = -1;
            continue;
        }
        if (code == 257)
            break;
        QByteArray entry;
        // A code may be one step ahead of the table: it then means the previous sequence plus its
        // own first byte. For the indices 7 7 7 the codes are 7 and 258, and 258 arrives before
        // the reader has stored it.
        if (code < int(table.size()) && (code < 256 || code >= 258))
            entry = table[code];
        else if (code == int(table.size()) && previous >= 0)
            entry = table[previous] + table[previous].left(1);
        else
            return std::nullopt;
        // Every code but the first after a clear adds one entry. With 500 entries the highest code
        // is 499, still below 512, where nine bits would no longer do.
        if (previous >= 0) {
            table.push_back(table[previous] + entry.left(1));
            if (table.size() > 500)
                return std::nullopt;  // the encoder promised a reset first
        }
        out += entry;
        previous = code;
    }
    // Only the zero padding of the last byte may follow the end code.
    if (stream.size() != (bit + 7) / 8)
        return std::nullopt;
    for (; bit < stream.size() * 8; ++bit)
        if ((quint8(stream[bit / 8]) >> (bit % 8)) & 1)
            return std::nullopt;
    return out;
}

// Repeatable noise: the seed alone decides the picture, so different seeds give different frames
// and the sizes stay the same from run to run.
QImage noise(int side, quint32 seed)
{
    QImage image(side, side, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, 0xff000000u | random.generate());
    return image;
}

// A smooth picture whose channels wrap at 256. `shift` changes red and blue but not green, which
// makes frames with different shifts differ.
QImage gradient(int side, int shift)
{
    QImage image(side, side, QImage::Format_RGB32);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, qRgb((x * 4 + shift) & 0xff, (y * 4) & 0xff, (x + y + shift) & 0xff));
    return image;
}

// Reads a 16-bit number stored low byte first. Both bytes must lie inside the array; nothing is
// checked here.
quint16 word(const QByteArray& bytes, qsizetype at)
{
    return quint16(quint8(bytes[at]) | (quint8(bytes[at + 1]) << 8));
}

// One frame as the encoder wrote it.
struct FrameRecord {
    // In hundredths of a second, as stored in the file.
    quint16 delay = 0;
    // The length byte of each sub-block in order, without the closing zero, so a test can see how
    // the stream was cut.
    QList<int> blockLengths;
    // The contents of the sub-blocks joined together, without their length bytes.
    QByteArray stream;
};

// Walks the encoder's layout after the global colour table and the loop extension; fails the
// test on any byte out of place.
QList<FrameRecord> walkFrames(const QByteArray& gif, int side, bool* ok)
{
    *ok = false;
    QList<FrameRecord> frames;
    // 13 bytes of signature and screen, 256 * 3 = 768 of colours and 19 of loop extension: the
    // first frame starts at 800. roundTrip checks those bytes itself.
    qsizetype at = 13 + 768 + 19;
    while (at < gif.size() && gif[at] != '\x3B') {
        FrameRecord frame;
        // The two bytes between the compared pieces are the delay, which varies and is read
        // instead.
        if (gif.mid(at, 4) != QByteArray("\x21\xF9\x04\x04", 4) || gif.mid(at + 6, 2) != QByteArray(2, '\0'))
            return {};
        frame.delay = word(gif, at + 4);
        at += 8;
        // The frame must start at 0, 0, fill the whole screen, have no colour table of its own and
        // use a code size of 8.
        if (gif[at] != '\x2C' || word(gif, at + 1) != 0 || word(gif, at + 3) != 0 || word(gif, at + 5) != side ||
            word(gif, at + 7) != side || gif[at + 9] != '\0' || gif[at + 10] != '\x08')
            return {};
        at += 11;
        while (at < gif.size() && gif[at] != '\0') {
            // Unsigned on purpose: a full block's 255 would read as -1 where char is signed.
            const int length = quint8(gif[at]);
            frame.blockLengths.append(length);
            frame.stream += gif.mid(at + 1, length);
            at += 1 + length;
        }
        // Steps over the zero that ended the sub-blocks.
        ++at;
        frames.append(frame);
    }
    *ok = at == gif.size() - 1 && gif.endsWith('\x3B');
    return frames;
}

} // namespace

// The helpers in avatargif are checked one by one first; encodeAvatarGif is then checked as a
// whole, with the same helpers giving the expected palette and delays.
class TestAvatarGif : public QObject {
    Q_OBJECT

private slots:
    void paletteAndIndices_data()
    {
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<int>("index");
        QTest::newRow("white") << qRgb(255, 255, 255) << 255;
        // An index holds three bits of red, three of green and two of blue: full red is 7 << 5 =
        // 224, green 7 << 2 = 28 and blue 3.
        QTest::newRow("red") << qRgb(255, 0, 0) << 224;
        QTest::newRow("green") << qRgb(0, 255, 0) << 28;
        QTest::newRow("blue") << qRgb(0, 0, 255) << 3;
        QTest::newRow("black") << qRgb(0, 0, 0) << 0;
        // The low bits are dropped, not rounded: 0x1f >> 5, 0x07 >> 5 and 0x3f >> 6 are all 0.
        QTest::newRow("just below a level") << qRgb(0x1f, 0x07, 0x3f) << 0;
    }

    void paletteAndIndices()
    {
        QFETCH(QRgb, colour);
        QFETCH(int, index);
        QCOMPARE(int(avatargif::paletteIndex(colour)), index);
    }

    void everyPaletteColourMapsBackToItsIndex()
    {
        // The eight levels are n * 255 / 7 rounded down. Each stays in its own band of 32 values,
        // as 109 >> 5 = 3 does, which is what lets a palette colour map back to its index.
        const QList<int> levels{0, 36, 72, 109, 145, 182, 218, 255};
        for (int i = 0; i < 256; ++i) {
            const QRgb colour = avatargif::paletteColour(i);
            QCOMPARE(qRed(colour), levels[i >> 5]);
            QCOMPARE(qGreen(colour), levels[(i >> 2) & 7]);
            QCOMPARE(qBlue(colour), (i & 3) * 85);
            QCOMPARE(int(avatargif::paletteIndex(colour)), i);
        }
    }

    void delays_data()
    {
        QTest::addColumn<int>("milliseconds");
        QTest::addColumn<int>("hundredths");
        // Division by ten rounds down, so 25 ms becomes 2. The result never goes below 2, as the
        // row for zero shows.
        QTest::newRow("25 ms") << 25 << 2;
        QTest::newRow("20 ms") << 20 << 2;
        QTest::newRow("zero") << 0 << 2;
        QTest::newRow("1000 ms") << 1000 << 100;
        QTest::newRow("655350 ms") << 655350 << 65535;
        // 65535 is the most a 16-bit field can hold; longer delays stop there instead of wrapping
        // round to short ones.
        QTest::newRow("655359 ms") << 655359 << 65535;
        QTest::newRow("700000 ms") << 700000 << 65535;
        // A negative value means no delay is known and becomes 10 hundredths, not the minimum of
        // 2.
        QTest::newRow("none given") << -1 << 10;
    }

    void delays()
    {
        QFETCH(int, milliseconds);
        QFETCH(int, hundredths);
        QCOMPARE(int(avatargif::delayHundredths(milliseconds)), hundredths);
    }

    void codeStreamDecodesBackWithNineBitCodes_data()
    {
        QTest::addColumn<QByteArray>("indices");
        // Even without indices the stream must contain the clear and end codes.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one index") << QByteArray(1, '\x07');
        // In a run each new code is the one just being added to the table, which exercises the
        // special case in lzwDecode again and again.
        QTest::newRow("long run") << QByteArray(100000, '\xFF');
        // Random bytes seldom repeat, so nearly every index costs a code and the table fills and
        // resets often. The fixed seed keeps the data the same.
        QByteArray random(70000, Qt::Uninitialized);
        QRandomGenerator generator(7);
        for (char& c : random)
            c = char(generator.bounded(256));
        QTest::newRow("random, many resets") << random;
        QByteArray pattern;
        for (int i = 0; i < 40000; ++i)
            pattern.append(char((i * 7) % 13));
        QTest::newRow("repeating pattern") << pattern;
    }

    void codeStreamDecodesBackWithNineBitCodes()
    {
        QFETCH(QByteArray, indices);
        const QByteArray stream =
            avatargif::lzwEncode(reinterpret_cast<const quint8*>(indices.constData()), indices.size());
        // Guards the two reads below.
        QVERIFY(stream.size() >= 2);
        QCOMPARE(quint8(stream[0]), quint8(0x00));  // the clear code, 256, opens every stream
        // Bit 8 of the clear code: 256 in nine bits, lowest first, is eight zeros and then a one.
        QCOMPARE(quint8(stream[1]) & 1, 1);
        const std::optional<QByteArray> decoded = lzwDecode(stream);
        QVERIFY(decoded.has_value());
        QCOMPARE(*decoded, indices);
    }

    void subBlocks_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QList<int>>("blocks");
        QTest::newRow("nothing") << 0 << QList<int>{};
        QTest::newRow("short") << 10 << QList<int>{10};
        // A length that is an exact multiple of 255 must not leave an extra empty block, as a zero
        // length already means the end.
        QTest::newRow("exactly one full block") << 255 << QList<int>{255};
        QTest::newRow("one over") << 256 << QList<int>{255, 1};
        QTest::newRow("two full blocks") << 510 << QList<int>{255, 255};
    }

    void subBlocks()
    {
        QFETCH(int, length);
        QFETCH(QList<int>, blocks);
        QByteArray stream(length, Qt::Uninitialized);
        for (int i = 0; i < length; ++i)
            stream[i] = char(i * 31);
        // Starts with a byte in place to show that the function appends and keeps what is there.
        QByteArray out("x");
        avatargif::appendSubBlocks(out, stream);
        QByteArray expected("x");
        qsizetype at = 0;
        for (int block : blocks) {
            expected.append(char(block));
            expected.append(stream.mid(at, block));
            at += block;
        }
        // The terminator is expected every time, even for an empty stream.
        expected.append('\0');
        QCOMPARE(out, expected);
    }

    // Layout byte by byte, then Qt's reader: size, frames, delays and every pixel on the palette.
    void roundTrip_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<QList<int>>("delays");
        QTest::addColumn<double>("zoom");
        QTest::newRow("128, three frames") << 128 << QList<int>{25, 1000, 20} << 1.0;
        // One delay for two frames: the second frame has none and must be written with the
        // default. The first is also over the maximum.
        QTest::newRow("64, a delay missing") << 64 << QList<int>{700000} << 1.0;
        QTest::newRow("64, zoomed crop") << 64 << QList<int>{40, 40, 40, 40} << 2.5;
    }

    void roundTrip()
    {
        QFETCH(int, side);
        QFETCH(QList<int>, delays);
        QFETCH(double, zoom);
        AvatarCropCanvas canvas;
        canvas.frames = {gradient(200, 0), noise(200, 1), gradient(200, 90), noise(200, 2)};
        // At least two frames, so that the list of delays can be shorter than the list of frames.
        // Frames added beyond the four made above would be null and are filled in by the loop.
        canvas.frames.resize(qMax<qsizetype>(delays.size(), 2));
        for (qsizetype i = 0; i < canvas.frames.size(); ++i)
            if (canvas.frames[i].isNull())
                canvas.frames[i] = gradient(200, int(i) * 40);
        canvas.delays = delays;
        canvas.zoom = zoom;
        // Has an effect just in the zoomed row: there the side is 200 / 2.5 = 80 and the left edge
        // 60 - 40 = 20. At zoom 1 the square fills the frame.
        canvas.centerX = 0.3;
        const QByteArray gif = encodeAvatarGif(canvas, side);
        QVERIFY(!gif.isEmpty());
        QVERIFY(gif.size() <= maxAvatarBytes);

        // The side fits in the low byte for both sizes tested, so the high bytes are plain zeros.
        const char header[] = {'G', 'I', 'F', '8', '9', 'a', char(side), 0, char(side), 0, char(0xF7), 0, 0};
        QCOMPARE(gif.left(13), QByteArray(header, 13));
        for (int i = 0; i < 256; ++i) {
            const QRgb colour = avatargif::paletteColour(i);
            QCOMPARE(quint8(gif[13 + i * 3]), quint8(qRed(colour)));
            QCOMPARE(quint8(gif[14 + i * 3]), quint8(qGreen(colour)));
            QCOMPARE(quint8(gif[15 + i * 3]), quint8(qBlue(colour)));
        }
        // 13 + 768 = 781, directly after the colour table.
        QCOMPARE(gif.mid(781, 19), QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19));
        bool ok = false;
        const QList<FrameRecord> records = walkFrames(gif, side, &ok);
        QVERIFY(ok);
        QCOMPARE(records.size(), canvas.frames.size());
        for (qsizetype i = 0; i < records.size(); ++i) {
            const FrameRecord& record = records[i];
            QCOMPARE(int(record.delay), int(avatargif::delayHundredths(int(i) < delays.size() ? delays[i] : -1)));
            // Every block except the last must be full; a short one earlier would waste length
            // bytes.
            for (qsizetype b = 0; b + 1 < record.blockLengths.size(); ++b)
                QCOMPARE(record.blockLengths[b], 255);
            QCOMPARE(quint8(record.stream[0]), quint8(0));
            QCOMPARE(quint8(record.stream[1]) & 1, 1);
        }

        QBuffer buffer;
        buffer.setData(gif);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "gif");
        QCOMPARE(reader.size(), QSize(side, side));
        QCOMPARE(reader.imageCount(), int(canvas.frames.size()));
        QCOMPARE(reader.loopCount(), -1);  // for ever
        for (int i = 0; i < canvas.frames.size(); ++i) {
            const QImage decoded = reader.read().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(decoded.size(), QSize(side, side));
            // Asked after the read, when it tells the delay of the frame just returned. Hundredths
            // times ten gives milliseconds.
            QCOMPARE(reader.nextImageDelay(), int(records[i].delay) * 10);
            // The encoder must take the same crop as the canvas and move each pixel to its palette
            // colour by itself, with no dithering. The alpha byte is set on both sides so that
            // just the colours are compared.
            const QImage expected = canvas.cropped(i, side);
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                    QCOMPARE(decoded.pixel(x, y) | 0xff000000u,
                             avatargif::paletteColour(avatargif::paletteIndex(expected.pixel(x, y))) | 0xff000000u);
        }
    }

    // Noise barely compresses: one 128-pixel frame is about 18 KiB of codes.
    void sizeLimit_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("fits");
        // 16384 indices at about nine bits are 18432 bytes, so six frames take some 111,000 of the
        // 131072 allowed and ten would take 184,000.
        QTest::newRow("128, six frames") << 128 << 6 << true;
        QTest::newRow("128, ten frames") << 128 << 10 << false;
        QTest::newRow("128, 120 frames") << 128 << 120 << false;
        // At 64 pixels a frame is about 4608 bytes: 25 frames need some 115,000.
        QTest::newRow("64, 25 frames") << 64 << 25 << true;
        QTest::newRow("64, 120 frames") << 64 << 120 << false;
    }

    void sizeLimit()
    {
        QFETCH(int, side);
        QFETCH(int, frames);
        QFETCH(bool, fits);
        AvatarCropCanvas canvas;
        for (int i = 0; i < frames; ++i) {
            // Made at the output size, so no scaling smooths the noise and makes it compress
            // better.
            canvas.frames.append(noise(side, quint32(i)));
            canvas.delays.append(50);
        }
        const QByteArray gif = encodeAvatarGif(canvas, side);
        // Going over the limit gives an empty result, never a shortened file.
        QCOMPARE(!gif.isEmpty(), fits);
        QVERIFY(gif.size() <= maxAvatarBytes);
    }

    // Both a canvas without frames and a side of 0 must give empty bytes; the frame is added in
    // between so that the second check depends on the side alone.
    void nothingToEncode()
    {
        AvatarCropCanvas canvas;
        QVERIFY(encodeAvatarGif(canvas, 128).isEmpty());
        canvas.frames.append(gradient(10, 0));
        QVERIFY(encodeAvatarGif(canvas, 0).isEmpty());
    }
};

QUORLANE_GUI_TEST_MAIN(TestAvatarGif)
#include "tst_avatar_gif.moc"
