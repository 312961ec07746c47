#pragma once

#include <QtGlobal>

#include <algorithm>

// Tells when a sink that is being fed has stopped playing: its played position has not moved for
// more than the limit while frames kept arriving. The time counts from the first frame that found
// the position where the frame before left it, so a pause of the feeding thread itself (no frames
// meanwhile) is not taken for a stall. A stall lasts until the position moves again; each
// recreation within one stall doubles the limit (up to MaxLimitMs), so a server stuck for good is
// not hammered with new streams.
class PlaybackWatchdog
{
public:
    static constexpr qint64 LimitMs = 500;
    static constexpr qint64 MaxLimitMs = 8000;

    enum class Verdict { Playing, Waiting, Stalled };

    // A frame arrived at `nowMs` with the sink's played position at `position`.
    Verdict frameArrived(qint64 nowMs, qint64 position)
    {
        if (!known || position != lastPosition) {
            if (known)
                recreations = 0; // it plays: the stall, if any, is over
            known = true;
            lastPosition = position;
            stallSinceMs = -1;
            return Verdict::Playing;
        }
        if (stallSinceMs < 0) {
            stallSinceMs = nowMs;
            return Verdict::Waiting;
        }
        return nowMs - stallSinceMs > limitMs() ? Verdict::Stalled : Verdict::Waiting;
    }

    // The stalled sink was replaced by a new one, whose position starts anew.
    void sinkRecreated()
    {
        ++recreations;
        known = false;
        stallSinceMs = -1;
    }

    // A sink opened or closed for another reason: nothing is known of it.
    void reset() { *this = PlaybackWatchdog(); }

    // How long the position has stood still as seen by the frames, at `nowMs`.
    qint64 stalledMs(qint64 nowMs) const { return stallSinceMs < 0 ? 0 : nowMs - stallSinceMs; }
    // Recreations within the current stall; 0 while the sink plays.
    int stallRecreations() const { return recreations; }
    qint64 limitMs() const { return std::min(MaxLimitMs, LimitMs << std::min(recreations, 8)); }

private:
    bool known = false;
    qint64 lastPosition = 0;
    qint64 stallSinceMs = -1;
    int recreations = 0;
};
