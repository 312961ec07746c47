/*
 * Declares a capturer whose settings fall into two groups. Frame rate, payload size, quality and
 * bitrate can be set at any time, while the crf, screen name and encoder candidates are frozen
 * during a capture. Calls for the frozen ones are then dropped without a report, so they belong
 * before StartCapture or after StopCapture.
 */
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class VideoEncoderBackend;

// Stand-in for the screen capturer until the streaming subsystem lands: the surface the controller
// drives and connects to, with the settings kept so that they can be read back. It captures and
// sends nothing.
class Screen_Capturer : public QObject
{
    Q_OBJECT

public:
    enum CaptureMode
    {
        CaptureScreen = 0,
        CaptureWindow = 1,
    };
    Q_ENUM(CaptureMode)

    enum VideoQuality
    {
        QualityLow = 0,
        QualityMedium = 1,
        QualityHigh = 2,
        QualityUltra = 3,
        QualityNative = 4,
    };
    Q_ENUM(VideoQuality)

    Screen_Capturer(QObject* parent, std::function<QImage(Screen_Capturer::CaptureMode, WId)> captureOverride,
                    std::function<std::unique_ptr<VideoEncoderBackend>(QString const&)> backendFactory);
    ~Screen_Capturer() override;

    void setFps(int value) { fps = value; }
    // Ignored while capturing; the caller can compare the field to learn whether the value was
    // taken.
    void setCrf(int value)
    {
        if (!capturing)
            crf = value;
    }
    void setPayloadSize(int bytes) { payloadSize = bytes; }
    void setQuality(int preset) { quality = preset; }
    void setBitrateKbps(int kbps) { bitrateKbps = kbps; }
    void setScreenName(QString name)
    {
        if (!capturing)
            screenName = name;
    }
    void setEncoderCandidates(QStringList names)
    {
        if (!capturing)
            encoderCandidates = names;
    }

    CaptureMode mode = CaptureScreen;
    // A plain int, so setQuality accepts numbers outside VideoQuality as well.
    int quality = QualityMedium;
    // Stays 0 until a start records a window, and keeps the last one after a stop.
    WId window = 0;
    int fps = 30;
    int crf = 23;
    int payloadSize = 800;
    bool capturing = false;
    // Within 1..10 once feedback has set it, and back to 1 after a stop.
    int keyIntervalSeconds = 1;
    std::function<QImage(Screen_Capturer::CaptureMode, WId)> captureOverride;
    // Filled at construction with the automatic list, in order of preference, until a caller
    // replaces it.
    QStringList encoderCandidates;
    QString screenName;
    int bitrateKbps = 0;

public slots:
    bool StartCapture(Screen_Capturer::CaptureMode mode, WId window);
    void StopCapture();
    void ApplyFeedback(int intervalSeconds, bool requestKey);

signals:
    // The parameter types and their order match Stream_Window::onVideoMessageReceived, so the two
    // can be connected directly.
    void videoPacketReady(QByteArray packet, uint32_t id, uint16_t index, uint16_t count, uint8_t key,
                          qlonglong timestamp);
    void previewFrame(QImage frame, qlonglong timestamp);
    void statisticsUpdated(QString text);
    void encoderChanged(QString backend, bool fallback);
    void logMessage(QString message);
    void errorOccurred(QString error);
};
