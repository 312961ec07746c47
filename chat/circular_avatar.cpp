/*
 * Cuts the centred square out of a picture and paints it, scaled, through a circular clip onto a
 * transparent canvas.
 */
#include "chat/circular_avatar.h"

#include <QPainter>
#include <QPainterPath>

QImage circularAvatar(const QImage& image, int size)
{
    QImage out(qMax(0, size), qMax(0, size), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    if (image.isNull() || size <= 0)
        return out;
    const int side = qMin(image.width(), image.height());
    // A 40x20 image gives side 20 and a square starting at x = 10, y = 0.
    const QRect square((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, size, size));
    painter.setClipPath(circle);
    painter.drawImage(QRect(0, 0, size, size), image, square);
    return out;
}
