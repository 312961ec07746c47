#include "audio/audio_echo.h"

#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using Samples = QVector<qint16>;
using testsupport::pcmOf;
using testsupport::samplesOf;

// Records the far end paired with every near-end frame; its "cleaned" output is the near end
// negated, so a test can tell processed audio from the input.
class RecordingCanceller : public EchoCanceller
{
public:
    std::vector<Samples>* farEnds;
    int* resets;
    RecordingCanceller(std::vector<Samples>* farEnds, int* resets) : farEnds(farEnds), resets(resets) {}
    void cancel(const qint16* nearEnd, const qint16* farEnd, qint16* cleaned) override
    {
        farEnds->push_back(Samples(farEnd, farEnd + FrameSamples));
        for (int i = 0; i < FrameSamples; ++i)
            cleaned[i] = qint16(-std::max<int>(nearEnd[i], -32767));
    }
    void reset() override { ++*resets; }
};

QByteArray monoFrame(qint16 value) { return pcmOf(Samples(960, value)); }

QByteArray stereoFrame(qint16 left, qint16 right, int pairs = 960)
{
    Samples s;
    for (int i = 0; i < pairs; ++i) {
        s.push_back(left);
        s.push_back(right);
    }
    return pcmOf(s);
}

struct Fixture
{
    std::vector<Samples> farEnds;
    int resets = 0;
    qint64 now = 10'000;
    AudioEcho echo{std::make_unique<RecordingCanceller>(&farEnds, &resets), [this] { return now; }};
    Fixture() { echo.setEnabled(true); }

    // The far ends of `frames` captured frames, one every 20 ms from now (the clock is put back).
    std::vector<Samples> capture(int frames)
    {
        const size_t before = farEnds.size();
        const qint64 start = now;
        for (int i = 0; i < frames; ++i, now += 20)
            echo.process(monoFrame(0));
        now = start;
        return std::vector<Samples>(farEnds.begin() + qsizetype(before), farEnds.end());
    }
    // The far-end frames built so far, oldest first; they are forgotten.
    std::vector<Samples> queued()
    {
        std::vector<Samples> frames;
        Samples frame(960);
        for (int i = 0; echo.farEnd.peek(i, frame.data()); ++i)
            frames.push_back(frame);
        echo.farEnd.clear();
        return frames;
    }
};

const Samples Silence(960, 0);

// The clock as the player thread last read it; -1 on every other thread.
thread_local qint64 playerClockUs = -1;

// Pushed this long ahead, a far-end frame is the far end of the frame captured in the same 20 ms.
constexpr qint64 HeardWithNextFrameMs = FarEndQueue::LeadSamples / FarEndQueue::SamplesPerMs - 20;

double energy(const Samples& s)
{
    return testsupport::energyOf(pcmOf(s));
}

// Noise in a voice's band (below 4 kHz, like all a voice carries), `samples` long.
Samples voiceBandNoise(qsizetype samples, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3000.0);
    Samples out(samples, 0);
    double smooth = 0;
    for (qint16& v : out) {
        smooth += (noise(rng) - smooth) * 0.4;
        v = qint16(std::clamp(2 * smooth, -32768.0, 32767.0));
    }
    return out;
}

// The energy of each frame that went into the canceller and of what came out for it.
class FrameEnergies
{
public:
    explicit FrameEnergies(int frames) : in(size_t(frames)), out(size_t(frames)) {}

    // The whole frames of `cleaned`, the first of which is frame `processed` of `nearEnd`;
    // `processed` moves past them.
    void add(const Samples& nearEnd, const Samples& cleaned, int& processed)
    {
        for (qsizetype k = 0; k < cleaned.size() / 960; ++k, ++processed) {
            in[size_t(processed)] = energy(nearEnd.mid(processed * 960, 960));
            out[size_t(processed)] = energy(cleaned.mid(k * 960, 960));
        }
    }
    // How much quieter frames [from, to) came out, in dB.
    double reduction(int from, int to) const
    {
        double inSum = 0, outSum = 0;
        for (int n = from; n < to; ++n) {
            inSum += in[size_t(n)];
            outSum += out[size_t(n)];
        }
        return 10 * std::log10(inSum / std::max(outSum, 1.0));
    }

private:
    std::vector<double> in, out;
};

} // namespace

class TestAudioEcho : public QObject
{
    Q_OBJECT

private slots:
    void disabledPassesInputThrough()
    {
        std::vector<Samples> farEnds;
        int resets = 0;
        AudioEcho echo(std::make_unique<RecordingCanceller>(&farEnds, &resets));
        const QByteArray odd("\x01\x02\x03", 3);
        QCOMPARE(echo.process(odd), odd);
        QCOMPARE(echo.process(QByteArray()), QByteArray());
        echo.playback(monoFrame(5));
        QVERIFY(farEnds.empty());
        QCOMPARE(echo.farEnd.size(), 0); // nothing queued while off

        AudioEcho noState(nullptr);
        noState.setEnabled(true); // without a canceller it behaves as disabled
        QCOMPARE(noState.process(monoFrame(7)), monoFrame(7));
    }

