/*
 * Makes synthetic 16-bit PCM and measures tones in it. The generators compute each sample from its
 * absolute position and store it through put(), so frames made with consecutive start samples join
 * without a click. The measuring side works on one channel unpacked by samplesOf(). It has a
 * Goertzel filter over the whole buffer, and a steadier variant that takes the median over short
 * blocks; both frequency searches just probe candidates with the matching amplitude function.
 */
#include "tests/support/test_signals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace testsupport {

namespace {

// `index` counts samples, not bytes. Clamping comes before the conversion because an out-of-range
// value has no defined 16-bit result: 40000 is stored as 32767.
void put(QByteArray& out, qsizetype index, double value)
{
    const qint16 s = qint16(std::lround(std::clamp(value, -32768.0, 32767.0)));
    std::memcpy(out.data() + 2 * index, &s, 2);
}

// Power of the `hz` component of every whole 20 ms block, Hann-windowed and scaled so that a
// full-block tone of amplitude A reads A squared.
QVector<double> blockPowers(const QVector<qint16>& samples, double hz, int sampleRate)
{
    // 960 samples at 48 kHz; a shorter remainder at the end of the buffer is left out.
    const int block = sampleRate / 50;
    QVector<double> window(block);
    double windowSum = 0;
    for (int i = 0; i < block; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (block - 1));
        windowSum += window[i];
    }
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / sampleRate);
    QVector<double> powers;
    for (qsizetype start = 0; start + block <= samples.size(); start += block) {
        double s1 = 0, s2 = 0;
        for (int i = 0; i < block; ++i) {
            const double s0 = window[i] * samples[start + i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // Rounding can push a power near zero slightly below it, which would break the later
        // square root.
        const double power = std::max(s1 * s1 + s2 * s2 - coeff * s1 * s2, 0.0);
        // A tone of amplitude A gives a magnitude of about A * windowSum / 2, so four times the
        // power over windowSum squared is A squared.
        powers.append(4 * power / (windowSum * windowSum));
    }
    return powers;
}

} // namespace

QByteArray sinePcm(double hz, double amplitude, int samples, qint64 startSample, int sampleRate)
{
    // The bytes start uninitialised because the loop writes every one of them.
    QByteArray out(qsizetype(samples) * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        put(out, i, amplitude * std::sin(2 * std::numbers::pi * hz * double(startSample + i) / sampleRate));
    return out;
}

QByteArray stereoSinePcm(double leftHz, double leftAmplitude, double rightHz, double rightAmplitude, int samples,
                         qint64 startSample)
{
    QByteArray out(qsizetype(samples) * 4, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        const double t = double(startSample + i) / 48000.0;
        put(out, 2 * i, leftAmplitude * std::sin(2 * std::numbers::pi * leftHz * t));
        put(out, 2 * i + 1, rightAmplitude * std::sin(2 * std::numbers::pi * rightHz * t));
    }
    return out;
}

QByteArray voicePcm(int samples, qint64 startSample, double amplitude)
{
    QByteArray out(qsizetype(samples) * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        const double t = double(startSample + i) / 48000.0;
        // The phase is the integral of a pitch of 140 + 20 * sin(2 * pi * 3 * t) Hz, so the voice
        // glides between 120 and 160 Hz three times a second without phase jumps.
        const double phase =
            2 * std::numbers::pi * 140.0 * t - (20.0 / 3.0) * std::cos(2 * std::numbers::pi * 3.0 * t);
        double s = 0;
        // Harmonic h weighs 1/h and swells between half and one and a half times that at its own
        // rate, so the timbre keeps changing.
        for (int h = 1; h <= 20; ++h)
            s += std::sin(h * phase) / h * (1.0 + 0.5 * std::sin(2 * std::numbers::pi * 0.7 * h * t));
        // The envelope moves between 0.2 and 1.0 four times a second. `amplitude` is a scale, not
        // the peak, since the harmonics can add up to more than 1.
        put(out, i, amplitude * s * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4.0 * t)));
    }
    return out;
}

QByteArray constantPcm(qint16 value, int samples)
{
    return pcmOf(QVector<qint16>(samples, value));
}

QByteArray pcmOf(const QVector<qint16>& samples)
{
    return QByteArray(reinterpret_cast<const char*>(samples.constData()), samples.size() * 2);
}

QVector<qint16> samplesOf(const QByteArray& pcm, int channels, int channel)
{
    QVector<qint16> out;
    // An incomplete last frame is dropped: 10 bytes of stereo give 2 frames.
    const qsizetype frames = pcm.size() / (2 * channels);
    out.reserve(frames);
    for (qsizetype i = 0; i < frames; ++i) {
        qint16 s;
        std::memcpy(&s, pcm.constData() + 2 * (i * channels + channel), 2);
        out.append(s);
    }
    return out;
}

double energyOf(const QByteArray& pcm, int channels, int channel)
{
    double e = 0;
    // A sum, not a mean, so only buffers of equal length compare directly.
    for (qint16 s : samplesOf(pcm, channels, channel))
        e += double(s) * s;
    return e;
}

double toneAmplitude(const QVector<qint16>& samples, double hz, int sampleRate)
{
    if (samples.isEmpty())
        return 0;
    const double w = 2 * std::numbers::pi * hz / sampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (qint16 x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // N samples of amplitude A give a magnitude near A * N / 2, hence the factor 2 / N. A constant
    // signal measured at 0 Hz therefore reads double.
    return 2 * std::sqrt(std::max(power, 0.0)) / samples.size();
}

double dominantFrequency(const QVector<qint16>& samples, double lowHz, double highHz, int sampleRate)
{
    // Starting at -1 lets even silence pick a candidate, so the result is then lowHz; ties also
    // keep the lower frequency.
    double best = lowHz, bestAmplitude = -1;
    for (double hz = lowHz; hz <= highHz; hz += 1.0) {
        const double a = toneAmplitude(samples, hz, sampleRate);
        if (a > bestAmplitude) {
            bestAmplitude = a;
            best = hz;
        }
    }
    return best;
}

double steadyToneAmplitude(const QVector<qint16>& samples, double hz, int sampleRate)
{
    QVector<double> powers = blockPowers(samples, hz, sampleRate);
    if (powers.isEmpty())
        return 0;
    // With an even count this is the upper of the two middle blocks. If 3 of 10 blocks are silent,
    // index 5 still holds a full-strength one.
    const auto middle = powers.begin() + powers.size() / 2;
    std::nth_element(powers.begin(), middle, powers.end());
    // The root can wait until here because it does not change the order of the powers.
    return std::sqrt(*middle);
}

double steadyDominantFrequency(const QVector<qint16>& samples, double lowHz, double highHz, int sampleRate)
{
    // A 20 ms block's peak is some 100 Hz wide on each side: 5 Hz steps find it, 1 Hz steps place it.
    const auto strongest = [&](double from, double to, double step) {
        double best = from, bestAmplitude = -1;
        for (double hz = from; hz <= to; hz += step) {
            const double a = steadyToneAmplitude(samples, hz, sampleRate);
            if (a > bestAmplitude) {
                bestAmplitude = a;
                best = hz;
            }
        }
        return best;
    };
    const double coarse = strongest(lowHz, highHz, 5.0);
    // The second pass stays inside the caller's range. From 100 to 1100 Hz this takes 201 probes
    // plus at most 11, instead of 1001.
    return strongest(std::max(lowHz, coarse - 5), std::min(highHz, coarse + 5), 1.0);
}

} // namespace testsupport
