/*
 * Feeds Audio_Resampler 20 ms frames in various formats and checks the size, the tone and the
 * handling of input it cannot convert. resampleOnce turns the result signal into a return value,
 * which works because the signal is emitted during the call. A call answers with exactly one
 * signal even when it refuses the input; the frame is then empty. The converter can hold back
 * samples between frames, so the length checks add up many frames instead of expecting a full one
 * each time.
 */
#include "audio/audio_resampler.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <cstring>

using namespace testsupport;

namespace {

// Nothing is validated here: some tests pass Unknown to get a format for which
// QAudioFormat::isValid is false.
QAudioFormat formatOf(int rate, int channels, QAudioFormat::SampleFormat sampleFormat)
{
    QAudioFormat f;
    f.setSampleRate(rate);
    f.setChannelCount(channels);
    f.setSampleFormat(sampleFormat);
    return f;
}

// Runs one Resample and returns what the single synchronous emission carried.
QByteArray resampleOnce(Audio_Resampler& r, const QByteArray& in)
{
    // The spy has to exist before the call, since the emission is over by the time Resample
    // returns.
    QSignalSpy spy(&r, &Audio_Resampler::Resampled_Ready);
    r.Resample(in);
    // An empty result is a legitimate answer, so a wrong number of signals is returned as text
    // such as "emitted-0". A test that expects an empty frame then fails and shows the count.
    if (spy.size() != 1)
        return QByteArray("emitted-" + QByteArray::number(spy.size()));
    return spy.first().first().toByteArray();
}

} // namespace

class TestAudioResampler : public QObject
{
    Q_OBJECT

private slots:
    void upsamplesWithinBoundsAndKeepsTheTone()
    {
        LogCapture log;
        Audio_Resampler r(formatOf(16000, 1, QAudioFormat::Int16), formatOf(48000, 1, QAudioFormat::Int16));
        QVERIFY(r.isInitialized());
        QVERIFY(log.contains(QStringLiteral("Resampler initialized successfully")));

        QByteArray all;
        // 320 samples are 20 ms at 16 kHz and become at most 960 at 48 kHz. Fifty frames make one
        // second, and the running offset keeps the sine's phase continuous.
        for (int frame = 0; frame < 50; ++frame) {
            const QByteArray out = resampleOnce(r, sinePcm(440, 10000, 320, frame * 320, 16000));
            QVERIFY(out.size() <= 960 * 2);
            all += out;
        }
        const qsizetype samples = all.size() / 2;
        // One second is 48000 samples, so the converter may hold back fewer than 96, which is 2
        // ms. The limit per frame above already keeps the total from exceeding 48000.
        QVERIFY2(samples > 47904 && samples < 48224, qPrintable(QString::number(samples)));
        // A correct length does not prove correct content, so the strongest tone must still be the
        // 440 Hz that went in.
        QCOMPARE(dominantFrequency(samplesOf(all), 300, 600), 440.0);
    }

    void monoToStereoFloatDuplicatesTheChannel()
    {
        Audio_Resampler r(formatOf(48000, 1, QAudioFormat::Int16), formatOf(48000, 2, QAudioFormat::Float));
        QByteArray all;
        for (int frame = 0; frame < 50; ++frame)
            all += resampleOnce(r, sinePcm(440, 10000, 960, frame * 960));
        // A float takes 4 bytes, and 50 frames of 960 samples on 2 channels would give 96000
        // values without any delay.
        const qsizetype values = all.size() / 4;
        QVERIFY2(values > 95584 && values < 96544, qPrintable(QString::number(values)));

        // Both channels carry the tone; the default rematrix may attenuate, never silence, either.
        const auto* f = reinterpret_cast<const float*>(all.constData());
        double left = 0, right = 0, diff = 0;
        for (qsizetype i = 0; i + 1 < values; i += 2) {
            left += double(f[i]) * f[i];
            right += double(f[i + 1]) * f[i + 1];
            diff += double(f[i] - f[i + 1]) * (f[i] - f[i + 1]);
        }
        // A peak of 10000 / 32768 = 0.305 has a mean square of 0.0466. Only half of the values
        // belong to the left channel, which makes 0.0233 per value. Halving the power would still
        // leave 0.0116, above the limit.
        QVERIFY(left > 0.01 * values);
        // The difference is measured against the left channel's energy, so the check does not
        // depend on the gain that was applied.
        QVERIFY(diff < 1e-6 * left);
        QVERIFY(right > 0);
    }

    void wrongFrameSizeIsRefused_data()
    {
        QTest::addColumn<int>("delta");
        QTest::newRow("one byte short") << -1;
        QTest::newRow("one byte long") << 1;
        // One 20 ms mono frame is 960 * 2 = 1920 bytes, so this row sends 3840. Even a whole
        // multiple is refused, and callers have to split their data into single frames.
        QTest::newRow("two frames") << 1920;
    }

