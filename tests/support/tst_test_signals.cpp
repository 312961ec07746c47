#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QTest>

using namespace testsupport;

namespace {

// A 440 Hz tone of amplitude 6000 in pieces of `pieceSamples`, each restarting at phase 0 and
// followed by `gapSamples` of silence: what a device gives back when playback keeps underrunning.
QVector<qint16> brokenTone(int pieces, int pieceSamples, int gapSamples)
{
    QVector<qint16> out;
    for (int i = 0; i < pieces; ++i) {
        out += samplesOf(sinePcm(440, 6000, pieceSamples));
        out += QVector<qint16>(gapSamples, 0);
    }
    return out;
}

} // namespace

class TestTestSignals : public QObject
{
    Q_OBJECT

private slots:
    // The block measures read the played level and frequency through phase jumps and dropouts,
    // where the whole-buffer measure reads far less.
    void steadyMeasuresSeeThroughGaps_data()
    {
        QTest::addColumn<int>("pieceSamples");
        QTest::addColumn<int>("gapSamples");
        QTest::addColumn<bool>("wholeBufferReadsLess");
        QTest::newRow("continuous") << 48000 << 0 << false;
        QTest::newRow("restarts every 83 ms") << 4000 << 0 << true;
        QTest::newRow("restarts after 30 ms gaps") << 9600 << 1440 << true;
    }

    void steadyMeasuresSeeThroughGaps()
    {
        QFETCH(int, pieceSamples);
        QFETCH(int, gapSamples);
        QFETCH(bool, wholeBufferReadsLess);
        const QVector<qint16> tone = brokenTone(48000 / pieceSamples, pieceSamples, gapSamples);

        QCOMPARE(steadyDominantFrequency(tone, 200, 2000), 440.0);
        const double steady = steadyToneAmplitude(tone, 440);
        QVERIFY2(qAbs(steady - 6000) < 120, qPrintable(QString::number(steady)));
        QCOMPARE(toneAmplitude(tone, 440) < 0.8 * 6000, wholeBufferReadsLess);

        // Another tone is no tone here, and nothing reads as nothing.
        QVERIFY(steadyToneAmplitude(tone, 1900) < 60);
        QCOMPARE(steadyToneAmplitude(QVector<qint16>(48000, 0), 440), 0.0);
        QCOMPARE(steadyToneAmplitude(samplesOf(sinePcm(440, 6000, 959)), 440), 0.0); // less than a block
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestTestSignals)
#include "tst_test_signals.moc"
