#pragma once

#include "app/monotonic_clock.h"
#include "audio/audio_decoder.h"
#include "audio/audio_jitter.h"
#include "audio/audio_pcm_mixer.h"

#include <QAudioFormat>
#include <QHash>
#include <QMutex>
#include <QObject>

#include <memory>

// The receive chain for one kind of remote audio: per sender a jitter buffer feeding an Opus
// decoder, all senders mixed into one frame per tick. Lives on one thread with all its parts
// (the voice engine's playback thread, or the GUI thread for the room's music); only
// Sender_Count and the gain slots may be used from elsewhere, the other entry points check it.
class Audio_Receiver_Hub : public QObject
{
    Q_OBJECT

public:
    struct SenderPipeline
    {
        QString senderId;
        std::unique_ptr<Audio_Jitter> jitter;
        std::unique_ptr<Audio_Decoder> decoder;

        ~SenderPipeline()
        {
            decoder.reset();
            jitter.reset();
        }
    };

    Audio_Receiver_Hub(QAudioFormat const& format, Audio_Jitter::JitterConfig const& config, QObject* parent = nullptr);
    explicit Audio_Receiver_Hub(QAudioFormat const& format, QObject* parent = nullptr);
    ~Audio_Receiver_Hub() override;

    int Sender_Count() const;

    // Time sources for every pipeline (monotonic ms: jitter ages and the speaking detector) and
    // for the mixer's inactivity prune (wall-clock ms); set before the first packet.
    void setClocks(MonotonicClock monotonic, MonotonicClock wall);
    // One playout step of every sender's jitter buffer followed by one mix, exactly what the
    // buffers' and the mixer's own timers do every frame; for tests and benchmarks.
    void Tick();

    Audio_Pcm_Mixer* Mixer() const { return mixer; }
    // The sender's jitter buffer, or none; owned by the hub.
    Audio_Jitter* Jitter_Of(QString const& senderId) const;

public slots:
    void Add_Packet(const QString& senderId, const QByteArray& audioData, uint sequenceNumber);
    void Remove_Sender(const QString& senderId);
    void Set_Sender_Gain(const QString& senderId, float gain);
    void Set_Master_Gain(float gain);
    void Start();
    void Stop();

signals:
    void Mixed_Pcm_Ready(QByteArray pcmData);
    void Speaking(QString nickname);

private:
    SenderPipeline* ensure_Pipeline(QString const& senderId);
    void wire_Pipeline(SenderPipeline* pipeline);
    // Takes every pipeline out and ends it (Stop's first step, and the destructor's).
    void stop_Pipelines();

    QAudioFormat format;
    Audio_Jitter::JitterConfig jitterConfig;
    Audio_Pcm_Mixer* mixer = nullptr;
    mutable QMutex mutex;
    QHash<QString, std::shared_ptr<SenderPipeline>> pipelines;
    // The pipelines one tick runs, kept between ticks so the 20 ms path does not allocate.
    QList<std::shared_ptr<SenderPipeline>> tickPipelines;
    bool running = false;
    MonotonicClock monotonicClock;
};
