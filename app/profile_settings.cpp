/*
 * Loads and saves the client's settings, the profile's id and secret among them, as a JSON file
 * with a .bak twin. Loading tries the file, then the twin, then the legacy places, and gives an
 * empty object only when none of them has anything. Saving refuses to replace a file that it
 * cannot read or that carries another profile. Both hold a lock file beside the settings until
 * they return, so two clients cannot mix their steps, and both set an error text whenever they
 * return false.
 */
#include "app/profile_settings.h"

#include "app/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QUuid>

namespace {

const QString BackupSuffix = QStringLiteral(".bak");

bool makeParentFolder(const QString& path)
{
    return QDir().mkpath(QFileInfo(path).absolutePath());
}

// One attempt; a lock left by a process that no longer runs is taken over.
bool takeLock(QLockFile& lock, QString& error)
{
    if (lock.tryLock(0))
        return true;
    error = QStringLiteral("Настройки используются другим экземпляром клиента");
    return false;
}

bool exists(const QString& path)
{
    return QFileInfo::exists(path);
}

// The damaged file may be large or odd; it is streamed into a new owner-only file. Only a regular
// file is copied: opening a pipe or a device found in its place could block the start for good.
bool copyOwnerOnly(const QString& from, const QString& to)
{
    if (!QFileInfo(from).isFile())
        return false;
    QFile source(from);
    QFile target(to);
    // The permissions go to open() itself, so the copy, which may hold the secret, is not created
    // with wider ones first. NewOnly keeps an earlier copy from being overwritten.
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly | QIODevice::NewOnly, OwnerOnly))
        return false;
    QByteArray chunk;
    bool ok = true;
    // Goes in pieces of 65536 bytes. An empty piece means the end or a read error, which the check
    // of source.error() below tells apart.
    while (ok && !(chunk = source.read(1 << 16)).isEmpty())
        ok = target.write(chunk) == chunk.size();
    ok = ok && source.error() == QFileDevice::NoError && target.flush();
    target.close();
    if (!ok)
        target.remove();
    return ok;
}

// A settings file's bytes: made once when a file and its twin are written together.
QByteArray serialized(const QJsonObject& settings)
{
    return QJsonDocument(settings).toJson(QJsonDocument::Indented);
}

// A file over the limit would be refused by the next load, and so would its twin.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    return bytes.size() <= ProfileSettings::MaxFileSize && saveFileAtomically(path, bytes, OwnerOnly);
}

} // namespace

// The nickname must be a string, though it may be empty. The id and the secret go together: with
// neither the settings pass, with either one both are checked. A missing or non-string field reads
// as empty text and so fails, as an id that is no UUID or as a secret shorter than 48 characters.
bool ProfileSettings::valid(const QJsonObject& settings)
{
    if (!settings.value(QStringLiteral("nickname")).isString())
        return false;
    if (!settings.contains(QStringLiteral("profileId")) && !settings.contains(QStringLiteral("profileSecret")))
        return true;
    const QString id = settings.value(QStringLiteral("profileId")).toString();
    const qsizetype secretLength = settings.value(QStringLiteral("profileSecret")).toString().size();
    return !QUuid::fromString(id).isNull() && secretLength >= 48 && secretLength <= 128;
}

bool ProfileSettings::read(const QString& path, QJsonObject& settings)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > MaxFileSize)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Sized by the open file, plus one byte that shows a file growing while it is read.
    const qint64 size = file.size();
    if (size > MaxFileSize)
        return false;
    const QByteArray bytes = file.read(size + 1);
    if (bytes.size() > size || file.error() != QFileDevice::NoError)
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !valid(document.object()))
        return false;
    // Assigned only after every check, so a failed read leaves the caller's object as it was.
    settings = document.object();
    return true;
}

bool ProfileSettings::write(const QString& path, const QJsonObject& settings)
{
    return writeBytes(path, serialized(settings));
}

