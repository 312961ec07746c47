/*
 * Builds a GIF in memory from the canvas's crop. Each frame takes the same path: cropped draws it,
 * paletteIndex maps its pixels to the fixed palette, lzwEncode packs the indices and
 * appendSubBlocks splits the code stream. Because the palette does not depend on the picture, it
 * is written once in front and serves all frames.
 */
#include "ui/avatar_gif.h"

#include "ui/avatar_crop.h"

#include <unordered_map>

namespace avatargif {

namespace {

constexpr int clearCode = 256;
constexpr int endCode = 257;
constexpr int firstFreeCode = 258;
// Resetting before code 512 keeps every code 9 bits wide for the decoder too.
constexpr int lastTableCode = 499;

class BitWriter {
public:
    explicit BitWriter(QByteArray& out) : out(out) {}
    void write(int code)
    {
        // At most 7 bits are left from the previous code, so 9 more fit easily. Writing 256 first
        // emits a zero byte and keeps a single 1 bit for the next code.
        bits |= quint32(code) << filled;
        filled += 9;
        while (filled >= 8) {
            out.append(char(bits & 0xff));
            bits >>= 8;
            filled -= 8;
        }
    }
    void flush()
    {
        if (filled > 0)
            out.append(char(bits & 0xff));
        bits = 0;
        filled = 0;
    }

private:
    QByteArray& out;
    quint32 bits = 0;
    int filled = 0;
};

void appendWord(QByteArray& out, int value)
{
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

} // namespace

QRgb paletteColour(int index)
{
    index &= 0xff;
    // Index 109 (binary 01101101) gives 109, 109, 85, and paletteIndex maps that colour back to
    // 109.
    return qRgb((index >> 5) * 255 / 7, ((index >> 2) & 7) * 255 / 7, (index & 3) * 85);
}

quint8 paletteIndex(QRgb colour)
{
    // Low bits are dropped, with no search for the nearest entry: 255, 128, 0 becomes index 240,
    // which shows as 255, 145, 0.
    return quint8((qRed(colour) & 0xE0) | ((qGreen(colour) >> 3) & 0x1C) | (qBlue(colour) >> 6));
}

quint16 delayHundredths(int milliseconds)
{
    if (milliseconds < 0)
        return 10;
    if (milliseconds > 655359)
        return 65535;
    // Rounds down: 45 ms becomes 4, and anything under 30 ms becomes 2.
    return quint16(qMax(milliseconds / 10, 2));
}

QByteArray lzwEncode(const quint8* indices, qsizetype count)
{
    QByteArray out;
    out.reserve(count * 9 / 8 + 16);
    BitWriter writer(out);
    std::unordered_map<int, int> table;
    table.reserve(lastTableCode);
    int next = firstFreeCode;
    int prefix = -1;
    writer.write(clearCode);
    for (qsizetype i = 0; i < count; ++i) {
        const int c = indices[i];
        if (prefix < 0) {
            prefix = c;
            continue;
        }
        // The key is unique because c stays below 256: prefix 258 followed by 7 gives 66055.
        const auto found = table.find(prefix * 256 + c);
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        writer.write(prefix);
        table.emplace(prefix * 256 + c, next++);
        // Codes 258 to 499 make 242 entries. After the reset c still becomes the prefix, so no
        // index is lost.
        if (next > lastTableCode) {
            writer.write(clearCode);
            table.clear();
            next = firstFreeCode;
        }
        prefix = c;
    }
    // Empty input leaves the prefix at -1 and yields just the clear and end codes.
    if (prefix >= 0)
        writer.write(prefix);
    writer.write(endCode);
    writer.flush();
    return out;
}

void appendSubBlocks(QByteArray& out, const QByteArray& stream)
{
    // A stream of 600 bytes becomes blocks of 255, 255 and 90.
    for (qsizetype at = 0; at < stream.size(); at += 255) {
        const qsizetype length = qMin<qsizetype>(255, stream.size() - at);
        out.append(char(length));
        out.append(stream.constData() + at, length);
    }
    out.append('\0');
}

} // namespace avatargif

QByteArray encodeAvatarGif(const AvatarCropCanvas& canvas, int side)
{
    using namespace avatargif;
    if (side < 1 || side > 0xffff || canvas.frames.isEmpty())
        return {};
    QByteArray out("GIF89a");
    appendWord(out, side);
    appendWord(out, side);
    // The length is passed here and below because these literals contain zero bytes, where append
    // would otherwise stop.
    out.append("\xF7\x00\x00", 3);
    for (int i = 0; i < 256; ++i) {
        const QRgb colour = paletteColour(i);
        out.append(char(qRed(colour)));
        out.append(char(qGreen(colour)));
        out.append(char(qBlue(colour)));
    }
    out.append("\x21\xFF\x0B" "NETSCAPE2.0" "\x03\x01\x00\x00\x00", 19);

    QByteArray indices(qsizetype(side) * side, Qt::Uninitialized);
    for (int i = 0; i < canvas.frames.size(); ++i) {
        out.append("\x21\xF9\x04\x04", 4);
        appendWord(out, delayHundredths(i < canvas.delays.size() ? canvas.delays.at(i) : -1));
        out.append("\x00\x00", 2);
        out.append("\x2C\x00\x00\x00\x00", 5);
        appendWord(out, side);
        appendWord(out, side);
        out.append('\0');

        const QImage frame = canvas.cropped(i, side);
        auto* index = reinterpret_cast<quint8*>(indices.data());
        for (int y = 0; y < side; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
            for (int x = 0; x < side; ++x)
                *index++ = paletteIndex(row[x]);
        }
        out.append('\x08');
        appendSubBlocks(out, lzwEncode(reinterpret_cast<const quint8*>(indices.constData()), indices.size()));
        // The extra byte is the closing one appended after the loop, so a finished file never
        // exceeds maxAvatarBytes.
        if (out.size() + 1 > maxAvatarBytes)
            return {};
    }
    out.append('\x3B');
    return out;
}
