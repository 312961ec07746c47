#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace platform {
class NvidiaDriverLibraries;
}

// Process-wide record of the H.264 encoder in use and its latest failures. The encoder front
// writes it on the encode thread; the main window and the diagnostics report read it.
class EncoderDiagnostics
{
public:
    EncoderDiagnostics() = delete;

    static constexpr int MaxFailures = 8;
    static constexpr int MaxErrorLength = 8192;

    static void failed(const QString& name, const QString& error);
    static QString fallbackHint();
    static QJsonObject snapshot();

    // Tests put fake driver libraries in place; null restores the system's.
    static void setDriverLibrariesForTesting(platform::NvidiaDriverLibraries* libraries);

    // Every access to the two members below holds this mutex.
    static QMutex mutex;
    static QString selected;
    static QStringList failures;
};
