#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Guards "settings.json": validation, a lock file around every load and save, atomic writes,
// the ".bak" twin, restore from it (keeping a ".damaged-<uuid>" copy), one-time migration from a
// legacy location and refusal to overwrite another profile identity. Every file it writes holds
// the profile secret and is created owner-only. GUI thread; failures come back as Russian texts.
class ProfileSettings
{
public:
    ProfileSettings() = delete;

    static constexpr qint64 MaxFileSize = 4194304;

    // On false `settings` must be ignored and `error` says why.
    static bool load(const QString& path, const QStringList& legacyPaths, QJsonObject& settings, QString& error);
    static bool save(const QString& path, const QJsonObject& settings, QString& error);

    // One file: at most MaxFileSize bytes, a JSON object, valid. `settings` changes only on true.
    static bool read(const QString& path, QJsonObject& settings);
    // Indented JSON through a save file, owner-only; a failure leaves the previous file untouched.
    // An object whose file would be over MaxFileSize is not written.
    static bool write(const QString& path, const QJsonObject& settings);
    static bool valid(const QJsonObject& settings);
};
