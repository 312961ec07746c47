/*
 * Encodes a plain picture to PNG bytes in memory, so tests need no image files.
 */
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

namespace testsupport {

// An opaque PNG of one colour.
inline QByteArray solidPng(QSize size, QColor colour)
{
    // RGB32 ignores alpha, so the result stays opaque.
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace testsupport
