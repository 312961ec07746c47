/*
 * Builds browser profile paths out of hashes, so a folder name of any length or alphabet becomes a
 * fixed 64-character component. The chosen settings folder is process-wide state: directory()
 * reads it through settingsKey() on each call, so the paths it returns change once another folder
 * is set.
 */
#include "webui/web_view_data.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// One process, one profile: written once by the main window before any browser exists.
QString g_settingsFolder;

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace

QString WebViewData::installationKey()
{
    return sha256Hex(QDir::cleanPath(QCoreApplication::applicationDirPath()).toCaseFolded());
}

void WebViewData::setSettingsFolder(const QString& folder)
{
    // QDir of an empty string means the current directory, so empty is kept apart to go on meaning
    // the default folder.
    g_settingsFolder = folder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).absolutePath());
}

QString WebViewData::settingsKey()
{
    return g_settingsFolder.isEmpty() ? QString() : sha256Hex(g_settingsFolder);
}

QString WebViewData::directory(const QString& name)
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (location.isEmpty())
        return {};
    const QDir base(location);
    const QString key = installationKey();
    const QString profile = settingsKey();
    if (!profile.isEmpty())
        return base.filePath(QStringLiteral("Quorlane/webview/%1/settings/%2/%3").arg(key, profile, name));
    const QString legacy = base.filePath(QStringLiteral("Ostrevan/webview/") + key + QLatin1Char('/') + name);
    // A plain file of that name does not count and falls through to the current path.
    if (QFileInfo(legacy).isDir())
        return legacy;
    return base.filePath(QStringLiteral("Quorlane/webview/") + key + QLatin1Char('/') + name);
}
