/*
 * Shows avatar bytes on a label as a round picture, either once or as a running animation. Limits
 * on byte count and picture size are checked before decoding, then the format decides the path: a
 * GIF gets a movie that repaints the label on each frame, anything else is decoded once. Both
 * paths draw through the same circle helper.
 */
#include "shells/avatar_display.h"

#include <QBuffer>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

constexpr qsizetype maxAvatarBytes = 131072;
constexpr int maxAvatarSide = 128;

QPixmap circle(const QImage& image, int size)
{
    QImage result(size, size, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    if (!image.isNull()) {
        const int side = qMin(image.width(), image.height());
        // Cuts the largest centred square, so the picture is not stretched: 100 x 60 gives a side
        // of 60 starting at x 20, y 0.
        const QRect square((image.width() - side) / 2, (image.height() - side) / 2, side, side);
        QPainter painter(&result);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addEllipse(QRectF(0, 0, size, size));
        painter.setClipPath(clip);
        painter.drawImage(QRect(0, 0, size, size), image, square);
    }
    return QPixmap::fromImage(result);
}

} // namespace

void setAnimatedAvatar(QLabel* label, const QByteArray& bytes, int size)
{
    if (!label)
        return;
    // The old movie goes before the new bytes are checked; otherwise its next frame would paint
    // over the new picture.
    const QList<QMovie*> movies = label->findChildren<QMovie*>();
    for (QMovie* movie : movies)
        delete movie;
    if (bytes.isEmpty() || bytes.size() > maxAvatarBytes)
        return;

    auto* buffer = new QBuffer(label);
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    QByteArray format;
    {
        QImageReader reader(buffer);
        const QSize picture = reader.size();
        // An unreadable header gives an invalid size of -1 x -1, which is refused here too.
        if (picture.width() < 1 || picture.height() < 1 || picture.width() > maxAvatarSide ||
            picture.height() > maxAvatarSide) {
            delete buffer;
            return;
        }
        format = reader.format();
        if (format != "gif") {
            const QImage image = reader.read();
            delete buffer;
            if (!image.isNull())
                label->setPixmap(circle(image, size));
            return;
        }
    }
    // Reading the header moved the position, and the movie has to start at the first byte.
    buffer->seek(0);
    auto* movie = new QMovie(buffer, "gif", label);
    // The movie reads from the buffer while it plays, so it owns it and both are deleted together.
    buffer->setParent(movie);
    movie->setCacheMode(QMovie::CacheNone);
    QObject::connect(movie, &QMovie::frameChanged, label,
                     [label, movie, size] { label->setPixmap(circle(movie->currentImage(), size)); });
    movie->start();
}
