#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

enum LogMessageTypes : int
{
    LogDebug = 0, // high-volume traces, usually sampled
    LogInfo = 1,  // state changes
    LogError = 2, // failures
};

// The process's one diagnostic log: "log/log_<time>_<serial>.txt" next to the executable, or
// in the user's data folder when the program's folder cannot be written (AppFolders).
// Callable from any thread; a line is built outside the lock and appended under it.
class Logger
{
public:
    Logger() = delete;

    static void Log(const QString& message, LogMessageTypes level);
    static void Log(LogMessageTypes level, const QString& message);
    static void write2file(const QString& line);
    static QString LogMessageTypeToString(LogMessageTypes level);
    static void setFileName();
    static bool checkLvl(LogMessageTypes level);

    // Tests point the log at a folder of their own; empty restores "<application dir>/log/".
    static void setDirectoryForTesting(const QString& directory);
    // Tests freeze the local time that names new files; empty restores the clock.
    static void setClockForTesting(std::function<QDateTime()> clock);
};

// Method lines carry the method's full signature: "[signature] — text", or "[signature] - text"
// for the lines that have always been written with a hyphen.
enum class LogDash { Em, Hyphen };

inline void logMethodLine(const QString& signature, const QString& text, LogMessageTypes level,
                          LogDash dash = LogDash::Em)
{
    // One arg() call: a "%1" inside the text (a device name, a nickname) stays as it is.
    Logger::Log(QStringLiteral("[%1] %2 %3")
                    .arg(signature, dash == LogDash::Em ? QStringLiteral("—") : QStringLiteral("-"), text),
                level);
}
