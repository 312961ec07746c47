/*
 * Parses an update manifest and judges it in a fixed order: JSON object, version syntax, newer
 * than current, repository address. The first failed check decides the verdict, so an old release
 * with a bad address is still NotNewer. Version and address are filled in only when every check
 * passes.
 */
#include "app/update_manifest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

UpdateManifest UpdateManifest::evaluate(const QByteArray& body, const QVersionNumber& current)
{
    UpdateManifest result;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return result;
    const QJsonObject manifest = document.object();

    const QString versionText = manifest.value(QStringLiteral("version")).toString().trimmed();
    qsizetype parsedUpTo = 0;
    const QVersionNumber version = QVersionNumber::fromString(versionText, &parsedUpTo);
    // The parse must consume the whole text: "1.2.0-beta" yields 1.2.0 but stops at 5 of 10
    // characters, so it is refused. A missing or non-string value becomes empty text and has no
    // segments.
    if (version.segmentCount() == 0 || parsedUpTo != versionText.size()) {
        result.verdict = Verdict::InvalidVersion;
        return result;
    }
    // Segment by segment; of two that agree as far as the shorter goes, the longer is newer.
    if (QVersionNumber::compare(version, current) <= 0) {
        result.verdict = Verdict::NotNewer;
        return result;
    }

    // What the maintenance tool installs from must come over an authenticated channel.
    const QString repositoryText = manifest.value(QStringLiteral("repositoryUrl")).toString().trimmed();
    const QUrl repository(repositoryText, QUrl::TolerantMode);
    if (!repository.isValid() || repository.host().isEmpty() || repository.scheme() != QLatin1String("https")) {
        result.verdict = Verdict::InvalidRepository;
        return result;
    }
    result.verdict = Verdict::Newer;
    result.version = versionText;
    result.repositoryUrl = repositoryText;
    return result;
}
