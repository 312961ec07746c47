#pragma once

#include <QCoreApplication>
#include <QStringList>
#include <QTest>

// The tests of one folder share one program, so the Qt headers are compiled and the libraries
// linked once per folder instead of once per test. Each test registers its entry under the name
// of its source file; CTest starts the program with that name as the first argument, and the
// entry sees the rest as its own command line. One process still runs one test.
namespace testsupport {

using TestEntry = int (*)(int argc, char** argv);

// Registers a test's entry from a static initialiser of its file.
struct TestRegistration {
    TestRegistration(const char* sourceFile, TestEntry entry) noexcept;
};

// Runs the test named by the first argument, or the only one the program holds when that
// argument names none; lists the program's tests and returns 2 when neither applies.
int runRegisteredTest(int argc, char** argv);

// The arguments after the program's path that start the running test in a new process.
QStringList ownTestArguments();

} // namespace testsupport

// Written in place of `int main`: QUORLANE_TEST_ENTRY(int argc, char** argv) { ... }
#define QUORLANE_TEST_ENTRY(...)                                                   \
    static int quorlaneTestEntry(__VA_ARGS__);                                     \
    static const ::testsupport::TestRegistration quorlaneTestRegistration(         \
        __FILE__, &quorlaneTestEntry);                                             \
    static int quorlaneTestEntry(__VA_ARGS__)

// QTEST_GUILESS_MAIN and QTEST_APPLESS_MAIN as entries of a shared program.
#define QUORLANE_GUILESS_TEST_MAIN(TestObject)                                     \
    QUORLANE_TEST_ENTRY(int argc, char** argv)                                     \
    {                                                                              \
        QCoreApplication app(argc, argv);                                          \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                   \
        TestObject tc;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                 \
        return QTest::qExec(&tc, argc, argv);                                      \
    }

#define QUORLANE_APPLESS_TEST_MAIN(TestObject)                                     \
    QUORLANE_TEST_ENTRY(int argc, char** argv)                                     \
    {                                                                              \
        TestObject tc;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                 \
        return QTest::qExec(&tc, argc, argv);                                      \
    }
