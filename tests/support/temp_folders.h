#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

// A private folder holding files a test arranges and inspects (settings, legacy copies, reports).
class TemporaryFolder
{
public:
    TemporaryFolder();
    virtual ~TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& relative) const { return m_dir.filePath(relative); }

    // Creates missing parent folders; false when anything fails.
    bool writeFile(const QString& relative, const QByteArray& bytes,
                   QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ReadGroup | QFileDevice::ReadOther) const;
    QByteArray readFile(const QString& relative) const;
    // Every file below the folder, relative and sorted: "nothing else was written" checks.
    QStringList files() const;
    // Permission bits of a file as the mode's low nine bits (0600, 0644, ...).
    int mode(const QString& relative) const;

protected:
    explicit TemporaryFolder(const QString& templatePath);

private:
    QTemporaryDir m_dir;
};

// Stands in for the user's data and home folders, so default and legacy settings locations
// land inside it: "data/" is the generic data location, "home/" the home folder.
class TemporarySettingsFolder : public TemporaryFolder
{
public:
    TemporarySettingsFolder();
    ~TemporarySettingsFolder() override;

    QString dataPath() const { return filePath(QStringLiteral("data")); }
    QString homePath() const { return filePath(QStringLiteral("home")); }
    // The environment for a child process that must use these folders.
    QProcessEnvironment environment() const;
    // Points this process at them until the fixture is destroyed.
    void applyToThisProcess();

private:
    bool m_applied = false;
    QByteArray m_oldHome;
    QByteArray m_oldDataHome;
};

// A folder that holds its own copy of a built executable, so that everything the program keeps
// next to itself (log, settings of the smoke test, reports) lands in a fresh folder.
class TemporaryApplicationFolder : public TemporaryFolder
{
public:
    explicit TemporaryApplicationFolder(const QString& executable);
    bool isValid() const { return TemporaryFolder::isValid() && !m_executable.isEmpty(); }
    QString executablePath() const { return m_executable; }

private:
    QString m_executable;
};

// A settings object that passes validation, with a profile identity.
QJsonObject sampleSettings(const QString& nickname = QStringLiteral("tester"));
// A profile secret of the given length (72 by default, as the client makes them).
QString sampleSecret(int length = 72);

} // namespace testsupport
