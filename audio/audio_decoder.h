#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QObject>

struct OpusDecoder;

// Opus to signed 16-bit PCM for one sender. Besides plain decoding it recovers the frame before
// a packet from that packet's in-band FEC, or conceals a lost frame when given no data. Lives on
// its hub's thread: the voice engine's playback thread, or the GUI thread for the room's music.
class Audio_Decoder : public QObject
{
    Q_OBJECT

public:
    explicit Audio_Decoder(QAudioFormat const& format, QObject* parent = nullptr);
    ~Audio_Decoder() override;

public slots:
    void DecodeFrame(const QByteArray& data, bool recoverPrevious);
    void Decode(const QByteArray& in_Data);

signals:
    void Decoded_Ready(QByteArray in_Data);

private:
    bool initOpusDecoder();
    void cleanupOpusDecoder();

    OpusDecoder* decoder = nullptr;
    QAudioFormat format;
    int decoderSampleRate = 0;
    int decoderChannels = 0;
    QByteArray pcmBuffer;
    // The emitted frame, rewritten in place for the next one whenever no receiver kept it, so
    // that decoding makes no allocation per frame (a receiver that keeps it gets it untouched).
    QByteArray decodedFrame;
};
