#include "audio/audio_echo.h"

#include <QMutexLocker>

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

AudioEcho::AudioEcho() : AudioEcho(EchoCanceller::createSpeex(), {}, EchoCanceller::createSpeex()) {}

AudioEcho::AudioEcho(std::unique_ptr<EchoCanceller> canceller, MonotonicClock givenClock,
                     std::unique_ptr<EchoCanceller> trailing)
    : state(std::move(canceller)), shadow(std::move(trailing))
{
    if (givenClock) {
        clock = givenClock;
        microClock = [givenClock] { return givenClock() * 1000; };
    } else {
        clock = monotonicNowMs;
        microClock = monotonicNowUs;
    }
    nearPending.reserve(4 * FrameBytes);
    streamFrame.reserve(StreamFrameBytes);
}

QByteArray AudioEcho::process(QByteArray const& capture, std::optional<qint64> originUs)
{
    QMutexLocker locker(&mutex);
    // The stream's place counts every sample, also those passed through or dropped here.
    streamSamples += capture.size() / 2;
    if (!enabled || !state)
        return capture;
    // A stray byte would shift every later sample by half a sample for good: refuse it.
    if (capture.size() % 2 != 0)
        return {};

    nearPending.append(capture);
    // Recorded no later than it came in: the earliest arrival of all bounds where the stream
    // began, when its own clock does not tell.
    const qint64 arrivedOrigin = FarEndQueue::samplesOfUs(microClock()) - streamSamples;
    arrivalOrigin = std::min(arrivalOrigin.value_or(arrivedOrigin), arrivedOrigin);
    const qint64 origin = originUs ? FarEndQueue::samplesOfUs(*originUs) : *arrivalOrigin;

    qsizetype whole = nearPending.size() / FrameBytes;
    qint64 first = origin + streamSamples - nearPending.size() / 2 + captureShift;
    // The output's clock moved: where the filter has the echo is found again from what follows.
    if (outputMoved.exchange(false)) {
        takeOverAfterMove(movedFrom.load());
        if (align == Align::None) {
            startAlign(Align::Follow);
            followFrom = movedFrom.load();
        } else if (align == Align::Follow) {
            // Moved again before the last move was found: a group across the new move would
            // hold the echo at two places, so the search starts over behind it.
            followFrom = std::max(followFrom, movedFrom.load());
            alignUntilSample = 0;
        }
    }
    // A new capture stream, or one whose far end moved, is placed where the filter has the echo
    // before any more of it is cancelled (a filter handed its far end at another delay unlearns
    // the echo): AlignFrames frames at a time wait, until one group shows the echo or AlignMs
    // have passed.
    // Frames recorded before the output's moved audio was heard still hold the echo where it was.
    if (align == Align::Restart || (align == Align::Follow && first >= followFrom)) {
        constexpr qint64 Samples = AlignFrames * EchoCanceller::FrameSamples;
        if (alignUntilSample == 0)
            alignUntilSample = first + AlignMs * FarEndQueue::SamplesPerMs;
        if (whole < AlignFrames)
            return {};
        const qint64 farTo = first + FarEndQueue::LeadSamples - alignTarget + Samples + alignSpan;
        if (farEnd.heardUntil() < farTo && first < alignUntilSample)
            return {}; // its far end is still to come
        std::memcpy(alignNear.data(), nearPending.constData(), sizeof alignNear);
        if (const std::optional<qint64> shift = findShift(first)) {
            captureShift += *shift;
            first += *shift;
            // Until the echo of what the filter is given from now on arrives, the near end holds
            // echo of a far end it never had: that much is not sent.
            if (align == Align::Restart)
                quietUntilSample = first + alignTarget;
            echoLag = alignTarget;
            align = Align::None;
        } else if (first >= alignUntilSample) {
            align = Align::None; // nothing to find it by: the filter follows as it can
        }
        // Not shown in these frames (a quiet far end, which the filter learns little from): they
        // are cancelled as placed, and the next ones are tried.
    }
    // A frame whose far end the output is still to hand over waits for it, HoldFrames at most:
    // a player that holds little ahead hands it over only just before it is heard.
    const qint64 heardUntil = farEnd.heardUntil();
    const bool playing = heardUntil >= FarEndQueue::samplesOfUs(microClock()) - EchoCanceller::FrameSamples;
    qsizetype frames = whole;
    while (playing && frames > 0 && whole - frames < HoldFrames
           && FarEndQueue::farEndOf(first + (frames - 1) * EchoCanceller::FrameSamples) > heardUntil)
        --frames;
    frames = std::max(frames, whole - HoldFrames);
    QByteArray result;
    if (frames <= 0)
        return result;
    result.resize(frames * FrameBytes);
    qint16 nearFrame[EchoCanceller::FrameSamples];
    qint16 out[EchoCanceller::FrameSamples];
    for (qsizetype f = 0; f < frames; ++f) {
        std::memcpy(nearFrame, nearPending.constData() + f * FrameBytes, FrameBytes);
        farEnd.take(first + f * EchoCanceller::FrameSamples, pairedFar);
        state->cancel(nearFrame, pairedFar, out);
        learnLater(nearFrame, first + f * EchoCanceller::FrameSamples);
        if (first + f * EchoCanceller::FrameSamples < quietUntilSample)
            std::fill_n(out, EchoCanceller::FrameSamples, qint16(0));
        std::memcpy(result.data() + f * FrameBytes, out, FrameBytes);
        if (align == Align::Search || (align == Align::None && echoLag >= 0)) {
            if (recentFrames == 0)
                recentFirst = first + f * EchoCanceller::FrameSamples;
            std::memcpy(alignNear.data() + recentFrames * EchoCanceller::FrameSamples, nearFrame, FrameBytes);
            if (++recentFrames < AlignFrames)
                continue;
            recentFrames = 0;
            if (align == Align::None) {
                if (const std::optional<qint64> shift = checkLag(recentFirst))
                    first += *shift;
            } else {
                // Found from frames already cancelled: what follows takes its far end where the
                // echo is.
                if (const std::optional<qint64> shift = findShift(recentFirst)) {
                    captureShift += *shift;
                    first += *shift;
                    echoLag = alignTarget;
                    lagConfirmed = false;
                    align = Align::None;
                } else if (++alignAttempts >= MaxAlignAttempts) {
                    align = Align::None;
                }
            }
        }
    }
    nearPending.remove(0, frames * FrameBytes);
    return result;
}

