#include "ui/voice_monitor_hold.h"

#include "audio/voice_monitor.h"
#include "session/pellwick_controller.h"

void holdCaptureWhileMonitoring(Pellwick_Controller& controller, VoiceMonitor& monitor)
{
    controller.voiceMonitorActive = true;
    controller.applyAudioState();
    // The controller as context: a controller that goes first takes the connection with it.
    QObject::connect(&monitor, &QObject::destroyed, &controller, [&controller] {
        controller.voiceMonitorActive = false;
        controller.applyAudioState();
    });
}
