#pragma once

#include <QtGlobal>

#include <mutex>

// The voice gate shared by the controller, the voice engine and the protocol object. Every
// read and write of the other fields holds `mutex`. A queued voice packet carries the
// generation current when it was queued (its ticket); it may pass only while the ticket is
// non-zero, still equals the generation and the matching flag is open. Generations start at 1
// and only grow, so a ticket of 0 never passes.
struct AudioGate
{
    std::mutex mutex;
    quint64 playbackGeneration = 1;
    quint64 captureGeneration = 1;
    bool captureOpen = false;
    bool playbackOpen = false;

    enum class Side { Capture, Playback };

    // The callers below must hold `mutex`.
    quint64 ticketLocked(Side side) const
    {
        if (side == Side::Capture)
            return captureOpen ? captureGeneration : 0;
        return playbackOpen ? playbackGeneration : 0;
    }

    bool passesLocked(Side side, quint64 ticket) const
    {
        return ticket != 0 && ticket == ticketLocked(side);
    }
};
