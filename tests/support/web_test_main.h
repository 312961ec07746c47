#pragma once

#include "platform/web_host.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest/QtTest>

// Like QTEST_MAIN for tests that may show pages: the browser's scheme is registered before the
// application object exists, as the program's own main does. The generic data location (where
// browser profiles live) is a folder that outlives the application object, since the engine
// writes its profiles until then.
#define QUORLANE_WEB_TEST_MAIN(TestObject)                                         \
    int main(int argc, char** argv)                                                \
    {                                                                              \
        if (qEnvironmentVariableIsEmpty("DISPLAY") &&                              \
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                        \
            qputenv("QT_QPA_PLATFORM", "offscreen");                               \
        QTemporaryDir browserData;                                                 \
        if (browserData.isValid())                                                 \
            qputenv("XDG_DATA_HOME", browserData.path().toUtf8());                 \
        platform::prepareWebBrowsers();                                            \
        QApplication app(argc, argv);                                              \
        TestObject tc;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                 \
        return QTest::qExec(&tc, argc, argv);                                      \
    }
