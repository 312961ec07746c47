#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace testsupport {

// Takes the user's choice to run the browser engine without its sandbox (which the test scripts
// make for every test) away from this process while it lives, so that root meets the refusal a
// user without that choice meets; puts the choice back when it goes.
class WithoutSandboxChoice
{
public:
    WithoutSandboxChoice()
        : variableSet(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        , variable(qgetenv("QTWEBENGINE_DISABLE_SANDBOX"))
        , flags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"))
    {
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(flags).replace("--no-sandbox", "").simplified());
    }
    ~WithoutSandboxChoice()
    {
        if (variableSet)
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", variable);
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
    WithoutSandboxChoice(const WithoutSandboxChoice&) = delete;
    WithoutSandboxChoice& operator=(const WithoutSandboxChoice&) = delete;

private:
    bool variableSet;
    QByteArray variable;
    QByteArray flags;
};

} // namespace testsupport
