/*
 * Appends time-stamped lines to a text file and moves to a new file once the current one has grown
 * past a limit. Log builds the line and write2file takes logFileMutex, opens a file if it needs
 * one, and appends. The mutex guards the open file, both test overrides and the serial of the
 * names, so openLogFileLocked must run with it held. When no file can be opened the line is
 * dropped, and the next line tries again.
 */
#include "app/logger.h"

#include "app/app_folders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <memory>
#include <mutex>

namespace {

constexpr qint64 MaxFileSize = 10485759;
constexpr int KeptOlderFiles = 4;
constexpr int MaxNameAttempts = 64;

std::unique_ptr<QFile> m_logFile;
std::mutex logFileMutex;
QString directoryOverride;
std::function<QDateTime()> clockOverride;

// Names new files; read under logFileMutex only.
QDateTime localNow()
{
    return clockOverride ? clockOverride() : QDateTime::currentDateTime();
}

QString logDirectory()
{
    if (!directoryOverride.isEmpty())
        return directoryOverride + QLatin1Char('/');
    // Without an application object there is no application directory; drop until there is.
    if (!QCoreApplication::instance())
        return {};
    return AppFolders::folder(AppFolders::Kind::Log) + QLatin1Char('/');
}

void openLogFileLocked()
{
    static quint64 serial = 0;

    // Closed first, so that after a failure below write2file finds no file and drops the line.
    m_logFile.reset();

    const QString folder = logDirectory();
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;

    QDir dir(folder);
    const QFileInfoList old = dir.entryInfoList({QStringLiteral("log_*.txt")}, QDir::Files, QDir::Time);
    // The list runs from newest to oldest, so indexes 0 to 3 stay beside the file about to be
    // created; of 7 old files, the last 3 go.
    for (qsizetype i = KeptOlderFiles; i < old.size(); ++i)
        QFile::remove(old.at(i).absoluteFilePath());

    // Another client started in the same millisecond picks the same name: a file is only ever
    // created, never joined, and a taken name moves on to the next serial.
    for (int attempt = 0; attempt < MaxNameAttempts; ++attempt) {
        const QString path = folder + QStringLiteral("log_%1_%2.txt")
                                          .arg(localNow().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss-zzz")))
                                          .arg(serial);
        // Raised after a failed attempt too, so the next name differs even when a test has frozen
        // the clock.
        ++serial;
        auto file = std::make_unique<QFile>(path);
        if (file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::NewOnly)) {
            m_logFile = std::move(file);
            return;
        }
        if (!QFileInfo::exists(path))
            return; // the folder refuses files
    }
}

} // namespace

void Logger::Log(const QString& message, LogMessageTypes level)
{
    if (!checkLvl(level))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
    write2file(stamp + QStringLiteral(" | ") + LogMessageTypeToString(level) + QStringLiteral(" | ") + message);
}

void Logger::Log(LogMessageTypes level, const QString& message)
{
    Log(message, level);
}

void Logger::write2file(const QString& line)
{
    std::lock_guard lock(logFileMutex);
    // The size is checked before the write: a file of exactly 10485759 bytes still takes one more
    // line, and the line after that opens a new file.
    if (!m_logFile || m_logFile->size() > MaxFileSize)
        openLogFileLocked();
    if (!m_logFile)
        return;
    QByteArray bytes = line.toUtf8();
    bytes += '\n';
    m_logFile->write(bytes);
    // main ends through _Exit, which runs no destructor that would write out buffered lines.
    m_logFile->flush();
}

QString Logger::LogMessageTypeToString(LogMessageTypes level)
{
    switch (level) {
    case LogDebug:
        return QStringLiteral("debug");
    case LogInfo:
        return QStringLiteral("info");
    case LogError:
        return QStringLiteral("error");
    }
    // Reached by a value outside the enum, such as 7, which checkLvl lets through because it
    // refuses only negative ones.
    return QStringLiteral("unknown");
}

void Logger::setFileName()
{
    std::lock_guard lock(logFileMutex);
    openLogFileLocked();
}

bool Logger::checkLvl(LogMessageTypes level)
{
    return static_cast<int>(level) >= 0;
}

void Logger::setDirectoryForTesting(const QString& directory)
{
    std::lock_guard lock(logFileMutex);
    directoryOverride = directory;
    m_logFile.reset();
}

void Logger::setClockForTesting(std::function<QDateTime()> clock)
{
    std::lock_guard lock(logFileMutex);
    clockOverride = std::move(clock);
}
