/*
 * Feeds synthetic 16-bit PCM through Audio_NoiseSuppressor and checks the frames and speech
 * probabilities it emits. Test signals are made as sample vectors, turned into bytes and handed to
 * feed(), which calls Process() piece by piece and gathers both signals into a Run for the
 * comparisons. A frame is 960 samples or 1920 bytes, and input pieces are often cut so that they
 * straddle frame borders. The suppressor keeps unfinished frames and filter state between calls,
 * so tests build a fresh one wherever a clean start matters. Modes 0, 1 and 2 stand for off,
 * speexdsp and RNNoise.
 */
#include "audio/audio_noise_suppressor.h"

#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <QSignalSpy>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Samples = QVector<qint16>;
using testsupport::pcmOf;
using testsupport::samplesOf;

// A fixed seed gives the same samples on each run with the same standard library, so the
// thresholds below are tested against a repeatable signal.
Samples noise(int count, double sigma, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, sigma);
    Samples s(count);
    // Values are clamped before the cast because converting an out-of-range double to qint16 is
    // undefined behaviour.
    for (auto& v : s)
        v = qint16(std::clamp(std::round(dist(rng)), -32768.0, 32767.0));
    return s;
}

// Callers compare signals of equal length and use the results as ratios, so a constant scale
// factor in the energy cancels out.
double energy(const Samples& s)
{
    return testsupport::energyOf(pcmOf(s));
}

// What one feed() call collected. Entry i of both lists belongs to the same frame, which the order
// check in feed() enforces.
struct Run
{
    QList<QByteArray> frames;
    QList<float> probabilities;
};

// The suppressor's state is not reset here, so a half frame left by an earlier Process() call is
// completed by the first input. A connection to a lambda without a context object is direct, so
// the run is filled before Process() returns.
Run feed(Audio_NoiseSuppressor& suppressor, const QList<QByteArray>& inputs)
{
    Run run;
    auto c1 = QObject::connect(&suppressor, &Audio_NoiseSuppressor::Processed,
                               [&](const QByteArray& f) { run.frames.append(f); });
    auto c2 = QObject::connect(&suppressor, &Audio_NoiseSuppressor::SpeechProbability, [&](float p) {
        // The probability comes just before its frame.
        QCOMPARE(run.probabilities.size(), run.frames.size());
        // A failed comparison above leaves just this lambda; the test is marked as failed while
        // the feeding goes on.
        run.probabilities.append(p);
    });
    for (const QByteArray& in : inputs)
        suppressor.Process(in);
    // The lambdas hold references to the local run, so both connections must end before it goes
    // out of scope.
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    return run;
}

// Long signals in pieces that do not line up with frames (single inputs are capped at 64 KiB).
Run feedAll(Audio_NoiseSuppressor& suppressor, const Samples& samples)
{
    const QByteArray bytes = pcmOf(samples);
    QList<QByteArray> pieces;
    // 3000 bytes are 1500 samples, about 1.56 frames, so most cuts fall inside a frame. The step
    // must stay even, since inputs of odd size are ignored, and mid() shortens the last piece by
    // itself.
    for (qsizetype at = 0; at < bytes.size(); at += 3000)
        pieces.append(bytes.mid(at, 3000));
    return feed(suppressor, pieces);
}

} // namespace

