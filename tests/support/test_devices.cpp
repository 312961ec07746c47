/*
 * Decides whether a missing device is an error and finds audio devices by id.
 */
#include "tests/support/test_devices.h"

namespace testsupport {

bool devicesRequired()
{
    // Being set is enough, whatever the value.
    return qEnvironmentVariableIsSet("QUORLANE_REQUIRE_DEVICES");
}

QAudioDevice findAudioDevice(const QList<QAudioDevice>& devices, const QByteArray& id)
{
    for (const QAudioDevice& device : devices)
        if (device.id() == id)
            return device;
    return {};
}

} // namespace testsupport
