#pragma once

#include "platform/process_snapshot.h"

#include <QHash>
#include <QList>
#include <QRect>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace platform {

// A top-level window as the desktop shows it.
struct DesktopWindow
{
    quint64 handle = 0;
    quint32 pid = 0;   // 0 when the window names no process
    QRect geometry;    // in root (screen) coordinates
    bool visible = false;
    bool minimised = false;
    quint64 owner = 0; // the window it belongs to (a dialog's main window), 0 for none
    QString title;
};

// What automatic stream-audio discovery looks at: processes, windows and who plays sound.
class DesktopProbe
{
public:
    virtual ~DesktopProbe() = default;
    virtual QHash<ulong, ulong> processParents() = 0;
    virtual ProcessIdentity processIdentity(quint32 pid) = 0;
    virtual quint32 currentProcessId() = 0;
    // Top of the stacking order first.
    virtual QList<DesktopWindow> topLevelWindows() = 0;
    // The window with the keyboard focus, 0 for none.
    virtual quint64 activeWindow() = 0;
    virtual quint32 windowProcess(quint64 window) = 0;
    // Processes with a playback stream that is running and not silent right now.
    virtual QSet<ulong> playingProcesses() = 0;
    // The active window as described above; none without one (or without a display). Asked
    // ten times a second by the in-game overlay: one connection is kept and the questions about
    // the window go out together.
    virtual std::optional<DesktopWindow> foregroundWindow() = 0;
    // Full path of the process's executable, empty when it cannot be read.
    virtual QString executablePath(quint32 pid) = 0;
};

// /proc, the X server (window manager hints when one runs, else the root's children) and
// the audio server's stream peaks.
std::unique_ptr<DesktopProbe> createDesktopProbe();

// Fixed tables for tests.
class FakeDesktopProbe : public DesktopProbe
{
public:
    QHash<ulong, ulong> parents;
    QHash<quint32, ProcessIdentity> identities;
    quint32 ownPid = 1;
    QList<DesktopWindow> windows;
    quint64 active = 0;
    QSet<ulong> playing;

    QHash<ulong, ulong> processParents() override { return parents; }
    ProcessIdentity processIdentity(quint32 pid) override { return identities.value(pid); }
    quint32 currentProcessId() override { return ownPid; }
    QList<DesktopWindow> topLevelWindows() override { return windows; }
    quint64 activeWindow() override { return active; }
    quint32 windowProcess(quint64 window) override
    {
        for (const DesktopWindow& w : windows)
            if (w.handle == window)
                return w.pid;
        return 0;
    }
    QSet<ulong> playingProcesses() override { return playing; }
    std::optional<DesktopWindow> foregroundWindow() override
    {
        for (const DesktopWindow& w : windows)
            if (w.handle == active)
                return w;
        return std::nullopt;
    }
    QString executablePath(quint32 pid) override { return executables.value(pid); }

    QHash<quint32, QString> executables;
};

} // namespace platform
