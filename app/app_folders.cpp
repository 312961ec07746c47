/*
 * Chooses the folder for each kind of file the client writes: first a place in the program's
 * folder, then one of the user's own. The choice is not cached, so each call probes the disk again
 * and the answer can change while the client runs. The only shared state is the override of the
 * program folder, read and written under its mutex.
 */
#include "app/app_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace {

QMutex overrideMutex;
QString programFolderOverride;

QString programFolder()
{
    {
        QMutexLocker lock(&overrideMutex);
        if (!programFolderOverride.isEmpty())
            return programFolderOverride;
    }
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
}

} // namespace

namespace AppFolders {

QString folder(Kind kind)
{
    const QString program = programFolder();
    QString preferred;
    switch (kind) {
    case Kind::Log:
        preferred = program + QStringLiteral("/log");
        break;
    case Kind::Diagnostics:
        preferred = program + QStringLiteral("/diagnostics");
        break;
    case Kind::Downloads:
        preferred = program + QStringLiteral("/downloads");
        break;
    case Kind::Scratch:
        preferred = program;
        break;
    }
    // With no program folder, preferred would be "/log" at the root of the file system, so that
    // case goes straight to the user's folders.
    if (!program.isEmpty() && isWritableFolder(preferred))
        return preferred;

    switch (kind) {
    case Kind::Log:
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/log");
    case Kind::Diagnostics:
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/diagnostics");
    case Kind::Downloads:
        return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/Quorlane");
    case Kind::Scratch:
        break;
    }
    return QDir::tempPath();
}

bool isWritableFolder(const QString& path)
{
    if (path.isEmpty())
        return false;
    // Permission bits do not tell (root, access lists, read-only mounts): a probe file does.
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Climbs to the nearest existing ancestor: if only /opt/app exists, /opt/app/log/x is probed
    // in /opt/app. The root is its own parent, which ends the climb.
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing)
            return false;
        existing = parent;
    }
    if (!QFileInfo(existing).isDir())
        return false;
    // The X's become a unique name, so parallel probes do not collide, and the destructor removes
    // the file.
    QTemporaryFile probe(existing + QStringLiteral("/.quorlane-write-probe-XXXXXX"));
    return probe.open();
}

void setProgramFolderForTesting(const QString& path)
{
    QMutexLocker lock(&overrideMutex);
    programFolderOverride = path;
}

} // namespace AppFolders
