#pragma once

#include <QApplication>
#include <QtTest/QtTest>

// Like QTEST_MAIN, but a run without an X display falls back to the offscreen platform instead
// of aborting, so device checks (QUORLANE_REQUIRE_DEVICE) decide what happens.
#define QUORLANE_GUI_TEST_MAIN(TestObject)                                         \
    int main(int argc, char** argv)                                                \
    {                                                                              \
        if (qEnvironmentVariableIsEmpty("DISPLAY") &&                              \
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                        \
            qputenv("QT_QPA_PLATFORM", "offscreen");                               \
        QApplication app(argc, argv);                                              \
        TestObject tc;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                 \
        return QTest::qExec(&tc, argc, argv);                                      \
    }
