#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QSize>
#include <QString>
#include <QWidget>

// Paints the newest decoded picture of a stream (fit, fill or stretch) with a one-line statistics
// overlay, or an idle text before the first picture. Pictures may come from any thread through a
// one-slot mailbox: only the newest waits, and at most one delivery to the GUI thread is queued,
// so a slow GUI thread skips pictures instead of building a backlog.
class Stream_Display_Widget : public QWidget
{
    Q_OBJECT

public:
    // A fixed underlying type: a stored or sent mode of another value is a valid value that
    // the widget ignores, not undefined behaviour.
    enum DisplayMode : int
    {
        Fit = 0,     // whole picture, aspect kept, centred on black
        Fill = 1,    // widget covered, aspect kept, overflow cut off
        Stretch = 2, // stretched to the widget
    };
    Q_ENUM(DisplayMode)

    explicit Stream_Display_Widget(QWidget* parent = nullptr);

    void SetDisplayMode(DisplayMode mode);
    void SetAspectMode(Qt::AspectRatioMode mode);

    // Where a picture of `picture` size is drawn in a widget of `widget` size (may be empty).
    static QRect targetRect(QSize picture, QSize widget, Qt::AspectRatioMode mode);

    // Read access for the window's status line and for tests; GUI thread.
    QSize shownFrameSize() const;
    QImage shownImage() const;
    Qt::AspectRatioMode scaling() const { return aspectMode; }
    float shownFps() const { return displayFps; }
    QString overlayText() const;

public slots:
    void enqueueFrame(QImage frame, qlonglong timestamp, int sequenceNumber);
    void onFrameReady(QImage frame, qlonglong timestamp, int sequenceNumber);
    void onStatisticsUpdated(int bufferSize, int assemblyCount, int droppedFrames, float fps);
    void onDecoderError(QString error);
    void onLogMessage(QString message);

signals:
    void imageReady(QImage image);
    void frameDisplayed(qlonglong timestamp);
    void framePainted(qlonglong timestamp);
    void frameDropped(qlonglong timestamp, QString reason);
    void decoderError(QString error);
    void statisticsUpdated(int bufferSize, int assemblyCount, int droppedFrames, float fps);
    void logMessage(QString message);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void deliver();

    QImage image;
    qint64 imageTimestamp = 0;
    bool freshFrame = false;
    QElapsedTimer statsTimer;
    int paintedSinceStats = 0;
    QSize frameSize{1280, 720};
    Qt::AspectRatioMode aspectMode = Qt::KeepAspectRatio;
    int bufferSize = 0;
    int assemblyCount = 0;
    int droppedFrames = 0;
    float displayFps = 0;
    mutable QMutex imageMutex;
    QMutex pendingMutex;
    QImage pending;
    qint64 pendingTimestamp = 0;
    int pendingSequence = 0;
    bool deliveryPending = false;
};
