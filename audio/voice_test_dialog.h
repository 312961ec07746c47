#pragma once

#include <QAudioDevice>
#include <QByteArray>
#include <QDialog>
#include <QString>

class Audio_Agc;
class Audio_NoiseSuppressor;
class Audio_Resampler;
class QAudioOutput;
class QAudioSource;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QTimer;

// Records 12 seconds from one microphone and keeps the take twice, as captured (brought to the
// voice format) and after a private copy of the clean-up chain, as two WAV files in a fresh
// folder under "diagnostics" next to the program; either can be played back. Nothing it records
// leaves the machine. Deletes itself when closed.
class VoiceTestDialog : public QDialog
{
    Q_OBJECT

public:
    VoiceTestDialog(QAudioDevice device, int noiseMode, bool agcEnabled, float micGain, QWidget* parent = nullptr);
    ~VoiceTestDialog() override;

    void startRecording();
    void finishRecording();
    // Where the two recordings play; the default output until set.
    void setOutputDevice(const QAudioDevice& output);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void handleFrame(const QByteArray& frame);
    void readCapture();

    friend class TestVoiceTestDialog;

    QAudioDevice device;
    int noiseMode = 2;
    bool agcEnabled = true;
    bool limiterEnabled = true;
    float micGain = 1.0f;
    QAudioSource* source = nullptr;
    QMediaPlayer* player = nullptr;
    QAudioOutput* playerOutput = nullptr;
    Audio_Resampler* resampler = nullptr;
    Audio_NoiseSuppressor* suppressor = nullptr;
    Audio_Agc* agc = nullptr;
    QTimer* timer = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* recordButton = nullptr;
    QPushButton* beforeButton = nullptr;
    QPushButton* afterButton = nullptr;
    QByteArray beforePcm;
    QByteArray afterPcm;
    QByteArray pendingInput;
    QString beforePath;
    QString afterPath;
};
