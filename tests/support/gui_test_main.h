#pragma once

#include "tests/support/device_test_main.h"
#include "tests/support/test_main.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstdlib>

// Like QTEST_MAIN, but a run without an X display falls back to the offscreen platform instead
// of aborting, so device checks (QUORLANE_REQUIRE_DEVICE) decide what happens. The windows under
// test reach the audio server through Qt Multimedia, whose PulseAudio backend tears down from a
// static destructor (it can abort there, and the operations it still holds become unreachable
// then): as device tests do, the process ends after the verdict and the leak check, without
// library finalizers.
#define QUORLANE_GUI_TEST_MAIN(TestObject)                                         \
    QUORLANE_TEST_ENTRY(int argc, char** argv)                                     \
    {                                                                              \
        if (qEnvironmentVariableIsEmpty("DISPLAY") &&                              \
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                        \
            qputenv("QT_QPA_PLATFORM", "offscreen");                               \
        int result = 0;                                                            \
        {                                                                          \
            QApplication app(argc, argv);                                          \
            TestObject tc;                                                         \
            QTEST_SET_MAIN_SOURCE_PATH                                             \
            result = QTest::qExec(&tc, argc, argv);                                \
        }                                                                          \
        testsupport::exitWithoutFinalizers(result);                                \
    }
