#pragma once

#include "app/monotonic_clock.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

class QAudioSink;
class PlaybackRing;
class QIODevice;
class QTimer;
struct OpusDecoder;

// What the player knows about one received packet.
struct AudioPacketInfo
{
    quint64 sequenceNumber = 0;
    int sampleRate = 48000;
    int channels = 1;
    int bitrate = 64000;
    qint64 timestamp = 0;   // sender's ms since the epoch
    qint64 arrivalTime = 0; // local ms since the epoch
};

// One element of the player's jitter buffer, already in the playback format.
struct DecodedPacket
{
    QByteArray pcm;
    AudioPacketInfo info;
    qint64 decodeTimeMs = 0;
};

// The playing half of the self-contained legacy path: one Opus stream, decoded as it arrives
// into a jitter buffer ordered by the sender's timestamps, played through a 300 ms sink that
// timers keep topped up. Connected to nothing in the client.
class Audio_Player : public QObject
{
    Q_OBJECT

public:
    struct AudioStats
    {
        int packetsReceived = 0;
        int packetsLost = 0;
        int packetsPlayed = 0;
        int packetsDecoded = 0;
        int decodeErrors = 0;
        int bufferedPackets = 0;
        bool playing = false;
        bool muted = false;
        qint64 smoothedDelayMs = 0;
        qint64 jitterMs = 0;
        int bytesQueued = 0;
        int targetBufferSize = 0;
        float averageDecodeTimeMs = 0.0f;
        int decoderSampleRate = 0;
        int decoderChannels = 0;
    };

    explicit Audio_Player(QObject* parent = nullptr);
    ~Audio_Player() override;

    AudioStats GetStats() const;
    void ClearBuffer();
    void SetupAudioFormat(const QAudioFormat& format);
    void SetAudioFormat(int sampleRate, int channels, QAudioFormat::SampleFormat sampleFormat);
    // "UInt8", "Int16", "Int32", "Float" or "Unknown".
    static QString formatToString(const QAudioFormat& format);
    static bool isSilence(const QByteArray& pcm);
    void updateDelayStats(qint64 delayMs);
    void adaptJitterBuffer();

    // Replaces the wall clock (ms since the epoch) that stamps arrivals and ages packets.
    void setClock(MonotonicClock clock);

public slots:
    void onAudioPacketReceived(QByteArray in_encodedData, int in_sampleRate, int in_channels, int in_bitrate, uint sequenceNumber,
                               qlonglong timestamp);
    void StartPlayback();
    void StopPlayback();
    void SetMuted(bool in_bMute);
    void SetOutputDevice(QAudioDevice in_outputDevice);
    void checkBufferLevel();
    void delayedProcessJitterBuffer();

signals:
    void errorOccurred(QString in_error);
    void OutputDeviceChanged(QAudioDevice in_outputDevice);
    void audioStatsUpdated(Audio_Player::AudioStats stats);

private:
    bool initOpusDecoder(int sampleRate, int channels);
    void cleanupOpusDecoder();
    QByteArray decodeOpusPacket(const QByteArray& data, const AudioPacketInfo& info);
    QByteArray convertAudioFormat(const QByteArray& pcm, int sampleRate, int channels, const QAudioFormat& target);
    bool writeDataToDevice(const QByteArray& pcm);
    void processJitterBuffer();
    int sinkBufferBytes() const;

    friend class TestAudioPlayer;

    QAudioSink* sink = nullptr;
    // The ring the sink pulls from (a child of the sink): what the player writes and measures.
    QPointer<PlaybackRing> sinkIo;
    QAudioDevice outputDevice;
    QAudioFormat playbackFormat;
    bool playing = false;
    bool muted = false;
    OpusDecoder* decoder = nullptr;
    int decoderSampleRate = 0;
    int decoderChannels = 0;
    QByteArray decodeBuffer;
    QList<DecodedPacket> jitterBuffer;
    QTimer* bufferLevelTimer = nullptr;
    QTimer* processingTimer = nullptr;
    quint32 lastSequence = 0;
    int packetsReceived = 0;
    int packetsLost = 0;
    int packetsPlayed = 0;
    int packetsDecoded = 0;
    int decodeErrors = 0;
    qint64 totalDecodeTimeMs = 0;
    int decodeCount = 0;
    qint64 smoothedDelayMs = 0;
    qint64 jitterMs = 0;
    int targetBufferSize = 10;
    MonotonicClock clock;
};
