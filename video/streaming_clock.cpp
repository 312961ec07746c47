/*
 * Keeps a process-wide count of instances under one mutex. The step from 0 to 1 saves the power
 * policy and makes the requests; the step back to 0 reverts those that succeeded.
 */
#include "video/streaming_clock.h"

#include <QMutexLocker>

QMutex StreamingClock::clockMutex;
int StreamingClock::users = 0;
platform::PowerThrottlingState StreamingClock::previous;
bool StreamingClock::policyChanged = false;
bool StreamingClock::periodRequested = false;

StreamingClock::StreamingClock()
{
    QMutexLocker lock(&clockMutex);
    if (users++ != 0)
        return;
    platform::TimerResolution& layer = platform::TimerResolution::system();
    previous = platform::PowerThrottlingState{};
    if (layer.readPowerThrottling(previous)) {
        platform::PowerThrottlingState honoured = previous;
        // The control bit claims the decision for this process and the cleared state bit has its
        // timer requests honoured. Other bits keep the values just read.
        honoured.controlMask |= platform::TimerResolution::IgnoreTimerResolution;
        honoured.stateMask &= ~platform::TimerResolution::IgnoreTimerResolution;
        policyChanged = layer.writePowerThrottling(honoured);
    }
    periodRequested = layer.beginPeriod(1);
}

StreamingClock::~StreamingClock()
{
    QMutexLocker lock(&clockMutex);
    if (--users != 0)
        return;
    platform::TimerResolution& layer = platform::TimerResolution::system();
    if (periodRequested)
        layer.endPeriod(1);
    if (policyChanged)
        layer.writePowerThrottling(previous);
    periodRequested = false;
    policyChanged = false;
}

int StreamingClock::liveUsers()
{
    QMutexLocker lock(&clockMutex);
    return users;
}
