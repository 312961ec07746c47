/*
 * Collects 16-bit PCM per sender in bounded queues and, once per timer tick, turns one frame of
 * each queue into a single mixed frame. Push_Frame copies incoming audio into pooled buffers under
 * the mutex; on_Tick takes one buffer per sender under the same mutex, then applies gains, sums
 * and emits Mixed_Ready with the lock released. Those buffers return to the pool at the next tick.
 * The tickResting flag links both sides: a tick that finds no sender sets it and stops the timer,
 * and the next push clears it and has the timer restarted.
 */
#include "audio/audio_pcm_mixer.h"

#include "app/thread_check.h"
#include "audio/audio_gain.h"
#include "audio/audio_log.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>

namespace {

qint64 wallNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

int bytesPerFrameOf(Audio_Pcm_Mixer::Config const& c)
{
    // The fallback is for a product whose division would give 0 bytes; a small but valid frame
    // (8 kHz mono at 20 ms: 320 bytes) keeps its size. 64-bit so an absurd configuration cannot
    // overflow; such a frame size falls back like a tiny one.
    const qint64 product = qint64(c.frameMs) * c.sampleRate * c.channels;
    // Two bytes per sample over 1000 ms reduces to a division by 500: 20 ms at 48000 Hz mono gives
    // 960000 / 500 = 1920 bytes.
    const qint64 bytes = product / 500;
    return product < 500 || bytes > (1 << 24) ? 1920 : int(bytes);
}

} // namespace

Audio_Pcm_Mixer::Audio_Pcm_Mixer(QObject* parent) : Audio_Pcm_Mixer(Config{}, parent) {}

// silence is sized from bytesPerFrame, so bytesPerFrame has to stay declared before it in the
// class: members are initialized in declaration order, not in the order of this list.
Audio_Pcm_Mixer::Audio_Pcm_Mixer(Config const& config_, QObject* parent)
    : QObject(parent), config(config_), bytesPerFrame(bytesPerFrameOf(config_)), wallClock(wallNowMs),
      silence(bytesPerFrame, '\0')
{
    // With a limit of 0, Push_Frame would find even an empty queue full and take a first frame
    // that does not exist.
    config.maxQueueFrames = qMax(1, config.maxQueueFrames);
}

Audio_Pcm_Mixer::~Audio_Pcm_Mixer()
{
    // Unchecked: an owner may delete the mixer from another thread once its own has ended.
    stop_Ticking();
}

void Audio_Pcm_Mixer::setWallClock(MonotonicClock clock)
{
    QMutexLocker lock(&mutex);
    wallClock = clock ? std::move(clock) : MonotonicClock(wallNowMs);
}

QByteArray Audio_Pcm_Mixer::Mix_Frames(QList<QByteArray> const& frames, int bytes, bool preservePeaks)
{
    QByteArray out;
    Mix_Frames_Into(frames, bytes, preservePeaks, out);
    return out;
}

// Only the first `bytes` of each frame are used, and a frame shorter than that counts as silence.
// An odd or non-positive length yields an empty result.
void Audio_Pcm_Mixer::Mix_Frames_Into(QList<QByteArray> const& frames, int bytes, bool preservePeaks, QByteArray& out)
{
    if (bytes <= 0 || bytes % 2) {
        out.clear();
        return;
    }
    // Written in place only while nobody else holds the buffer; otherwise a fresh one.
    auto ownBuffer = [&out, bytes] {
        if (out.size() != bytes || !out.isDetached())
            out = QByteArray(bytes, Qt::Uninitialized);
        return out.data();
    };
    if (frames.isEmpty()) {
        std::memset(ownBuffer(), 0, size_t(bytes));
        return;
    }

    // A lone frame needs no limiting when clipping: it already fits (the usual one-speaker case).
    // It is copied rather than shared, so that the frame's buffer stays free for reuse.
    if (frames.size() == 1 && !preservePeaks) {
        if (frames.first().size() < bytes)
            std::memset(ownBuffer(), 0, size_t(bytes));
        else
            std::memcpy(ownBuffer(), frames.first().constData(), size_t(bytes));
        return;
    }

    const int samples = bytes / 2;
    // Up to 1920 samples fit in the array's inline storage; the default frame needs 960, so the
    // sum then takes no heap memory.
    QVarLengthArray<qint64, 1920> sums(samples);
    std::fill(sums.begin(), sums.end(), qint64(0));
    for (const QByteArray& frame : frames) {
        if (frame.size() < bytes)
            continue;
        const char* src = frame.constData();
        for (int i = 0; i < samples; ++i) {
            qint16 s;
            std::memcpy(&s, src + 2 * i, 2);
            sums[i] += s;
        }
    }

    // Starting at full scale rather than 0 means scaling can only reduce: a mix whose peak is
    // 12000 is multiplied by 32767 / 32767 and stays as it is.
    qint64 peak = 32767;
    for (qint64 v : sums)
        peak = qMax(peak, v < 0 ? -v : v);

    char* dst = ownBuffer();
    for (int i = 0; i < samples; ++i) {
        // With sums of 40000 and -20000 the peak is 40000, so scaling gives 32767 and -16383 and
        // keeps their ratio. Without preservePeaks the clamp below gives 32767 and -20000.
        qint64 v = preservePeaks ? sums[i] * 32767 / peak : sums[i];
        v = std::clamp<qint64>(v, -32768, 32767);
        const qint16 s = qint16(v);
        std::memcpy(dst + 2 * i, &s, 2);
    }
}

