#pragma once

#include <QByteArray>
#include <QString>
#include <QVersionNumber>

// What the update server's manifest says about the release newer than `current`, if any.
struct UpdateManifest
{
    enum class Verdict
    {
        NotNewer,          // nothing to install
        Newer,             // `version` can be installed from `repositoryUrl`
        NotAnObject,       // the body is no JSON object
        InvalidVersion,    // "version" is missing or not dotted numbers only
        InvalidRepository, // a newer release without an https address with a host
    };

    Verdict verdict = Verdict::NotAnObject;
    QString version;       // trimmed, only for Newer
    QString repositoryUrl; // trimmed, only for Newer

    static UpdateManifest evaluate(const QByteArray& body, const QVersionNumber& current);
};
