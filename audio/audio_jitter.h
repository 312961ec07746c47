#pragma once

#include "app/monotonic_clock.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>

class QTimer;

// Per-sender jitter buffer: orders one sender's Opus packets by serial sequence number, starts
// playout once targetDelay of audio waits and then releases one item per frame tick: the next
// packet, the packet after a single loss flagged for in-band recovery, or an empty payload
// asking for concealment. Late, duplicate and stale packets are dropped and the backlog is
// bounded. Packet_Ready is emitted with the mutex held: a directly connected receiver must not
// call back into the buffer. Lives on its hub's thread: the voice engine's playback thread, or
// the GUI thread for the room's music.
class Audio_Jitter : public QObject
{
    Q_OBJECT

public:
    struct JitterConfig
    {
        int minDelay = 40;
        int maxDelay = 200;
        int targetDelay = 80;
        int frameMs = 20;
        int maxBufferedPackets = 30;
        float reservedFactor = 0.1f; // carried for compatibility, never read
        int maxGapPackets = 4;
    };

    struct AudioPacket
    {
        quint32 sequence = 0;
        QByteArray payload;
        qint64 arrivalMs = 0;
    };

    explicit Audio_Jitter(JitterConfig const& config, QObject* parent = nullptr);
    ~Audio_Jitter() override;

    void Stop_Jitter();

    // Replaces the time source (monotonic ms); tests drive ages without sleeping.
    void setClock(MonotonicClock clock);

    int Buffered_Packets() const;
    bool Is_Playing() const;
    int Current_Delay() const;
    quint32 Received_Count() const;
    quint32 Lost_Count() const;

    // a is after b in serial-number order (0 is after 4294967295).
    static bool isAfter(quint32 a, quint32 b) { return qint32(a - b) > 0; }

public slots:
    void Add_Packet(const QByteArray& audioData, uint sequenceNumber);
    void on_Timer_Timeout();

signals:
    void Packet_Ready(const QByteArray& audioData, bool recoverPrevious = false);
    void Jitter_Statistics(int currentDelay, int bufferSize, float jitterLevel);

private:
    void process_Next_Packet();
    void adjust_Delay();
    bool is_Packet_Valid(uint sequenceNumber) const;
    float calculate_Packet_Loss_Rate() const;
    void use_PLC();
    void insert_Packet_Sorted(AudioPacket const& packet);

    int frameMsForMath() const { return qMax(1, config.frameMs); }

    QTimer* playoutTimer = nullptr;
    QList<AudioPacket> packets;
    mutable QMutex mutex;
    MonotonicClock clock;
    JitterConfig config;
    int currentDelay = 0;
    quint32 expectedSequence = 0;
    quint32 receivedCount = 0;
    quint32 lostCount = 0;
    bool playing = false;
    bool sequenceStarted = false;
    int delayLogCounter = 0;
};
