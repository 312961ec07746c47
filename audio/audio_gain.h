#pragma once

#include <QByteArray>

// Gain helpers for signed 16-bit little-endian PCM; stateless, callable from any thread.
class Audio_Gain
{
public:
    Audio_Gain() = delete;

    static constexpr float MaxGain = 4.0f;

    // Limits a gain to 0..4; NaN gives 0.
    static float Clamp(float gain);
    // Scales every sample, rounding half away from zero and clipping; a unity gain returns the
    // input itself (no copy) and a gain of 0 or below (or NaN) returns silence of the same size.
    static QByteArray Apply_Int16(QByteArray const& pcm, float gain);
    // The same in place, for buffers that are reused tick after tick: no allocation unless `pcm`
    // is shared with another holder.
    static void Apply_Int16_In_Place(QByteArray& pcm, float gain);
    // RMS as a fraction of full scale (0..1); an odd trailing byte is ignored.
    static float Rms_Int16(QByteArray const& pcm);
    // Mean of (s / 32768)^2 over the samples, in double; 0 for fewer than one sample.
    static double Mean_Square_Int16(QByteArray const& pcm);

    // A frame whose mean square is above this (RMS above 0.008 of full scale, about -41.9 dBFS)
    // counts as someone speaking, remote or local.
    static constexpr double AudibleMeanSquare = 6.4e-5;
};
