/*
 * Builds throwaway folders for tests on QTemporaryDir, which deletes the folder together with the
 * object. Relative names go through filePath(), so writing, reading, listing and mode checks share
 * one root. The settings folder adds its two subfolders and hands them to a child process through
 * environment(), or to this process through applyToThisProcess(), which its destructor undoes.
 */
#include "tests/support/temp_folders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

TemporaryFolder::TemporaryFolder() = default;

TemporaryFolder::TemporaryFolder(const QString& templatePath)
    : m_dir(templatePath)
{
}

bool TemporaryFolder::writeFile(const QString& relative, const QByteArray& bytes, QFileDevice::Permissions permissions) const
{
    const QString path = filePath(relative);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    // A short write counts as a failure too, though the partial file stays in the folder.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    // Permissions come last, so a mode without write access can still be filled, and the umask
    // does not trim it.
    return file.setPermissions(permissions);
}

QByteArray TemporaryFolder::readFile(const QString& relative) const
{
    QFile file(filePath(relative));
    // A missing file and an empty one both read as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList TemporaryFolder::files() const
{
    QStringList result;
    // Hidden brings in dot files and System broken links; empty folders are not reported.
    QDirIterator it(path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir root(path());
    while (it.hasNext())
        result << root.relativeFilePath(it.next());
    // The iterator promises no order, so sorting lets tests compare whole lists.
    result.sort();
    return result;
}

int TemporaryFolder::mode(const QString& relative) const
{
    struct stat info{};
    if (::stat(QFile::encodeName(filePath(relative)).constData(), &info) != 0)
        return -1;
    // The mask drops the file type: 0100644 becomes 0644, and no real mode can equal the -1 above.
    return int(info.st_mode & 0777);
}

TemporarySettingsFolder::TemporarySettingsFolder()
{
    QDir().mkpath(dataPath());
    QDir().mkpath(homePath());
}

TemporarySettingsFolder::~TemporarySettingsFolder()
{
    // This runs before the base class deletes the folder, so the variables stop pointing into it
    // first.
    if (!m_applied)
        return;
    qputenv("HOME", m_oldHome);
    qputenv("XDG_DATA_HOME", m_oldDataHome);
}

QProcessEnvironment TemporarySettingsFolder::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), homePath());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataPath());
    return env;
}

void TemporarySettingsFolder::applyToThisProcess()
{
    // Only the first call saves the old values; a second would otherwise save the temporary paths
    // as the ones to restore.
    if (!m_applied) {
        m_oldHome = qgetenv("HOME");
        m_oldDataHome = qgetenv("XDG_DATA_HOME");
        m_applied = true;
    }
    qputenv("HOME", QFile::encodeName(homePath()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataPath()));
}

TemporaryApplicationFolder::TemporaryApplicationFolder(const QString& executable)
{
    // The qualified call matters: this class's own isValid() also wants m_executable, which is
    // still empty here.
    if (!TemporaryFolder::isValid())
        return;
    const QString copy = filePath(QFileInfo(executable).fileName());
    // A hard link is instant; across file systems a copy does the same job.
    if (::link(QFile::encodeName(executable).constData(), QFile::encodeName(copy).constData()) == 0 ||
        QFile::copy(executable, copy))
        m_executable = copy;
}

QJsonObject sampleSettings(const QString& nickname)
{
    return QJsonObject{{QStringLiteral("nickname"), nickname},
                       {QStringLiteral("profileId"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {QStringLiteral("profileSecret"), sampleSecret()}};
}

QString sampleSecret(int length)
{
    QString secret;
    // Each round adds 32 hex digits, so 72 takes three rounds, 96 digits cut to 72.
    while (secret.size() < length)
        secret += QUuid::createUuid().toString(QUuid::Id128);
    return secret.left(length);
}

} // namespace testsupport
