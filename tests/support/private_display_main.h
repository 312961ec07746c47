#pragma once

#include "tests/support/device_test_main.h"
#include "tests/support/private_servers.h"

#include <QApplication>
#include <QtTest/QtTest>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

// The display a test started for itself (null outside QUORLANE_PRIVATE_DISPLAY_TEST_MAIN).
inline PrivateDisplay*& privateDisplay()
{
    static PrivateDisplay* display = nullptr;
    return display;
}

} // namespace testsupport

// For tests that use what is global to a display (the system tray, key grabs, the active
// window): the application runs on an X display of its own, with openbox and, when `tray`, the
// tray host. Without Xvfb the test fails when devices are required and otherwise runs offscreen
// (its functions skip). The display's programs are ended by their pids; then the process ends
// without library finalizers, as device tests do.
#define QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestObject, tray)                        \
    int main(int argc, char** argv)                                                \
    {                                                                              \
        testsupport::PrivateDisplay display;                                       \
        if (display.start(true, tray)) {                                           \
            qputenv("DISPLAY", display.name().toLatin1());                         \
            qputenv("QT_QPA_PLATFORM", "xcb");                                     \
            testsupport::privateDisplay() = &display;                              \
        } else if (qEnvironmentVariableIsSet("QUORLANE_REQUIRE_DEVICES")) {        \
            std::fprintf(stderr, "no private display (Xvfb, openbox, trayer)\n");  \
            return 1;                                                              \
        } else {                                                                   \
            qputenv("QT_QPA_PLATFORM", "offscreen");                               \
        }                                                                          \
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
