/*
 * Picks the one process whose sound goes with a screen or window stream. For a window its owning
 * process is looked up and checked directly; for a screen every top-level window passes through
 * collectWindow, which gathers candidate processes in a shared StreamAudioDiscovery. A choice is
 * then made only when it is unambiguous. What is known of the desktop comes through a
 * DesktopProbe, so the same rules run on whichever probe and screens are passed in.
 */
#include "session/auto_stream_audio.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

// The monitor a window lies on: the screen it overlaps most, none when it overlaps none.
int monitorOfWindow(const QList<QRect>& monitors, const QRect& window)
{
    int best = -1;
    qint64 bestArea = 0;
    for (int i = 0; i < monitors.size(); ++i) {
        const QRect overlap = monitors[i].intersected(window);
        // Widened before multiplying, so that the area of a large overlap cannot overflow an int.
        const qint64 area = overlap.isEmpty() ? 0 : qint64(overlap.width()) * overlap.height();
        // Strictly greater, so equal overlaps keep the earlier screen. A window 1000 wide and 600
        // high with 400 columns on screen 0 and 600 on screen 1 scores 240000 and 360000, which
        // gives screen 1.
        if (area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return best;
}

int monitorAtPoint(const QList<QRect>& monitors, const QPoint& point)
{
    for (int i = 0; i < monitors.size(); ++i)
        if (monitors[i].contains(point))
            return i;
    return -1;
}

StreamAudioTarget targetOf(const platform::ProcessIdentity& identity)
{
    if (identity.isEmpty())
        return {};
    return {identity.pid, identity.startTime, identity.executablePath};
}

QList<StreamAudioScreen> applicationScreens()
{
    QList<StreamAudioScreen> screens;
    // Screens exist only under a GUI application. Without one the list stays empty, and discovery
    // for a screen then finds nothing.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens())
        screens.append({screen->name(), screen->geometry(), screen == primary});
    return screens;
}

} // namespace

bool inTree(ulong pid, ulong root, QHash<ulong, ulong> const& parents)
{
    return platform::inProcessTree(pid, root, parents);
}

bool isStreamAudioRouter(QString const& path)
{
    // Lower case and forward slashes let one table serve both path styles: "C:\Apps\OBS64.exe"
    // ends up as the file name "obs64.exe".
    QString normal = path.toLower().replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A program whose file was replaced while it runs still is that program.
    if (normal.endsWith(QLatin1String(" (deleted)")))
        normal.chop(10);
    // Without a slash lastIndexOf gives -1, and mid(0) keeps the whole string.
    const QString file = normal.mid(normal.lastIndexOf(QLatin1Char('/')) + 1);
    // These match on a directory or a part of the file name and so cover whole families of
    // programs. The set below needs the exact file name.
    if (normal.contains(QLatin1String("/steelseries/")) || file.contains(QLatin1String("steelseries"))
        || file.contains(QLatin1String("sonar")) || file.startsWith(QLatin1String("voicemeeter")))
        return true;
    static const QSet<QString> excluded = {
        // Windows: voice effects, the audio engine, broadcasting, the shell and the compositor.
        QStringLiteral("nvbroadcast.exe"), QStringLiteral("nvidia broadcast.exe"), QStringLiteral("audiodg.exe"),
        QStringLiteral("obs64.exe"), QStringLiteral("obs32.exe"), QStringLiteral("explorer.exe"),
        QStringLiteral("shellexperiencehost.exe"), QStringLiteral("applicationframehost.exe"), QStringLiteral("dwm.exe"),
        // Linux: routing and mixing tools.
        QStringLiteral("pavucontrol"), QStringLiteral("pavucontrol-qt"), QStringLiteral("easyeffects"),
        QStringLiteral("pulseeffects"), QStringLiteral("qpwgraph"), QStringLiteral("helvum"), QStringLiteral("carla"),
        QStringLiteral("qjackctl"), QStringLiteral("pasystray"), QStringLiteral("pulsemixer"),
        QStringLiteral("ncpamixer"), QStringLiteral("alsamixer"),
        // Broadcasting and recording.
        QStringLiteral("obs"), QStringLiteral("simplescreenrecorder"), QStringLiteral("kazam"),
        QStringLiteral("vokoscreen"), QStringLiteral("vokoscreenng"), QStringLiteral("gpu-screen-recorder"),
        QStringLiteral("peek"), QStringLiteral("kooha"),
        // The audio server.
        QStringLiteral("pulseaudio"), QStringLiteral("pipewire"), QStringLiteral("pipewire-pulse"),
        QStringLiteral("wireplumber"), QStringLiteral("jackd"), QStringLiteral("jackdbus"),
        // The display server, shells and compositors.
        QStringLiteral("xorg"), QStringLiteral("xwayland"), QStringLiteral("gnome-shell"),
        QStringLiteral("plasmashell"), QStringLiteral("kwin_x11"), QStringLiteral("kwin_wayland"),
        QStringLiteral("mutter"), QStringLiteral("xfwm4"), QStringLiteral("xfdesktop"),
        QStringLiteral("xfce4-panel"), QStringLiteral("cinnamon"), QStringLiteral("marco"),
        QStringLiteral("mate-panel"), QStringLiteral("lxpanel"), QStringLiteral("openbox"),
    };
    return excluded.contains(file);
}

StreamAudioTarget streamAudioIdentity(platform::DesktopProbe& probe, uint pid)
{
    return targetOf(probe.processIdentity(pid));
}

StreamAudioTarget streamAudioIdentity(uint pid)
{
    return targetOf(platform::processIdentity(pid));
}

bool streamAudioTargetAlive(platform::DesktopProbe& probe, StreamAudioTarget const& target)
{
    // A fresh lookup must agree in pid, start time and path, so a later process that was given the
    // same pid does not pass.
    return !target.isEmpty() && streamAudioIdentity(probe, target.pid) == target;
}

bool streamAudioTargetAlive(StreamAudioTarget const& target)
{
    return !target.isEmpty() && streamAudioIdentity(target.pid) == target;
}

void collectWindow(platform::DesktopWindow const& window, StreamAudioDiscovery& context)
{
    // Windows with an owner, such as dialogs, are left out, and so are untitled ones.
    if (!window.visible || window.minimised || window.owner != 0 || window.title.isEmpty())
        return;
    if (monitorOfWindow(context.monitors, window.geometry) != context.monitor)
        return;
    // This process and its descendants never become candidates, so the client's own playback is
    // not picked up as stream sound.
    if (inTree(window.pid, context.ownPid, context.parents))
        return;
    const StreamAudioTarget identity = streamAudioIdentity(*context.probe, window.pid);
    if (identity.isEmpty() || isStreamAudioRouter(identity.executablePath))
        return;
    // Sound may come from a helper process. If the window belongs to pid 100 and its child 140 is
    // playing, walking from 140 up to 100 marks the window's process as playing.
    bool playing = false;
    for (const ulong player : context.playing)
        playing = playing || inTree(player, window.pid, context.parents);
    const bool foreground = window.handle != 0 && window.handle == context.foreground;
    // A process with several windows gets one entry. Only the foreground flag needs merging, since
    // playing depends on the pid and is the same for each of its windows.
    for (StreamAudioCandidate& known : context.candidates) {
        if (known.target == identity) {
            known.foreground = known.foreground || foreground;
            return;
        }
    }
    context.candidates.append({identity, playing, foreground});
}

StreamAudioTarget discoverStreamAudio(platform::DesktopProbe& probe, QList<StreamAudioScreen> const& screens,
                                      QString const& screenName, quint64 windowId)
{
    // One snapshot of the process tree serves the whole discovery, so that all tree checks agree
    // with each other.
    const QHash<ulong, ulong> parents = probe.processParents();
    const quint32 ownPid = probe.currentProcessId();
    // An explicit window settles the choice: its process is returned even while it is silent, and
    // no other process is tried when it is refused.
    if (windowId != 0) {
        const quint32 pid = probe.windowProcess(windowId);
        const StreamAudioTarget identity = streamAudioIdentity(probe, pid);
        if (identity.isEmpty() || inTree(pid, ownPid, parents) || isStreamAudioRouter(identity.executablePath))
            return {};
        return identity;
    }

    const StreamAudioScreen* chosen = nullptr;
    for (const StreamAudioScreen& screen : screens) {
        if (screenName.isEmpty() ? screen.primary : screen.name == screenName) {
            chosen = &screen;
            break;
        }
    }
    if (!chosen)
        return {};

    StreamAudioDiscovery context;
    context.probe = &probe;
    for (const StreamAudioScreen& screen : screens)
        context.monitors << screen.geometry;
    // The index is found by a point one pixel inside the chosen screen. For mirrored screens with
    // equal geometry this gives the first of them, the same one monitorOfWindow gives on a tie.
    context.monitor = monitorAtPoint(context.monitors, chosen->geometry.topLeft() + QPoint(1, 1));
    context.foreground = probe.activeWindow();
    context.parents = parents;
    context.ownPid = ownPid;
    context.playing = probe.playingProcesses();
    for (const platform::DesktopWindow& window : probe.topLevelWindows())
        collectWindow(window, context);

    // Points into context.candidates, which no longer changes once the window walk is over.
    const StreamAudioTarget* single = nullptr;
    int playingCount = 0;
    for (const StreamAudioCandidate& candidate : context.candidates) {
        if (!candidate.playing)
            continue;
        // The foreground process wins at once if it is playing, however many others play too. A
        // silent foreground process has no say.
        if (candidate.foreground)
            return candidate.target;
        ++playingCount;
        single = &candidate.target;
    }
    // With two or more background players there is no telling which one belongs to the stream, so
    // none is chosen.
    return playingCount == 1 ? *single : StreamAudioTarget{};
}

StreamAudioTarget discoverStreamAudio(QString const& screenName, quint64 windowId)
{
    const std::unique_ptr<platform::DesktopProbe> probe = platform::createDesktopProbe();
    return discoverStreamAudio(*probe, applicationScreens(), screenName, windowId);
}
