#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <limits>

// What a picture's own bytes say about its size, read before anything decodes it: the page's
// engine allocates for the size a header names, whatever the message about the file claimed.
struct PictureHeader
{
    enum class Format { None, Png, Jpeg, Gif, WebP, Bmp };

    // None: the bytes are not a picture of these formats, or their header cannot be read whole.
    Format format = Format::None;
    // The largest extent the picture takes: its canvas (a GIF's logical screen, a WebP's canvas),
    // and every frame with its offset (a GIF's or an animated PNG's or WebP's frames), whichever
    // is larger in each direction.
    qint64 width = 0;
    qint64 height = 0;

    bool readable() const { return format != Format::None; }
    // Saturates: a picture's extent can reach 2^32 in each direction.
    qint64 pixels() const
    {
        if (width <= 0 || height <= 0)
            return 0;
        return height > std::numeric_limits<qint64>::max() / width ? std::numeric_limits<qint64>::max() : width * height;
    }
    // "image/png" and so on; empty when unreadable.
    QByteArray mimeType() const;
};

// The most pixels a picture may have to be shown in the chat: 16 megapixels, as avatars and the
// chat's previews allow. Decoded, that is 64 MB.
inline constexpr qint64 MaxInlinePicturePixels = 16000000;

// Reads the header of a whole picture file (PNG, JPEG, GIF, WebP, BMP), each format known by its
// signature as the engine knows it, not by a name. Every frame description in the bytes is read;
// bytes that end inside a block end the walk with what was read up to there, and a structure
// that breaks the format's rules makes the picture unreadable.
PictureHeader readPictureHeader(QByteArrayView bytes);

// Whether the picture may be shown inline: readable, every side at least 1 and at most
// MaxInlinePicturePixels pixels in all.
bool pictureFitsInline(const PictureHeader& header);
