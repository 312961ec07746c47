#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QString>

class QAction;

// Stand-in for the viewer of one watched stream until the streaming subsystem lands: the window,
// its docking action and the surface the controller uses. It counts fragments and shows nothing.
class Stream_Window : public QMainWindow
{
    Q_OBJECT

public:
    Stream_Window(const QString& streamer, QWidget* parent);
    ~Stream_Window() override;

    void SetTargetFps(int fps) { targetFps = fps; }
    void setDockState(bool detached, bool visible);
    void showStream();

    QString streamer;
    int targetFps = 0;
    QJsonObject metrics;
    bool displaying = false;
    int fragmentsReceived = 0;
    QAction* dockAction = nullptr;

public slots:
    void onStartDisplay();
    void onStopDisplay();
    void onVideoMessageReceived(QByteArray in_packet, uint32_t in_frameId, uint16_t in_fragmentIndex,
                                uint16_t in_totalFragments, uint8_t in_isKeyFragment, qlonglong in_timestamp);

signals:
    void audioGainChanged(QString streamer, float gain);
    void dockToggleRequested(QString streamer);
    void keyframeRequested(QString streamer);
    void fragmentsRequested(QString streamer, uint frame, QList<int> indices);
    void windowClosed(QString windowName);

protected:
    void closeEvent(QCloseEvent* event) override;
};