    void wrongFrameSizeIsRefused()
    {
        QFETCH(int, delta);
        LogCapture log;
        Audio_Resampler r(formatOf(48000, 1, QAudioFormat::Int16), formatOf(44100, 2, QAudioFormat::Int16));
        const QByteArray out = resampleOnce(r, QByteArray(1920 + delta, '\x01'));
        // The refused input is still answered with one signal, so a receiver that counts frames
        // stays in step.
        QCOMPARE(out, QByteArray());
        QVERIFY(log.contains(QStringLiteral("[void Audio_Resampler::Resample(const QByteArray&)] - Unexpected input "
                                            "size: %1, expected: 1920")
                                 .arg(1920 + delta)));
        // The converter is still usable afterwards.
        QVERIFY(!resampleOnce(r, QByteArray(1920, '\0')).isEmpty());
    }

    void emptyInputGivesEmptyFrame()
    {
        LogCapture log;
        Audio_Resampler r(formatOf(48000, 1, QAudioFormat::Int16), formatOf(48000, 2, QAudioFormat::Int16));
        // Removes the messages logged during construction, so the check below sees only what
        // Resample writes.
        log.clear();
        // The formats differ, so this is not the pass-through case. Empty input is answered
        // quietly, unlike input of a wrong size, which is logged.
        QCOMPARE(resampleOnce(r, QByteArray()), QByteArray());
        QVERIFY(log.messages().isEmpty());
    }

    void equalFormatsPassAnythingThrough()
    {
        Audio_Resampler r(formatOf(48000, 2, QAudioFormat::Int16), formatOf(48000, 2, QAudioFormat::Int16));
        // Three bytes are less than one 16-bit stereo sample pair, and the 10000 below are not a
        // 20 ms frame either. The size check therefore does not apply when the two formats are
        // equal.
        const QByteArray odd("\x01\x02\x03", 3);
        QCOMPARE(resampleOnce(r, odd), odd);
        const QByteArray big(10000, '\x05');
        QCOMPARE(resampleOnce(r, big), big);
    }

    void unsupportedFormatAnswersEmptyUntilAValidOne()
    {
        LogCapture log;
        Audio_Resampler r(formatOf(48000, 1, QAudioFormat::Unknown), formatOf(48000, 1, QAudioFormat::Int16));
        QVERIFY(!r.isInitialized());
        QVERIFY(log.contains(QStringLiteral("Unsupported audio format")));
        QCOMPARE(resampleOnce(r, QByteArray(1920, '\0')), QByteArray());
        QVERIFY(log.contains(QStringLiteral("Init resampler first")));

        // Broken output format reported by a device, then a valid one.
        r.onInputFormatChanged(formatOf(48000, 1, QAudioFormat::Int16));
        QVERIFY(r.isInitialized());
        // A bad format must switch the converter off; going on with the old settings would deliver
        // data in a format the device no longer uses.
        r.onAudioFormatChanged(formatOf(48000, 2, QAudioFormat::Unknown));
        QVERIFY(!r.isInitialized());
        r.onAudioFormatChanged(formatOf(44100, 2, QAudioFormat::Int32));
        QVERIFY(r.isInitialized());
        const QByteArray out = resampleOnce(r, sinePcm(440, 8000, 960));
        QVERIFY(!out.isEmpty());
        // 20 ms at 44100 Hz are 882 samples on 2 channels at 4 bytes, at most 7056 bytes. The 8
        // below is one sample pair, so a frame never ends in the middle of one.
        QVERIFY(out.size() <= 882 * 2 * 4);
        QCOMPARE(out.size() % 8, 0);
    }

    void rateChangeBoundsEveryFrame_data()
    {
        QTest::addColumn<int>("inRate");
        QTest::addColumn<int>("outRate");
        QTest::addColumn<int>("inChannels");
        QTest::addColumn<int>("outChannels");
        QTest::newRow("44.1k stereo to 48k mono") << 44100 << 48000 << 2 << 1;
        QTest::newRow("48k mono to 44.1k stereo") << 48000 << 44100 << 1 << 2;
        QTest::newRow("96k stereo to 48k stereo") << 96000 << 48000 << 2 << 2;
        QTest::newRow("8k mono to 48k stereo") << 8000 << 48000 << 1 << 2;
    }

    void rateChangeBoundsEveryFrame()
    {
        QFETCH(int, inRate);
        QFETCH(int, outRate);
        QFETCH(int, inChannels);
        QFETCH(int, outChannels);
        Audio_Resampler r(formatOf(inRate, inChannels, QAudioFormat::Int16),
                          formatOf(outRate, outChannels, QAudioFormat::Int16));
        // 20 ms of input per channel: 882 samples at 44.1 kHz, 160 at 8 kHz.
        const int inSamples = inRate / 50;
        qsizetype total = 0;
        for (int frame = 0; frame < 100; ++frame) {
            // For stereo, one run of samples is read as interleaved pairs, so each channel takes
            // every second sample and sounds at 880 Hz. That does no harm here, as only sizes are
            // checked.
            QByteArray in = sinePcm(440, 8000, inSamples * inChannels, qint64(frame) * inSamples * inChannels, inRate);
            const QByteArray out = resampleOnce(r, in);
            QVERIFY(out.size() <= qsizetype(outRate / 50) * outChannels * 2);
            QCOMPARE(out.size() % (outChannels * 2), 0);
            total += out.size() / (outChannels * 2);
        }
        // Two seconds in; the filter delay may hold back a few milliseconds.
        QVERIFY2(total > outRate * 2 - outRate / 100 && total <= outRate * 2, qPrintable(QString::number(total)));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioResampler)
#include "tst_audio_resampler.moc"
