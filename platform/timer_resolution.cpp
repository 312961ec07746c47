/*
 * Hands out one process-wide timer layer: a Linux one that changes nothing, unless another was put
 * in its place through an atomic pointer.
 */
#include "platform/timer_resolution.h"

#include <atomic>

namespace platform {

namespace {

class LinuxTimerResolution final : public TimerResolution
{
public:
    bool readPowerThrottling(PowerThrottlingState&) override { return false; }
    bool writePowerThrottling(const PowerThrottlingState&) override { return false; }
    bool beginPeriod(int) override { return false; }
    void endPeriod(int) override {}
};

std::atomic<TimerResolution*> override{nullptr};

} // namespace

TimerResolution& TimerResolution::system()
{
    static LinuxTimerResolution linuxLayer;
    TimerResolution* layer = override.load();
    return layer ? *layer : linuxLayer;
}

void TimerResolution::setForTesting(TimerResolution* layer)
{
    // Only the pointer is kept: the layer must stay alive until it is replaced.
    override.store(layer);
}

} // namespace platform
