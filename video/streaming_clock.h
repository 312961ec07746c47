#pragma once

#include "platform/timer_resolution.h"

#include <QMutex>

// While any capture runs the process asks for a 1 ms system timer resolution and opts out of
// the throttling of such requests, so the 1 ms send tick and the capture schedule stay exact.
// Instances only count: the first one makes the requests, the last one undoes what succeeded.
class StreamingClock
{
public:
    StreamingClock();
    ~StreamingClock();
    StreamingClock(const StreamingClock&) = delete;
    StreamingClock& operator=(const StreamingClock&) = delete;

    // Live instances in the process.
    static int liveUsers();

private:
    static QMutex clockMutex;
    static int users;
    static platform::PowerThrottlingState previous;
    static bool policyChanged;
    static bool periodRequested;
};