class TestAudioNoiseSuppressor : public QObject
{
    Q_OBJECT

private slots:
    void framing_data()
    {
        QTest::addColumn<QList<int>>("inputSizes");
        QTest::addColumn<int>("frames");
        QTest::newRow("one frame and a half") << QList<int>{2880} << 1;
        QTest::newRow("the half completes") << QList<int>{2880, 960} << 2;
        // Each input is judged alone: 1919 + 1921 bytes would make two frames, but both sizes are
        // odd and are dropped whole.
        QTest::newRow("odd size ignored") << QList<int>{1919, 1921, 3} << 0;
        QTest::newRow("odd size does not shift the stream") << QList<int>{960, 1, 960} << 1;
        QTest::newRow("empty ignored") << QList<int>{0, 0} << 0;
        QTest::newRow("ten frames at once") << QList<int>{19200} << 10;
        // 65536 / 1920 = 34.1, so 34 frames come out and 256 bytes stay queued.
        QTest::newRow("largest accepted") << QList<int>{65536} << 34;
        QTest::newRow("above 64 KiB ignored") << QList<int>{65538, 192000} << 0;
        // 2 + 2 + 1916 bytes complete the first frame and 1918 + 2 the second.
        QTest::newRow("many small pieces") << QList<int>{2, 2, 1916, 1918, 2} << 2;
    }
    void framing()
    {
        QFETCH(QList<int>, inputSizes);
        QFETCH(int, frames);
        // Framing must not depend on the mode, so each row runs in all three with a new suppressor
        // that holds no leftover bytes.
        for (int mode : {0, 1, 2}) {
            Audio_NoiseSuppressor suppressor;
            suppressor.SetMode(mode);
            QList<QByteArray> inputs;
            long offset = 0;
            for (int size : inputSizes) {
                const Samples s = noise(size / 2, 500, unsigned(offset + 1));
                QByteArray bytes = pcmOf(s);
                // size / 2 rounds down, so an odd size needs one more byte: 1919 gives 959 samples
                // or 1918 bytes, plus this one.
                if (size % 2)
                    bytes.append('\0');
                inputs.append(bytes);
                offset += size;
            }
            const Run run = feed(suppressor, inputs);
            QCOMPARE(run.frames.size(), frames);
            for (const QByteArray& frame : run.frames)
                QCOMPARE(frame.size(), 1920);
        }
    }

