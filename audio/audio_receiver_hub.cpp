/*
 * Turns encoded packets from many senders into one mixed PCM stream. A sender's first packet
 * creates its pipeline; from there frames run from jitter buffer to decoder to mixer through
 * signals, and the mix leaves as Mixed_Pcm_Ready. The mutex guards only the map of pipelines, so
 * they are run, stopped and destroyed with it released.
 */
#include "audio/audio_receiver_hub.h"

#include "app/thread_check.h"
#include "audio/audio_gain.h"
#include "audio/audio_log.h"

namespace {

// Replaces values below 1 with usable defaults: an empty format and a frameMs of 0 give 20 ms,
// 48000 Hz, mono. preservePeaks looks at the format's own channel count, so it is set for exactly
// two channels.
Audio_Pcm_Mixer::Config mixerConfigFor(QAudioFormat const& format, Audio_Jitter::JitterConfig const& jitter)
{
    Audio_Pcm_Mixer::Config c;
    c.frameMs = jitter.frameMs < 1 ? 20 : jitter.frameMs;
    c.sampleRate = format.sampleRate() < 1 ? 48000 : format.sampleRate();
    c.channels = format.channelCount() < 1 ? 1 : format.channelCount();
    c.preservePeaks = format.channelCount() == 2;
    c.maxQueueFrames = 10;
    c.inactiveTimeoutMs = 5000;
    return c;
}

} // namespace

Audio_Receiver_Hub::Audio_Receiver_Hub(QAudioFormat const& format_, Audio_Jitter::JitterConfig const& config,
                                       QObject* parent)
    : QObject(parent), format(format_), jitterConfig(config), monotonicClock(monotonicNowMs)
{
    mixer = new Audio_Pcm_Mixer(mixerConfigFor(format, jitterConfig), this);
    connect(mixer, &Audio_Pcm_Mixer::Mixed_Ready, this, &Audio_Receiver_Hub::Mixed_Pcm_Ready);
}

Audio_Receiver_Hub::Audio_Receiver_Hub(QAudioFormat const& format_, QObject* parent)
    : Audio_Receiver_Hub(format_, Audio_Jitter::JitterConfig{}, parent)
{
}

Audio_Receiver_Hub::~Audio_Receiver_Hub()
{
    // Unchecked: an owner may delete the hub from another thread once the hub's has ended; the
    // mixer stops as it is deleted.
    stop_Pipelines();
    running = false;
    // Deleted here because QObject would delete its children only after this class's own members
    // are gone.
    delete mixer;
    mixer = nullptr;
}

int Audio_Receiver_Hub::Sender_Count() const
{
    QMutexLocker lock(&mutex);
    return int(pipelines.size());
}

void Audio_Receiver_Hub::setClocks(MonotonicClock monotonic, MonotonicClock wall)
{
    // An empty monotonic clock falls back to monotonicNowMs, while the wall clock is handed on as
    // given. Existing pipelines are switched below; later ones take the clock in ensure_Pipeline.
    monotonicClock = monotonic ? std::move(monotonic) : MonotonicClock(monotonicNowMs);
    mixer->setWallClock(std::move(wall));
    QMutexLocker lock(&mutex);
    for (const auto& pipeline : std::as_const(pipelines))
        pipeline->jitter->setClock(monotonicClock);
}

// The lock covers only the lookup. The pointer is valid until the sender is removed or the hub
// stops.
Audio_Jitter* Audio_Receiver_Hub::Jitter_Of(QString const& senderId) const
{
    QMutexLocker lock(&mutex);
    const auto it = pipelines.constFind(senderId);
    return it == pipelines.cend() ? nullptr : (*it)->jitter.get();
}

void Audio_Receiver_Hub::Tick()
{
    checkOwnThread(this);
    {
        // Shared pointers are copied under the lock and run after it is released, so a slot
        // reached from a decoded frame can call Sender_Count without deadlocking on this
        // non-recursive mutex.
        QMutexLocker lock(&mutex);
        for (const auto& pipeline : std::as_const(pipelines))
            tickPipelines.append(pipeline);
    }
    for (const auto& pipeline : std::as_const(tickPipelines))
        pipeline->jitter->on_Timer_Timeout();
    // Cleared after the run: a pipeline removed meanwhile goes here, outside the lock.
    tickPipelines.clear();
    // Mixing comes last so that frames released by the jitter buffers above can enter this same
    // mix.
    mixer->on_Tick();
}

void Audio_Receiver_Hub::Add_Packet(const QString& senderId, const QByteArray& audioData, uint sequenceNumber)
{
    checkOwnThread(this);
    if (senderId.isEmpty() || audioData.isEmpty())
        return;
    // The first packet starts the mixer if Start was not called, and a packet that arrives after
    // Stop starts it again.
    if (!running) {
        mixer->Start();
        running = true;
    }
    // The raw pointer stays valid here because pipelines are removed on this same thread.
    SenderPipeline* pipeline = ensure_Pipeline(senderId);
    pipeline->jitter->Add_Packet(audioData, sequenceNumber);
}

