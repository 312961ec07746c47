#pragma once

#include "video/desktop_capture_source.h"
#include "video/gpu_video_frame.h"
#include "video/streaming_clock.h"
#include "video/video_codec.h"
#include "video/video_packets.h"

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <functional>
#include <memory>

class ScreenCapturerProbe;

// The send side of one's own screen stream: takes one picture of the chosen screen or window at
// the chosen frame rate, has it encoded to H.264 on its own encode thread, cuts every frame into
// fragments and emits them paced through videoPacketReady. Lives on the GUI thread; owns a
// capture thread and an encode thread. Nothing queues up: the newest picture replaces the one
// waiting, one encode runs at a time and at most one encoded frame waits behind the one being
// sent.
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

    // Size caps of the encoded picture; pictures are only ever scaled down.
    enum VideoQuality
    {
        QualityLow = 0,
        QualityMedium = 1,
        QualityHigh = 2,
        QualityUltra = 3,
        QualityNative = 4,
    };
    Q_ENUM(VideoQuality)

    using CaptureOverride = std::function<QImage(CaptureMode, WId)>;

    // What the capture thread produces for the GUI thread while a native capture runs.
    struct NativeCaptureSession
    {
        std::shared_ptr<DesktopCaptureSource> source;
        std::atomic<bool> stop{false};
        QMutex mutex; // guards the fields below except `window`
        QImage latest;
        std::shared_ptr<GpuVideoFrame> latestGpu;
        std::atomic<bool> gpuMode{false};
        quint64 revision = 0;
        qint64 processingUs = 0;
        bool failed = false;
        WId window = 0; // set before the session starts
    };

    struct EncodeJob
    {
        Screen_Capturer* owner = nullptr;
        QImage image;
        std::shared_ptr<GpuVideoFrame> gpuFrame;
        QSize size;
        quint64 generation = 0;
        qint64 timestampMs = 0;
        int fps = 30;
        int crf = 23;
        bool forceKey = false;
        QStringList candidates;
        int keyIntervalSeconds = 1;
        int bitrateKbps = 0;
        bool spatialAq = true;
        qint64 dispatchNs = 0;
        qint64 rawAgeMs = 0;
    };

    struct EncodeResult
    {
        Screen_Capturer* owner = nullptr;
        EncodedVideoFrame frame;
        bool ok = false;
        bool gpuPathFailed = false;
        QString error;
        quint64 generation = 0;
        QStringList diagnostics;
        QString backend;
        bool fallback = false;
        qint64 encodeUs = 0;
        qint64 dispatchNs = 0;
        qint64 rawAgeMs = 0;
    };

    // Tests drive time and the timers: a nanosecond clock in place of the monotonic one, and
    // with manual ticks no timer runs by itself (the test calls the ticks instead).
    struct TestHooks
    {
        std::function<qint64()> clockNs;
        bool manualTicks = false;
    };

    // An empty override means real screen or window capture; an empty factory the FFmpeg encoders.
    explicit Screen_Capturer(QObject* parent = nullptr, CaptureOverride captureOverride = {},
                             VideoEncoderBackendFactory backendFactory = {});
    ~Screen_Capturer() override;

    // The caller limits the rate to 1..144; the capture schedule restarts at once.
    void setFps(int value)
    {
        fps = value;
        nextCaptureDueUs = 0;
        if (capturing)
            armCaptureTimer(0);
    }
    // A VideoQuality preset 0..4 (limited by the caller), applied from the next encode.
    void setQuality(int value) { quality = value; }
    // 0 (automatic) or 100..20000 as limited by the caller; a change reopens the encoder.
    void setBitrateKbps(int value) { bitrateKbps = value; }
    void setCrf(int value)
    {
        if (!capturing)
            crf = value;
    }
    void setPayloadSize(int value) { payloadSize = value; }
    void setScreenName(const QString& value)
    {
        if (!capturing)
            screenName = value;
    }
    void setEncoderCandidates(const QStringList& value)
    {
        if (!capturing)
            encoderCandidates = value;
    }

    // The size an encoder is opened with for a picture of this size at this preset.
    static QSize encodeSize(QSize source, int quality);
    static QSize qualityCap(int quality);

    void setTestHooks(TestHooks hooks);
    // With manual ticks: one pass of the capture schedule, of the send pacing, of the statistics.
    void captureTickForTesting() { captureFrame(); }
    void sendTickForTesting() { sendPending(); }
    void statisticsTickForTesting() { statisticsStep(); }
    // With manual ticks: the delay the capture timer was last started with, -1 when stopped.
    int armedCaptureDelayMsForTesting() const { return armedCaptureDelayMs; }