// `into` must already hold bytesPerFrame bytes; the zero fill matters because pooled buffers still
// contain old audio.
void Audio_Pcm_Mixer::normalize_Frame(QByteArray const& frame, QByteArray& into) const
{
    const qsizetype copied = qMin<qsizetype>(frame.size(), bytesPerFrame);
    char* out = into.data();
    std::memcpy(out, frame.constData(), size_t(copied));
    std::memset(out + copied, 0, size_t(bytesPerFrame - copied));
}

QByteArray Audio_Pcm_Mixer::take_Frame_Buffer_Locked()
{
    if (!freeFrames.isEmpty())
        return freeFrames.takeLast();
    return QByteArray(bytesPerFrame, Qt::Uninitialized);
}

void Audio_Pcm_Mixer::recycle_Locked(QByteArray&& frame)
{
    // Enough for every sender's full queue plus one tick; beyond that a burst's buffers go.
    const qsizetype limit = qsizetype(config.maxQueueFrames + 1) * (senderQueues.size() + 1);
    // A placeholder still sharing the buffer of the silence member fails isDetached, so it never
    // enters the pool, where the next push would write over it.
    if (frame.size() == bytesPerFrame && frame.isDetached() && freeFrames.size() < limit)
        freeFrames.append(std::move(frame));
}

void Audio_Pcm_Mixer::Push_Frame(const QString& senderId, const QByteArray& pcmFrame)
{
    if (senderId.isEmpty())
        return;

    bool dropped = false;
    bool wake = false;
    {
        QMutexLocker lock(&mutex);
        // Exchanged under the mutex, so of several producers pushing at once only one sees true
        // and wakes the timer.
        wake = tickResting.exchange(false);
        const qint64 now = wallClock();
        // The first push creates the sender's entry; from then on each tick counts the sender in,
        // even while its queue is empty.
        SenderQueue& queue = senderQueues[senderId];
        queue.lastPushMs = now;
        if (queue.frames.size() >= config.maxQueueFrames) {
            // Recycled before the new buffer is taken, so a full queue can reuse the dropped
            // frame's memory at once.
            recycle_Locked(queue.frames.takeFirst());
            dropped = true;
        }
        QByteArray frame = take_Frame_Buffer_Locked();
        normalize_Frame(pcmFrame, frame);
        queue.frames.append(std::move(frame));
    }
    if (wake) {
        // A QTimer may only be started from its own thread, so a producer elsewhere posts the
        // restart to the mixer's event loop.
        if (thread() == QThread::currentThread())
            resume_Ticking();
        else
            QMetaObject::invokeMethod(this, &Audio_Pcm_Mixer::resume_Ticking, Qt::QueuedConnection);
    }
    // Logged after unlocking: the tick and other producers never wait on the log file.
    if (dropped)
        logMethodLine(QStringLiteral("void Audio_Pcm_Mixer::Push_Frame(const QString&, const QByteArray&)"),
                      QStringLiteral("sender queue overflow, dropping oldest frame: ") + senderId, LogDebug,
                      LogDash::Hyphen);
}

void Audio_Pcm_Mixer::Remove_Sender(const QString& senderId)
{
    QMutexLocker lock(&mutex);
    // The gain goes too, so a sender that comes back under this id starts at 1.0. Frames in the
    // tick's hands are not affected.
    senderQueues.remove(senderId);
    senderGains.remove(senderId);
}

void Audio_Pcm_Mixer::Set_Sender_Gain(const QString& senderId, float gain)
{
    if (senderId.isEmpty())
        return;
    QMutexLocker lock(&mutex);
    // The sender need not be known yet: a gain set before the first frame waits here for it.
    senderGains.insert(senderId, Audio_Gain::Clamp(gain));
}

void Audio_Pcm_Mixer::Set_Master_Gain(float gain)
{
    QMutexLocker lock(&mutex);
    masterGain = Audio_Gain::Clamp(gain);
}

int Audio_Pcm_Mixer::Active_Sender_Count() const
{
    QMutexLocker lock(&mutex);
    return int(senderQueues.size());
}

