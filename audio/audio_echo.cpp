#include "audio/audio_echo.h"

#include <QMutexLocker>

#include <speex/speex_echo.h>

#include <algorithm>
#include <cstring>

namespace {

class SpeexEchoCanceller final : public EchoCanceller
{
public:
    explicit SpeexEchoCanceller(SpeexEchoState* echo) : echo(echo)
    {
        int rate = 48000;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
    ~SpeexEchoCanceller() override { speex_echo_state_destroy(echo); }
    // The library's own far-end queue (speex_echo_playback / speex_echo_capture) holds two
    // frames and needs the two calls to alternate; the caller pairs the frames instead.
    void cancel(const qint16* nearEnd, const qint16* farEnd, qint16* out) override
    {
        speex_echo_cancellation(echo, nearEnd, farEnd, out);
    }
    void reset() override { speex_echo_state_reset(echo); }

private:
    SpeexEchoState* echo;
};

qint16 sampleAt(const QByteArray& bytes, qsizetype index)
{
    qint16 s;
    std::memcpy(&s, bytes.constData() + 2 * index, sizeof s);
    return s;
}

// Mono value of stereo sample pair k, (left + right) / 2 truncated toward zero.
int streamMono(const QByteArray& stereo, int k)
{
    return (int(sampleAt(stereo, 2 * k)) + int(sampleAt(stereo, 2 * k + 1))) / 2;
}

} // namespace

std::unique_ptr<EchoCanceller> EchoCanceller::createSpeex()
{
    SpeexEchoState* echo = speex_echo_state_init(FrameSamples, 9600);
    if (!echo)
        return nullptr;
    return std::make_unique<SpeexEchoCanceller>(echo);
}

AudioEcho::AudioEcho(std::unique_ptr<EchoCanceller> canceller, MonotonicClock clock)
    : state(std::move(canceller)), clock(clock ? std::move(clock) : MonotonicClock(monotonicNowMs))
{
    nearPending.reserve(4 * FrameBytes);
    streamFrame.reserve(StreamFrameBytes);
}

QByteArray AudioEcho::process(QByteArray const& capture)
{
    QMutexLocker locker(&mutex);
    if (!enabled || !state)
        return capture;
    // A stray byte would shift every later sample by half a sample for good: refuse it.
    if (capture.size() % 2 != 0)
        return {};

    nearPending.append(capture);
    QByteArray result;
    const qsizetype frames = nearPending.size() / FrameBytes;
    if (frames == 0)
        return result;
    result.resize(frames * FrameBytes);
    qint16 nearFrame[EchoCanceller::FrameSamples];
    qint16 out[EchoCanceller::FrameSamples];
    const qint64 now = clock();
    for (qsizetype f = 0; f < frames; ++f) {
        std::memcpy(nearFrame, nearPending.constData() + f * FrameBytes, FrameBytes);
        farEnd.take(now, pairedFar);
        state->cancel(nearFrame, pairedFar, out);
        std::memcpy(result.data() + f * FrameBytes, out, FrameBytes);
    }
    nearPending.remove(0, frames * FrameBytes);
    return result;
}

void AudioEcho::playback(QByteArray const& voiceMix, qint64 delayMs)
{
    QMutexLocker locker(&playbackMutex);
    if (!feeding)
        return;
    const qint64 now = clock();
    voiceClock = now;

    const bool streamFresh = streamClock && now - *streamClock <= StreamFreshMs;
    const qsizetype chunks = voiceMix.size() / FrameBytes;
    for (qsizetype n = 0; n < chunks; ++n) {
        const char* chunk = voiceMix.constData() + n * FrameBytes;
        for (int k = 0; k < EchoCanceller::FrameSamples; ++k) {
            qint16 voice;
            std::memcpy(&voice, chunk + 2 * k, sizeof voice);
            int sum = voice;
            if (streamFresh && streamFrame.size() >= 4 * k + 4)
                sum += streamMono(streamFrame, k);
            farFrame[k] = qint16(std::clamp(sum, -32768, 32767));
        }
        farEnd.push(farFrame, now + std::max<qint64>(0, delayMs) + n * FarEndQueue::FrameMs);
    }
}

void AudioEcho::streamPlayback(QByteArray const& streamMix, qint64 delayMs)
{
    QMutexLocker locker(&playbackMutex);
    const qint64 now = clock();
    streamFrame = streamMix.left(StreamFrameBytes);
    streamClock = now;

    const bool voiceQuiet = !voiceClock || now - *voiceClock > VoiceQuietMs;
    if (!feeding || !voiceQuiet || streamFrame.size() != StreamFrameBytes)
        return;
    for (int k = 0; k < EchoCanceller::FrameSamples; ++k)
        farFrame[k] = qint16(streamMono(streamFrame, k));
    farEnd.push(farFrame, now + std::max<qint64>(0, delayMs));
}

void AudioEcho::setEnabled(bool on)
{
    QMutexLocker locker(&mutex);
    enabled = on;
    resetLocked();
}

void AudioEcho::reset()
{
    QMutexLocker locker(&mutex);
    resetLocked();
}

bool AudioEcho::isEnabled()
{
    QMutexLocker locker(&mutex);
    return enabled;
}

void AudioEcho::resetLocked()
{
    nearPending.clear();
    {
        QMutexLocker playbackLocker(&playbackMutex);
        feeding = enabled && state;
        streamFrame.clear();
        farEnd.clear();
    }
    if (state)
        state->reset();
}
