/*
 * Pushes fifty 20 ms sine frames through the converter and checks how many values come out for
 * each value put in. Each test builds a converter for one pair of formats and hands a frame
 * generator to convertFifty, which returns the ratio the test compares with the expected one. Only
 * the number of values is judged, not the sound they carry.
 */
#include "audio/test_resampler_capture.h"

#include "audio/audio_resampler.h"
#include "audio/selftest_pcm.h"

#include <QAudioFormat>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <functional>

namespace {

QAudioFormat formatOf(QAudioFormat::SampleFormat sampleFormat, int channels, int rate)
{
    QAudioFormat format;
    format.setSampleFormat(sampleFormat);
    format.setChannelCount(channels);
    format.setSampleRate(rate);
    return format;
}

// Feeds 50 frames one by one, collects what each call answered before it returned, and gives
// the ratio of output to input values, less the converter's 64-value start-up allowance.
double convertFifty(Audio_Resampler& resampler, const std::function<QByteArray()>& nextFrame, int outputValueBytes)
{
    QByteArray input;
    QByteArray output;
    for (int i = 0; i < 50; ++i) {
        const QByteArray frame = nextFrame();
        input.append(frame);
        QSignalSpy spy(&resampler, &Audio_Resampler::Resampled_Ready);
        resampler.Resample(frame);
        for (const QList<QVariant>& emission : spy)
            output.append(emission.at(0).toByteArray());
    }
    // Both tests feed Int16, so two bytes make one input value; the output's value size differs
    // and comes from the caller.
    const int inputSamples = int(input.size() / 2);
    const int outputSamples = int(output.size() / outputValueBytes);
    const int adjusted = outputSamples - 64;
    const double ratio = double(adjusted) / inputSamples;
    qDebug() << "Input samples:" << inputSamples;
    qDebug() << "Output samples:" << outputSamples;
    qDebug() << "Adjusted output:" << adjusted;
    qDebug() << "Ratio:" << ratio;
    return ratio;
}

} // namespace

Test_Resampler_Capture::Test_Resampler_Capture(QObject* parent)
    : QObject(parent)
{
}

QByteArray Test_Resampler_Capture::generate_16KHz_Frame()
{
    return selftest::sineFrame440(320, 16000, 32767);
}

QByteArray Test_Resampler_Capture::generate_48KHz_Frame()
{
    return selftest::sineFrame440(960, 48000, 32767);
}

void Test_Resampler_Capture::Resample_From_16KHz()
{
    Audio_Resampler resampler(formatOf(QAudioFormat::Int16, 1, 16000), formatOf(QAudioFormat::Int16, 1, 48000), nullptr);
    const double ratio = convertFifty(resampler, [this] { return generate_16KHz_Frame(); }, 2);
    // Fifty frames of 320 values are 16000 in, so 0.01 lets the adjusted output miss 48000 by
    // fewer than 160 values.
    QVERIFY(qAbs(ratio - 3.0) < 0.01);
    qDebug() << "after verify:";
}

void Test_Resampler_Capture::Resample_48KHz_From_2_To_4Byte()
{
    Audio_Resampler resampler(formatOf(QAudioFormat::Int16, 1, 48000), formatOf(QAudioFormat::Float, 2, 48000), nullptr);
    const double ratio = convertFifty(resampler, [this] { return generate_48KHz_Frame(); }, 4);
    // The rate stays the same and one channel becomes two: 48000 values in should give about 96000
    // floats out.
    QVERIFY(qAbs(ratio-1.0*2) < 0.01);
}
