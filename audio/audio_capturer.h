#pragma once

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>

class QAudioSource;
class QIODevice;
class QTimer;
struct OpusEncoder;

// A self-contained microphone-to-Opus path kept beside the live engine and connected to nothing:
// 48 kHz 16-bit capture without clean-up, a linear RMS voice detector with a five-frame
// hang-over, and numbered packets cut by a timer from the captured bytes.
class Audio_Capturer : public QObject
{
    Q_OBJECT

public:
    explicit Audio_Capturer(QObject* parent = nullptr);
    ~Audio_Capturer() override;

    void SetBitRate(int bitsPerSecond);
    void SetVadEnabled(bool enabled);
    void SetVadThreshold(float threshold);
    void SetPacketDurationMs(int durationMs);
    int bytesPerPacket() const;
    // RMS relative to full scale; 0 for no samples.
    static float calculateRMS(const short* samples, int count);

public slots:
    bool StartCapture();
    void StopCapture();
    void SetInputDevice(QAudioDevice in_inputDevice);
    void handleAudioData();
    void processAudioBuffer();

signals:
    void audioPacketReady(QByteArray in_EncodedData, int sampleRate, int channels, int bitrate, qulonglong sequenceNumber);
    void errorOccurred(QString in_strError);
    void InputDeviceChanged(QAudioDevice in_inputDevice);
    void voiceActivityDetected(bool in_isVoice);

private:
    bool setupAudioFormat();
    bool initOpusEncoder();
    void cleanupOpusEncoder();
    void sendPacket(const QByteArray& pcm);
    bool isVoiceActivity(const QByteArray& pcm);

    friend class TestAudioCapturer;

    QAudioSource* source = nullptr;
    QAudioDevice inputDevice;
    QIODevice* inputIo = nullptr;
    QAudioFormat format;
    bool capturing = false;
    QByteArray buffer;
    QTimer* packetTimer = nullptr;
    int packetDurationMs = 20;
    int packetSize = 0;
    quint64 sequenceNumber = 0;
    OpusEncoder* encoder = nullptr;
    int bitrate = 64000;
    QByteArray encodeBuffer;
    bool vadEnabled = false;
    float vadThreshold = 0.01f;
    bool voiceActive = false;
    int hangoverFrames = 5;
    int silentFrames = 0;
};