    void nearEndIsCutIntoWholeFrames()
    {
        Fixture f;
        Samples input(960 * 4);
        for (qsizetype i = 0; i < input.size(); ++i)
            input[i] = qint16(i);
        const QByteArray all = pcmOf(input);

        QVERIFY(f.echo.process(all.mid(0, 1000)).isEmpty());
        const QByteArray first = f.echo.process(all.mid(1000, 1000));
        QCOMPARE(first.size(), 1920);
        QCOMPARE(samplesOf(first)[959], qint16(-959)); // cleaned, from the first 960 samples
        QVERIFY(f.echo.process(QByteArray(1921, 1)).isEmpty()); // odd: dropped, alignment kept
        const QByteArray more = f.echo.process(all.mid(2000)); // 80 pending + 5680 = 3 frames
        QCOMPARE(more.size(), 3 * 1920);
        QCOMPARE(samplesOf(more)[0], qint16(-960));
        QCOMPARE(samplesOf(more).back(), qint16(-(960 * 4 - 1)));
        QVERIFY(f.echo.process(QByteArray()).isEmpty());
    }

    void switchingAndResetClearBuffers()
    {
        Fixture f;
        QCOMPARE(f.resets, 1);
        QVERIFY(f.echo.process(QByteArray(1000, 1)).isEmpty());
        f.echo.reset();
        QCOMPARE(f.resets, 2);
        QVERIFY(f.echo.isEnabled());
        QVERIFY(f.echo.process(QByteArray(1000, 1)).isEmpty()); // the old 1000 bytes are gone
        f.echo.setEnabled(false);
        QCOMPARE(f.resets, 3);
        QCOMPARE(f.echo.process(QByteArray(1000, 1)), QByteArray(1000, 1));

        // Stream audio is remembered while off, but switching on forgets it.
        f.echo.streamPlayback(stereoFrame(100, 100));
        QVERIFY(f.farEnds.empty());
        QCOMPARE(f.echo.streamFrame.size(), 3840);
        f.echo.setEnabled(true);
        QVERIFY(f.echo.streamFrame.isEmpty());
        f.echo.playback(monoFrame(1), HeardWithNextFrameMs);
        QCOMPARE(f.capture(1).back(), Samples(960, 1));

        // Far-end frames not yet taken are forgotten by a switch or a reset.
        f.echo.playback(monoFrame(2));
        f.echo.reset();
        QCOMPARE(f.capture(1).back(), Silence);
        f.echo.playback(monoFrame(3));
        f.echo.setEnabled(false);
        f.echo.setEnabled(true);
        QCOMPARE(f.capture(1).back(), Silence);
    }

    void streamAloneFeedsTheFarEnd()
    {
        Fixture f;
        f.echo.streamPlayback(stereoFrame(-3, 0)); // mono (-3 + 0) / 2 truncates to -1
        f.now += 20;
        f.echo.streamPlayback(stereoFrame(300, 100));
        const std::vector<Samples> fed = f.queued();
        QCOMPARE(fed.size(), size_t(2));
        QCOMPARE(fed[0], Samples(960, -1));
        QCOMPARE(fed[1], Samples(960, 200));
        // A short stream frame is remembered but never fed alone; a long one is cut to 3840.
        f.echo.streamPlayback(stereoFrame(1, 1, 100));
        QCOMPARE(f.echo.farEnd.size(), 0);
        f.echo.streamPlayback(stereoFrame(8, 8, 2000));
        QCOMPARE(f.queued(), std::vector<Samples>{Samples(960, 8)});
        QCOMPARE(f.echo.streamFrame.size(), 3840);
    }

    // Far-end frames fed for a voice mix at `voiceAge` ms after it and a stream frame
    // `streamAge` ms old: the stream is mixed in while fresh, and feeds alone only when the
    // voice mix has been quiet for more than 35 ms.
    void voiceAndStreamTiming_data()
    {
        QTest::addColumn<qint64>("streamAge");
        QTest::addColumn<qint16>("mixedValue");
        QTest::newRow("stream 0 ms old") << qint64(0) << qint16(1000 + 200);
        QTest::newRow("stream 39 ms old") << qint64(39) << qint16(1000 + 200);
        QTest::newRow("stream 40 ms old") << qint64(40) << qint16(1000);
    }
    void voiceAndStreamTiming()
    {
        QFETCH(qint64, streamAge);
        QFETCH(qint16, mixedValue);
        Fixture f;
        f.echo.streamPlayback(stereoFrame(300, 100));
        QCOMPARE(f.queued().size(), size_t(1)); // no voice yet: fed alone
        f.now += streamAge;
        f.echo.playback(monoFrame(1000));
        QCOMPARE(f.queued(), std::vector<Samples>{Samples(960, mixedValue)});

        // Voice mix recent: stream frames only get remembered.
        f.now += 35;
        f.echo.streamPlayback(stereoFrame(50, 50));
        QCOMPARE(f.echo.farEnd.size(), 0);
        // Voice quiet for 36 ms: the stream feeds alone again.
        f.now += 1;
        f.echo.streamPlayback(stereoFrame(60, 60));
        QCOMPARE(f.queued(), std::vector<Samples>{Samples(960, 60)});
    }

