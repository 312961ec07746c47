/*
 * Shows the newest received picture with a text overlay and reports when it was actually painted.
 * enqueueFrame leaves a frame in a one-place mailbox and posts deliver to the widget's thread,
 * which hands it to onFrameReady and requests a repaint. paintEvent then draws it and emits
 * framePainted once per new frame. pendingMutex guards the mailbox and imageMutex the shown
 * picture, so storing a new frame does not wait for a paint.
 */
#include "video/stream_display_widget.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QPainter>

Stream_Display_Widget::Stream_Display_Widget(QWidget* parent)
    : QWidget(parent)
{
    setMinimumSize(320, 240);
    // Promises Qt that every pixel gets painted, so paintEvent has to fill the whole widget before
    // drawing.
    setAttribute(Qt::WA_OpaquePaintEvent);
    statsTimer.start();
}

void Stream_Display_Widget::SetDisplayMode(DisplayMode mode)
{
    // A value outside the three modes keeps the current aspect mode.
    switch (mode) {
    case Fit:
        aspectMode = Qt::KeepAspectRatio;
        break;
    case Fill:
        aspectMode = Qt::KeepAspectRatioByExpanding;
        break;
    case Stretch:
        aspectMode = Qt::IgnoreAspectRatio;
        break;
    }
    update();
}

void Stream_Display_Widget::SetAspectMode(Qt::AspectRatioMode mode)
{
    aspectMode = mode;
    update();
}

// Centres the scaled picture. For 1920x1080 in an 800x600 widget, fitting gives 800x450 at (0,
// 75), while expanding gives 1066x600 at (-133, 0), with both sides cut off.
QRect Stream_Display_Widget::targetRect(QSize picture, QSize widget, Qt::AspectRatioMode mode)
{
    const int W = widget.width();
    const int H = widget.height();
    switch (mode) {
    case Qt::KeepAspectRatio: {
        const QSize s = picture.scaled(widget, Qt::KeepAspectRatio);
        return QRect((W - s.width()) / 2, (H - s.height()) / 2, s.width(), s.height());
    }
    case Qt::KeepAspectRatioByExpanding: {
        const QSize s = picture.scaled(widget, Qt::KeepAspectRatioByExpanding);
        return QRect(-((s.width() - W) / 2), -((s.height() - H) / 2), s.width(), s.height());
    }
    case Qt::IgnoreAspectRatio:
        break;
    }
    return QRect(0, 0, W, H);
}

QSize Stream_Display_Widget::shownFrameSize() const
{
    QMutexLocker lock(&imageMutex);
    return frameSize;
}

QImage Stream_Display_Widget::shownImage() const
{
    QMutexLocker lock(&imageMutex);
    // The copy shares its pixels with the member and stays valid when a later frame replaces it.
    return image;
}

// Takes imageMutex itself, so paintEvent calls it before locking that mutex.
QString Stream_Display_Widget::overlayText() const
{
    QMutexLocker lock(&imageMutex);
    return QStringLiteral("%1x%2 | FPS: %3 | Buffer: %4 | Dropped: %5")
        .arg(frameSize.width())
        .arg(frameSize.height())
        .arg(double(displayFps), 0, 'f', 1)
        .arg(bufferSize)
        .arg(droppedFrames);
}

void Stream_Display_Widget::enqueueFrame(QImage frame, qlonglong timestamp, int sequenceNumber)
{
    QMutexLocker lock(&pendingMutex);
    pending = std::move(frame);
    pendingTimestamp = timestamp;
    pendingSequence = sequenceNumber;
    // At most one delivery is queued. Three frames arriving before the event loop runs lead to one
    // deliver call with the third; the first two are overwritten.
    if (!deliveryPending) {
        deliveryPending = true;
        QMetaObject::invokeMethod(this, &Stream_Display_Widget::deliver, Qt::QueuedConnection);
    }
}

