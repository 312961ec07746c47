#include "audio/audio_noise_suppressor.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// -round(percent * 25 / 100) dB, half away from zero; percent is 0..100.
int suppressionDb(int percent)
{
    return -((percent * 25 + 50) / 100);
}

} // namespace

void Audio_NoiseSuppressor::SpeexDeleter::operator()(SpeexPreprocessState_* state) const
{
    speex_preprocess_state_destroy(state);
}

Audio_NoiseSuppressor::Audio_NoiseSuppressor(QObject* parent, DenoiserFactory factory)
    : QObject(parent), denoiserFactory(factory ? std::move(factory) : DenoiserFactory(&RnnoiseDenoiser::create))
{
    pending.reserve(MaxBacklogBytes);
}

Audio_NoiseSuppressor::~Audio_NoiseSuppressor() = default;

void Audio_NoiseSuppressor::Reset()
{
    speexState.reset();
    rnnoiseState.reset();
    pending.clear();
    std::fill(std::begin(dryDelay), std::end(dryDelay), 0.0f);
    highPassMemory[0] = highPassMemory[1] = 0.0f;
    dryDelayIndex = 0;
    settledSilentFrames = 0;
}

void Audio_NoiseSuppressor::SetEnabled(bool on)
{
    if (on && mode == 0)
        mode = 2;
    if (on == enabled)
        return;
    enabled = on;
    Reset();
}

void Audio_NoiseSuppressor::SetMode(int requested)
{
    const int limited = std::clamp(requested, 0, 2);
    const bool on = requested > 0;
    if (limited == mode && on == enabled)
        return;
    mode = limited;
    enabled = on;
    Reset();
}

void Audio_NoiseSuppressor::SetStrength(int percent)
{
    strength = std::clamp(percent, 0, 100);
    if (speexState) {
        int db = suppressionDb(strength);
        speex_preprocess_ctl(speexState.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &db);
    }
}

void Audio_NoiseSuppressor::Process(QByteArray pcm)
{
    if (pcm.isEmpty() || pcm.size() > MaxInputBytes || pcm.size() % 2 != 0)
        return;
    pending.append(pcm);
    // While RNNoise cannot start, each call loses one frame and keeps the rest: never keep more
    // than one call can bring, or a caller feeding several frames at a time grows it for good.
    if (pending.size() > MaxBacklogBytes) {
        const qsizetype excessFrames = (pending.size() - MaxBacklogBytes + FrameBytes - 1) / FrameBytes;
        pending.remove(0, excessFrames * FrameBytes);
    }

    while (pending.size() >= FrameBytes) {
        qint16 samples[FrameSamples];
        std::memcpy(samples, pending.constData(), FrameBytes);
        // The dry frame; the only copy, so writing the processed samples into it allocates nothing.
        QByteArray frame = pending.left(FrameBytes);
        pending.remove(0, FrameBytes);
        float probability = 1.0f;

        if (enabled && mode == 2) {
            const bool silent = std::all_of(std::begin(samples), std::end(samples), [](qint16 v) { return v == 0; });
            if (silent && settledSilentFrames >= SilenceSettleFrames) {
                probability = silentProbability; // the samples stay zero, as RNNoise would leave them
            } else {
                if (!runRnnoise(samples, probability)) {
                    emit ProcessingError(QStringLiteral("Не удалось запустить RNNoise"));
                    return;
                }
                noteSilence(silent, samples, probability);
            }
        } else if (enabled && mode == 1) {
            if (!runSpeex(samples))
                return;
        }

        // At strength 0 the libraries still ran (their state stays warm) but the frame is dry.
        if (strength == 0)
            probability = 1.0f;
        else
            std::memcpy(frame.data(), samples, FrameBytes);
        emit SpeechProbability(probability);
        emit Processed(frame);
    }
}

void Audio_NoiseSuppressor::noteSilence(bool silentInput, const qint16* output, float probability)
{
    // Settled only while silence in gives silence out and the voice probability and the dry path
    // (which decays into a fixed pattern of denormals, not to zero) repeat exactly from one frame
    // to the next: then the whole state repeats too.
    const float dry = dryDelay[0];
    const bool quiet = silentInput && std::all_of(output, output + FrameSamples, [](qint16 v) { return v == 0; }) &&
                       std::all_of(std::begin(dryDelay), std::end(dryDelay), [dry](float v) { return v == dry; });
    const bool repeats = quiet && settledSilentFrames > 0 && probability == silentProbability &&
                         highPassMemory[0] == silentHighPass[0] && highPassMemory[1] == silentHighPass[1] &&
                         dry == silentDry;
    settledSilentFrames = quiet ? (repeats ? settledSilentFrames + 1 : 1) : 0;
    silentProbability = probability;
    silentHighPass[0] = highPassMemory[0];
    silentHighPass[1] = highPassMemory[1];
    silentDry = dry;
}

bool Audio_NoiseSuppressor::runRnnoise(qint16* samples, float& probability)
{
    ++runs;
    if (!rnnoiseState) {
        rnnoiseState = denoiserFactory();
        if (!rnnoiseState)
            return false;
    }

    constexpr int Half = RnnoiseDenoiser::FrameSamples;
    const double g = strength / 100.0;
    float in[Half];
    float denoised[Half];
    probability = 0.0f;
    for (int half = 0; half < 2; ++half) {
        qint16* part = samples + half * Half;
        for (int k = 0; k < Half; ++k)
            in[k] = float(part[k]);
        probability += 0.5f * rnnoiseState->processFrame(in, denoised);

        for (int k = 0; k < Half; ++k) {
            // The dry path is high-passed and delayed by one frame to line up with RNNoise.
            const double x = in[k];
            const double y = x + double(highPassMemory[0]);
            highPassMemory[0] = float(double(highPassMemory[1]) + (-2.0 * x + 1.99599 * y));
            highPassMemory[1] = float(x - 0.996 * y);

            const double d = dryDelay[dryDelayIndex];
            dryDelay[dryDelayIndex] = float(y);
            dryDelayIndex = (dryDelayIndex + 1) % FrameSamples;

            const double out = std::clamp((1.0 - g) * d + g * double(denoised[k]), -32768.0, 32767.0);
            part[k] = qint16(std::round(out));
        }
    }
    return true;
}

bool Audio_NoiseSuppressor::runSpeex(qint16* samples)
{
    if (!speexState) {
        speexState.reset(speex_preprocess_state_init(FrameSamples, 48000));
        if (!speexState)
            return false;
        int on = 1;
        int off = 0;
        int db = suppressionDb(strength);
        speex_preprocess_ctl(speexState.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(speexState.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &db);
        speex_preprocess_ctl(speexState.get(), SPEEX_PREPROCESS_SET_AGC, &off);
    }
    speex_preprocess_run(speexState.get(), samples);
    return true;
}