    void voiceMixChunksAndClipping()
    {
        Fixture f;
        f.echo.streamPlayback(stereoFrame(20000, 20000, 480)); // covers samples 0..479 only
        QCOMPARE(f.echo.farEnd.size(), 0);
        Samples voice(960 * 2 + 500, 30000);
        voice[960] = -30000;
        f.echo.playback(pcmOf(voice)); // two whole chunks; the 500 extra samples are dropped
        const std::vector<Samples> fed = f.queued();
        QCOMPARE(fed.size(), size_t(2));
        QCOMPARE(fed[0][0], qint16(32767));   // clipped sum
        QCOMPARE(fed[0][479], qint16(32767));
        QCOMPARE(fed[0][480], qint16(30000)); // beyond the short stream frame
        QCOMPARE(fed[1][0], qint16(-10000));
        f.echo.playback(QByteArray(1919, 0));
        QCOMPARE(f.echo.farEnd.size(), 0);
    }

    // A captured frame takes the far end heard from the lead after its first sample on, sample
    // for sample across the frames it spans, and silence where nothing was heard.
    void farEndIsWhatIsHeardJustAfterTheFrame()
    {
        FarEndQueue queue;
        Samples out(960);
        QVERIFY(!queue.take(0, out.data()));
        QCOMPARE(out, Silence);
        Samples a(960), b(960);
        for (int i = 0; i < 960; ++i) {
            a[i] = qint16(1 + i);
            b[i] = qint16(2000 + i);
        }
        const qint64 heard = 100'000;
        queue.push(a.constData(), heard);
        queue.push(b.constData(), heard + 960);
        QCOMPARE(queue.heardUntil(), heard + 2 * 960);
        // Recorded 300 samples after the first far frame began, less the lead.
        QVERIFY(queue.take(heard + 300 - FarEndQueue::LeadSamples, out.data()));
        QCOMPARE(out.mid(0, 660), a.mid(300));
        QCOMPARE(out.mid(660), b.mid(0, 300));
        // A frame placed inside the one before cuts it short: the output played it there instead.
        queue.push(a.constData(), heard + 960 + 500);
        QVERIFY(queue.take(heard + 960 + 300 - FarEndQueue::LeadSamples, out.data()));
        QCOMPARE(out.mid(0, 200), b.mid(300, 200));
        QCOMPARE(out.mid(200), a.mid(0, 760));
        // After the end of all that was heard: silence.
        QVERIFY(!queue.take(heard + 10 * 960, out.data()));
        QCOMPARE(out, Silence);
        // Kept a while for a search of the frames just taken, then dropped.
        QCOMPARE(queue.size(), 3);
        QVERIFY(!queue.take(heard + 10 * 960 + FarEndQueue::RetainSamples, out.data()));
        QCOMPARE(queue.size(), 0);
    }

