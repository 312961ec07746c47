#pragma once

#include <QByteArray>
#include <QObject>

// Automatic gain control for mono 16-bit voice frames: pulls speech toward 0.12 of full scale
// (fast down, slow up), relaxes toward unity on silence or non-speech, then applies the user's
// microphone gain and a peak limiter at 0.98 of full scale. Lives on the voice engine's capture
// thread (the microphone check tools keep one on the GUI thread).
class Audio_Agc : public QObject
{
    Q_OBJECT

public:
    explicit Audio_Agc(QObject* parent = nullptr);

    float Current_Agc_Gain() const { return gain; }

public slots:
    void Process(QByteArray pcm);
    void Set_Output_Gain(float gain);
    void Reset();
    void SetEnabled(bool enabled);
    void SetLimiterEnabled(bool enabled);
    void SetSpeechProbability(float probability);

signals:
    void Processed(QByteArray pcm);

private:
    float gain = 1.0f;
    float smoothedRms = 0.0f;
    float limiterGain = 1.0f;
    float outputGain = 1.0f;
    bool enabled = true;
    bool limiterEnabled = true;
    float voiceProbability = 1.0f;
};