public slots:
    // GUI thread only. True when a capture runs afterwards (also when one ran already).
    bool StartCapture(Screen_Capturer::CaptureMode mode = CaptureScreen, WId window = 0);
    void StopCapture();
    void ApplyFeedback(int intervalSeconds, bool requestKey);

signals:
    void statisticsUpdated(QString text);
    void previewFrame(QImage frame, qlonglong timestamp);
    void videoPacketReady(QByteArray packet, uint32_t id, uint16_t index, uint16_t count, uint8_t key,
                          qlonglong timestamp);
    void errorOccurred(QString error);
    void logMessage(QString message);
    void encoderChanged(QString backend, bool fallback);
    void frameEncoded(qlonglong processingMicroseconds);
    void framePipelineTiming(qlonglong rawAgeMs, qlonglong encodeRoundtripUs);
    void frameCaptured(qlonglong processingMicroseconds, QString backend, qulonglong sourceRevision,
                       qlonglong timestamp);

private:
    friend class ScreenCapturerProbe;

    qint64 nowNs() const;
    qint64 nowUs() const { return nowNs() / 1000; }
    qint64 nowMs() const { return nowNs() / 1000000; }
    void armCaptureTimer(int delayMs);

    void captureFrame();
    void captureFromSession(qint64 timestampMs);
    void captureOnGuiThread(qint64 timestampMs);
    void acceptImage(const QImage& image, qint64 timestampMs);
    void startNativeCapture();
    static void pumpNativeCapture(const std::shared_ptr<NativeCaptureSession>& session, QObject* context);
    void encodePending();
    void runEncodeJob(const EncodeJob& job);
    void handleEncodeResult(const EncodeResult& result);
    void sendPending();
    void statisticsStep();
    void startStatisticsWindow(qint64 startMs);
    void countCapture(qlonglong processingUs, const QString& backend, qulonglong sourceRevision);
    void failCapture(const QString& error);

    QTimer captureTimer;
    QTimer sendTimer;
    QThread encodeThread;
    QThread captureThread;
    QObject* captureContext = nullptr;
    QObject* encodeContext = nullptr;
    std::unique_ptr<VideoEncoder> encoder;
    QElapsedTimer clock;
    CaptureMode mode = CaptureScreen;
    int quality = QualityMedium;
    WId window = 0;
    int fps = 30;
    int crf = 23;
    int payloadSize = 800;
    bool capturing = false;
    bool encodeInFlight = false;
    bool gpuFramesDisabled = false;
    bool spatialAq = true;
    quint64 generation = 0;
    quint32 nextFrameId = 0;
    QList<VideoFragment> sendingFragments;
    QList<VideoFragment> waitingFragments;
    QImage pendingImage;
    std::shared_ptr<GpuVideoFrame> pendingGpuFrame;
    qint64 pendingTimestampMs = 0;
    qint64 sendPosition = 0;
    qint64 lastKeyframeMs = -10000;
    int keyIntervalSeconds = 1;
    bool keyframeRequested = false;
    CaptureOverride captureOverride;
    QStringList encoderCandidates = VideoEncoder::automaticCandidates();
    QString announcedEncoder;
    std::shared_ptr<DesktopCaptureSource> source;
    std::shared_ptr<NativeCaptureSession> nativeSession;
    std::unique_ptr<StreamingClock> streamingClock;
    QString screenName;
    QSize openedSize{-1, -1};   // encode thread
    int openedFps = 0;          // encode thread
    int bitrateKbps = 0;
    int openedBitrateKbps = -1; // encode thread
    qint64 lastPreviewMs = -1000;
    qint64 lastRefillMs = 0;
    int sendTokens = 0;
    qint64 nextCaptureDueUs = 0;
    bool softwareEncoderLatched = false; // encode thread
    QTimer statsTimer;
    qint64 statsWindowStartMs = 0;
    qint64 bytesSent = 0;
    qint64 encodeTimeUs = 0;
    int framesSent = 0;
    int framesEncoded = 0;
    int framesCaptured = 0;
    int newSourceFrames = 0;
    quint64 lastSourceRevision = 0;
    bool dxgiActive = false;

    TestHooks testHooks;
    int armedCaptureDelayMs = -1;
};
