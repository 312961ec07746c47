/*
 * Turns pictures into data URLs, which carry the whole image as Base64 text, so a message can hold
 * it without a separate fetch.
 */
#include "webui/page_values.h"

#include <QBuffer>

QString avatarUrl(const QByteArray& image)
{
    if (image.isEmpty())
        return {};
    const QLatin1String type = image.startsWith("GIF") ? QLatin1String("gif") : QLatin1String("png");
    return QStringLiteral("data:image/") + type + QStringLiteral(";base64,") + QString::fromLatin1(image.toBase64());
}

QString imageUrl(const QImage& image, int width, int height)
{
    if (image.isNull() || width <= 0 || height <= 0)
        return {};
    // With the aspect kept, 1920x1080 in a 320x320 box becomes 320x180, not a stretched square.
    const QImage scaled = image.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !scaled.save(&buffer, "JPEG", 82))
        return {};
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(jpeg.toBase64());
}
