/*
 * Measures each voice frame, adapts a gain to it, then applies the user's gain and the limiter,
 * emitting one Processed signal per call. The adapted gain, smoothed level and limiter gain carry
 * over between frames, so frames must arrive in order and the speeds are per frame, not per
 * second.
 */
#include "audio/audio_agc.h"

#include "audio/audio_gain.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

float peakOf(const QByteArray& pcm)
{
    const qsizetype n = pcm.size() / 2;
    int peak = 0;
    for (qsizetype i = 0; i < n; ++i) {
        qint16 s;
        std::memcpy(&s, pcm.constData() + 2 * i, sizeof s);
        // Widening to int first lets abs handle -32768, whose magnitude does not fit in 16 bits.
        peak = std::max(peak, std::abs(int(s)));
    }
    return float(peak) / 32768.0f;
}

} // namespace

Audio_Agc::Audio_Agc(QObject* parent) : QObject(parent) {}

void Audio_Agc::Process(QByteArray pcm)
{
    if (pcm.isEmpty()) {
        emit Processed(pcm);
        return;
    }

    float level = Audio_Gain::Rms_Int16(pcm);
    float a = 1.0f;
    if (enabled) {
        // A NaN probability counts as "no speech": it must never drive the gain up.
        if (level < 0.008f || !(voiceProbability >= 0.6f)) {
            a = gain + (1.0f - gain) * 0.02f;
        } else {
            if (smoothedRms != 0.0f)
                level = level * 0.05f + smoothedRms * 0.95f;
            smoothedRms = level;
            const float target = level < 0.000001f ? 8.0f : std::clamp(0.12f / level, 0.25f, 8.0f);
            // From gain 1, a smoothed level of 0.03 gives target 4 and moves to 1.15, while 0.24
            // gives 0.5 and moves to 0.91.
            a = gain + (target - gain) * (target < gain ? 0.18f : 0.05f);
        }
        a = std::clamp(a, 0.25f, 8.0f);
    }
    gain = a;
    a *= outputGain;

    if (limiterEnabled) {
        const float peak = pcm.size() < 2 ? 0.0f : peakOf(pcm);
        // A peak of 0.5 under gain 4 would reach 2.0, so this asks for 0.49. The min below applies
        // that at once, while recovery closes 2% of the distance to unity per frame.
        const float wanted = peak * a > 0.98f ? 0.98f / (peak * a) : 1.0f;
        const float released = limiterGain + (1.0f - limiterGain) * 0.02f;
        limiterGain = std::min(wanted, released);
        a *= limiterGain;
    }

    emit Processed(Audio_Gain::Apply_Int16(pcm, a));
}

void Audio_Agc::Set_Output_Gain(float value)
{
    outputGain = Audio_Gain::Clamp(value);
}

void Audio_Agc::Reset()
{
    gain = 1.0f;
    smoothedRms = 0.0f;
    limiterGain = 1.0f;
}

void Audio_Agc::SetEnabled(bool on)
{
    enabled = on;
    Reset();
}

void Audio_Agc::SetLimiterEnabled(bool on)
{
    limiterEnabled = on;
    limiterGain = 1.0f;
}

void Audio_Agc::SetSpeechProbability(float probability)
{
    voiceProbability = probability;
}
