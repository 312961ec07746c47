#pragma once

#include "platform/web_host.h"

#include <QApplication>
#include <QtTest/QtTest>

// Like QTEST_MAIN for tests that may show pages: the browser's scheme is registered before the
// application object exists, as the program's own main does.
#define QUORLANE_WEB_TEST_MAIN(TestObject)                                         \
    int main(int argc, char** argv)                                                \
    {                                                                              \
        if (qEnvironmentVariableIsEmpty("DISPLAY") &&                              \
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                        \
            qputenv("QT_QPA_PLATFORM", "offscreen");                               \
        platform::prepareWebBrowsers();                                            \
        QApplication app(argc, argv);                                              \
        TestObject tc;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                 \
        return QTest::qExec(&tc, argc, argv);                                      \
    }
