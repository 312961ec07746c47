/*
 * Checks the denoiser on computed sound, without recordings: a formula gives a voice-like signal
 * and seeded generators give the noise. One test compares energy before and after, and the
 * returned voice probability, over alternating segments; another feeds values that are not finite
 * or far out of range; the last compares two interleaved instances with separate runs. An instance
 * carries state from frame to frame, so frames go in by time order and each test creates its own.
 */
#include "audio/rnnoise/rnnoise_denoiser.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr int N = RnnoiseDenoiser::FrameSamples;
using Frame = std::array<float, N>;

// A vowel-like voice: pitch gliding 120..160 Hz (phase integrated), decaying harmonics,
// amplitude-modulated at a syllable rate.
float voiceSample(long index)
{
    const double t = index / 48000.0;
    // The pitch is 140 + 20 sin(2 pi 3 t) Hz. Integrating it and multiplying by 2 pi gives the
    // cosine term with its factor 20/3; multiplying the pitch by t instead would make the glide
    // grow with time.
    const double phase = 2 * std::numbers::pi * 140.0 * t - (20.0 / 3.0) * std::cos(2 * std::numbers::pi * 3.0 * t);
    double s = 0;
    // The highest harmonic reaches 20 * 160 = 3200 Hz, far below half the sample rate, so nothing
    // aliases.
    for (int h = 1; h <= 20; ++h)
        s += std::sin(h * phase) / h * (1.0 + 0.5 * std::sin(2 * std::numbers::pi * 0.7 * h * t));
    // The envelope moves between 0.2 and 1.0, so the voice never stops fully within a segment.
    return float(4000.0 * s * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4.0 * t)));
}

double energy(const Frame& f)
{
    double e = 0;
    for (float s : f)
        e += double(s) * s;
    return e;
}

} // namespace

class TestRnnoiseDenoiser : public QObject
{
    Q_OBJECT

private slots:
    void raisesSnrAndTellsVoiceFromNoise()
    {
        auto denoiser = RnnoiseDenoiser::create();
        QVERIFY(denoiser);

        // Alternating one-second segments of noise alone and voice in the same noise (12 dB SNR).
        std::mt19937 rng(7);
        // The seed fixes the generator's numbers, but standard libraries may turn them into
        // different normal values, so the limits below need some margin.
        std::normal_distribution<float> noise(0.0f, 600.0f);
        Frame in{};
        Frame out{};
        struct Totals
        {
            double in = 0, out = 0, probability = 0;
            int frames = 0;
        } voiced, quiet;

        // One second only while N is 480 at 48 kHz.
        const int segmentFrames = 100;
        // Runs on through the noise segments too, so the voice formula follows real time.
        long sample = 0;
        for (int f = 0; f < 10 * segmentFrames; ++f) {
            const bool isVoiced = (f / segmentFrames) % 2 == 1;
            for (int i = 0; i < N; ++i, ++sample)
                in[i] = noise(rng) + (isVoiced ? voiceSample(sample) : 0.0f);
            const float p = denoiser->processFrame(in, out);
            QVERIFY(p >= 0.0f && p <= 1.0f);
            // Skipped only after processing, so the model still hears these frames. That leaves 90
            // of each 100, or 450 voiced and 450 quiet ones.
            if (f % segmentFrames < 10) // let the model settle after each change
                continue;
            Totals& t = isVoiced ? voiced : quiet;
            t.in += energy(in);
            t.out += energy(out);
            t.probability += p;
            ++t.frames;
        }

        // Voiced frames hold voice plus noise, so the mean noise energy is subtracted first: v =
        // 17 and n = 1 give 10 log10(16), about 12 dB. If v is not above n the result is NaN or
        // minus infinity, and the gain check fails.
        auto snr = [&](double Totals::*e) {
            const double v = voiced.*e / voiced.frames;
            const double n = quiet.*e / quiet.frames;
            return 10.0 * std::log10((v - n) / n);
        };
        const double gain = snr(&Totals::out) - snr(&Totals::in);
        const double pVoice = voiced.probability / voiced.frames;
        const double pNoise = quiet.probability / quiet.frames;
        const QString figures = QStringLiteral("SNR gain %1 dB, voice %2, noise %3").arg(gain).arg(pVoice).arg(pNoise);
        QVERIFY2(gain >= 4.0, qPrintable(figures));
        QVERIFY2(pVoice > 0.5, qPrintable(figures));
        QVERIFY2(pNoise < 0.3, qPrintable(figures));
    }

    void nonFiniteAndOutOfRangeInputIsSafe()
    {
        auto denoiser = RnnoiseDenoiser::create();
        QVERIFY(denoiser);
        Frame frame{};
        for (int i = 0; i < N; ++i) {
            const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
            frame[i] = values[i % 5];
        }
        // Only the first pass feeds the bad values. The call writes back into the same frame, so
        // later passes feed its own output and show that no NaN stayed in the state.
        for (int f = 0; f < 5; ++f) {
            const float p = denoiser->processFrame(frame, frame); // in place
            QVERIFY(p >= 0.0f && p <= 1.0f);
            for (float s : frame)
                QVERIFY(std::isfinite(s));
        }
    }

    void instancesAreIndependent()
    {
        // Interleaving two instances gives each the output it gives alone: no shared state.
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 900.0f);
        std::vector<Frame> voice(20);
        std::vector<Frame> hiss(20);
        for (int f = 0; f < 20; ++f)
            for (int i = 0; i < N; ++i) {
                // The index counts on across frames, so the voice has no jumps at their borders.
                voice[f][i] = voiceSample(long(f) * N + i);
                hiss[f][i] = noise(rng);
            }

        auto alone = [](const std::vector<Frame>& input) {
            auto d = RnnoiseDenoiser::create();
            std::vector<Frame> out(input.size());
            for (size_t f = 0; f < input.size(); ++f)
                d->processFrame(input[f], out[f]);
            return out;
        };
        const auto voiceAlone = alone(voice);
        const auto hissAlone = alone(hiss);

        auto a = RnnoiseDenoiser::create();
        auto b = RnnoiseDenoiser::create();
        QVERIFY(a && b);
        Frame outA{};
        Frame outB{};
        for (int f = 0; f < 20; ++f) {
            a->processFrame(voice[f], outA);
            b->processFrame(hiss[f], outB);
            // Exact equality is meant: the same input through the same code must give the same
            // floats, and a tolerance could hide a small leak between instances.
            QVERIFY(outA == voiceAlone[f]);
            QVERIFY(outB == hissAlone[f]);
        }
    }
};

QUORLANE_APPLESS_TEST_MAIN(TestRnnoiseDenoiser)
#include "tst_rnnoise_denoiser.moc"
