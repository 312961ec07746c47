/*
 * Turns a picture file into avatar bytes through a modal crop dialog, and shows such bytes on a
 * label. loadAvatarFrames fills the canvas; dragging and the slider then change its centre and
 * zoom, from which cropSquare derives the visible square. Painting, the PNG and the GIF all use
 * that square, so the result matches the preview. Frames must be loaded before the dialog runs,
 * since the preview timer and the choice between PNG and GIF depend on their number.
 */
#include "ui/avatar_crop.h"

#include "ui/avatar_gif.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace {

constexpr qint64 maxSourcePixels = 16000000;
constexpr int maxFrames = 120;
// Milliseconds. This equals the lower limit of two hundredths of a second in delayHundredths, so
// the preview and the GIF share one floor.
constexpr int minDelay = 20;
constexpr int maxShownSide = 128;
constexpr int canvasSide = 320;
// At zoom 4 a 640 x 640 frame still gives a crop of 160 pixels, more than the 128 of the finished
// avatar.
constexpr int decodeBound = 640;
constexpr int pngSide = 128;

QString text(const char* source)
{
    return QCoreApplication::translate("AvatarCrop", source);
}

void inform(QWidget* parent, const char* message)
{
    QMessageBox::information(parent, text("Аватар"), text(message), QMessageBox::Ok);
}

} // namespace

AvatarCropCanvas::AvatarCropCanvas(QWidget* parent) : QWidget(parent)
{
    setFixedSize(canvasSide, canvasSide);
    setCursor(Qt::OpenHandCursor);
    setObjectName(QStringLiteral("avatarCropCanvas"));
}

QRectF AvatarCropCanvas::cropSquare() const
{
    if (frames.isEmpty())
        return {};
    const double w = frames.first().width();
    const double h = frames.first().height();
    // A 640 x 360 frame at zoom 2 gives a side of 180, and a centre of 0.5, 0.5 puts the corner at
    // 230, 90. A centre too close to an edge, as after zooming out, is corrected in the result
    // without changing centerX or centerY.
    const double s = qMin(w, h) / zoom;
    const double x = qMax(0.0, qMin(w - s, w * centerX - s / 2));
    const double y = qMax(0.0, qMin(h - s, h * centerY - s / 2));
    return {x, y, s, s};
}

QImage AvatarCropCanvas::cropped(int frame, int size) const
{
    QImage out(qMax(0, size), qMax(0, size), QImage::Format_RGB32);
    // The black shows through wherever a frame is transparent, which keeps the result opaque.
    out.fill(Qt::black);
    if (frame < 0 || frame >= frames.size() || size <= 0)
        return out;
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, size, size), frames.at(frame), cropSquare());
    return out;
}

void AvatarCropCanvas::mousePressEvent(QMouseEvent* event)
{
    lastPos = event->position();
    setCursor(Qt::ClosedHandCursor);
}

void AvatarCropCanvas::mouseReleaseEvent(QMouseEvent*)
{
    setCursor(Qt::OpenHandCursor);
}

void AvatarCropCanvas::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) || frames.isEmpty())
        return;
    // The drag starts from the clamped square, not from centerX, so a centre left out of range by
    // zooming out causes no dead travel.
    const QRectF square = cropSquare();
    const double s = square.width();
    const double w = frames.first().width();
    const double h = frames.first().height();
    // Travel is scaled by s / width(): with a 180 pixel crop on the 320 pixel canvas, 32 pixels
    // move the centre by 18 frame pixels, against the drag so that the picture follows the
    // pointer.
    const QPointF moved = event->position() - lastPos;
    lastPos = event->position();
    // qBound rather than std::clamp: the bounds meet at 0.5 when the square spans the frame.
    centerX = qBound((s / 2) / w, (square.x() + s / 2 - moved.x() * s / width()) / w, 1 - (s / 2) / w);
    centerY = qBound((s / 2) / h, (square.y() + s / 2 - moved.y() * s / height()) / h, 1 - (s / 2) / h);
    update();
}

void AvatarCropCanvas::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(QStringLiteral("#1b1d21")));
    if (frames.isEmpty())
        return;
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const int shown = qBound(0, current, int(frames.size()) - 1);
    painter.drawImage(QRectF(0, 0, canvasSide, canvasSide), frames.at(shown), cropSquare());
    const QRectF circle(1, 1, width() - 2, height() - 2);
    QPainterPath mask;
    // With the odd-even rule the inside of the ellipse is covered twice and stays unfilled, so
    // only the area outside the circle is darkened.
    mask.setFillRule(Qt::OddEvenFill);
    mask.addRect(QRectF(rect()));
    mask.addEllipse(circle);
    painter.fillPath(mask, QColor(0, 0, 0, 175));
    painter.setPen(QPen(QColor(QStringLiteral("#8c91ff")), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle);
}