void AudioEcho::learnLater(const qint16* nearFrame, qint64 recorded)
{
    cancelledUntil = FarEndQueue::farEndOf(recorded);
    if (!shadow)
        return;
    if (shadowCount == ShadowFrames) {
        learnTrailing(shadowFirst);
        shadowFirst = (shadowFirst + 1) % ShadowFrames;
        --shadowCount;
    }
    const int slot = (shadowFirst + shadowCount) % ShadowFrames;
    std::memcpy(shadowNear.data() + slot * EchoCanceller::FrameSamples, nearFrame, FrameBytes);
    shadowRecorded[size_t(slot)] = recorded;
    ++shadowCount;
}

void AudioEcho::learnTrailing(int slot)
{
    farEnd.copy(shadowRecorded[size_t(slot)] + FarEndQueue::LeadSamples, EchoCanceller::FrameSamples, shadowFar);
    const qint16* nearFrame = shadowNear.data() + slot * EchoCanceller::FrameSamples;
    shadow->cancel(nearFrame, shadowFar, shadowOut);
    shadowTrailed = std::min(shadowTrailed + 1, TrailFrames);
}

void AudioEcho::takeOverAfterMove(qint64 from)
{
    // Only when the first filter learnt a far end from past the move, and the trailing one none.
    if (!shadow || shadowCount == 0 || cancelledUntil <= from
        || FarEndQueue::farEndOf(shadowRecorded[size_t(shadowFirst)]) - EchoCanceller::FrameSamples > from
        || shadowTrailed < TrailFrames)
        return;
    for (; shadowCount > 0; --shadowCount) {
        learnTrailing(shadowFirst);
        shadowFirst = (shadowFirst + 1) % ShadowFrames;
    }
    std::swap(state, shadow);
    // The one that gave way learnt the frames up to now: it trails from the next ones on, and
    // takes over again only once it has learnt enough of them to cancel again.
    shadowTrailed = 0;
}

