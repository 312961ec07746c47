#pragma once

#include <QtGlobal>

namespace platform {

// The process's power-throttling state as the system reports it.
struct PowerThrottlingState
{
    quint32 version = 1;
    quint32 controlMask = 0;
    quint32 stateMask = 0;
};

// The system timer resolution and the throttling of the process's timer-resolution requests.
// Linux timers are precise without a request and know no such throttling: its layer does
// nothing and says so (every call reports failure, so nothing is undone later).
class TimerResolution
{
public:
    // The throttling flag that makes the system ignore the process's timer-resolution requests.
    static constexpr quint32 IgnoreTimerResolution = 4;

    virtual ~TimerResolution() = default;
    virtual bool readPowerThrottling(PowerThrottlingState& state) = 0;
    virtual bool writePowerThrottling(const PowerThrottlingState& state) = 0;
    virtual bool beginPeriod(int milliseconds) = 0;
    virtual void endPeriod(int milliseconds) = 0;

    // The process-wide layer; tests put a fake in place (null restores the system's).
    static TimerResolution& system();
    static void setForTesting(TimerResolution* layer);
};

} // namespace platform
