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

double energy(const Samples& s)
{
    return testsupport::energyOf(pcmOf(s));
}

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
        f.echo.playback(monoFrame(1), FarEndQueue::LeadMs);
        QCOMPARE(f.capture(1).back()[0], qint16(1));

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

    // Each captured frame takes the far-end frame heard LeadMs after it came in, in step, also
    // from a capture batch; silence when there is none.
    void farEndWaitsUntilHeard()
    {
        Fixture f;
        QCOMPARE(f.capture(2), std::vector<Samples>(2, Silence)); // alone in the room
        f.echo.playback(pcmOf(Samples(960, 1) + Samples(960, 2) + Samples(960, 3)), 60);
        // Taken in 20 ms before frame 1 is heard LeadMs later: too early for it.
        f.now += 60 - FarEndQueue::LeadMs - 20;
        QCOMPARE(f.capture(1).back(), Silence);
        // A late batch of three: taken in 20 ms apart, each with its own far end.
        f.now += 100;
        f.echo.process(pcmOf(Samples(960 * 3, 0)));
        QCOMPARE(f.farEnds.size(), size_t(2 + 1 + 3));
        QCOMPARE(f.farEnds[3], Samples(960, 1));
        QCOMPARE(f.farEnds[4], Samples(960, 2));
        QCOMPARE(f.farEnds[5], Samples(960, 3));
        f.now += 20;
        QCOMPARE(f.capture(1).back(), Silence); // none left
    }

    // The two time lines through what devices do to them: far-end frame i is handed over at
    // i * 20 ms and heard `outputMs` later by the player's account, which saws by up to
    // `jitterMs` (and once, at frame 100, by `spikeMs`); captured frame n (recorded by
    // (n + 1) * 20 ms) comes in batches of `captureBatch`. At frame 150 the output runs dry for `gapMs` (everything after is heard
    // that much later), or the capture side stalls for `stallMs`. Once settled, every captured
    // frame takes the far-end frame a fixed count before it, heard inside the frame or after
    // (never before its echo could be in it) and within the filter's 200 ms tail.
    void pairsHoldThroughJitterAndFollowChanges_data()
    {
        QTest::addColumn<int>("outputMs");
        QTest::addColumn<int>("jitterMs");
        QTest::addColumn<int>("captureBatch");
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<int>("spikeMs");
        QTest::newRow("steady") << 50 << 0 << 1 << 0 << 0 << 0;
        QTest::newRow("sawing report, batches of 4") << 50 << 12 << 4 << 0 << 0 << 0;
        QTest::newRow("batches of 8, long output") << 110 << 10 << 8 << 0 << 0 << 0;
        QTest::newRow("one odd report") << 50 << 10 << 4 << 0 << 0 << 48;
        QTest::newRow("output ran dry") << 50 << 10 << 4 << 60 << 0 << 0;
        QTest::newRow("capture stalled") << 50 << 10 << 4 << 0 << 700 << 0;
    }
    void pairsHoldThroughJitterAndFollowChanges()
    {
        QFETCH(int, outputMs);
        QFETCH(int, jitterMs);
        QFETCH(int, captureBatch);
        QFETCH(int, gapMs);
        QFETCH(int, stallMs);
        QFETCH(int, spikeMs);
        constexpr int Frames = 400;
        constexpr int ChangeAt = 150;
        FarEndQueue queue;
        std::vector<int> taken(Frames, 0); // far-end frame number + 1, 0 for silence
        Samples frame(960), out(960);
        int pushed = 0;
        int processed = 0;
        for (qint64 t = 0; processed < Frames && t < 20 * (Frames + 100); ++t) {
            if (t == qint64(pushed) * 20 && pushed < Frames + 40) {
                const int saw = jitterMs == 0 ? 0 : (pushed * 7) % (2 * jitterMs + 1) - jitterMs;
                const qint64 heardMs =
                    t + outputMs + saw + (pushed >= ChangeAt ? gapMs : 0) + (pushed == 100 ? spikeMs : 0);
                std::fill(frame.begin(), frame.end(), qint16(pushed + 1));
                queue.push(frame.constData(), heardMs);
                ++pushed;
            }
            // A batch comes in when its last frame is recorded; a stall holds back the batches
            // from ChangeAt on until it ends.
            const auto arrival = [&] {
                const int batchEnd = processed + captureBatch;
                const qint64 recorded = qint64(batchEnd) * 20;
                if (batchEnd > ChangeAt && recorded < ChangeAt * 20 + stallMs)
                    return std::max<qint64>(recorded, ChangeAt * 20 + stallMs);
                return recorded;
            };
            while (processed < Frames && arrival() <= t) {
                for (int k = 0; k < captureBatch && processed < Frames; ++k, ++processed) {
                    queue.take(t, out.data());
                    taken[processed] = out[0];
                }
            }
        }

        // Settled: before the change from frame 50, after it from 120 frames on (a stall's
        // catch-up takes a second).
        const auto checkSettled = [&](int from, int to) {
            const int offset = taken[from] - 1 - from;
            for (int n = from; n < to; ++n) {
                QVERIFY2(taken[n] - 1 - n == offset,
                         qPrintable(QStringLiteral("frame %1 took %2, offset %3").arg(n).arg(taken[n] - 1).arg(offset)));
            }
            const int i = taken[from] - 1;
            const qint64 heardMs = qint64(i) * 20 + outputMs + (i >= ChangeAt ? gapMs : 0);
            const qint64 lead = heardMs - qint64(from) * 20; // the echo's delay after the far end
            QVERIFY2(lead >= -jitterMs && lead < 200, qPrintable(QString::number(lead)));
        };
        QCOMPARE(processed, Frames);
        checkSettled(50, ChangeAt - 8);
        checkSettled(ChangeAt + 120, Frames);
    }

    void farEndQueueIsBounded()
    {
        FarEndQueue queue;
        for (int v = 0; v < FarEndQueue::Capacity + 6; ++v)
            queue.push(Samples(960, qint16(v)).constData(), 20 * v);
        QCOMPARE(queue.size(), FarEndQueue::Capacity);
        Samples out(960);
        QVERIFY(queue.take(120 - FarEndQueue::LeadMs, out.data()));
        QCOMPARE(out, Samples(960, 6)); // the oldest gave way
        queue.clear();
        QVERIFY(!queue.take(120 - FarEndQueue::LeadMs, out.data()));
        QCOMPARE(out, Silence);
    }

    // The playback thread feeds while the capture thread takes: the far-end frames arrive whole
    // and in order, never torn by the hand-over (which ThreadSanitizer watches too).
    void farEndCrossesThreads()
    {
        std::vector<Samples> farEnds;
        int resets = 0;
        AudioEcho echo(std::make_unique<RecordingCanceller>(&farEnds, &resets));
        echo.setEnabled(true);
        constexpr int Frames = 400;
        std::atomic<bool> played{false};
        std::thread player([&echo, &played] {
            for (int v = 1; v <= Frames; ++v) {
                echo.playback(monoFrame(qint16(v)), 60);
                if (v % 8 == 0)
                    std::this_thread::yield();
            }
            played = true;
        });
        // Until every frame was taken or dropped as too old to be paired.
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && !(played && echo.farEnd.size() == 0))
            echo.process(monoFrame(0));
        player.join();
        QVERIFY(echo.farEnd.size() == 0);
        QVERIFY(std::any_of(farEnds.begin(), farEnds.end(), [](const Samples& far) { return far[0] != 0; }));
        qint16 last = 0;
        for (const Samples& far : farEnds) {
            QVERIFY(std::all_of(far.begin(), far.end(), [&](qint16 v) { return v == far[0]; }));
            if (far[0] == 0)
                continue;
            QVERIFY2(far[0] > last, qPrintable(QStringLiteral("%1 after %2").arg(far[0]).arg(last)));
            last = far[0];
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
        QTest::newRow("in step, output 40 ms") << 1 << 1 << 40 << 45 << 0;
        QTest::newRow("batches, output 70 ms") << 1 << 4 << 70 << 75 << 10;
        QTest::newRow("both in batches, output 100 ms") << 2 << 3 << 100 << 110 << 40;
    }
    void speexCancelsAnEcho()
    {
        QFETCH(int, playBatch);
        QFETCH(int, captureBatch);
        QFETCH(int, outputMs);
        QFETCH(int, echoMs);
        QFETCH(int, captureMs);
        constexpr int Frames = 500;
        constexpr int FrameMs = 20;
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(0.0, 3000.0);
        const int delaySamples = echoMs * 48;
        Samples far(960 * Frames + delaySamples, 0), nearEnd(960 * Frames, 0);
        for (qsizetype i = 0; i < 960 * Frames; ++i)
            far[i] = qint16(std::clamp(noise(rng), -32768.0, 32767.0));
        for (qsizetype i = delaySamples; i < nearEnd.size(); ++i)
            nearEnd[i] = qint16(far[i - delaySamples] / 2); // echo path: late, half amplitude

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
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioEcho)
#include "tst_audio_echo.moc"