    void strengthZeroIsBitExact_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("off") << 0;
        QTest::newRow("speexdsp") << 1;
        QTest::newRow("rnnoise") << 2;
    }
    void strengthZeroIsBitExact()
    {
        QFETCH(int, mode);
        Audio_NoiseSuppressor suppressor;
        suppressor.SetMode(mode);
        suppressor.SetStrength(-20); // limited to 0
        QCOMPARE(suppressor.currentStrength(), 0);
        const Samples input = noise(960 * 30, 2000, 11);
        // The cut after 1000 bytes lies inside the first frame, so that frame is put together from
        // two inputs.
        const Run run = feed(suppressor, {pcmOf(input).left(1000), pcmOf(input).mid(1000)});
        QCOMPARE(run.frames.size(), 30);
        // Equality from the first sample on also shows that strength 0 adds no delay, unlike the
        // blended dry path tested further down.
        QCOMPARE(run.frames.join(), pcmOf(input));
        for (float p : run.probabilities)
            QCOMPARE(p, 1.0f);
    }

    // At strength 100 RNNoise's output is all there is: the same as a denoiser of our own fed
    // the same halves.
    // At full strength the output is RNNoise's own, sample for sample, also where long digital
    // silence lets the suppressor answer silent frames without running RNNoise.
    void fullStrengthIsRnnoiseAlone_data()
    {
        QTest::addColumn<QList<int>>("pieces"); // frames of speech in noise (> 0) or of zeros (< 0)
        QTest::addColumn<bool>("skips");
        QTest::newRow("speech in noise") << QList<int>{20} << false;
        QTest::newRow("too little silence to settle") << QList<int>{-40, 10, -40, 10} << false;
        // 470 frames in all, 420 of them silent. The test wants fewer than 470 - 200 = 270 runs,
        // so over 200 silent frames must be answered without RNNoise.
        QTest::newRow("speech around long silence") << QList<int>{10, -300, 20, -120, 20} << true;
    }

    void fullStrengthIsRnnoiseAlone()
    {
        QFETCH(QList<int>, pieces);
        QFETCH(bool, skips);
        Audio_NoiseSuppressor suppressor;
        // The reference has its own state and processes each half frame, silence included. Any
        // state the suppressor loses by skipping would show up as a difference in the speech that
        // follows.
        auto reference = RnnoiseDenoiser::create();
        QVERIFY(reference);
        Samples input;
        unsigned seed = 5;
        for (int piece : pieces) {
            if (piece < 0) {
                input += Samples(960 * -piece, 0);
                continue;
            }
            Samples speech = noise(960 * piece, 1500, seed++);
            const auto voice = testsupport::samplesOf(testsupport::voicePcm(960 * piece));
            // The sum of two qint16 is an int, so it can be clamped before it is narrowed and loud
            // peaks do not wrap around.
            for (qsizetype i = 0; i < speech.size(); ++i)
                speech[i] = qint16(std::clamp(speech[i] + voice[i], -32768, 32767));
            input += speech;
        }
        const int frames = int(input.size() / 960);
        const Run run = feedAll(suppressor, input);
        QCOMPARE(run.frames.size(), frames);
        // The run counter goes up once per 960-sample frame, not once per 480-sample half, which
        // is why it is compared with the frame count.
        if (skips)
            QVERIFY2(suppressor.rnnoiseRuns() < quint64(frames) - 200, qPrintable(QString::number(suppressor.rnnoiseRuns())));
        else
            QCOMPARE(suppressor.rnnoiseRuns(), quint64(frames));

        std::array<float, 480> in{}, out{};
        for (int f = 0; f < frames; ++f) {
            const Samples got = samplesOf(run.frames[f]);
            float p = 0;
            // RNNoise carries state from call to call, so the halves must go in by time order.
            // Samples keep their 16-bit scale as floats and are not normalised to 1.0.
            for (int half = 0; half < 2; ++half) {
                for (int k = 0; k < 480; ++k)
                    in[k] = input[f * 960 + half * 480 + k];
                // The expected probability is the mean of the two halves: 0.8 and 0.6 give 0.7.
                p += 0.5f * reference->processFrame(in, out);
                for (int k = 0; k < 480; ++k)
                    QCOMPARE(got[half * 480 + k], qint16(std::round(std::clamp(out[k], -32768.0f, 32767.0f))));
            }
            QCOMPARE(run.probabilities[f], p);
        }
    }

    // The dry path is high-passed and delayed by 960 samples before it is blended in.
    void dryPathIsHighPassedAndDelayed()
    {
        Audio_NoiseSuppressor suppressor;
        suppressor.SetStrength(1); // 99 % dry
        Samples impulse(960 * 3, 0);
        impulse[100] = 20000;
        const Samples out = samplesOf(feedAll(suppressor, impulse).frames.join());
        // Compares magnitudes, so a negative peak would be found too.
        const auto peak = std::max_element(out.begin(), out.end(), [](qint16 a, qint16 b) {
            return std::abs(a) < std::abs(b);
        });
        QCOMPARE(peak - out.begin(), 960 + 100);
        // 99 % of 20000 is 19800; the margin of 300 leaves room for the high-pass filter and the 1
        // % of denoised signal.
        QVERIFY(std::abs(*peak - 0.99 * 20000) < 300);

        Audio_NoiseSuppressor dc;
        dc.SetStrength(1);
        QCOMPARE(dc.currentStrength(), 1);
        // Looks at the last of 60 frames, when the filter has had over a second to settle. value()
        // yields an empty array if frames are missing, so the size check fails instead of an index
        // running past the end.
        const Samples settled = samplesOf(feedAll(dc, Samples(960 * 60, 10000)).frames.value(59));
        QCOMPARE(settled.size(), 960);
        for (qint16 v : settled)
            QVERIFY2(std::abs(v) < 50, qPrintable(QString::number(v))); // DC removed
    }

    void modeSwitching_data()
    {
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("reset"); // the half frame queued before the calls is gone
        QTest::newRow("defaults") << QStringList{} << true << 2 << false;
        // The mode is limited to 2, which is already active, so the queued half frame survives.
        QTest::newRow("mode 5 is RNNoise") << QStringList{"mode 5"} << true << 2 << false;
        QTest::newRow("mode 0 switches off") << QStringList{"mode 0"} << false << 0 << true;
        QTest::newRow("negative mode switches off") << QStringList{"mode -4"} << false << 0 << true;
        QTest::newRow("speexdsp") << QStringList{"mode 1"} << true << 1 << true;
        QTest::newRow("enable after mode 0 picks RNNoise") << QStringList{"mode 0", "on"} << true << 2 << true;
        QTest::newRow("off keeps the mode") << QStringList{"mode 1", "off"} << false << 1 << true;
        QTest::newRow("same flag changes nothing") << QStringList{"on"} << true << 2 << false;
        QTest::newRow("mode while off switches on") << QStringList{"off", "mode 1"} << true << 1 << true;
        QTest::newRow("strength keeps state") << QStringList{"strength 150"} << true << 2 << false;
    }
    void modeSwitching()
    {
        QFETCH(QStringList, calls);
        QFETCH(bool, enabled);
        QFETCH(int, mode);
        QFETCH(bool, reset);
        Audio_NoiseSuppressor suppressor;
        // Queues exactly half a frame before the calls. The second half fed at the end completes a
        // frame if the queue survived; after a reset it is again just a half and nothing comes
        // out.
        suppressor.Process(QByteArray(960, '\x01'));
        for (const QString& call : calls) {
            const QStringList words = call.split(' ');
            if (words[0] == "mode")
                suppressor.SetMode(words[1].toInt());
            else if (words[0] == "strength")
                suppressor.SetStrength(words[1].toInt());
            else
                suppressor.SetEnabled(words[0] == "on");
        }
        QCOMPARE(suppressor.isEnabled(), enabled);
        QCOMPARE(suppressor.currentMode(), mode);
        QCOMPARE(suppressor.currentStrength(), 100); // 150 is limited to 100
        const Run run = feed(suppressor, {QByteArray(960, '\x01')});
        QCOMPARE(run.frames.size(), reset ? 0 : 1);
    }

    void disabledPassesFramesThrough()
    {
        Audio_NoiseSuppressor suppressor;
        suppressor.SetEnabled(false);
        const Samples input = noise(960 * 3, 3000, 2);
        // Although disabled, the suppressor still cuts its output into frames: three probabilities
        // are expected from two inputs that split inside the second frame.
        const Run run = feed(suppressor, {pcmOf(input).left(3000), pcmOf(input).mid(3000)});
        QCOMPARE(run.frames.join(), pcmOf(input));
        QCOMPARE(run.probabilities, (QList<float>{1.0f, 1.0f, 1.0f}));
    }

    void rnnoiseThatCannotStartReportsEveryTime()
    {
        int attempts = 0;
        // The second constructor argument supplies the denoiser. Returning null plays a failed
        // start, and the counter shows that each Process() call with a frame waiting tries again.
        Audio_NoiseSuppressor suppressor(nullptr, [&] {
            ++attempts;
            return std::unique_ptr<RnnoiseDenoiser>();
        });
        QSignalSpy errors(&suppressor, &Audio_NoiseSuppressor::ProcessingError);
        QSignalSpy frames(&suppressor, &Audio_NoiseSuppressor::Processed);
        suppressor.Process(QByteArray(1920 * 2, '\0'));
        // The first call loses one of its two frames and leaves the other queued, so even these
        // two bytes lead to another attempt and a second error.
        suppressor.Process(QByteArray(2, '\0'));
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Не удалось запустить RNNoise"));
        QCOMPARE(frames.size(), 0);
        QCOMPARE(attempts, 2);
        // Falling back to speexdsp resets and works.
        suppressor.SetMode(1);
        suppressor.Process(QByteArray(1920, '\0'));
        QCOMPARE(frames.size(), 1);
    }

    // Several frames per call while RNNoise cannot start: one is lost per call and the rest
    // waits, but what waits stays bounded, so a late start does not flush a stale burst.
    void backlogStaysBoundedWhileRnnoiseCannotStart()
    {
        bool available = false;
        // The flag is captured by reference, so setting it later lets the next attempt succeed on
        // the same suppressor.
        Audio_NoiseSuppressor suppressor(nullptr, [&available] {
            return available ? RnnoiseDenoiser::create() : std::unique_ptr<RnnoiseDenoiser>();
        });
        QSignalSpy errors(&suppressor, &Audio_NoiseSuppressor::ProcessingError);
        // Each call brings ten frames and loses one; without a bound, 200 * 9 = 1800 frames would
        // be waiting at the end.
        for (int i = 0; i < 200; ++i)
            suppressor.Process(QByteArray(10 * 1920, '\0'));
        QCOMPARE(errors.size(), 200);

        available = true;
        // Created after the failed calls, so it counts just what the late start releases.
        QSignalSpy frames(&suppressor, &Audio_NoiseSuppressor::Processed);
        suppressor.Process(QByteArray(1920, '\0'));
        QVERIFY2(frames.size() <= Audio_NoiseSuppressor::MaxBacklogBytes / 1920, qPrintable(QString::number(frames.size())));
        QVERIFY(frames.size() >= 2); // the frames still waiting do come out
    }

    void speexdspSuppressesStationaryNoise()
    {
        Audio_NoiseSuppressor suppressor;
        suppressor.SetMode(1);
        const Samples input = noise(960 * 150, 1000, 9);
        const Run run = feedAll(suppressor, input);
        QCOMPARE(run.frames.size(), 150);
        // The first 100 frames, two seconds, give speexdsp time to learn the noise. The last 50
        // are compared with the same stretch of input, and 6 dB means about a quarter of the
        // energy.
        const Samples out = samplesOf(run.frames.mid(100).join());
        const double reductionDb = 10 * std::log10(energy(Samples(input.begin() + 960 * 100, input.end())) / energy(out));
        QVERIFY2(reductionDb > 6, qPrintable(QString::number(reductionDb)));
        for (float p : run.probabilities)
            QCOMPARE(p, 1.0f);
    }

    // Alternating one-second segments of noise alone and of voice in the same noise.
    void rnnoiseRaisesSnrAndTellsVoiceFromNoise()
    {
        Audio_NoiseSuppressor suppressor;
        const int segmentFrames = 50; // 20 ms frames
        const int frames = 10 * segmentFrames;
        const Samples noiseOnly = noise(960 * frames, 600, 7);
        const auto voice = testsupport::samplesOf(testsupport::voicePcm(960 * frames));
        Samples input(noiseOnly.size());
        for (int f = 0; f < frames; ++f) {
            // Odd segments carry voice: frames 0 to 49 are noise alone, 50 to 99 voiced, 100 to
            // 149 noise again.
            const bool voiced = (f / segmentFrames) % 2 == 1;
            for (int i = 0; i < 960; ++i) {
                const long n = long(f) * 960 + i;
                input[n] = qint16(std::clamp(noiseOnly[n] + (voiced ? voice[n] : 0), -32768, 32767));
            }
        }
        const Run run = feedAll(suppressor, input);
        QCOMPARE(run.frames.size(), frames);

        struct Totals { double in = 0, out = 0, p = 0; int n = 0; } voiced, quiet;
        for (int f = 0; f < frames; ++f) {
            // Drops the first 100 ms of each segment, which leaves 45 * 5 = 225 frames for each of
            // the two totals.
            if (f % segmentFrames < 5) // let the model settle after each change
                continue;
            const bool isVoiced = (f / segmentFrames) % 2 == 1;
            Totals& t = isVoiced ? voiced : quiet;
            t.in += energy(Samples(input.begin() + f * 960, input.begin() + (f + 1) * 960));
            t.out += energy(samplesOf(run.frames[f]));
            t.p += run.probabilities[f];
            ++t.n;
        }
        // The member pointer selects input or output energy. Voiced segments hold voice plus
        // noise, so the quiet mean is subtracted first: means of 11 and 1 give (11 - 1) / 1, or 10
        // dB.
        auto snrDb = [&](double Totals::*e) {
            const double v = voiced.*e / voiced.n;
            const double n = quiet.*e / quiet.n;
            return 10.0 * std::log10((v - n) / n);
        };
        // Turning everything down equally leaves both ratios alike, so a gain appears only if
        // noise falls more than voice.
        const double gain = snrDb(&Totals::out) - snrDb(&Totals::in);
        const double pVoiced = voiced.p / voiced.n;
        const double pQuiet = quiet.p / quiet.n;
        qInfo("SNR in %.1f dB, out %.1f dB (+%.1f dB); mean voice probability %.2f voiced, %.2f noise",
              snrDb(&Totals::in), snrDb(&Totals::out), gain, pVoiced, pQuiet);
        QVERIFY(gain >= 4.0);
        QVERIFY(pVoiced > 0.5);
        QVERIFY(pQuiet < 0.3);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioNoiseSuppressor)
#include "tst_audio_noise_suppressor.moc"
