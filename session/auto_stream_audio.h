#pragma once

#include "platform/desktop_probe.h"

#include <QHash>
#include <QList>
#include <QRect>
#include <QSet>
#include <QString>

// The process whose sound goes with one's own stream, told apart from a later process that got
// the same id by its start time and executable.
struct StreamAudioTarget
{
    quint32 pid = 0;
    qint64 creationTime = 0;
    QString executablePath;

    bool isEmpty() const { return pid == 0 || creationTime == 0; }
    friend bool operator==(const StreamAudioTarget&, const StreamAudioTarget&) = default;
};

// One process seen during discovery.
struct StreamAudioCandidate
{
    StreamAudioTarget target;
    bool playing = false;
    bool foreground = false;
};

// A screen as discovery sees it (the application's screens in practice).
struct StreamAudioScreen
{
    QString name;
    QRect geometry;
    bool primary = false;
};

// What the window walk of one discovery shares.
struct StreamAudioDiscovery
{
    platform::DesktopProbe* probe = nullptr;
    QList<QRect> monitors;
    int monitor = -1; // the chosen screen's; -1: windows on no screen
    quint64 foreground = 0;
    QHash<ulong, ulong> parents;
    QSet<ulong> playing;
    quint32 ownPid = 0;
    QList<StreamAudioCandidate> candidates;
};

// The automatic choice for a stream of `windowId` (when not 0) or of the screen named
// `screenName` (empty: the primary one); empty when there is none.
StreamAudioTarget discoverStreamAudio(QString const& screenName, quint64 windowId);
StreamAudioTarget discoverStreamAudio(platform::DesktopProbe& probe, QList<StreamAudioScreen> const& screens,
                                      QString const& screenName, quint64 windowId);

// Programs never chosen: audio routing and mixing, broadcasting and recording, the desktop
// shell and the audio service.
bool isStreamAudioRouter(QString const& path);

StreamAudioTarget streamAudioIdentity(uint pid);
StreamAudioTarget streamAudioIdentity(platform::DesktopProbe& probe, uint pid);

bool streamAudioTargetAlive(StreamAudioTarget const& target);
bool streamAudioTargetAlive(platform::DesktopProbe& probe, StreamAudioTarget const& target);

bool inTree(ulong pid, ulong root, QHash<ulong, ulong> const& parents);

// One step of the window walk: adds the window's process to the candidates when it counts.
void collectWindow(platform::DesktopWindow const& window, StreamAudioDiscovery& context);