Audio_Receiver_Hub::SenderPipeline* Audio_Receiver_Hub::ensure_Pipeline(QString const& senderId)
{
    // Held through creation and wiring, so nothing called from here may take the mutex again.
    QMutexLocker lock(&mutex);
    const auto it = pipelines.constFind(senderId);
    if (it != pipelines.cend())
        return it->get();

    auto pipeline = std::make_shared<SenderPipeline>();
    pipeline->senderId = senderId;
    pipeline->jitter = std::make_unique<Audio_Jitter>(jitterConfig);
    pipeline->jitter->setClock(monotonicClock);
    pipeline->decoder = std::make_unique<Audio_Decoder>(format);
    wire_Pipeline(pipeline.get());
    pipelines.insert(senderId, pipeline);
    // The nickname is appended, never formatted: a "%1" in it must not be taken for a placeholder.
    logMethodLine(QStringLiteral("Audio_Receiver_Hub::SenderPipeline* Audio_Receiver_Hub::ensure_Pipeline(const QString&)"),
                  QStringLiteral("created RX pipeline for sender: ") + senderId +
                      QStringLiteral(" (total=%1)").arg(pipelines.size()),
                  LogInfo, LogDash::Hyphen);
    return pipeline.get();
}

void Audio_Receiver_Hub::wire_Pipeline(SenderPipeline* pipeline)
{
    // The speaking detector's "timer": when it was started or last fired.
    auto speakingSince = std::make_shared<qint64>(monotonicClock());

    connect(pipeline->jitter.get(), &Audio_Jitter::Packet_Ready, pipeline->decoder.get(),
            &Audio_Decoder::DecodeFrame);

    const QString senderId = pipeline->senderId;
    // The lambda captures the id by value rather than the pipeline, so the connection does not
    // depend on the pipeline's lifetime.
    connect(pipeline->decoder.get(), &Audio_Decoder::Decoded_Ready, this,
            [this, senderId, speakingSince](const QByteArray& frame) {
                const qint64 now = monotonicClock();
                // Limits Speaking to one signal per 100 ms for each sender: after one at 1000, a
                // loud frame at 1080 is skipped and one at 1100 passes. Quiet frames leave the
                // time alone, so speech after a pause is reported at once. The size check ensures
                // at least one 16-bit sample.
                if (now - *speakingSince > 99 && frame.size() >= 2 &&
                    Audio_Gain::Mean_Square_Int16(frame) > Audio_Gain::AudibleMeanSquare) {
                    *speakingSince = now;
                    emit Speaking(senderId);
                }
                mixer->Push_Frame(senderId, frame);
            });
}

void Audio_Receiver_Hub::Remove_Sender(const QString& senderId)
{
    checkOwnThread(this);
    std::shared_ptr<SenderPipeline> pipeline;
    {
        QMutexLocker lock(&mutex);
        pipeline = pipelines.take(senderId);
    }
    // An unknown sender has no pipeline, but the mixer is still told to drop it. For a known one,
    // the source of frames is stopped before the mixer forgets the sender.
    if (pipeline)
        pipeline->jitter->Stop_Jitter();
    mixer->Remove_Sender(senderId);
    pipeline.reset();
}

// Takes neither the mutex nor a thread check and needs no pipeline; the mixer alone handles the
// gain.
void Audio_Receiver_Hub::Set_Sender_Gain(const QString& senderId, float gain)
{
    mixer->Set_Sender_Gain(senderId, gain);
}

void Audio_Receiver_Hub::Set_Master_Gain(float gain)
{
    mixer->Set_Master_Gain(gain);
}

void Audio_Receiver_Hub::Start()
{
    checkOwnThread(this);
    if (running)
        return;
    mixer->Start();
    running = true;
}

void Audio_Receiver_Hub::Stop()
{
    checkOwnThread(this);
    // Pipelines end before the mixer stops, so no sender is left feeding it. A sender heard again
    // later gets a new jitter buffer and decoder.
    stop_Pipelines();
    mixer->Stop();
    running = false;
}

void Audio_Receiver_Hub::stop_Pipelines()
{
    QHash<QString, std::shared_ptr<SenderPipeline>> taken;
    {
        QMutexLocker lock(&mutex);
        // The swap empties the map in one step, so other threads see no senders while the old
        // pipelines are stopped and destroyed outside the lock.
        taken.swap(pipelines);
    }
    for (const auto& pipeline : std::as_const(taken))
        pipeline->jitter->Stop_Jitter();
    taken.clear();
}
