#pragma once

#include "tests/support/private_display_main.h"
#include "tests/support/test_main.h"
#include "tests/support/web_test_main.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Runs the test object as a main that shows pages does (QUORLANE_EXEC_WEB_TEST) once its display
// is chosen and, as device tests do, ends the process without library finalizers, since the
// window's players are clients of the test audio server.
#define QUORLANE_RUN_WEB_WINDOW_TEST(TestObject, display)                          \
    do {                                                                           \
        QUORLANE_EXEC_WEB_TEST(TestObject, browserData, result);                   \
        browserData.remove();                                                      \
        (display).stop();                                                          \
        testsupport::exitWithoutFinalizers(result);                                \
    } while (false)

// For tests of the client's own main window with its page on the real engine. The application
// runs on an X display of its own (Xvfb and openbox, and the tray host when `tray`), so no other
// test's window takes the focus its typing needs. Without Xvfb the test fails when devices are
// required and otherwise runs offscreen.
#define QUORLANE_WEB_WINDOW_TEST_MAIN_ON(TestObject, tray)                         \
    QUORLANE_TEST_ENTRY(int argc, char** argv)                                     \
    {                                                                              \
        testsupport::PrivateDisplay display;                                       \
        if (!testsupport::usePrivateDisplay(display, tray))                        \
            return 1;                                                              \
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))                       \
            qputenv("QT_QUICK_BACKEND", "software");                               \
        QUORLANE_RUN_WEB_WINDOW_TEST(TestObject, display);                         \
    }
#define QUORLANE_WEB_WINDOW_TEST_MAIN(TestObject) QUORLANE_WEB_WINDOW_TEST_MAIN_ON(TestObject, false)
