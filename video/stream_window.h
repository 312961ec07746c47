#pragma once

#include "app/monotonic_clock.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QString>

#include <cstdint>

class QAction;
class QLabel;
class QThread;
class QTimer;
class Stream_Display_Widget;
class Video_Handler;

// The viewer of one watched member's stream: owns the stream's receive pipeline on a thread of
// its own, shows its pictures, offers a volume slider and a docking action, keeps a one-second
// status line and the stream's statistics object, and relays the pipeline's repair and keyframe
// requests with the streamer's name.
class Stream_Window : public QMainWindow
{
    Q_OBJECT

public:
    explicit Stream_Window(const QString& streamer, QWidget* parent = nullptr);
    ~Stream_Window() override;

    // Statistics of the stream: the pipeline's metrics, the window's own keys and whatever the
    // session controller merges in. Read directly by the user interfaces.
    QJsonObject metrics;
    // The streamer's announced frame rate; 0 until known.
    int targetFps = 0;

    // Replaces the window's clock (tests drive the status rules with it).
    void setClock(MonotonicClock clockOverride);
    // One status step, as the window's 1000 ms timer runs it.
    void statusTick();

    // For tests and the user interfaces that embed the picture.
    Stream_Display_Widget* displayWidget() const { return display; }
    Video_Handler* receiveHandler() const { return handler; }
    QThread* receiveThread() const { return thread; }
    QString statusLine() const;
    QString connectionState() const;

public slots:
    void onVideoMessageReceived(QByteArray in_packet, uint32_t in_frameId, uint16_t in_fragmentIndex,
                                uint16_t in_totalFragments, uint8_t in_isKeyFragment, qlonglong in_timestamp);
    void onStartDisplay();
    void onStopDisplay();
    void showStream();
    void hideStream();
    bool isStreamVisible() const;
    void setDockState(bool detached, bool visible);
    void SetTargetFps(int fps);
    void SetMaxJitterBufferSize(int frames);
    void SetMaxAssemblyTime(int ms);
    void SetMaxFrameDelay(int ms);

signals:
    void audioGainChanged(QString streamer, float gain);
    void dockToggleRequested(QString streamer);
    void fragmentsRequested(QString streamer, uint frame, QList<int> indices);
    void keyframeRequested(QString streamer);
    void frameDisplayed(QString windowName, qlonglong timestamp);
    void frameDropped(QString windowName, qlonglong timestamp, QString reason);
    void decoderError(QString windowName, QString error);
    void statisticsUpdated(QString windowName, int bufferSize, int assemblyCount, int droppedFrames, float fps);
    void windowClosed(QString windowName);
    void windowShown(QString windowName);
    void startDisplayRequested();
    void stopDisplayRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    qint64 nowMs() const;

    QAction* detachAction = nullptr;
    QLabel* statusLabel = nullptr;
    qint64 bytesSinceTick = 0;
    qint64 framesPaintedSinceTick = 0;
    qint64 lastTickMs = 0;
    qint64 firstFrameMs = -1;
    int bufferSize = 0;
    int assemblyCount = 0;
    int droppedFrames = 0;
    Stream_Display_Widget* display = nullptr;
    Video_Handler* handler = nullptr;
    QThread* thread = nullptr;
    QString streamer;
    QElapsedTimer clock;
    qint64 packetsReceived = 0;
    qint64 framesDisplayed = 0;
    qint64 lastPacketMs = 0;
    qint64 lastFrameMs = 0;
    QString lastLoggedState;
    MonotonicClock clockOverride;
};
