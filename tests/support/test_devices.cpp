#include "tests/support/test_devices.h"

namespace testsupport {

bool devicesRequired()
{
    return qEnvironmentVariableIsSet("QUORLANE_REQUIRE_DEVICES");
}

} // namespace testsupport
