#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

// Milliseconds of the steady clock (nanoseconds / 1 000 000, truncated): the time base of the
// voice engine, the protocol's deadlines and the push-to-talk poll.
inline qint64 monotonicNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Microseconds of the same clock: where audio streams are placed against each other.
inline qint64 monotonicNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Classes with deadlines take one of these so tests can drive time without sleeping.
using MonotonicClock = std::function<qint64()>;