float Audio_Pcm_Mixer::Sender_Gain(QString const& senderId) const
{
    QMutexLocker lock(&mutex);
    return senderGains.value(senderId, 1.0f);
}

float Audio_Pcm_Mixer::Master_Gain() const
{
    QMutexLocker lock(&mutex);
    return masterGain;
}

int Audio_Pcm_Mixer::Queued_Frames(QString const& senderId) const
{
    QMutexLocker lock(&mutex);
    const auto it = senderQueues.constFind(senderId);
    return it == senderQueues.cend() ? 0 : int(it->frames.size());
}

// Unlike Remove_Sender this keeps the gain, so a sender returning after a pause sounds as loud as
// before. Frames still queued are discarded with the entry.
void Audio_Pcm_Mixer::prune_Inactive_Locked(qint64 nowMs)
{
    for (auto it = senderQueues.begin(); it != senderQueues.end();) {
        if (nowMs - it->lastPushMs > config.inactiveTimeoutMs)
            it = senderQueues.erase(it);
        else
            ++it;
    }
}

void Audio_Pcm_Mixer::on_Tick()
{
    checkOwnThread(this);
    float master;
    {
        QMutexLocker lock(&mutex);
        // Clearing keeps the capacity; the last tick's frames go back to the pool first.
        for (QByteArray& frame : tickFrames)
            recycle_Locked(std::move(frame));
        tickFrames.clear();
        tickGains.clear();
        prune_Inactive_Locked(wallClock());
        if (senderQueues.isEmpty()) {
            // Set under the same lock as the emptiness check. A push therefore comes either before
            // it and is mixed, or after it and finds the flag set; it cannot fall in between and
            // leave the timer asleep.
            tickResting = true;
            if (tickTimer)
                tickTimer->stop();
            return;
        }
        master = masterGain;
        for (auto it = senderQueues.begin(); it != senderQueues.end(); ++it) {
            if (it->frames.isEmpty()) {
                tickFrames.append(silence); // any gain leaves silence as it is
                tickGains.append(1.0f);
                continue;
            }
            // Exactly one frame or placeholder and one gain are appended per sender, which keeps
            // tickFrames and tickGains matched by index for the loop below.
            tickFrames.append(it->frames.takeFirst());
            tickGains.append(senderGains.value(it.key(), 1.0f));
        }
    }
    if (tickFrames.isEmpty())
        return;

    // The frames are the tick's own now: gains are applied in place, outside the lock.
    for (qsizetype i = 0; i < tickFrames.size(); ++i)
        Audio_Gain::Apply_Int16_In_Place(tickFrames[i], tickGains.at(i));
    Mix_Frames_Into(tickFrames, bytesPerFrame, config.preservePeaks, mixed);
    Audio_Gain::Apply_Int16_In_Place(mixed, master);
    // A receiver that still holds this array at the next tick keeps its data: Mix_Frames_Into then
    // sees a shared buffer and allocates another.
    emit Mixed_Ready(mixed);
}

void Audio_Pcm_Mixer::Start()
{
    checkOwnThread(this);
    if (running)
        return;
    delete tickTimer;
    tickTimer = new QTimer(this);
    tickTimer->setTimerType(Qt::PreciseTimer);
    connect(tickTimer, &QTimer::timeout, this, &Audio_Pcm_Mixer::on_Tick);
    tickTimer->setInterval(qMax(1, config.frameMs));
    {
        QMutexLocker lock(&mutex);
        // Frames may be pushed before Start; their senders make the timer run at once instead of
        // resting.
        tickResting = senderQueues.isEmpty();
    }
    if (!tickResting)
        tickTimer->start();
    running = true;
    logMethodLine(QStringLiteral("void Audio_Pcm_Mixer::Start()"),
                  QStringLiteral("mixer started: frame=%1ms, bytesPerFrame=%2").arg(config.frameMs).arg(bytesPerFrame),
                  LogInfo, LogDash::Hyphen);
}

void Audio_Pcm_Mixer::resume_Ticking()
{
    checkOwnThread(this);
    // A posted wake can arrive after Stop or once the timer already runs; the first must not
    // revive it and the second must not restart its interval.
    if (running && tickTimer && !tickTimer->isActive())
        tickTimer->start();
}

void Audio_Pcm_Mixer::Stop()
{
    checkOwnThread(this);
    stop_Ticking();
}

void Audio_Pcm_Mixer::stop_Ticking()
{
    if (tickTimer) {
        tickTimer->stop();
        delete tickTimer;
        tickTimer = nullptr;
    }
    tickFrames.clear();
    QMutexLocker lock(&mutex);
    // Queued audio is dropped but gains survive, so a later Start mixes with the same settings.
    senderQueues.clear();
    freeFrames.clear();
    // While stopped there is no timer to wake, so pushes should not post wakes; Start works the
    // flag out again.
    tickResting = false;
    running = false;
}
