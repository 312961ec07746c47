#pragma once

#include <QCoreApplication>
#include <QtTest/QtTest>

#include <cstdio>
#include <cstdlib>

// Like QTEST_GUILESS_MAIN for tests that open audio devices. Qt Multimedia's PulseAudio backend
// tears its server connection down from a static destructor and can abort there when a server
// event (a device or state change from the test's last steps) is still being dispatched. The
// verdict is known by then, so the process ends without running library finalizers.
#define QUORLANE_DEVICE_TEST_MAIN(TestObject)                                      \
    int main(int argc, char** argv)                                                \
    {                                                                              \
        int result = 0;                                                            \
        {                                                                          \
            QCoreApplication app(argc, argv);                                      \
            TestObject tc;                                                         \
            QTEST_SET_MAIN_SOURCE_PATH                                             \
            result = QTest::qExec(&tc, argc, argv);                                \
        }                                                                          \
        std::fflush(nullptr);                                                      \
        std::_Exit(result);                                                        \
    }
