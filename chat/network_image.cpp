/*
 * Picks the image decoder from a file's leading bytes and binds a `QImageReader` to that one
 * format.
 */
#include "chat/network_image.h"

#include <QIODevice>
#include <QImageReader>

QByteArray networkImageFormat(QByteArrayView head)
{
    if (head.startsWith(QByteArrayView("\x89PNG\r\n\x1a\n", 8)))
        return QByteArrayLiteral("png");
    if (head.startsWith(QByteArrayView("\xff\xd8\xff", 3)))
        return QByteArrayLiteral("jpeg");
    if (head.startsWith(QByteArrayView("GIF87a")) || head.startsWith(QByteArrayView("GIF89a")))
        return QByteArrayLiteral("gif");
    // Bytes 4 to 7 hold the RIFF size, so they are skipped.
    if (head.size() >= 12 && head.startsWith(QByteArrayView("RIFF")) && head.sliced(8, 4) == QByteArrayView("WEBP"))
        return QByteArrayLiteral("webp");
    if (head.startsWith(QByteArrayView("BM")))
        return QByteArrayLiteral("bmp");
    return {};
}

QByteArray networkImageFormat(QIODevice* device)
{
    if (!device || !device->isReadable())
        return {};
    // Twelve bytes reach the end of "WEBP", the furthest signature; peeking leaves the decoder its
    // start.
    return networkImageFormat(device->peek(12));
}

bool openNetworkImage(QImageReader& reader, QIODevice* device)
{
    const QByteArray format = networkImageFormat(device);
    if (format.isEmpty()) {
        reader.setDevice(nullptr);
        return false;
    }
    // Both kinds of detection must be off, or the reader could choose another handler than the
    // format set below.
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    reader.setFormat(format);
    reader.setDevice(device);
    return true;
}
