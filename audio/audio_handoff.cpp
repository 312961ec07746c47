/*
 * Passes voice packets between threads and checks the gate at both ends. pushThroughGate stamps a
 * ticket and queues the packet, the caller posts a drain when told to, and drainThroughGate
 * empties the queue and checks each ticket again, so audio queued before the gate closed is not
 * delivered afterwards.
 */
#include "audio/audio_handoff.h"

#include <QMutexLocker>

#include <utility>

AudioHandoff::AudioHandoff(MonotonicClock clock)
    : clock(clock ? std::move(clock) : MonotonicClock(monotonicNowMs))
{
    packets.reserve(MaxPackets);
    drained.reserve(MaxPackets);
}

bool AudioHandoff::push(Packet packet)
{
    QMutexLocker locker(&mutex);

    int sameSender = 0;
    qsizetype oldestOfSender = -1;
    for (qsizetype i = 0; i < packets.size(); ++i) {
        if (packets.at(i).senderId == packet.senderId) {
            if (oldestOfSender < 0)
                oldestOfSender = i;
            ++sameSender;
        }
    }
    // The sender's own oldest packet goes first: with 128 queued, six of them from this sender,
    // 127 remain and nobody else loses one.
    if (sameSender >= MaxPerSender)
        packets.removeAt(oldestOfSender);
    if (packets.size() >= MaxPackets)
        packets.removeFirst();

    packets.append(std::move(packet));

    const bool mustSchedule = !drainScheduled;
    drainScheduled = true;
    return mustSchedule;
}

const QList<AudioHandoff::Packet>& AudioHandoff::takeFresh(qint64 nowMs)
{
    // The last drain's packets are released here, outside the lock.
    drained.clear();
    {
        QMutexLocker locker(&mutex);
        drained.swap(packets);
        // Cleared under the same lock as the swap: a later push asks for a new drain, and an
        // earlier one is already in drained.
        drainScheduled = false;
    }
    drained.removeIf([nowMs](const Packet& p) { return nowMs - p.receivedMs >= StaleAgeMs; });
    return drained;
}

GatedPush pushThroughGate(AudioGate* gate, AudioGate::Side side, AudioHandoff& handoff,
                          AudioHandoff::Packet packet)
{
    if (!gate)
        return {};
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        packet.ticket = gate->ticketLocked(side);
    }
    if (packet.ticket == 0)
        return {};
    packet.receivedMs = handoff.now();
    return {true, handoff.push(std::move(packet))};
}

int drainThroughGate(AudioGate& gate, AudioGate::Side side, AudioHandoff& handoff, qint64 nowMs,
                     const std::function<void(const AudioHandoff::Packet&)>& deliver)
{
    const QList<AudioHandoff::Packet>& fresh = handoff.takeFresh(nowMs);
    int delivered = 0;
    for (const AudioHandoff::Packet& packet : fresh) {
        // Locked per packet, so a gate closed midway stops the rest. deliver must not lock
        // gate.mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(gate.mutex);
        if (!gate.passesLocked(side, packet.ticket))
            continue;
        if (deliver)
            deliver(packet);
        ++delivered;
    }
    return delivered;
}
