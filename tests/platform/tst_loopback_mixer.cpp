#include "platform/loopback_audio.h"

#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QTest>

namespace {

constexpr int Frame = platform::LoopbackFrameBytes;

// Feeds `pcm` to an input in chunks of the given sizes (in sample frames), cycling.
struct Feeder
{
    int input;
    double hz;
    QList<int> chunks;
    qint64 sent = 0; // sample frames
    int next = 0;
    void deliver(platform::LoopbackMixer& mixer, qint64 upToFrames)
    {
        while (sent < upToFrames) {
            const int n = chunks[next++ % chunks.size()];
            const QByteArray pcm = testsupport::stereoSinePcm(hz, 6000, hz, 6000, n, sent);
            mixer.push(input, pcm.constData(), pcm.size());
            sent += n;
        }
    }
};

} // namespace

class TestLoopbackMixer : public QObject
{
    Q_OBJECT

private slots:
    // Four streams delivering in their own chunk sizes come out as whole frames on the clock,
    // each stream continuous (no gaps, nothing doubled).
    void mixesStreamsOfAnyChunkSizeOnItsOwnClock()
    {
        platform::LoopbackMixer mixer;
        QList<Feeder> feeders = {{mixer.addInput(), 500, {441}},
                                 {mixer.addInput(), 1300, {1024, 96}},
                                 {mixer.addInput(), 2100, {960}},
                                 {mixer.addInput(), 3700, {17, 3000, 480}}};
        mixer.start(1000);
        QByteArray out;
        bool skipped = false;
        QCOMPARE(mixer.cut(1039, out, skipped), 0); // the first frame waits for its late chunks
        for (qint64 ms = 1000; ms <= 3000; ms += 5) {
            for (Feeder& f : feeders)
                f.deliver(mixer, (ms - 1000) * 48);
            mixer.cut(ms, out, skipped);
            QVERIFY(!skipped);
        }
        QCOMPARE(out.size() % Frame, 0);
        QCOMPARE(out.size() / Frame, (3000 - 1000 - 20) / 20);
        const auto left = testsupport::samplesOf(out.mid(10 * Frame), 2, 0);
        for (double hz : {500.0, 1300.0, 2100.0, 3700.0})
            QVERIFY2(std::abs(testsupport::toneAmplitude(left, hz) - 6000) < 300, qPrintable(QString::number(hz)));
        // Continuity: the mix equals the sum of the four tones sample for sample.
        const qint64 first = 10 * 960;
        for (int i = 0; i < left.size(); i += 97) {
            double expected = 0;
            for (double hz : {500.0, 1300.0, 2100.0, 3700.0})
                expected += std::lround(6000 * std::sin(2 * M_PI * hz * double(first + i) / 48000.0));
            QVERIFY2(std::abs(left[i] - expected) <= 4, qPrintable(QString::number(i)));
        }
    }

    void silenceWhereNothingArrivedAndSaturatedSums()
    {
        platform::LoopbackMixer mixer;
        const int a = mixer.addInput();
        const int b = mixer.addInput();
        mixer.start(0);
        QByteArray out;
        bool skipped = false;
        QCOMPARE(mixer.cut(60, out, skipped), 2);
        QCOMPARE(testsupport::energyOf(out, 2, 0), 0.0);

        const QByteArray loud = testsupport::constantPcm(30000, 2 * 960);
        mixer.push(a, loud.constData(), loud.size());
        mixer.push(b, loud.constData(), loud.size());
        out.clear();
        QCOMPARE(mixer.cut(80, out, skipped), 1);
        QCOMPARE(testsupport::samplesOf(out, 2, 1).first(), qint16(32767));
        // A half frame from one stream: the rest of it is silence, not held back.
        mixer.push(a, loud.constData(), Frame / 2);
        out.clear();
        QCOMPARE(mixer.cut(100, out, skipped), 1);
        const auto samples = testsupport::samplesOf(out, 2, 0);
        QCOMPARE(samples[479], qint16(30000));
        QCOMPARE(samples[480], qint16(0));
    }

    // A stream that hands over a long burst is not allowed to stay late by that much.
    void latencyStaysBounded()
    {
        platform::LoopbackMixer mixer;
        const int a = mixer.addInput();
        mixer.start(0);
        const QByteArray burst = testsupport::stereoSinePcm(700, 5000, 700, 5000, 48 * 400);
        mixer.push(a, burst.constData(), burst.size());
        QByteArray out;
        bool skipped = false;
        mixer.cut(40, out, skipped);
        // Of 400 ms, the ring kept the newest 200 ms and the cut left at most 100 ms waiting.
        int frames = 0;
        for (qint64 ms = 60; ms < 1000; ms += 20) {
            out.clear();
            mixer.cut(ms, out, skipped);
            if (testsupport::energyOf(out, 2, 0) == 0.0)
                break;
            ++frames;
        }
        QVERIFY2(frames <= 5, qPrintable(QString::number(frames)));
    }

    void aLateCallerSkipsToTheNewestFrame()
    {
        platform::LoopbackMixer mixer;
        mixer.addInput();
        mixer.start(0);
        QByteArray out;
        bool skipped = false;
        QCOMPARE(mixer.cut(40, out, skipped), 1);
        QCOMPARE(mixer.cut(2000, out, skipped), 1);
        QVERIFY(skipped);
        QCOMPARE(mixer.cut(2020, out, skipped), 1);
        QVERIFY(!skipped);
    }

    void removedAndClearedInputs()
    {
        platform::LoopbackMixer mixer;
        const int a = mixer.addInput();
        const int b = mixer.addInput();
        mixer.start(0);
        const QByteArray pcm = testsupport::constantPcm(1000, 2 * 960);
        mixer.push(a, pcm.constData(), pcm.size());
        mixer.push(b, pcm.constData(), pcm.size());
        mixer.removeInput(b);
        mixer.push(b, pcm.constData(), pcm.size()); // ignored
        QCOMPARE(mixer.inputCount(), 1);
        QByteArray out;
        bool skipped = false;
        mixer.cut(40, out, skipped);
        QCOMPARE(testsupport::samplesOf(out, 2, 0).first(), qint16(1000));
        mixer.push(a, pcm.constData(), pcm.size());
        mixer.clearInput(a);
        out.clear();
        mixer.cut(60, out, skipped);
        QCOMPARE(testsupport::energyOf(out, 2, 0), 0.0);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestLoopbackMixer)
#include "tst_loopback_mixer.moc"
