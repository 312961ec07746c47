#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QObject>

struct OpusEncoder;

// One Opus packet per PCM frame, tuned for speech over a lossy network: in-band FEC, DTX,
// constrained VBR. The libopus encoder is created on the first Encode. Lives on the voice
// engine's capture thread.
class Audio_Encoder : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultBitrate = 32000;
    static constexpr int MinBitrate = 32000;
    static constexpr int MaxBitrate = 256000;
    static constexpr int MaxPacketBytes = 900;

    explicit Audio_Encoder(QAudioFormat const& format, QObject* parent = nullptr);
    ~Audio_Encoder() override;

    int currentBitrate() const { return bitrate; }

public slots:
    void Encode(const QByteArray& in_Data);
    void setBitrate(int bitsPerSecond);
    void resetState();

signals:
    void Encoded_Ready(QByteArray in_Data);

private:
    bool initOpusEncoder();
    void cleanupOpusEncoder();

    OpusEncoder* encoder = nullptr;
    int bitrate = DefaultBitrate;
    QByteArray packetBuffer;
    QAudioFormat format;
};