void AudioEcho::startAlign(Align how)
{
    // Where the filter has the echo, when it was found; else anywhere near the lead.
    if (echoLag < 0)
        how = Align::Search;
    align = how;
    alignTarget = how == Align::Search ? int(FarEndQueue::LeadSamples) : echoLag;
    alignSpan = how == Align::Search ? SearchSpan : how == Align::Restart ? RestartSpan : FollowSpan;
    alignAttempts = 0;
    alignUntilSample = 0;
    recentFrames = 0;
    checkGroups = 0;
    lagMoved.reset();
    lagSightings = 0;
    alignSeen.reset();
}

void AudioEcho::playback(QByteArray const& voiceMix, qint64 delayMs, std::optional<OutputPosition> position)
{
    QMutexLocker locker(&playbackMutex);
    if (!feeding)
        return;
    const qint64 now = clock();
    voiceClock = now;
    const qint64 nowUs = microClock();
    qint64 heardUs = 0;
    if (position) {
        const bool placed = outputOffset.known();
        const qint64 before = outputOffset.value();
        const qint64 offset = outputOffset.update(nowUs - position->playedUs, position->ranDry);
        // It stood still between the last report in step and this one, if this one is off:
        // halfway errs by half that either way.
        const qint64 stoodHere = (steadyPlayedUs.value_or(position->playedUs) + position->playedUs) / 2;
        // What was waiting to be played when the clock moved is heard as much later.
        if (placed && offset != before) {
            // Where the first report off showed it stood still: what it played since is heard
            // later too.
            const qint64 stoodAt = offPlayedUs.value_or(stoodHere);
            movedFrom = FarEndQueue::samplesOfUs(offset + stoodAt);
            outputMoved = true;
            farEnd.shift(FarEndQueue::samplesOfUs(before + stoodAt), FarEndQueue::samplesOfUs(offset - before));
        }
        if (!outputOffset.pending()) {
            offPlayedUs.reset();
            steadyPlayedUs = position->playedUs;
        } else if (!offPlayedUs) {
            offPlayedUs = stoodHere;
        }
        heardUs = offset + position->nextUs;
    } else {
        // Handed over in batches, the frames still follow one another.
        const qint64 measured = nowUs + std::max<qint64>(0, delayMs) * 1000 - delayLineUs;
        heardUs = delayOffset.update(measured) + delayLineUs;
        delayLineUs += voiceMix.size() / FrameBytes * FarEndQueue::FrameMs * 1000;
    }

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
        farEnd.push(farFrame, FarEndQueue::samplesOfUs(heardUs) + n * FarEndQueue::FrameSamples);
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
    farEnd.push(farFrame, FarEndQueue::samplesOfUs(microClock() + std::max<qint64>(0, delayMs) * 1000));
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

void AudioEcho::restartCapture()
{
    QMutexLocker locker(&mutex);
    restartCaptureLocked();
}

void AudioEcho::restartCaptureLocked()
{
    nearPending.clear();
    streamSamples = 0;
    arrivalOrigin.reset();
    captureShift = 0;
    recentFrames = 0;
    quietUntilSample = std::numeric_limits<qint64>::min();
    // Found again from the first frames of the new stream, where the filter learnt it before.
    if (enabled && state)
        startAlign(Align::Restart);
    else
        align = Align::None;
}

std::optional<qint64> AudioEcho::findShift(qint64 recorded)
{
    float correlation = 0;
    const std::optional<int> d = measureLag(recorded, alignTarget, alignSpan, AlignCorrelation, &correlation);
    if (!d)
        return std::nullopt;
    // A voice's pitch period can show the echo a period off in one group: after a restart or a
    // move a faint find holds only when the next group finds it there too.
    if (align != Align::Search && correlation < ClearAlignCorrelation) {
        const bool again = alignSeen && std::abs(*alignSeen - *d) <= LagTolerance;
        alignSeen = *d;
        if (!again)
            return std::nullopt;
    }
    alignSeen.reset();
    // Placed `d` samples earlier, the stream takes its far end that much earlier too, and the
    // echo lies alignTarget behind it again.
    return -qint64(*d);
}

std::optional<qint64> AudioEcho::checkLag(qint64 recorded)
{
    if (++checkGroups < CheckGroups && !lagMoved)
        return std::nullopt;
    checkGroups = 0;
    float correlation = 0;
    const std::optional<int> d = measureLag(recorded, echoLag, SearchSpan, AlignCorrelation, &correlation);
    if (!d)
        return std::nullopt;
    const bool clear = correlation >= CheckCorrelation;
    if (std::abs(*d) <= LagTolerance) {
        lagConfirmed = lagConfirmed || clear;
        lagMoved.reset();
        return std::nullopt;
    }
    // Seen in a row before anything moves, as one look may catch a voice's pitch period: twice
    // clearly, or more often faintly (while the near end talks over the echo).
    if (!lagMoved || std::abs(*lagMoved - *d) > LagTolerance) {
        lagMoved = *d;
        lagSightings = clear ? 2 : 1;
        return std::nullopt;
    }
    lagSightings += clear ? 2 : 1;
    if (lagSightings < MoveSightings)
        return std::nullopt;
    lagMoved.reset();
    if (!lagConfirmed) {
        // The echo was never seen where it was last found: the filter has learnt it where it is.
        echoLag += *d;
        lagConfirmed = true;
        return std::nullopt;
    }
    // It moved under the filter (a clock that moved unseen): the stream goes back to where the
    // filter has it.
    captureShift -= *d;
    return -qint64(*d);
}

std::optional<int> AudioEcho::measureLag(qint64 recorded, int target, int span, float threshold, float* correlationOut)
{
    constexpr int Samples = AlignFrames * EchoCanceller::FrameSamples;
    const qint64 farFrom = recorded + FarEndQueue::LeadSamples - target - span;
    farEnd.copy(farFrom, Samples + 2 * span, alignFar.data());
    // far[j] is heard at farFrom + j; with the echo target + d behind it, near[t] holds the echo
    // of far[t - d + span]. Every CoarseStep-th lag over every CoarseStep-th sample first (a
    // voice lies far below the rate that leaves), then each lag around the best.
    const auto correlation = [this, span](int d, int step) {
        double dot = 0, nearEnergy = 0, farEnergy = 0;
        for (int t = 0; t < Samples; t += step) {
            const double n = alignNear[size_t(t)];
            const double f = alignFar[size_t(t - d + span)];
            dot += n * f;
            nearEnergy += n * n;
            farEnergy += f * f;
        }
        return dot / std::sqrt(nearEnergy * farEnergy + 1.0);
    };
    int coarse = 0;
    double best = -1;
    for (int d = -span; d <= span; d += CoarseStep) {
        if (const double c = correlation(d, CoarseStep); c > best) {
            best = c;
            coarse = d;
        }
    }
    int fine = coarse;
    best = -1;
    for (int d = std::max(-span, coarse - CoarseStep); d <= std::min(span, coarse + CoarseStep); ++d) {
        if (const double c = correlation(d, 1); c > best) {
            best = c;
            fine = d;
        }
    }
    if (correlationOut)
        *correlationOut = float(best);
    if (best < threshold)
        return std::nullopt;
    return fine;
}

bool AudioEcho::isEnabled()
{
    QMutexLocker locker(&mutex);
    return enabled;
}

void AudioEcho::resetLocked()
{
    nearPending.clear();
    align = Align::None;
    quietUntilSample = std::numeric_limits<qint64>::min();
    {
        QMutexLocker playbackLocker(&playbackMutex);
        feeding = enabled && state;
        streamFrame.clear();
        farEnd.clear();
        outputOffset.reset();
        offPlayedUs.reset();
        steadyPlayedUs.reset();
        delayOffset.reset();
    }
    outputMoved = false;
    echoLag = -1;
    if (state)
        state->reset();
    if (shadow)
        shadow->reset();
    shadowCount = 0;
    shadowTrailed = 0;
    cancelledUntil = std::numeric_limits<qint64>::min();
    // The streams' clocks place the echo within some milliseconds; the signals place it exactly.
    if (enabled && state)
        startAlign(Align::Search);
}
