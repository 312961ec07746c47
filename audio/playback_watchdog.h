#pragma once

#include <QtGlobal>

// Tells when a sink that is being fed has stopped playing: its played position has not moved for
// more than LimitMs while frames kept arriving. The time counts from the first frame that found
// the position where the frame before left it, so a pause of the feeding thread itself (no frames
// meanwhile) is not taken for a stall. Only a sink that has played is watched: one whose device
// is still waking up (a fresh null sink, a Bluetooth headset) is no stalled sink, and a new sink
// that never starts is not replaced again and again.
class PlaybackWatchdog
{
public:
    static constexpr qint64 LimitMs = 500;

    enum class Verdict { Playing, Waiting, Stalled };

    // A frame arrived at `nowMs` with the sink's played position at `position`.
    Verdict frameArrived(qint64 nowMs, qint64 position)
    {
        if (!known || position != lastPosition) {
            if (known)
                played = true;
            known = true;
            lastPosition = position;
            stallSinceMs = -1;
            return Verdict::Playing;
        }
        if (stallSinceMs < 0)
            stallSinceMs = nowMs;
        return played && nowMs - stallSinceMs > LimitMs ? Verdict::Stalled : Verdict::Waiting;
    }

    // How long the position has stood still as seen by the frames, at `nowMs`.
    qint64 stalledMs(qint64 nowMs) const { return stallSinceMs < 0 ? 0 : nowMs - stallSinceMs; }

    // Another sink (or none): nothing is known of it yet.
    void reset() { *this = PlaybackWatchdog(); }

private:
    bool known = false;
    bool played = false;
    qint64 lastPosition = 0;
    qint64 stallSinceMs = -1;
};
