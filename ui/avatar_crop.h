#pragma once

#include "chat/circular_avatar.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

class QLabel;

// Avatar bytes: a 128 x 128 opaque PNG or an animated GIF89a of 128 or 64 pixels a side;
// readers take at most this many bytes, and empty bytes mean no avatar.
constexpr qsizetype maxAvatarBytes = 131072;

// The picture under the crop dialog's circular mask: dragged with the left button, zoomed by the
// dialog's slider. The fields are what the PNG and GIF encoders read.
class AvatarCropCanvas : public QWidget {
public:
    explicit AvatarCropCanvas(QWidget* parent = nullptr);

    QList<QImage> frames;  // all of one size
    QList<int> delays;     // milliseconds, at least 20 each
    int current = 0;
    double zoom = 1.0;     // 1.0..4.0
    double centerX = 0.5;  // centre of the crop square, fractions of the frame width and height
    double centerY = 0.5;
    QPointF lastPos;

    // The square of the first frame's coordinates that the avatar shows (empty without frames).
    QRectF cropSquare() const;
    // A size x size opaque RGB picture: black, with the crop square of frame `frame` over it.
    QImage cropped(int frame, int size) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// Why a picture file cannot become an avatar, or Ok with the canvas filled.
enum class AvatarLoad { Ok, Unusable, Refused };

// Reads the picture at `path` into the canvas's frames and delays, each frame scaled to fit
// 640 x 640. Unusable: unknown size or more than 16,000,000 pixels (no message is due).
// Refused: no frame, a broken frame inside an animation, or more than 120 frames.
AvatarLoad loadAvatarFrames(const QString& path, AvatarCropCanvas& canvas);

// The modal crop dialog for the picture file at `path`: the avatar bytes, or empty bytes when
// the user cancels, the picture cannot be used or the animation cannot be made small enough.
QByteArray editAvatarCrop(QWidget* parent, const QString& path);

// Shows avatar bytes on the label as a size x size circle, animated for a GIF. An earlier
// animation on the label stops. Bytes that are empty, longer than maxAvatarBytes or whose
// picture is not 1..128 pixels on each side leave the label as it is; the picture's header is
// read before anything is decoded.
void setAnimatedAvatar(QLabel* label, const QByteArray& bytes, int size);