    // Both sides through what devices and a busy machine do to them. The output plays on its own
    // line of samples, reports where it stands every 20 ms (late by up to `lateMs` now and then,
    // its played clock off by up to `jitterMs`) and holds `aheadMs` ahead; at frame 150 it runs
    // dry for `dryMs` (its clock stands still, everything after is heard later), or another
    // output device takes over. The capture side comes in batches of `batch` frames, `captureMs`
    // after they are recorded, its stream's clock reported with the same jitter; at frame 150 it
    // stops for 2 s and starts again (an unmute). Each far-end sample carries when it is really
    // heard: every captured frame must take the far end heard from the lead after its real
    // recording on, to a millisecond beside the reports' own noise, and at least 95 % of the
    // frames must take a far end.
    void farEndStaysInStep_data()
    {
        QTest::addColumn<int>("aheadMs");
        QTest::addColumn<int>("jitterMs");
        QTest::addColumn<int>("lateMs");
        QTest::addColumn<int>("batch");
        QTest::addColumn<int>("captureMs");
        QTest::addColumn<int>("dryMs");
        QTest::addColumn<bool>("newDevice");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<int>("driftUsPerS");
        QTest::addColumn<bool>("drySeen");
        QTest::newRow("steady") << 70 << 0 << 0 << 1 << 5 << 0 << false << false << 0 << true;
        QTest::newRow("nothing held ahead") << 0 << 0 << 0 << 1 << 0 << 0 << false << false << 0 << true;
        QTest::newRow("10 ms ahead") << 10 << 1 << 0 << 1 << 0 << 0 << false << false << 0 << true;
        QTest::newRow("35 ms ahead, batches") << 35 << 1 << 0 << 4 << 10 << 0 << false << false << 0 << true;
        QTest::newRow("jittery reports, late thread") << 70 << 2 << 60 << 4 << 30 << 0 << false << false << 0 << true;
        QTest::newRow("clocks drift alike") << 70 << 1 << 0 << 4 << 10 << 0 << false << false << 2000 << true;
        QTest::newRow("output ran dry") << 70 << 1 << 0 << 4 << 10 << 90 << false << false << 0 << true;
        QTest::newRow("output ran dry, nothing ahead") << 0 << 1 << 0 << 1 << 0 << 90 << false << false << 0 << true;
        QTest::newRow("output stood still unseen") << 70 << 1 << 0 << 4 << 10 << 15 << false << false << 0 << false;
        QTest::newRow("clocks drift, output stood still unseen") << 35 << 1 << 0 << 4 << 10 << 15 << false << false << 2000 << false;
        QTest::newRow("another output device") << 70 << 1 << 0 << 4 << 10 << 0 << true << false << 0 << true;
        QTest::newRow("capture restart") << 35 << 1 << 0 << 4 << 10 << 0 << false << true << 0 << true;
        QTest::newRow("all at once") << 10 << 2 << 60 << 8 << 40 << 60 << false << true << 0 << true;
    }
    void farEndStaysInStep()
    {
        QFETCH(int, aheadMs);
        QFETCH(int, jitterMs);
        QFETCH(int, lateMs);
        QFETCH(int, batch);
        QFETCH(int, captureMs);
        QFETCH(int, dryMs);
        QFETCH(bool, newDevice);
        QFETCH(bool, restart);
        QFETCH(int, driftUsPerS);
        QFETCH(bool, drySeen);
        constexpr int Frames = 400;
        constexpr int ChangeAt = 150;
        constexpr qint64 Ms = 1000;
        constexpr qint64 FrameUs = 20 * Ms;
        // Sample values carry the real heard time, in units of 8 samples, wrapping.
        const auto encode = [](qint64 heardSample) { return qint16(1 + (heardSample / 8) % 30000); };
        const auto decode = [](qint16 value) { return qint64(value - 1) * 8; };

        qint64 nowUs = 0;
        std::vector<Samples> farEnds;
        int resets = 0;
        AudioEcho echo(std::make_unique<RecordingCanceller>(&farEnds, &resets), [&nowUs] { return nowUs / 1000; });
        echo.setEnabled(true);

        // The output: its line starts at outputStartUs; until the change it plays from there,
        // after a dry spell everything is dryMs later.
        const qint64 changeUs = 1000 * Ms + qint64(ChangeAt) * FrameUs + 7 * Ms;
        qint64 outputStartUs = 1000 * Ms;
        qint64 lineUs = 0; // the next write's place on the output's line
        const auto playedAt = [&](qint64 t) -> qint64 { // the output's clock at t
            qint64 played = t - outputStartUs;
            if (dryMs > 0 && t >= changeUs)
                played -= std::min<qint64>(t - changeUs, dryMs * Ms);
            return std::max<qint64>(0, played);
        };
        const auto heardUsOf = [&](qint64 line) { // real time the line's place is heard
            const qint64 t = outputStartUs + line;
            return dryMs > 0 && t >= changeUs ? t + dryMs * Ms : t;
        };
        const auto noise = [&](qint64 k) { return jitterMs == 0 ? 0 : ((k * 7919) % (2 * jitterMs * 1000 + 1)) - jitterMs * 1000; };
        // Both servers' clocks report as if running fast against the monotonic clock, alike.
        const auto drift = [&](qint64 t) { return (t - 1000 * Ms) * driftUsPerS / 1'000'000; };

        // The capture: stream started at captureStartUs, sample n recorded at start + n.
        qint64 captureStartUs = 1000 * Ms;
        qint64 captured = 0;  // samples handed to the echo since the stream started
        qint64 processedFrames = 0;
        StreamClockOffset captureClock{100000, 3, 500000}; // as the engine holds it
        std::vector<qint64> recordedOf; // real recording time of each frame processed, µs
        qint64 pushed = 0;
        bool restarted = false;
        bool deviceChanged = false;
        Samples frame(960);
        for (nowUs = 1000 * Ms; processedFrames < Frames && nowUs < 1000 * Ms + 30'000 * Ms; nowUs += Ms) {
            // Output: one mixed frame every 20 ms, from a thread late by lateMs every 25th time.
            const qint64 due = 1000 * Ms + pushed * FrameUs + ((pushed % 25 == 24) ? lateMs * Ms : 0);
            if (nowUs >= due && pushed < Frames + 200) {
                if (newDevice && !deviceChanged && nowUs >= changeUs) {
                    deviceChanged = true; // a new sink: its line and clock start afresh, later
                    outputStartUs = nowUs + 30 * Ms;
                    lineUs = 0;
                }
                const qint64 played = playedAt(nowUs);
                lineUs = std::max(lineUs, played + aheadMs * Ms);
                for (int i = 0; i < 960; ++i)
                    frame[i] = encode(FarEndQueue::samplesOfUs(heardUsOf(lineUs) + i * 1000000 / 48000));
                echo.playback(pcmOf(frame), aheadMs,
                              AudioEcho::OutputPosition{lineUs, played + noise(pushed) + drift(nowUs),
                                                        (drySeen && dryMs > 0 && nowUs >= changeUs ? 1 : 0) + (deviceChanged ? 1 : 0)});
                lineUs += FrameUs;
                ++pushed;
            }
            // Capture: a restart stops it for two seconds.
            if (restart && !restarted && processedFrames == ChangeAt) {
                restarted = true;
                echo.restartCapture();
                captureStartUs = nowUs + 2000 * Ms;
                captured = 0;
                captureClock.reset();
            }
            const qint64 batchEndUs = captureStartUs + (captured / 960 + batch) * FrameUs;
            if (nowUs >= batchEndUs + captureMs * Ms) {
                const qint64 recordedUs = nowUs - captureStartUs; // the stream's clock
                const qint64 origin = captureClock.update(nowUs - (recordedUs + noise(captured / 960) + drift(nowUs)));
                for (int k = 0; k < batch; ++k) {
                    const qint64 before = qint64(farEnds.size());
                    echo.process(monoFrame(0), origin);
                    recordedOf.push_back(captureStartUs + captured * 1000000 / 48000);
                    captured += 960;
                    processedFrames += qint64(farEnds.size()) - before;
                }
            }
        }
        QVERIFY(processedFrames >= Frames);
        QCOMPARE(resets, 1);

        // Frame by frame: the error of the far end's placing, and whether it had one.
        int paired = 0;
        int checked = 0;
        int worstUs = 0;
        QString worstAt;
        for (int n = 0; n < Frames; ++n) {
            const Samples& far = farEnds[size_t(n)];
            const bool any = std::any_of(far.begin(), far.end(), [](qint16 v) { return v != 0; });
            paired += any ? 1 : 0;
            // Settled: half a second after the start, and 200 ms after a change.
            if (n < 25 || (n >= ChangeAt - 5 && n < ChangeAt + 10) || !any)
                continue;
            const qint64 wanted = FarEndQueue::samplesOfUs(recordedOf[size_t(n)]) + FarEndQueue::LeadSamples;
            for (int i = 0; i < 960; i += 97) {
                if (far[i] == 0)
                    continue;
                qint64 error = decode(far[i]) - (wanted + i) % (30000 * 8);
                error = ((error + 15000 * 8) % (30000 * 8) + 30000 * 8) % (30000 * 8) - 15000 * 8; // nearest on the wrap
                ++checked;
                const int us = int(std::abs(error) * 1000 / 48);
                if (us > worstUs) {
                    worstUs = us;
                    worstAt = QStringLiteral("frame %1 sample %2").arg(n).arg(i);
                }
            }
        }
        qInfo("paired %d of %d, worst placing %d us at %s", paired, Frames, worstUs, qPrintable(worstAt));
        QVERIFY(checked > 0);
        QVERIFY2(worstUs <= 1000 + 2 * jitterMs * 1000, qPrintable(QStringLiteral("%1 us at %2").arg(worstUs).arg(worstAt)));
        // What was heard during a dry spell or before a new device was silence, truly.
        QVERIFY2(paired >= Frames * 95 / 100 - (dryMs + (newDevice ? 30 : 0)) / 20,
                 qPrintable(QStringLiteral("%1 of %2").arg(paired).arg(Frames)));
    }

