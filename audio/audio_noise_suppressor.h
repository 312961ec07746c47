#pragma once

#include "audio/rnnoise/rnnoise_denoiser.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

struct SpeexPreprocessState_;

// Noise suppression of mono 48 kHz 16-bit voice in 1920-byte frames: RNNoise (mode 2, the
// default) or the speexdsp preprocessor (mode 1), blended with the high-passed input by
// `strength`. Lives on the voice engine's capture thread (the microphone check tools keep one on
// the GUI thread); used from that one thread only: RNNoise must never be entered from two.
class Audio_NoiseSuppressor : public QObject
{
    Q_OBJECT

public:
    static constexpr int FrameSamples = 960;
    static constexpr int FrameBytes = 2 * FrameSamples;
    static constexpr int MaxInputBytes = 65536;
    // Input waiting to complete frames: never more than one largest input and one frame.
    static constexpr int MaxBacklogBytes = MaxInputBytes + FrameBytes;

    using DenoiserFactory = std::function<std::unique_ptr<RnnoiseDenoiser>()>;

    explicit Audio_NoiseSuppressor(QObject* parent = nullptr, DenoiserFactory factory = {});
    ~Audio_NoiseSuppressor() override;

    bool isEnabled() const { return enabled; }
    int currentMode() const { return mode; }
    int currentStrength() const { return strength; }

public slots:
    void Process(QByteArray pcm);
    void Reset();
    void SetEnabled(bool enabled);
    void SetMode(int mode);
    void SetStrength(int percent);

signals:
    void Processed(QByteArray pcm);
    void SpeechProbability(float probability);
    void ProcessingError(QString message);

private:
    struct SpeexDeleter
    {
        void operator()(SpeexPreprocessState_* state) const;
    };

    bool runRnnoise(qint16* samples, float& probability);
    bool runSpeex(qint16* samples);

    std::unique_ptr<SpeexPreprocessState_, SpeexDeleter> speexState;
    bool enabled = true;
    int mode = 2;
    int strength = 100;
    float dryDelay[FrameSamples] = {};
    float highPassMemory[2] = {};
    int dryDelayIndex = 0;
    std::unique_ptr<RnnoiseDenoiser> rnnoiseState;
    QByteArray pending;

    DenoiserFactory denoiserFactory;
};