bool ProfileSettings::load(const QString& path, const QStringList& legacyPaths, QJsonObject& settings, QString& error)
{
    if (!makeParentFolder(path)) {
        error = QStringLiteral("Не удалось открыть папку профиля");
        return false;
    }
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!takeLock(lock, error))
        return false;

    if (read(path, settings))
        return true;

    const QString backup = path + BackupSuffix;
    if (read(backup, settings)) {
        // The unreadable file is copied aside under a unique name before it is replaced. If that
        // copy fails, loading stops and the file stays in place; a file that is simply missing
        // needs no copy.
        if (exists(path) &&
            !copyOwnerOnly(path, path + QStringLiteral(".damaged-") + QUuid::createUuid().toString(QUuid::WithoutBraces))) {
            error = QStringLiteral("Не удалось сохранить повреждённый файл профиля");
            return false;
        }
        if (!write(path, settings)) {
            error = QStringLiteral("Не удалось восстановить профиль из резервной копии");
            return false;
        }
        return true;
    }

    // Files that exist but cannot be read must not pass for a fresh installation, which would give
    // the caller empty settings to start a new profile with.
    if (exists(path) || exists(backup)) {
        error = QStringLiteral("Не удалось прочитать профиль и его резервную копию. Новый профиль не создан");
        return false;
    }

    // Fresh installation: migrate from the first legacy location that has anything, and only from it.
    for (const QString& legacy : legacyPaths) {
        if (legacy == path || (!exists(legacy) && !exists(legacy + BackupSuffix)))
            continue;
        QJsonObject migrated;
        // A legacy place that has files but none readable ends the load. With a damaged first
        // place and a good second one, the second is not tried, so an older profile does not
        // quietly take over.
        if (!read(legacy, migrated) && !read(legacy + BackupSuffix, migrated)) {
            error = QStringLiteral("Не удалось перенести прежний профиль. Исходный файл сохранён");
            return false;
        }
        const QByteArray bytes = serialized(migrated);
        // The legacy files are only read and stay where they are. If just the backup fails here,
        // the next load finds the file at path and reads it.
        if (!writeBytes(path, bytes) || !writeBytes(backup, bytes)) {
            error = QStringLiteral("Не удалось сохранить перенесённый профиль");
            return false;
        }
        settings = migrated;
        return true;
    }

    // Nothing is written on a first start. The empty object does not pass valid(), so the caller
    // has to add at least a nickname before saving it.
    settings = QJsonObject();
    return true;
}

bool ProfileSettings::save(const QString& path, const QJsonObject& settings, QString& error)
{
    if (!valid(settings) || !makeParentFolder(path)) {
        error = QStringLiteral("Не удалось сохранить профиль и настройки");
        return false;
    }
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!takeLock(lock, error))
        return false;

    // Stays empty when there is no file yet, and then the identity check below has nothing to
    // compare.
    QJsonObject stored;
    if (exists(path) && !read(path, stored)) {
        error = QStringLiteral("Файл профиля повреждён. Перезапустите клиент для восстановления резервной копии");
        return false;
    }
    const QJsonValue storedId = stored.value(QStringLiteral("profileId"));
    // Once the file carries an id, both id and secret must equal the ones being saved; settings
    // without an id are refused too, since a missing value differs from a string. A file with no
    // id accepts any valid profile, which lets a later save add one.
    if (storedId.isString() && !storedId.toString().isEmpty() &&
        (storedId != settings.value(QStringLiteral("profileId")) ||
         stored.value(QStringLiteral("profileSecret")) != settings.value(QStringLiteral("profileSecret")))) {
        error = QStringLiteral("Сохранённый профиль изменился. Перезапустите клиент");
        return false;
    }

    const QByteArray bytes = serialized(settings);
    // The main file goes first: if it fails, the backup is not touched and keeps the earlier
    // state. If only the backup fails, the main file already holds the new settings although the
    // result is false.
    if (!writeBytes(path, bytes) || !writeBytes(path + BackupSuffix, bytes)) {
        error = QStringLiteral("Не удалось сохранить настройки и резервную копию профиля");
        return false;
    }
    return true;
}
