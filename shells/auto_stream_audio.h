#pragma once

#include <QString>
#include <QtGlobal>

// Stand-in for the automatic stream-audio source discovery until it lands: the identity type and
// a discovery that finds nothing.
struct StreamAudioTarget
{
    quint32 pid = 0;
    qint64 creationTime = 0;
    QString executablePath;

    bool isEmpty() const { return pid == 0 || creationTime == 0; }
    bool operator==(const StreamAudioTarget& other) const = default;
};

inline StreamAudioTarget discoverStreamAudio(QString const&, quint64)
{
    return {};
}

inline bool streamAudioTargetAlive(StreamAudioTarget const&)
{
    return false;
}
