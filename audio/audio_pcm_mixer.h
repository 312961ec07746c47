#pragma once

#include "app/monotonic_clock.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QTimer;

// Mixes the decoded frames of many senders into one fixed-length 16-bit frame per tick: one
// queued frame (or silence) per known sender, per-sender gains, an exact 64-bit sum limited by
// clipping or by whole-frame scaling (preservePeaks), then the master gain. Senders silent for
// inactiveTimeoutMs (wall clock) are forgotten. Queue and gain slots are thread-safe; Start, Stop
// and on_Tick run on the thread the mixer lives on (its hub's: the playback thread in the voice
// engine, the GUI thread for the room's music). A tick with no sender known emits nothing, so the
// tick timer rests while there is none and the first frame pushed wakes it.
class Audio_Pcm_Mixer : public QObject
{
    Q_OBJECT

public:
    struct Config
    {
        int frameMs = 20;
        int sampleRate = 48000;
        int channels = 1;
        bool preservePeaks = false;
        int maxQueueFrames = 10; // at least 1
        qint64 inactiveTimeoutMs = 5000;
    };

    struct SenderQueue
    {
        QList<QByteArray> frames;
        qint64 lastPushMs = 0;
    };

    explicit Audio_Pcm_Mixer(QObject* parent = nullptr);
    Audio_Pcm_Mixer(Config const& config, QObject* parent = nullptr);
    ~Audio_Pcm_Mixer() override;

    int Bytes_Per_Frame() const { return bytesPerFrame; }
    int Active_Sender_Count() const;
    float Sender_Gain(QString const& senderId) const;
    float Master_Gain() const;
    bool Is_Running() const { return running; }
    // Frames waiting for one sender (0 when unknown).
    int Queued_Frames(QString const& senderId) const;

    // Replaces the wall clock (ms since the epoch) used for the inactivity prune.
    void setWallClock(MonotonicClock clock);

    static QByteArray Mix_Frames(QList<QByteArray> const& frames, int bytes, bool preservePeaks);
    // The same into `out`, whose buffer is reused when it has the size and no other holder.
    static void Mix_Frames_Into(QList<QByteArray> const& frames, int bytes, bool preservePeaks, QByteArray& out);

public slots:
    void Start();
    void Stop();
    void Push_Frame(const QString& senderId, const QByteArray& pcmFrame);
    void Remove_Sender(const QString& senderId);
    void Set_Sender_Gain(const QString& senderId, float gain);
    void Set_Master_Gain(float gain);
    void on_Tick();

signals:
    void Mixed_Ready(QByteArray pcmData);

private:
    // Pads or cuts `frame` to bytesPerFrame into `into`, a buffer of that size.
    void normalize_Frame(QByteArray const& frame, QByteArray& into) const;
    void prune_Inactive_Locked(qint64 nowMs);
    // A frame buffer of bytesPerFrame that no one else holds: from the pool, or new.
    QByteArray take_Frame_Buffer_Locked();
    // Back into the pool, unless another holder still has it or the pool is full.
    void recycle_Locked(QByteArray&& frame);
    void stop_Ticking();
    // Starts the resting tick timer; on the mixer's thread.
    void resume_Ticking();

    Config config;
    int bytesPerFrame = 1920;
    QTimer* tickTimer = nullptr;
    mutable QMutex mutex;
    QHash<QString, SenderQueue> senderQueues;
    QHash<QString, float> senderGains;
    float masterGain = 1.0f;
    bool running = false;
    // Set (under `mutex`) when the tick timer rests for want of senders; the push that finds it
    // set clears it and wakes the timer.
    std::atomic<bool> tickResting{false};
    MonotonicClock wallClock;
    QByteArray silence;
    // Queued frames are copies in buffers of the mixer's own that circulate between this pool,
    // the queues and the tick, so that neither pushing nor mixing allocates once running (and no
    // producer finds its own output buffer still held here). Guarded by `mutex`.
    QList<QByteArray> freeFrames;
    // Reused by every tick (one thread ticks) so the 20 ms path does not allocate. The frames of
    // the last tick stay here until the next one gives them back to the pool.
    QList<QByteArray> tickFrames;
    QList<float> tickGains;
    QByteArray mixed;
};
