#pragma once

#include <QJsonObject>
#include <QString>

// The metadata-only report for the developers: versions, devices, screens, encoder state.
// Never a message, a nickname, a profile identity or a secret.
class Diagnostics
{
public:
    Diagnostics() = delete;

    // Reads system facts and constants only: opens no device and touches no network.
    static QJsonObject snapshot();

    // Indented JSON through a save file; on false nothing is left at `path`.
    static bool writeReport(const QString& path, const QJsonObject& report);
};
