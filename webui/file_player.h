#pragma once

#include <QAudioOutput>
#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QMediaPlayer>
#include <QObject>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QVideoSink>

class QWidget;

// Plays a received audio or video file for the page: the page draws the controls from the
// "filePlayer" messages, sends its commands back as the page action "filePlayer" and shows the
// picture through the frame channel under "__file__". While a file is open the state goes out
// every 200 ms. Follows the client's deafen state and output device, and can put the window in
// full screen for the video. GUI thread only.
class FilePlayer : public QObject
{
    Q_OBJECT

public:
    static constexpr int StateIntervalMs = 200;

    explicit FilePlayer(QWidget* window);
    ~FilePlayer() override;

    // `title` is what the page shows for the file; the file's own name when empty.
    void open(const QString& path, const QString& title = QString());
    void action(const QJsonObject& action);
    void setOutput(bool deafened, const QByteArray& outputDeviceId);
    void fullscreen(bool on);
    void publish();

    QWidget* window = nullptr;
    QMediaPlayer player;
    QAudioOutput output;
    QVideoSink sink;
    QTimer timer;
    QString path;
    QString title;
    QByteArray outputDeviceId;
    QRect savedGeometry;
    bool savedMaximized = false;
    bool fullscreenOn = false;
    bool muted = false;
    bool deafened = false;
    QString errorText;

signals:
    void state(QJsonObject message);
    void frame(QImage image);

private:
    void applyMute();
    void leaveFullscreen();
};
