#pragma once

#include "platform/web_host.h"
#include "tests/support/test_main.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Runs the test object as a main that shows pages does, its exit code in `result`: the browser's
// scheme is registered before the application object exists, as the program's own main does, and
// the generic data location (where browser profiles live) is `browserData`, a folder that
// outlives the application object, since the engine writes its profiles until then.
#define QUORLANE_EXEC_WEB_TEST(TestObject, browserData, result)                    \
    QTemporaryDir browserData;                                                     \
    if (browserData.isValid())                                                     \
        qputenv("XDG_DATA_HOME", browserData.path().toUtf8());                     \
    platform::prepareWebBrowsers();                                                \
    QApplication app(argc, argv);                                                  \
    TestObject tc;                                                                 \
    QTEST_SET_MAIN_SOURCE_PATH                                                     \
    const int result = QTest::qExec(&tc, argc, argv)

// Like QTEST_MAIN for tests that may show pages.
#define QUORLANE_WEB_TEST_MAIN(TestObject)                                         \
    QUORLANE_TEST_ENTRY(int argc, char** argv)                                     \
    {                                                                              \
        if (qEnvironmentVariableIsEmpty("DISPLAY") &&                              \
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                        \
            qputenv("QT_QPA_PLATFORM", "offscreen");                               \
        /* The view draws without a GL context: under Xvfb that would be a software GL  \
           driver, loaded and unloaded by the engine, whose memory no checker can place. */ \
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))                       \
            qputenv("QT_QUICK_BACKEND", "software");                               \
        QUORLANE_EXEC_WEB_TEST(TestObject, browserData, result);                   \
        return result;                                                             \
    }
