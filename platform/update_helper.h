#pragma once

#include <QString>

namespace platform {

// How the installer lays out the update tools next to the client on this system: the
// maintenance tool beside the executable and the update helper inside the "updater" folder.
QString maintenanceToolFileName();
QString updateHelperFileName();

} // namespace platform
