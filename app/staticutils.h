#pragma once

#include <QString>
#include <QStringList>

// Facts about the machine for debugging; nothing in the client depends on them.
class StaticUtils
{
public:
    StaticUtils() = delete;

    static bool isValid();
    static QString GetCPUName();
    static QStringList GetVideoCardName();
    // Both write to the toolkit's debug output, not to the application log.
    static bool getAllAudio();
    static bool getAllWindows();
};