AvatarLoad loadAvatarFrames(const QString& path, AvatarCropCanvas& canvas)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // The size is asked for before read(), so an oversized picture is turned away undecoded. The
    // product is taken in 64 bits because two int sides can overflow an int.
    const QSize size = reader.size();
    if (size.width() < 0 || size.height() < 0 || qint64(size.width()) * size.height() > maxSourcePixels)
        return AvatarLoad::Unusable;
    // A sliver (1 x 10000) must not scale to zero pixels on its short side.
    QSize target = size.scaled(decodeBound, decodeBound, Qt::KeepAspectRatio);
    target = QSize(qMax(1, target.width()), qMax(1, target.height()));
    reader.setScaledSize(target);

    QList<QImage> frames;
    QList<int> delays;
    const bool animated = reader.supportsAnimation();
    for (;;) {
        QImage frame = reader.read();
        if (frame.isNull()) {
            // A null frame is a normal end only when something was read before and the reader has
            // nothing more to offer.
            if (frames.isEmpty() || (animated && reader.canRead()))
                return AvatarLoad::Refused;
            break;
        }
        // cropSquare measures the first frame only, so later frames have to match its size.
        if (!frames.isEmpty() && frame.size() != frames.first().size())
            frame = frame.scaled(frames.first().size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        frames.append(frame);
        delays.append(qMax(reader.nextImageDelay(), minDelay));
        if (!animated || !reader.canRead())
            break;
        // Reached only when another frame is waiting, so exactly 120 frames pass and a 121st
        // refuses the file.
        if (frames.size() >= maxFrames)
            return AvatarLoad::Refused;
    }
    canvas.frames = frames;
    canvas.delays = delays;
    canvas.current = 0;
    return AvatarLoad::Ok;
}

QByteArray editAvatarCrop(QWidget* parent, const QString& path)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(text("Аватар · кадрирование"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* hint = new QLabel(text("Перетащите изображение внутри круга. Ползунок меняет масштаб."), &dialog);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* canvas = new AvatarCropCanvas(&dialog);
    layout->addWidget(canvas, 0, Qt::AlignHCenter);
    auto* slider = new QSlider(Qt::Horizontal, &dialog);
    slider->setRange(100, 400);
    slider->setValue(100);
    slider->setAccessibleName(text("Масштаб аватара"));
    layout->addWidget(slider);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Save)->setText(text("Применить"));
    buttons->button(QDialogButtonBox::Cancel)->setText(text("Отмена"));
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(slider, &QSlider::valueChanged, canvas, [canvas](int value) {
        canvas->zoom = value / 100.0;
        canvas->update();
    });

    // Loading comes before exec(), so a picture that fails never brings up the dialog, and the
    // message hangs on `parent` instead.
    switch (loadAvatarFrames(path, *canvas)) {
    case AvatarLoad::Ok: break;
    case AvatarLoad::Unusable: return {};
    case AvatarLoad::Refused: inform(parent, "Выберите изображение или GIF не длиннее 120 кадров."); return {};
    }

    // Declared after the dialog, so it is destroyed first and leaves the dialog's child list;
    // otherwise the dialog would delete a stack object.
    QTimer preview(&dialog);
    if (canvas->frames.size() > 1) {
        QObject::connect(&preview, &QTimer::timeout, canvas, [canvas, &preview] {
            canvas->current = (canvas->current + 1) % int(canvas->frames.size());
            canvas->update();
            preview.setInterval(canvas->delays.value(canvas->current, minDelay));
        });
        preview.start(canvas->delays.first());
    }

    if (dialog.exec() != QDialog::Accepted)
        return {};
    preview.stop();

    if (canvas->frames.size() == 1) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        canvas->cropped(0, pngSide).save(&buffer, "PNG");
        return bytes;
    }
    // Half the side means 4,096 pixels a frame instead of 16,384, so an animation too big at first
    // may fit on the second try.
    QByteArray gif = encodeAvatarGif(*canvas, 128);
    if (gif.isEmpty())
        gif = encodeAvatarGif(*canvas, 64);
    if (gif.isEmpty())
        inform(parent, "GIF слишком большой. Выберите более короткую анимацию.");
    return gif;
}

void setAnimatedAvatar(QLabel* label, const QByteArray& bytes, int size)
{
    if (!label)
        return;
    // Old movies go first, because a running one would overwrite the new picture with its next
    // frame. If the bytes are then refused, the last frame shown stays on the label.
    const QList<QMovie*> movies = label->findChildren<QMovie*>();
    for (QMovie* movie : movies)
        delete movie;
    if (bytes.isEmpty() || bytes.size() > maxAvatarBytes)
        return;

    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    QImage still;
    bool animated = false;
    {
        // The reader goes before its buffer, whatever the picture turns out to be.
        QImageReader reader(buffer.get());
        const QSize picture = reader.size();
        if (picture.width() < 1 || picture.height() < 1 || picture.width() > maxShownSide ||
            picture.height() > maxShownSide)
            return;
        animated = reader.format() == "gif";
        if (!animated)
            still = reader.read();
    }
    if (!animated) {
        if (!still.isNull())
            label->setPixmap(QPixmap::fromImage(circularAvatar(still, size)));
        return;
    }
    // The reader has moved the buffer's position, and the movie needs the data from its start.
    buffer->seek(0);
    auto* movie = new QMovie(buffer.get(), "gif", label);
    // The movie reads from the buffer while it plays, so the buffer becomes its child and is freed
    // with it.
    buffer.release()->setParent(movie);
    movie->setCacheMode(QMovie::CacheNone);
    // Connected before start() so that the first frame reaches the label too.
    QObject::connect(movie, &QMovie::frameChanged, label, [label, movie, size] {
        label->setPixmap(QPixmap::fromImage(circularAvatar(movie->currentImage(), size)));
    });
    movie->start();
}
