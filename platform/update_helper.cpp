#include "platform/update_helper.h"

namespace platform {

// Linux executables carry no extension.
QString maintenanceToolFileName()
{
    return QStringLiteral("maintenancetool");
}

QString updateHelperFileName()
{
    return QStringLiteral("QuorlaneUpdater");
}

} // namespace platform
