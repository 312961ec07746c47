#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QObject>

struct SwrContext;

// Converts exactly one 20 ms PCM frame per call from one interleaved format to another.
// Every Resample answers with one Resampled_Ready before it returns (empty on failure), so a
// chain driven by the signal keeps its rhythm. Lives on its chain's thread (the voice engine's
// capture or playback thread, or the GUI thread in the check tools) and is used only there.
class Audio_Resampler : public QObject
{
    Q_OBJECT

public:
    Audio_Resampler(QAudioFormat const& inputFormat, QAudioFormat const& outputFormat, QObject* parent = nullptr);
    ~Audio_Resampler() override;

    bool isInitialized() const { return initialized; }
    QAudioFormat currentInputFormat() const { return inputFormat; }
    QAudioFormat currentOutputFormat() const { return outputFormat; }

public slots:
    void Resample(const QByteArray& data);
    void onAudioFormatChanged(QAudioFormat srcAudioFormat);
    void onInputFormatChanged(QAudioFormat inputFormat);

signals:
    void Resampled_Ready(QByteArray resampledData);

private:
    bool setup_From_Current_Formats();
    void cleanup_Resampler();
    int get_av_format(QAudioFormat::SampleFormat format) const;

    SwrContext* swrContext = nullptr;
    quint8** inputBuffer = nullptr;
    quint8** outputBuffer = nullptr;
    int inputFrameSamples = 0;
    int outputFrameSamples = 0;
    QAudioFormat outputFormat;
    QAudioFormat inputFormat;
    bool initialized = false;
};
