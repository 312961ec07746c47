#pragma once

#include "tests/support/private_display_main.h"
#include "tests/support/web_test_main.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Runs the test object as a main that shows pages does once its display is chosen: the browser
// prepared as the program's main does (see web_test_main.h), its profiles in a folder of the
// test's own, and, as device tests do, the process ended without library finalizers, since the
// window's players are clients of the test audio server.
#define QUORLANE_RUN_WEB_WINDOW_TEST(TestObject, display)                          \
    do {                                                                           \
        QTemporaryDir browserData;                                                 \
        if (browserData.isValid())                                                 \
            qputenv("XDG_DATA_HOME", browserData.path().toUtf8());                 \
        platform::prepareWebBrowsers();                                            \
        QApplication app(argc, argv);                                              \
        TestObject tc;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                 \
        const int result = QTest::qExec(&tc, argc, argv);                          \
        browserData.remove();                                                      \
        (display).stop();                                                          \
        testsupport::exitWithoutFinalizers(result);                                \
    } while (false)

// For tests of the client's own main window with its page on the real engine. The application
// runs on an X display of its own (Xvfb and openbox), so no other test's window takes the focus
// its typing needs. Without Xvfb the test fails when devices are required and otherwise runs
// offscreen.
#define QUORLANE_WEB_WINDOW_TEST_MAIN(TestObject)                                  \
    int main(int argc, char** argv)                                                \
    {                                                                              \
        testsupport::PrivateDisplay display;                                       \
        if (!testsupport::usePrivateDisplay(display, false))                       \
            return 1;                                                              \
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))                       \
            qputenv("QT_QUICK_BACKEND", "software");                               \
        QUORLANE_RUN_WEB_WINDOW_TEST(TestObject, display);                         \
    }
