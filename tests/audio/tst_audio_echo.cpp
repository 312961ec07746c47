#include "audio/audio_echo.h"

#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Samples = QVector<qint16>;
using testsupport::pcmOf;
using testsupport::samplesOf;

// Records what reaches the filter; its "cleaned" output is the near end negated, so a test can
// tell processed audio from the input.
class RecordingCanceller : public EchoCanceller
{
public:
    std::vector<Samples>* farEnds;
    int* resets;
    RecordingCanceller(std::vector<Samples>* farEnds, int* resets) : farEnds(farEnds), resets(resets) {}
    void playback(const qint16* farEnd) override { farEnds->push_back(Samples(farEnd, farEnd + FrameSamples)); }
    void capture(const qint16* nearEnd, qint16* cleaned) override
    {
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
};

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
        f.echo.playback(monoFrame(1));
        QCOMPARE(f.farEnds.back()[0], qint16(1));
    }

    void streamAloneFeedsTheFarEnd()
    {
        Fixture f;
        f.echo.streamPlayback(stereoFrame(-3, 0)); // mono (-3 + 0) / 2 truncates to -1
        f.now += 20;
        f.echo.streamPlayback(stereoFrame(300, 100));
        QCOMPARE(f.farEnds.size(), size_t(2));
        QCOMPARE(f.farEnds[0], Samples(960, -1));
        QCOMPARE(f.farEnds[1], Samples(960, 200));
        // A short stream frame is remembered but never fed alone; a long one is cut to 3840.
        f.echo.streamPlayback(stereoFrame(1, 1, 100));
        QCOMPARE(f.farEnds.size(), size_t(2));
        f.echo.streamPlayback(stereoFrame(8, 8, 2000));
        QCOMPARE(f.farEnds.size(), size_t(3));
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
        QCOMPARE(f.farEnds.size(), size_t(1)); // no voice yet: fed alone
        f.now += streamAge;
        f.echo.playback(monoFrame(1000));
        QCOMPARE(f.farEnds.size(), size_t(2));
        QCOMPARE(f.farEnds.back(), Samples(960, mixedValue));

        // Voice mix recent: stream frames only get remembered.
        f.now += 35;
        f.echo.streamPlayback(stereoFrame(50, 50));
        QCOMPARE(f.farEnds.size(), size_t(2));
        // Voice quiet for 36 ms: the stream feeds alone again.
        f.now += 1;
        f.echo.streamPlayback(stereoFrame(60, 60));
        QCOMPARE(f.farEnds.size(), size_t(3));
        QCOMPARE(f.farEnds.back(), Samples(960, 60));
    }

    void voiceMixChunksAndClipping()
    {
        Fixture f;
        f.echo.streamPlayback(stereoFrame(20000, 20000, 480)); // covers samples 0..479 only
        f.farEnds.clear();
        Samples voice(960 * 2 + 500, 30000);
        voice[960] = -30000;
        f.echo.playback(pcmOf(voice)); // two whole chunks; the 500 extra samples are dropped
        QCOMPARE(f.farEnds.size(), size_t(2));
        QCOMPARE(f.farEnds[0][0], qint16(32767));   // clipped sum
        QCOMPARE(f.farEnds[0][479], qint16(32767));
        QCOMPARE(f.farEnds[0][480], qint16(30000)); // beyond the short stream frame
        QCOMPARE(f.farEnds[1][0], qint16(-10000));
        f.echo.playback(QByteArray(1919, 0));
        QCOMPARE(f.farEnds.size(), size_t(2));
    }

    // The real canceller, wired as the engine wires it, removes most of an echo path.
    void speexCancelsAnEcho()
    {
        AudioEcho echo;
        QVERIFY(echo.state);
        echo.setEnabled(true);
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(0.0, 3000.0);
        Samples far(960), nearEnd(960);
        double inEnergy = 0, outEnergy = 0;
        Samples history(960 * 3, 0);
        for (int frame = 0; frame < 500; ++frame) {
            for (auto& s : far)
                s = qint16(std::clamp(noise(rng), -32768.0, 32767.0));
            // Echo path: 25 ms late (the device's playback delay), half amplitude.
            std::copy(history.begin() + 960, history.end(), history.begin());
            std::copy(far.begin(), far.end(), history.begin() + 1920);
            for (int i = 0; i < 960; ++i)
                nearEnd[i] = qint16(history[1920 + i - 1200] / 2);
            echo.playback(pcmOf(far));
            const Samples cleaned = samplesOf(echo.process(pcmOf(nearEnd)));
            QCOMPARE(cleaned.size(), 960);
            if (frame >= 400) {
                inEnergy += energy(nearEnd);
                outEnergy += energy(cleaned);
            }
        }
        const double reductionDb = 10 * std::log10(inEnergy / std::max(outEnergy, 1.0));
        QVERIFY2(reductionDb > 10.0, qPrintable(QString::number(reductionDb)));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioEcho)
#include "tst_audio_echo.moc"
