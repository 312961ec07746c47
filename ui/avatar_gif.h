#pragma once

#include <QByteArray>
#include <QRgb>

class AvatarCropCanvas;

// The canvas's frames, cropped as the canvas shows them, as an endlessly looping GIF89a of
// side x side pixels on one fixed 256-colour palette; empty bytes when the file would grow past
// maxAvatarBytes (the encoder stops at the first frame that crosses it).
QByteArray encodeAvatarGif(const AvatarCropCanvas& canvas, int side);

// The building blocks, for the encoder and its tests.
namespace avatargif {

// Palette entry `index` (bits RRRGGGBB) and the index an opaque colour falls on.
QRgb paletteColour(int index);
quint8 paletteIndex(QRgb colour);
// A frame's display time in hundredths of a second; a negative `milliseconds` means none given.
quint16 delayHundredths(int milliseconds);
// LZW code stream of palette indices: 9-bit codes, clear 256, end 257, table reset past 499.
QByteArray lzwEncode(const quint8* indices, qsizetype count);
// Appends `stream` as data sub-blocks of at most 255 bytes and the zero-length terminator.
void appendSubBlocks(QByteArray& out, const QByteArray& stream);

} // namespace avatargif
