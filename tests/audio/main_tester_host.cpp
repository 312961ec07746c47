// Runs one operation of the built-in audio self-test runner, named by the first argument, the way
// the client does at start-up: on the main thread with an application object, reports on stdout.
#include "audio/main_tester.h"

#include <QCoreApplication>
#include <QHash>

#include <cstdio>
#include <functional>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QHash<QString, std::function<void(Main_Tester&)>> operations{
        {QStringLiteral("Test"), &Main_Tester::Test},
        {QStringLiteral("Test_Resamplers"), &Main_Tester::Test_Resamplers},
        {QStringLiteral("Test_Jitter"), &Main_Tester::Test_Jitter},
        {QStringLiteral("Test_Pcm_Mixer"), &Main_Tester::Test_Pcm_Mixer},
        {QStringLiteral("Test_Receiver_Hub"), &Main_Tester::Test_Receiver_Hub},
        {QStringLiteral("Test_Agc"), &Main_Tester::Test_Agc},
    };
    const auto operation = operations.find(QCoreApplication::arguments().value(1));
    if (operation == operations.end()) {
        std::fputs("usage: main_tester_host <operation> [ignored arguments]\n", stderr);
        return 2;
    }
    Main_Tester tester(nullptr);
    operation.value()(tester);
    std::fflush(stdout);
    return 0;
}
