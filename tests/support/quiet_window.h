#pragma once

#include "ui/mainwindow.h"

namespace testsupport {

// No notification sounds: they would play into the audio server's sinks, which the microphones
// of other tests, and of clients being measured, hear.
inline void silenceNotifications(MainWindow& window)
{
    window.startupSound = false;
    window.joinNotifications = false;
    window.leaveNotifications = false;
    window.streamNotifications = false;
    window.notificationVolume = 0;
}

} // namespace testsupport
