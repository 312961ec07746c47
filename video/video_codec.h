#pragma once

#include "video/gpu_video_frame.h"
#include "video/video_packets.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdarg>
#include <functional>
#include <memory>

struct AVCodecContext;

// The settings of one H.264 encoder open.
struct VideoEncoderSettings
{
    QSize size{-1, -1};
    int fps = 30;
    int crf = 23;
    int keyIntervalSeconds = 1;
    // No periodic keyframes: the group of pictures is fps × 3600 frames and keys come on request.
    bool keyframesOnDemand = false;
    int bitrateKbps = 0; // 0: by pixel count
    // Null: pictures arrive as QImage; set: as GpuVideoFrame of this device.
    std::shared_ptr<GpuVideoDevice> gpuDevice;
    bool spatialAq = true;
};

// One encoder implementation, made for one encoder name and opened once. `encode` and
// `encodeGpu` clear `out` first, hand out at most one frame per call (empty while nothing is
// ready) and stamp it with the timestamp of the input it came from; on false `error` says why.
class VideoEncoderBackend
{
public:
    virtual ~VideoEncoderBackend() = default;
    virtual bool open(const VideoEncoderSettings& settings) = 0;
    virtual bool encode(const QImage& image, EncodedVideoFrame& out, bool forceKey, qint64 timestamp) = 0;
    virtual QString error() const = 0;
    virtual bool encodeGpu(const std::shared_ptr<GpuVideoFrame>& frame, EncodedVideoFrame& out, bool forceKey,
                           qint64 timestamp) = 0;
};

using VideoEncoderBackendFactory = std::function<std::unique_ptr<VideoEncoderBackend>(const QString&)>;

// The H.264 encoder front of one's own stream: validates the settings, tries encoder names in
// order, checks that every opened encoder starts with a keyframe and never stalls, falls back
// to "libx264" when a hardware encoder fails while streaming, and records what it chose and
// what failed. Used from one thread at a time (the capture pipeline's encode thread).
class VideoEncoder
{
public:
    static constexpr qsizetype MaxFrameBytes = 3276800;
    static constexpr int MaxEmptyOutputs = 8;

    // An empty factory means the FFmpeg backends.
    explicit VideoEncoder(VideoEncoderBackendFactory backendFactory = {});
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    static std::unique_ptr<VideoEncoderBackend> createBackend(const QString& name);
    // The "auto" order, and the list of valid encoder names.
    static QStringList automaticCandidates();

    bool open(QSize size, int fps, int crf, const QList<QString>& candidates, int keyIntervalSeconds,
              bool keyframesOnDemand, int bitrateKbps, std::shared_ptr<GpuVideoDevice> gpuDevice, bool spatialAq);
    bool encode(const QImage& image, EncodedVideoFrame& out, bool forceKey, qint64 timestamp);
    bool encodeGpu(const std::shared_ptr<GpuVideoFrame>& frame, EncodedVideoFrame& out, bool forceKey,
                   qint64 timestamp);
    void close();
    // The diagnostic lines collected since the last call; the list is emptied.
    QStringList takeDiagnostics();

    QString encoderName() const { return m_encoderName; }
    QString lastError() const { return m_lastError; }
    bool usedFallback() const { return m_usedFallback; }
    bool gpuInput() const { return settings.gpuDevice != nullptr; }

private:
    bool openBackend(const QString& name);
    bool encodeCurrent(const QImage& image, EncodedVideoFrame& out, bool forceKey, qint64 timestamp);

    VideoEncoderBackendFactory backendFactory;
    std::unique_ptr<VideoEncoderBackend> backend;
    VideoEncoderSettings settings;
    QString m_lastError;
    QString m_encoderName;
    QStringList diagnostics;
    int emptyOutputs = 0;
    bool m_usedFallback = false;
    bool awaitingKeyframe = true;
    bool forceNextKeyframe = true;
};

// Catches what FFmpeg logs for one codec context on the current thread while a guard is alive,
// so that an encoder's failure carries the library's own explanation.
class FfmpegDiagnostics
{
public:
    static constexpr qsizetype MaxText = 8192;

    class Capture
    {
    public:
        explicit Capture(const void* context);
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

        // Warnings and errors logged for the context so far, trimmed.
        QString text() const { return captured.trimmed(); }

    private:
        friend class FfmpegDiagnostics;
        const void* context;
        QString captured;
        Capture* previous;
    };

    // Installed once per process as FFmpeg's log callback.
    static void callback(void* avcl, int level, const char* format, va_list args);

private:
    static thread_local Capture* active;
};

// The codec context of an FFmpeg backend while it has one; null for any other backend.
const AVCodecContext* ffmpegCodecContext(const VideoEncoderBackend& backend);

// Turns one complete encoded H.264 frame at a time into a 32-bit RGB picture. The codec opens on
// the first decode and stays open until `reset`; a failed open leaves it closed so the next
// decode tries again. Used on one thread only (its stream's receive thread); no lock.
class VideoDecoder
{
public:
    static constexpr qsizetype MaxInputBytes = 3276800;
    static constexpr int MaxWidth = 3840;
    static constexpr int MaxHeight = 2160;
    static constexpr qint64 MaxPixels = 8294400; // 3840 x 2160, enforced by the codec itself

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // True when `image` now holds the (last) picture of this input: RGB32 of the stream's size,
    // its rows padded for the converter (bytesPerLine may exceed width × 4). On false `image` is
    // null, and `lastError` holds a new text when the failure has one.
    bool decode(const QByteArray& data, QImage& image);
    // Closes the codec; the next decode opens it afresh. `lastError` keeps its text.
    void reset();
    bool isOpen() const { return state != nullptr; }

private:
    struct State;
    std::unique_ptr<State> state;

public:
    QString lastError;
};
