#pragma once

#include "app/monotonic_clock.h"
#include "video/video_codec.h"
#include "video/video_packets.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

class QTimer;

// The receive pipeline of one watched stream: reassembles fragments, asks for missing fragments
// and keyframes, holds complete frames in a small reorder buffer until they can be decoded in
// frame order, decodes them and reports statistics once a second. Lives on its stream window's
// decode thread; `enqueueVideoPacket` is the only entry from other threads.
class Video_Handler : public QObject
{
    Q_OBJECT

public:
    struct Ready
    {
        QByteArray data;
        quint32 frameId = 0;
        bool isKey = false;
        qint64 timestamp = 0; // sender's capture time
        qint64 receivedMs = 0; // handler clock when the frame completed
    };

    static constexpr int MaxPacketBytes = 1400;
    static constexpr int MaxQueuedPackets = 4096;
    static constexpr int MaxReadyFrames = 8;
    static constexpr qint64 MaxReadyBytes = 8388608;
    static constexpr qint64 KeyframeRequestIntervalMs = 250;
    static constexpr int DrainIntervalMs = 10;
    static constexpr int StatisticsIntervalMs = 1000;
    static inline const QString DecodeFailureReason =
        QStringLiteral("Ожидание ключевого кадра после ошибки декодирования");

    explicit Video_Handler(QObject* parent = nullptr);
    ~Video_Handler() override;

    // Replaces the handler's own clock (tests drive time with it). Set before processing starts.
    void setClock(MonotonicClock clockOverride);

    // Any thread: queues one fragment to the handler's thread (at most 4096 wait; payloads over
    // 1400 bytes are dropped).
    void enqueueVideoPacket(QByteArray packet, uint32_t id, uint16_t index, uint16_t count, uint8_t key,
                            qlonglong timestamp);

    // What the timers run; public so that the pipeline can be stepped on a test's own thread.
    void drain();
    void statisticsTick();

    // Read access to the pipeline's state (handler's thread).
    int readyFrameCount() const { return int(ready.size()); }
    qint64 readyByteCount() const { return readyBytes; }
    // What `ready` really holds, to check the count against.
    qint64 readyPayloadBytes() const
    {
        qint64 bytes = 0;
        for (const auto& entry : ready)
            bytes += entry.second.data.size();
        return bytes;
    }
    int droppedFrameCount() const { return droppedFrames; }
    bool isWaitingForKeyframe() const { return waitingForKeyframe; }
    bool isProcessing() const { return processing; }
    std::optional<quint32> lastDecodedFrame() const
    {
        return haveDecodedFrame ? std::optional<quint32>(lastDecodedFrameId) : std::nullopt;
    }
    int readyLimit() const { return maxReadyFrames; }
    int frameDelayLimit() const { return maxFrameDelayMs; }
    const VideoAssembler& reassembly() const { return assembler; }
    const VideoDecoder& videoDecoder() const { return decoder; }
    int queuedPackets() const { return inFlight.load(); }

public slots:
    void SetMaxJitterBufferSize(int frames);
    void SetMaxAssemblyTime(int ms);
    void SetTargetFps(int fps);
    void SetMaxFrameDelay(int ms);
    void ClearBuffer();
    void Reset();
    void processVideoPacket(QByteArray packet, uint32_t id, uint16_t index, uint16_t count, uint8_t key,
                            qlonglong timestamp);
    void startProcessing();
    void stopProcessing();

signals:
    void fragmentsRequested(uint frame, QList<int> indices);
    void keyframeRequested();
    void frameReady(QImage frame, qlonglong timestamp, int sequenceNumber);
    void frameDropped(qlonglong timestamp, QString reason);
    void decoderError(QString error);
    void statisticsUpdated(int bufferSize, int assemblyCount, int droppedFrames, float fps);
    void metricsUpdated(QJsonObject metrics);
    void logMessage(QString message);

private:
    using ReadyMap = std::map<quint32, Ready>;

    qint64 nowMs() const;
    ReadyMap::iterator newestKeyFrame();
    void emptyReady();

    VideoAssembler assembler;
    VideoDecoder decoder;
    ReadyMap ready;
    QElapsedTimer clock;
    qint64 statsStartMs = 0;
    qint64 lastFrameArrivalMs = -1;
    qint64 lastFrameTimestamp = 0;
    double jitterMs = 0;
    double decodeMs = 0;
    quint64 receivedAtLastStats = 0;
    quint64 lostAtLastStats = 0;
    qint64 lastKeyframeRequestMs = -1000;
    QTimer* drainTimer = nullptr;
    QTimer* statsTimer = nullptr;
    bool processing = false;
    bool waitingForKeyframe = true;
    bool haveDecodedFrame = false;
    quint32 lastDecodedFrameId = 0;
    int maxReadyFrames = MaxReadyFrames;
    int maxFrameDelayMs = 100;
    int droppedFrames = 0;
    int decodedSinceStats = 0;
    qint64 readyBytes = 0;
    std::atomic<int> inFlight{0};
    MonotonicClock clockOverride;
};