void Stream_Display_Widget::deliver()
{
    QImage frame;
    qint64 timestamp = 0;
    int sequence = 0;
    {
        QMutexLocker lock(&pendingMutex);
        frame = std::exchange(pending, QImage());
        timestamp = pendingTimestamp;
        sequence = pendingSequence;
        // Reset under the same lock that takes the frame. A frame stored afterwards then posts its
        // own call and cannot be left behind.
        deliveryPending = false;
    }
    // Runs without the lock, so slots reached from here do not hold up enqueueFrame.
    onFrameReady(std::move(frame), timestamp, sequence);
}

void Stream_Display_Widget::onFrameReady(QImage frame, qlonglong timestamp, int sequenceNumber)
{
    Q_UNUSED(sequenceNumber)
    {
        QMutexLocker lock(&imageMutex);
        image = frame;
        frameSize = frame.size();
        imageTimestamp = timestamp;
        freshFrame = true;
    }
    update();
    // Says that the frame was accepted; framePainted follows from paintEvent once it has been
    // drawn.
    emit frameDisplayed(timestamp);
    emit imageReady(frame);
}

void Stream_Display_Widget::onStatisticsUpdated(int bufferSize_, int assemblyCount_, int droppedFrames_, float fps)
{
    bufferSize = bufferSize_;
    assemblyCount = assemblyCount_;
    droppedFrames = droppedFrames_;
    const qint64 elapsed = qMax<qint64>(1, statsTimer.restart());
    // The overlay shows the rate of frames painted since the previous call, such as 30 in 1000 ms
    // for 30.0. The fps argument is only passed on.
    displayFps = float(paintedSinceStats * 1000.0 / double(elapsed));
    paintedSinceStats = 0;
    emit statisticsUpdated(bufferSize_, assemblyCount_, droppedFrames_, fps);
}

void Stream_Display_Widget::onDecoderError(QString error)
{
    emit decoderError(error);
}

void Stream_Display_Widget::onLogMessage(QString message)
{
    Q_UNUSED(message)
}

void Stream_Display_Widget::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    const QString overlay = overlayText();
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Qt::black);

    // Locked by hand rather than with a locker, because the mutex must be released before
    // framePainted is emitted; both branches at the end unlock it.
    imageMutex.lock();
    if (image.isNull()) {
        painter.setPen(Qt::white);
        painter.setFont(QFont(QStringLiteral("Arial"), 12));
        painter.drawText(rect(), Qt::AlignCenter, tr("Ожидание трансляции…"));
    } else {
        const QRect target = targetRect(image.size(), size(), aspectMode);
        // The expanded picture reaches beyond the widget on one axis.
        if (aspectMode == Qt::KeepAspectRatioByExpanding)
            painter.setClipRect(rect());
        if (!target.isEmpty()) {
            painter.drawImage(target, image);
            painter.setPen(QPen(Qt::darkGray, 1, Qt::SolidLine));
            painter.setBrush(Qt::NoBrush);
            // A one pixel outline extends one pixel past the rectangle's right and bottom, so
            // shrinking it keeps the border on the picture.
            painter.drawRect(target.adjusted(0, 0, -1, -1));
        }
        if (frameSize.width() >= 0 && frameSize.height() >= 0) {
            painter.setClipping(false);
            painter.setPen(Qt::white);
            painter.setFont(QFont(QStringLiteral("Arial"), 8));
            painter.drawText(rect().adjusted(5, 5, -5, -5), Qt::AlignLeft | Qt::AlignTop, overlay);
        }
    }
    painter.end();

    // Repaints caused by resizing or uncovering find the flag cleared, so they neither raise the
    // painted count nor report the same frame twice.
    if (freshFrame && !image.isNull()) {
        freshFrame = false;
        const qint64 timestamp = imageTimestamp;
        imageMutex.unlock();
        ++paintedSinceStats;
        emit framePainted(timestamp);
    } else {
        freshFrame = false;
        imageMutex.unlock();
    }
}
