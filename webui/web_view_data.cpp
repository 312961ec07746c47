#include "webui/web_view_data.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString WebViewData::installationKey()
{
    const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath()).toCaseFolded();
    return QString::fromLatin1(QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString WebViewData::directory(const QString& name)
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (location.isEmpty())
        return {};
    const QDir base(location);
    const QString key = installationKey();
    const QString legacy = base.filePath(QStringLiteral("Ostrevan/webview/") + key + QLatin1Char('/') + name);
    if (QFileInfo(legacy).isDir())
        return legacy;
    return base.filePath(QStringLiteral("Quorlane/webview/") + key + QLatin1Char('/') + name);
}
