#pragma once

#include "app/monotonic_clock.h"
#include "audio/audio_gate.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

// Hands audio packets from producer threads to one consumer thread. The queue is bounded (6 per
// sender, 128 in all; the oldest give way) and coalesces wake-ups: at most one drain is pending.
class AudioHandoff
{
public:
    struct Packet
    {
        QString senderId; // empty on the send side, where every packet is one's own
        QByteArray data;  // one Opus packet
        quint32 sequence = 0;
        quint64 ticket = 0;    // gate generation when queued
        qint64 receivedMs = 0; // monotonic time of queueing
    };

    static constexpr int MaxPerSender = 6;
    static constexpr int MaxPackets = 128;
    // A packet this old or older when the drain runs is discarded.
    static constexpr qint64 StaleAgeMs = 120;

    explicit AudioHandoff(MonotonicClock clock = monotonicNowMs);

    // Appends under the bounds; true when the caller must schedule a drain.
    bool push(Packet packet);
    // The first step of every drain: takes everything, re-arms the drain request and returns the
    // packets younger than StaleAgeMs in queue order. The list is the hand-off's own and stays
    // valid until the next call (one consumer drains), so a drain allocates nothing.
    const QList<Packet>& takeFresh(qint64 nowMs);

    // The clock producers stamp `receivedMs` with and drains read `nowMs` from.
    qint64 now() const { return clock(); }

private:
    QMutex mutex;
    QList<Packet> packets;
    QList<Packet> drained; // swapped with `packets` by each drain; both keep their capacity
    bool drainScheduled = false;
    MonotonicClock clock;
};

// Gated queueing for one side of the gate: stamps the packet with that side's ticket and the
// hand-off's current time and queues it; a closed side (or no gate) drops it. `scheduleDrain` tells the caller to post the drain.
struct GatedPush
{
    bool queued = false;
    bool scheduleDrain = false;
};
GatedPush pushThroughGate(AudioGate* gate, AudioGate::Side side, AudioHandoff& handoff,
                          AudioHandoff::Packet packet);

// One drain: takes the fresh packets and hands each one whose ticket still passes the gate to
// `deliver`, called with the gate mutex held (gate before the consumer's own locks). Returns the
// number delivered.
int drainThroughGate(AudioGate& gate, AudioGate::Side side, AudioHandoff& handoff, qint64 nowMs,
                     const std::function<void(const AudioHandoff::Packet&)>& deliver);