    void farEndQueueIsBounded()
    {
        FarEndQueue queue;
        for (int v = 0; v < FarEndQueue::Capacity + 6; ++v)
            queue.push(Samples(960, qint16(v)).constData(), 960 * v);
        QCOMPARE(queue.size(), FarEndQueue::Capacity);
        Samples out(960);
        QVERIFY(!queue.take(960 * 5 - FarEndQueue::LeadSamples, out.data())); // the oldest gave way
        QVERIFY(queue.take(960 * 6 - FarEndQueue::LeadSamples, out.data()));
        QCOMPARE(out, Samples(960, 6));
        queue.clear();
        QVERIFY(!queue.take(960 * 7 - FarEndQueue::LeadSamples, out.data()));
        QCOMPARE(out, Silence);
    }

    // The playback thread feeds while the capture thread takes: the far end arrives in order,
    // never torn by the hand-over (which ThreadSanitizer watches too).
    void farEndCrossesThreads()
    {
        std::vector<Samples> farEnds;
        int resets = 0;
        // The capture thread keeps the time: 20 ms a frame.
        constexpr qint64 StartUs = 1'000'000;
        std::atomic<qint64> nowUs{StartUs};
        // The player reports the clock as it read it once per frame, and the echo reads that same
        // reading: its output's offset stays put whatever the capture thread does meanwhile.
        AudioEcho echo(std::make_unique<RecordingCanceller>(&farEnds, &resets), [&nowUs] {
            return (playerClockUs >= 0 ? playerClockUs : nowUs.load()) / 1000;
        });
        echo.setEnabled(true);
        constexpr int Frames = 400;
        std::atomic<bool> played{false};
        std::atomic<int> pushed{0};
        std::thread player([&echo, &played, &pushed, &nowUs] {
            for (int v = 1; v <= Frames; ++v) {
                playerClockUs = nowUs.load();
                const qint64 playedUs = playerClockUs - StartUs;
                echo.playback(monoFrame(qint16(v)), 0, AudioEcho::OutputPosition{qint64(v) * 20'000, playedUs, 0});
                pushed = v;
                if (v % 8 == 0)
                    std::this_thread::yield();
            }
            played = true;
        });
        // Until every frame was taken or dropped as heard before the frames still to come; the
        // capture side keeps a few frames behind the player, as a real one does.
        const QDeadlineTimer deadline(10000);
        for (qint64 n = 0; !deadline.hasExpired() && !(played && echo.farEnd.size() == 0); ++n) {
            while (!played && pushed.load() < n + 4 && !deadline.hasExpired())
                std::this_thread::yield();
            nowUs = StartUs + (n + 1) * 20'000;
            echo.process(monoFrame(0), StartUs);
        }
        player.join();
        QVERIFY(echo.farEnd.size() == 0);
        QVERIFY(std::any_of(farEnds.begin(), farEnds.end(), [](const Samples& far) { return far[0] != 0; }));
        // A frame torn by the hand-over would put an older value after a newer one.
        qint16 last = 0;
        for (const Samples& far : farEnds) {
            for (qint16 v : far) {
                if (v == 0)
                    continue;
                QVERIFY2(v >= last, qPrintable(QStringLiteral("%1 after %2").arg(v).arg(last)));
                last = v;
            }
        }
    }

    // The real canceller behind the queue removes most of an echo path, whatever batches the two
    // threads work in, when the far end is stamped with the output's delay: the near end hears the
    // far end `echoMs` after it was handed over (the output's delay and then some), and captured
    // frames reach the canceller `captureMs` after they were recorded.
    void speexCancelsAnEcho_data()
    {
        QTest::addColumn<int>("playBatch");
        QTest::addColumn<int>("captureBatch");
        QTest::addColumn<int>("outputMs");
        QTest::addColumn<int>("echoMs");
        QTest::addColumn<int>("captureMs");
        QTest::addColumn<int>("moveSamples");
        QTest::addColumn<bool>("nearTalks");
        QTest::newRow("in step, output 40 ms") << 1 << 1 << 40 << 45 << 0 << 0 << false;
        QTest::newRow("batches, output 70 ms") << 1 << 4 << 70 << 75 << 10 << 0 << false;
        QTest::newRow("both in batches, output 100 ms") << 2 << 3 << 100 << 110 << 40 << 0 << false;
        // Halfway, the echo comes 133 samples later with nothing to tell (an output that stood
        // still for 2.8 ms unseen): the stream is moved back to where the filter has it.
        QTest::newRow("the echo moves unseen") << 1 << 1 << 70 << 75 << 10 << 133 << false;
        // The same while the near end talks over the echo, louder than it, from before the move
        // until the judged frames: the move is found through the talk, not after it.
        QTest::newRow("the echo moves unseen under talk") << 1 << 1 << 70 << 75 << 10 << 133 << true;
    }
    void speexCancelsAnEcho()
    {
        QFETCH(int, playBatch);
        QFETCH(int, captureBatch);
        QFETCH(int, outputMs);
        QFETCH(int, echoMs);
        QFETCH(int, captureMs);
        QFETCH(int, moveSamples);
        QFETCH(bool, nearTalks);
        constexpr int Frames = 500;
        constexpr int TalkFrom = 200;
        constexpr int TalkTo = 400;
        constexpr int MoveAt = 250 * 960;
        constexpr int FrameMs = 20;
        std::normal_distribution<double> noise(0.0, 3000.0);
        const int delaySamples = echoMs * 48;
        Samples far = voiceBandNoise(960 * Frames, 3);
        far.resize(960 * Frames + delaySamples);
        Samples nearEnd(960 * Frames, 0);
        for (qsizetype i = delaySamples; i < nearEnd.size(); ++i) {
            const qsizetype delay = delaySamples + (i >= MoveAt ? moveSamples : 0);
            nearEnd[i] = i >= delay ? qint16(far[i - delay] / 2) : 0; // echo path: late, half amplitude
        }
        if (nearTalks) {
            std::mt19937 talkRng(11);
            double talk = 0;
            for (qsizetype i = TalkFrom * 960; i < TalkTo * 960; ++i) {
                talk += (noise(talkRng) - talk) * 0.4;
                nearEnd[i] = qint16(std::clamp(nearEnd[i] + 2.0 * talk, -32768.0, 32767.0));
            }
        }
        qint64 shiftAtTalkEnd = 0;
        qint64 shiftBefore = 0;

        qint64 now = 0;
        AudioEcho echo(EchoCanceller::createSpeex(), [&now] { return now; });
        QVERIFY(echo.state);
        echo.setEnabled(true);
        // Events on one time line: far frame n is handed over at n * 20 ms (in batches), captured
        // frame n was recorded by (n + 1) * 20 ms and is processed captureMs later (in batches).
        double inEnergy = 0, outEnergy = 0;
        int played = 0;
        int processed = 0;
        for (qint64 t = 0; processed < Frames && t < 20 * (Frames + 100); ++t) {
            now = t;
            if (played < Frames && t == qint64(played + playBatch - 1) * FrameMs) {
                for (int k = 0; k < playBatch; ++k, ++played)
                    echo.playback(pcmOf(far.mid(played * 960, 960)), outputMs);
            }
            if (t == qint64(processed + captureBatch) * FrameMs + captureMs) {
                for (int k = 0; k < captureBatch && processed < Frames; ++k, ++processed) {
                    if (processed * 960 == MoveAt)
                        shiftBefore = echo.captureShift;
                    if (processed == TalkTo)
                        shiftAtTalkEnd = echo.captureShift;
                    const Samples in = nearEnd.mid(processed * 960, 960);
                    const Samples cleaned = samplesOf(echo.process(pcmOf(in)));
                    QCOMPARE(cleaned.size(), 960);
                    if (processed >= 400) {
                        inEnergy += energy(in);
                        outEnergy += energy(cleaned);
                    }
                }
            }
        }
        const double reductionDb = 10 * std::log10(inEnergy / std::max(outEnergy, 1.0));
        QVERIFY2(reductionDb > 15.0, qPrintable(QString::number(reductionDb)));
        const qint64 moved = (nearTalks ? shiftAtTalkEnd : echo.captureShift) - shiftBefore;
        QVERIFY2(std::abs(moved + moveSamples) <= AudioEcho::LagTolerance, qPrintable(QStringLiteral("moved by %1").arg(moved)));
    }

    // The output stands still (runs dry, seen) for `firstMs`, and again for `secondMs` after
    // `gapMs`: the far end moves with the output's clock, and the echo stays cancelled from a
    // few frames after each on.
    void speexFollowsAnOutputThatStandsStill_data()
    {
        QTest::addColumn<int>("firstMs");
        QTest::addColumn<int>("secondMs");
        QTest::addColumn<int>("gapMs");
        QTest::newRow("once") << 12 << 0 << 0;
        QTest::newRow("twice") << 12 << 9 << 1500;
        QTest::newRow("twice, over a frame") << 27 << 31 << 1500;
    }
    void speexFollowsAnOutputThatStandsStill()
    {
        QFETCH(int, firstMs);
        QFETCH(int, secondMs);
        QFETCH(int, gapMs);
        constexpr int Frames = 500;
        constexpr qint64 AheadUs = 60'000;
        constexpr qint64 RoomUs = 5'000;
        constexpr qint64 CaptureUs = 10'000;
        // Where the output's line stands still (µs of the line) and for how long.
        const std::array<std::pair<qint64, qint64>, 2> stills{{{5'000'000 + 7'300, firstMs * 1000LL},
                                                               {5'000'000 + 7'300 + gapMs * 1000LL, secondMs * 1000LL}}};
        // The place on the output's line reached at real time t, and whether it stands still
        // there.
        const auto lineAt = [&stills](qint64 t) -> std::pair<qint64, bool> {
            qint64 stood = 0;
            for (const auto& [at, forUs] : stills) {
                if (forUs == 0 || t - stood < at)
                    break;
                if (t - stood < at + forUs)
                    return {at, true};
                stood += forUs;
            }
            return {t - stood, false};
        };
        const auto stillsBefore = [&stills](qint64 t) {
            qint64 seen = 0;
            qint64 stood = 0;
            for (const auto& [at, forUs] : stills) {
                if (forUs == 0 || t - stood < at)
                    break;
                ++seen;
                stood += forUs;
            }
            return seen;
        };
        const Samples far = voiceBandNoise(960 * (Frames + 20), 5); // by place on the output's line
        Samples nearEnd(960 * Frames, 0);
        const qint64 roomSamples = FarEndQueue::samplesOfUs(RoomUs);
        for (qsizetype i = roomSamples; i < nearEnd.size(); ++i) {
            const qint64 heardUs = (i - roomSamples) * 1000 / 48;
            const auto [line, standing] = lineAt(heardUs);
            // Stand-stills last whole milliseconds: the line's sample lies as many samples back.
            if (!standing)
                nearEnd[i] = qint16(far[size_t(i - roomSamples - FarEndQueue::samplesOfUs(heardUs - line))] / 2);
        }

        qint64 nowMs = 0;
        AudioEcho echo(EchoCanceller::createSpeex(), [&nowMs] { return nowMs; }, EchoCanceller::createSpeex());
        QVERIFY(echo.state);
        echo.setEnabled(true);
        int pushed = 0;
        int fed = 0;
        int processed = 0;
        FrameEnergies energies(Frames);
        for (nowMs = 0; processed < Frames && nowMs < 20 * (Frames + 100); ++nowMs) {
            const qint64 nowUs = nowMs * 1000;
            // What the output's clock says it played: the line, standing still with it.
            const qint64 played = lineAt(nowUs).first;
            while (qint64(pushed) * 20'000 <= played + AheadUs && pushed < Frames + 20) {
                echo.playback(pcmOf(far.mid(pushed * 960, 960)), 0,
                              AudioEcho::OutputPosition{qint64(pushed) * 20'000, played, stillsBefore(nowUs)});
                ++pushed;
            }
            if (fed < Frames && nowUs >= qint64(fed + 1) * 20'000 + CaptureUs) {
                const Samples cleaned = samplesOf(echo.process(pcmOf(nearEnd.mid(fed * 960, 960)), 0));
                ++fed;
                energies.add(nearEnd, cleaned, processed);
            }
        }
        QCOMPARE(processed, Frames);
        const auto reduction = [&energies](int from, int to) { return energies.reduction(from, to); };
        // Settled before the output stands still.
        QVERIFY2(reduction(200, 250) > 15.0, qPrintable(QString::number(reduction(200, 250))));
        // From 120 ms after each stand-still began, for 800 ms.
        qint64 stood = 0;
        for (const auto& [at, forUs] : stills) {
            if (forUs == 0)
                continue;
            const int from = int((at + stood) / 20'000) + 6;
            stood += forUs;
            const double cancelled = reduction(from, from + 40);
            QVERIFY2(cancelled > 15.0, qPrintable(QStringLiteral("%1 dB from frame %2").arg(cancelled, 0, 'f', 1).arg(from)));
        }
    }

    // The capture stops for 2 s (a mute) while the far end plays on, and a new stream starts
    // whose own clock places it `originErrorMs` off: the echo is cancelled from 100 ms after the
    // new stream's first frame on, by the filter learnt before.
    void speexCancelsFromJustAfterAnUnmute_data()
    {
        QTest::addColumn<int>("originErrorMs");
        QTest::newRow("placed right") << 0;
        QTest::newRow("placed 7 ms late") << 7;
        QTest::newRow("placed 23 ms early") << -23;
        // A new stream's clock errs by up to 50 ms.
        QTest::newRow("placed 45 ms late") << 45;
        QTest::newRow("placed 45 ms early") << -45;
    }
    void speexCancelsFromJustAfterAnUnmute()
    {
        QFETCH(int, originErrorMs);
        constexpr int Frames = 700;
        constexpr int MuteFrom = 300; // frames of the line: the first stream's last one + 1
        constexpr int UnmuteAt = 400; // the second stream's first frame
        constexpr qint64 AheadUs = 60'000;
        constexpr qint64 RoomUs = 5'000;
        constexpr qint64 CaptureUs = 10'000;
        const Samples far = voiceBandNoise(960 * (Frames + 20), 7);
        // What the microphone hears at each sample of the line.
        const qint64 roomSamples = FarEndQueue::samplesOfUs(RoomUs);
        Samples heard(960 * Frames, 0);
        for (qsizetype i = roomSamples; i < heard.size(); ++i)
            heard[i] = qint16(far[size_t(i - roomSamples)] / 2);

        qint64 nowMs = 0;
        AudioEcho echo(EchoCanceller::createSpeex(), [&nowMs] { return nowMs; }, EchoCanceller::createSpeex());
        QVERIFY(echo.state);
        echo.setEnabled(true);
        int pushed = 0;
        int fed = 0;      // frames of the line recorded and handed over
        int processed = 0; // of the line, cleaned
        FrameEnergies energies(Frames);
        for (nowMs = 0; processed < Frames && nowMs < 20 * (Frames + 100); ++nowMs) {
            const qint64 nowUs = nowMs * 1000;
            while (qint64(pushed) * 20'000 <= nowUs + AheadUs && pushed < Frames + 20) {
                echo.playback(pcmOf(far.mid(pushed * 960, 960)), 0, AudioEcho::OutputPosition{qint64(pushed) * 20'000, nowUs, 0});
                ++pushed;
            }
            if (fed == MuteFrom) {
                fed = processed = UnmuteAt;
                echo.restartCapture();
            }
            if (fed < Frames && nowUs >= qint64(fed + 1) * 20'000 + CaptureUs) {
                const qint64 originUs = fed < MuteFrom ? 0 : qint64(UnmuteAt) * 20'000 + originErrorMs * 1000LL;
                const Samples cleaned = samplesOf(echo.process(pcmOf(heard.mid(fed * 960, 960)), originUs));
                ++fed;
                energies.add(heard, cleaned, processed);
            }
        }
        QCOMPARE(processed, Frames);
        const auto reduction = [&energies](int from, int to) { return energies.reduction(from, to); };
        QVERIFY2(reduction(MuteFrom - 50, MuteFrom) > 15.0, qPrintable(QString::number(reduction(MuteFrom - 50, MuteFrom))));
        for (int n = UnmuteAt + 5; n < UnmuteAt + 50; n += 5) {
            const double cancelled = reduction(n, n + 5);
            QVERIFY2(cancelled > 15.0, qPrintable(QStringLiteral("%1 dB from frame %2").arg(cancelled, 0, 'f', 1).arg(n)));
        }
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioEcho)
#include "tst_audio_echo.moc"
