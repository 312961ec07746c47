#include "tests/support/test_main.h"

#include <QByteArray>
#include <QtGlobal>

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

// A test that does not hold the audio lock may still play a sound (a notice's chime, a voice from a
// fake server) to the default sink, while a test that holds it listens to that sink's monitor. Such
// a test gets the side audio server the run provides, which has the same devices and no listener.
void useSideAudioServer()
{
    const QByteArray side = qgetenv("QUORLANE_SIDE_AUDIO_RUNTIME");
    if (side.isEmpty() || qEnvironmentVariableIsSet("QUORLANE_HOLDS_AUDIO_LOCK"))
        return;
    qputenv("XDG_RUNTIME_DIR", side);
    qputenv("PULSE_SERVER", "unix:" + side + "/pulse/native");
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
            useSideAudioServer();
            // The entry's command line is the program's without the test's name. QCoreApplication
            // keeps a reference to both, so they live in this frame until the entry returns.
            std::vector<char*> arguments{argv[0]};
            arguments.insert(arguments.end(), argv + 2, argv + argc);
            arguments.push_back(nullptr);
            int count = argc - 1;
            return test.entry(count, arguments.data());
        }
    }
    if (tests.size() == 1) {
        useSideAudioServer();
        return tests.front().entry(argc, argv);
    }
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
