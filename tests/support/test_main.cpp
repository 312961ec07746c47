#include "tests/support/test_main.h"

#include <QByteArray>

#include <cstdio>
#include <vector>

namespace testsupport {
namespace {

struct Registered {
    QByteArray name;
    TestEntry entry;
};

// Filled by static initialisers, before main: a function-local static has no order problem.
std::vector<Registered>& registry()
{
    static std::vector<Registered> tests;
    return tests;
}

QByteArray& runningName()
{
    static QByteArray name;
    return name;
}

// "…/tests/audio/tst_audio_gain.cpp" names the test "tst_audio_gain".
QByteArray testName(const char* sourceFile)
{
    QByteArray name(sourceFile);
    name = name.mid(name.lastIndexOf('/') + 1);
    const qsizetype dot = name.lastIndexOf('.');
    return dot > 0 ? name.left(dot) : name;
}

} // namespace

TestRegistration::TestRegistration(const char* sourceFile, TestEntry entry) noexcept
{
    registry().push_back({testName(sourceFile), entry});
}

int runRegisteredTest(int argc, char** argv)
{
    const std::vector<Registered>& tests = registry();
    if (argc >= 2) {
        for (const Registered& test : tests) {
            if (test.name != argv[1])
                continue;
            runningName() = test.name;
            // The entry's command line is the program's without the test's name. QCoreApplication
            // keeps a reference to both, so they live in this frame until the entry returns.
            std::vector<char*> arguments{argv[0]};
            arguments.insert(arguments.end(), argv + 2, argv + argc);
            arguments.push_back(nullptr);
            int count = argc - 1;
            return test.entry(count, arguments.data());
        }
    }
    if (tests.size() == 1)
        return tests.front().entry(argc, argv);
    std::fprintf(stderr, "usage: %s TEST [QtTest arguments]\ntests in this program:\n", argv[0]);
    for (const Registered& test : tests)
        std::fprintf(stderr, "  %s\n", test.name.constData());
    return 2;
}

QStringList ownTestArguments()
{
    const QByteArray& name = runningName();
    return name.isEmpty() ? QStringList() : QStringList{QString::fromUtf8(name)};
}

} // namespace testsupport
