#pragma once

#include "tests/support/device_test_main.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_main.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

// The display a test started for itself (null outside QUORLANE_PRIVATE_DISPLAY_TEST_MAIN).
inline PrivateDisplay*& privateDisplay()
{
    static PrivateDisplay* display = nullptr;
    return display;
}

// Points the process at a display of its own (Xvfb and openbox, with the tray host when `tray`)
// or, without Xvfb, offscreen. False when no display started and the run requires devices.
inline bool usePrivateDisplay(PrivateDisplay& display, bool tray)
{
    if (display.start(true, tray)) {
        qputenv("DISPLAY", display.name().toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
        privateDisplay() = &display;
        return true;
    }
    if (qEnvironmentVariableIsSet("QUORLANE_REQUIRE_DEVICES")) {
        std::fprintf(stderr, "no private display (Xvfb, openbox%s)\n", tray ? ", trayer" : "");
        return false;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}

} // namespace testsupport

// For tests that use what is global to a display (the system tray, key grabs, the active
// window): the application runs on an X display of its own, with openbox and, when `tray`, the
// tray host. Without Xvfb the test fails when devices are required and otherwise runs offscreen
// (its functions skip). The display's programs are ended by their pids; then the process ends
// without library finalizers, as device tests do.
#define QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestObject, tray)                        \
    QUORLANE_TEST_ENTRY(int argc, char** argv)                                     \
    {                                                                              \
        testsupport::PrivateDisplay display;                                       \
        if (!testsupport::usePrivateDisplay(display, tray))                        \
            return 1;                                                              \
        int result = 0;                                                            \
        {                                                                          \
            QApplication app(argc, argv);                                          \
            TestObject tc;                                                         \
            QTEST_SET_MAIN_SOURCE_PATH                                             \
            result = QTest::qExec(&tc, argc, argv);                                \
            display.stop();                                                        \
            testsupport::exitWithoutFinalizers(result);                            \
        }                                                                          \
    }
