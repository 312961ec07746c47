#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// Avatar bytes as a data URL: "gif" for bytes that begin "GIF", else "png"; "" for no bytes.
QString avatarUrl(const QByteArray& image);
// A picture fitted into width x height (aspect kept, smaller ones enlarged) as a JPEG data URL
// of quality 82; "" for a null picture.
QString imageUrl(const QImage& image, int width, int height);
// An audio device id as the page compares it: standard Base64 of the raw bytes.
inline QString deviceIdText(const QByteArray& id)
{
    return QString::fromLatin1(id.toBase64());
}
