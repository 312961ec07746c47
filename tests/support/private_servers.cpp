/*
 * Gives a test an X display and a sound server of its own, started as child processes and ended
 * with the test. The display comes up as Xvfb, then openbox, then the tray host; the sound server
 * is either PulseAudio alone or a D-Bus, PipeWire and WirePlumber stack, both offering a null sink
 * called vsink. Each stage waits for an outward sign of readiness, such as a socket or a window
 * property, before the next one depends on it. Later calls reach the servers through displayName
 * and address, which the two start methods set. The free functions at the end handle detached
 * processes and write a test tone.
 */
#include "tests/support/private_servers.h"

#include <QDataStream>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest/QTest>

#include <csignal>
#include <cstdlib>
#include <xcb/xcb.h>
#include <cmath>
#include <sys/prctl.h>
#include <sys/types.h>

namespace testsupport {

namespace {

// Device tests end with _Exit, and a crashed or timed-out test runs no destructor: the private
// servers are killed by the kernel when the test goes, however it goes.
void diesWithTest(QProcess& process)
{
    // The modifier runs in the child between fork and exec, so it has to be installed before
    // start(). Linux sends this signal when the thread that forked the child ends, not just the
    // whole process, so the servers must be started from a thread that outlives their use.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Whether a client owns the system tray selection of screen 0 on `display`.
bool trayOwned(const QString& display)
{
    // xcb_connect returns an object even when it fails, which is why the error is asked for
    // separately and the disconnect below runs on both paths.
    xcb_connection_t* c = xcb_connect(display.toLatin1().constData(), nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
        const char name[] = "_NET_SYSTEM_TRAY_S0";
        // The length leaves out the terminating zero byte. The 0 before it makes the server create
        // the atom if nobody has used it yet, so a missing tray shows as a selection without an
        // owner.
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (atom) {
            auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            owned = owner && owner->owner != XCB_WINDOW_NONE;
            std::free(owner);
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return owned;
}

} // namespace

PrivateDisplay::~PrivateDisplay()
{
    stop();
}

// Ends the programs in the reverse of their start order, so the clients go before the X server
// they are connected to. Each gets 5 s to leave after SIGTERM and is then killed. Programs not
// running are skipped, so a second call, as from the destructor, does nothing.
void PrivateDisplay::stop()
{
    for (QProcess* p : {&trayer, &openbox, &xvfb}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
}

// Needs a started display, since displayName is what points xrandr at it. Monitors are defined one
// by one and the first failure returns false, with those before it left in place. An empty list
// runs nothing and returns true.
bool PrivateDisplay::setMonitors(const QList<std::pair<QString, QRect>>& monitors)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), displayName);
    // xrandr's geometry is width/mm x height/mm + x + y; 96 dots per inch.
    auto millimetres = [](int pixels) { return int(std::lround(pixels * 25.4 / 96.0)); };
    // An area of 1920x1080 at 0,0 becomes "1920/508x1080/286+0+0": 1920 * 25.4 / 96 is 508 mm, and
    // 285.75 mm rounds to 286.
    for (qsizetype i = 0; i < monitors.size(); ++i) {
        const QRect& area = monitors[i].second;
        QProcess xrandr;
        xrandr.setProcessEnvironment(env);
        xrandr.start(QStringLiteral("xrandr"),
                     {QStringLiteral("--setmonitor"), monitors[i].first,
                      QStringLiteral("%1/%2x%3/%4+%5+%6")
                          .arg(area.width())
                          .arg(millimetres(area.width()))
                          .arg(area.height())
                          .arg(millimetres(area.height()))
                          .arg(area.x())
                          .arg(area.y()),
                      // Xvfb's one output is called "screen"; the monitor that holds it replaces
                      // the output's own monitor.
                      i == 0 ? QStringLiteral("screen") : QStringLiteral("none")});
        if (!xrandr.waitForFinished(10000) || xrandr.exitStatus() != QProcess::NormalExit || xrandr.exitCode() != 0)
            return false;
    }
    return true;
}

// Ends the tray host alone and leaves the X server and openbox running. The tray selection loses
// its owner once the host's connection closes.
void PrivateDisplay::stopTray()
{
    if (trayer.state() == QProcess::NotRunning)
        return;
    trayer.terminate();
    if (!trayer.waitForFinished(5000)) {
        trayer.kill();
        trayer.waitForFinished(5000);
    }
}

// Returns true once everything asked for is up. Without windowManager it returns as soon as the
// display has a number, so tray has no effect then. After a false return, programs already started
// keep running until stop() or the destructor ends them.
bool PrivateDisplay::start(bool windowManager, bool tray)
{
    diesWithTest(xvfb);
    diesWithTest(openbox);
    diesWithTest(trayer);
    // Xvfb writes the display number it picked to the descriptor given; 1 is our pipe. One that
    // ends, or names no display within 30 s on a loaded machine, is started once more, and what
    // it said goes to the test's log.
    QByteArray number;
    for (int attempt = 0; attempt < 2 && !number.contains('\n'); ++attempt) {
        number.clear();
        // With -noreset the server keeps its state when its last client disconnects, which matters
        // because short-lived clients such as xprop and xrandr come and go. The screen is given as
        // width x height x depth, for example 1280x720x24.
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                            QStringLiteral("0"),
                                            QStringLiteral("%1x%2x24").arg(screenSize.width()).arg(screenSize.height()),
                                            QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp"), QStringLiteral("-noreset")});
        // A program that cannot be launched at all, for instance because it is not installed,
        // returns here at once without a second attempt.
        if (!xvfb.waitForStarted(10000))
            return false;
        // Reads without an event loop too: a test may start its display before its application.
        const bool named = QTest::qWaitFor([&] {
            // The newline marks the number as complete: without it, a "1" read so far could be the
            // start of "12".
            xvfb.waitForReadyRead(50);
            number += xvfb.readAllStandardOutput();
            return number.contains('\n') || xvfb.state() == QProcess::NotRunning;
        }, 30000) && number.contains('\n');
        if (!named) {
            qWarning().noquote() << "Xvfb named no display:" << QString::fromLocal8Bit(xvfb.readAllStandardError().right(2000));
            xvfb.kill();
            if (!xvfb.waitForFinished(30000))
                return false;
        }
    }
    if (!number.contains('\n'))
        return false;
    // Output of "99" and a newline becomes the display name ":99".
    displayName = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    if (!windowManager)
        return true;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), displayName);
    openbox.setProcessEnvironment(env);
    openbox.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!openbox.waitForStarted(10000))
        return false;
    // The window manager is up once it has put its hints on the root window.
    QProcess probe;
    probe.setProcessEnvironment(env);
    // xprop runs afresh each round, because one run reports only the state at that moment. Its
    // output contains "window id" once the property is set.
    const bool managed = QTest::qWaitFor([&] {
        probe.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
        probe.waitForFinished(5000);
        return probe.readAllStandardOutput().contains("window id");
    }, 20000);
    // Covers two cases with one value: false when the window manager never showed up, true when it
    // did and no tray is wanted.
    if (!managed || !tray)
        return managed;
    trayer.setProcessEnvironment(env);
    trayer.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                            QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                                            QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"),
                                            QStringLiteral("true"), QStringLiteral("--expand"), QStringLiteral("true")});
    if (!trayer.waitForStarted(10000))
        return false;
    // The tray host is up once it owns the tray selection of screen 0.
    return QTest::qWaitFor([&] { return trayer.state() == QProcess::Running && trayOwned(displayName); }, 20000);
}

PrivatePulse::~PrivatePulse()
{
    kill();
}

// Only the exact value "pipewire" selects PipeWire; an unset variable or other text means
// PulseAudio.
QString PrivatePulse::serverKind()
{
    return qEnvironmentVariable("QUORLANE_AUDIO_SERVER") == QLatin1String("pipewire") ? QStringLiteral("pipewire")
                                                                                      : QStringLiteral("pulseaudio");
}

// Clients go before the servers they use: the keeper stream first and the message bus last. With
// PulseAudio the PipeWire-only processes were never started and are skipped.
void PrivatePulse::kill()
{
    for (QProcess* p : {&keeper, &pulseServer, &sessionManager, &daemon, &bus}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
}

// The test's own environment with PULSE_SERVER replaced, so pactl and pacat reach the private
// server. It is useful only after start() has set address.
QProcessEnvironment PrivatePulse::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), address);
    return env;
}

// For commands where only success counts: true needs a normal exit with code 0 within 10 s. A
// pactl that cannot be started gives false too.
bool PrivatePulse::pactlOk(const QStringList& arguments) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(QStringLiteral("pactl"), arguments);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool PrivatePulse::start()
{
    if (!root.isValid())
        return false;
    const bool pipeWire = serverKind() == QLatin1String("pipewire");
    const QString socket = root.path() + (pipeWire ? QStringLiteral("/pulse/native") : QStringLiteral("/native"));
    // Set before the server is launched, because startPipeWire already calls pactlOk, which takes
    // the address from environment().
    address = QStringLiteral("unix:") + socket;
    if (!(pipeWire ? startPipeWire(socket) : startPulseAudio(socket)))
        return false;
    // From here on, this process and children that inherit its environment use the private server
    // too. A server that failed to start leaves the variable as it was.
    qputenv("PULSE_SERVER", address.toUtf8());
    // An idle PulseAudio null sink runs with a 2 s block; one low-latency stream keeps it
    // responsive (and a PipeWire graph awake).
    diesWithTest(keeper);
    keeper.setProcessEnvironment(environment());
    // /dev/zero is endless silence, so pacat never reaches the end of its input and the stream
    // stays open.
    keeper.setStandardInputFile(QStringLiteral("/dev/zero"));
    keeper.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--latency-msec=10"),
                                           QStringLiteral("--device=vsink"), QStringLiteral("--format=s16le"),
                                           QStringLiteral("--rate=48000"), QStringLiteral("--channels=2")});
    // Exactly one stream is expected, which holds because the server is new and the keeper is its
    // first client.
    if (!keeper.waitForStarted(5000)
        || !QTest::qWaitFor([&] { return list(QStringLiteral("sink-inputs")).size() == 1; }, 10000))
        return false;
    if (pipeWire)
        return true;
    // Ready once the keeper has brought the sink's latency down (below 100 ms).
    return QTest::qWaitFor([&] {
        // A sink still at "configured 2000000 usec" is asked again, while "configured 10000 usec"
        // passes. Only the first match is read, which is enough while vsink is the one sink.
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sinks")});
        p.waitForFinished(10000);
        static const QRegularExpression configured(QStringLiteral("configured (\\d+) usec"));
        const QRegularExpressionMatch m = configured.match(QString::fromUtf8(p.readAllStandardOutput()));
        return m.hasMatch() && m.captured(1).toLongLong() < 100000;
    }, 10000);
}

bool PrivatePulse::startPulseAudio(const QString& socket)
{
    const QString pulse = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (pulse.isEmpty())
        return false;
    diesWithTest(daemon);
    daemon.setProgram(pulse);
    // -n skips the default startup script, so only the two modules named here are loaded.
    // --daemonize=no keeps the server a direct child, which kill() and the death signal depend on.
    // The idle time of -1 stops it from exiting while no client is connected, and auth-anonymous
    // lets clients in without a cookie.
    daemon.setArguments({QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=false"),
                         QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=0"), QStringLiteral("-L"),
                         QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket),
                         QStringLiteral("-L"),
                         QStringLiteral("module-null-sink sink_name=vsink rate=48000 channels=2")});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path());
    daemon.setProcessEnvironment(env);
    daemon.setStandardOutputFile(root.filePath(QStringLiteral("pulseaudio.log")));
    daemon.setStandardErrorFile(root.filePath(QStringLiteral("pulseaudio.log")), QIODevice::Append);
    daemon.start();
    return daemon.waitForStarted(5000) && QTest::qWaitFor([&] { return QFile::exists(socket); }, 10000);
}

bool PrivatePulse::startPipeWire(const QString& socket)
{
    // All four programs are looked up before any is started, so a missing one fails without
    // leaving part of the stack running.
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return false;
    diesWithTest(bus);
    // --nofork keeps the bus a direct child that can be killed, and --print-address=1 writes its
    // address to the pipe read below.
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!bus.waitForStarted(5000))
        return false;
    QByteArray busAddress;
    if (!QTest::qWaitFor([&] {
            bus.waitForReadyRead(50);
            busAddress += bus.readAllStandardOutput();
            return busAddress.contains('\n');
        }, 10000))
        return false;

    // Everything of the server stays in the folder: its sockets, and what WirePlumber would
    // otherwise remember between runs (default devices, stream targets) in the home folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), root.filePath(QStringLiteral("state")));
    // WirePlumber needs a session bus, and this one keeps it off the user's own.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(busAddress.trimmed()));
    // Inherited values would lead these programs to another server or put the PipeWire socket
    // outside the folder, where the wait for pipewire-0 would not find it.
    for (const char* name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    // Each process launched this way shares env and logs to a file named after its program, which
    // helps when a later wait times out.
    const auto launch = [&](QProcess& process, const QString& program) {
        diesWithTest(process);
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(root.filePath(program + QStringLiteral(".log")));
        process.setStandardErrorFile(root.filePath(program + QStringLiteral(".log")), QIODevice::Append);
        process.start(program, {});
        return process.waitForStarted(5000);
    };
    // The order matters: the session manager and the Pulse front end are clients of PipeWire, so
    // its socket has to exist first. For the Pulse socket the file alone is not proof, so pactl
    // info must get an answer as well.
    if (!launch(daemon, QStringLiteral("pipewire"))
        || !QTest::qWaitFor([&] { return QFile::exists(root.filePath(QStringLiteral("pipewire-0"))); }, 10000)
        || !launch(sessionManager, QStringLiteral("wireplumber")) || !launch(pulseServer, QStringLiteral("pipewire-pulse"))
        || !QTest::qWaitFor([&] { return QFile::exists(socket) && pactlOk({QStringLiteral("info")}); }, 10000))
        return false;
    // The default device is the session manager's to set: retried until it is up.
    return pactlOk({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=vsink"),
                  QStringLiteral("rate=48000"), QStringLiteral("channels=2")})
        && QTest::qWaitFor([&] { return pactlOk({QStringLiteral("set-default-sink"), QStringLiteral("vsink")}); }, 10000);
}

// Returns the sink's name, or a null string when loading failed. Its sound can be recorded from
// the source called name plus ".monitor".
QString PrivatePulse::addSink(const QString& name, int channels)
{
    return pactlOk({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + name,
                  QStringLiteral("rate=48000"), QStringLiteral("channels=%1").arg(channels)})
        ? name
        : QString();
}

// master is passed on unchanged, so it has to be a full source name; loadMic, in contrast, takes a
// sink name and adds ".monitor" itself.
QString PrivatePulse::addRemapSource(const QString& master, const QString& name)
{
    return pactlOk({QStringLiteral("load-module"), QStringLiteral("module-remap-source"), QStringLiteral("master=") + master,
                  QStringLiteral("source_name=") + name})
        ? name
        : QString();
}

// Returns what pactl printed without checking its exit code. Errors go to the other channel, so a
// failed command normally gives an empty string.
QString PrivatePulse::pactl(const QStringList& arguments) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(QStringLiteral("pactl"), arguments);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Returns the index of the loaded module, which unload-module takes, and not the sink's name as
// addSink does. The description is passed without quotes, so name should be a single word.
QString PrivatePulse::loadSink(const QString& name) const
{
    return pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + name,
                  QStringLiteral("sink_properties=device.description=") + name + QStringLiteral("Speaker")});
}

QString PrivatePulse::loadMic(const QString& name, const QString& master) const
{
    return pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                  QStringLiteral("master=") + master + QStringLiteral(".monitor"), QStringLiteral("source_name=") + name,
                  QStringLiteral("source_properties=device.description=") + name + QStringLiteral("Mic")});
}

// One entry per object, with its fields separated by tabs. A failed pactl gives an empty list, the
// same as a server with no such objects.
QStringList PrivatePulse::list(const QString& what) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), what});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The process is detached: it outlives the local QProcess and is not tied to the test's end by
// diesWithTest, so the caller has to pass the pid to endForeignProcess. A failed start returns 0,
// which that function ignores.
qint64 startForeignProcess(const QString& program, const QStringList& arguments, const QProcessEnvironment& env)
{
    QProcess p;
    p.setProgram(program);
    p.setArguments(arguments);
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    return p.startDetached(&pid) ? pid : 0;
}

// Waits up to 5 s for the process to be gone. It is no child of this one, so it cannot be waited
// for directly; /proc is watched instead. A killed process not yet reaped keeps its entry there,
// but its exe link no longer resolves, and that counts as ended.
void endForeignProcess(qint64 pid)
{
    // To kill(), 0 means the caller's whole process group and negative numbers mean groups or
    // nearly every process, so neither may reach it.
    if (pid <= 0)
        return;
    ::kill(pid_t(pid), SIGKILL);
    (void)QTest::qWaitFor([pid] { return !QFile::exists(QStringLiteral("/proc/%1/exe").arg(pid))
                                   || QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).isEmpty(); },
                    5000);
}

// Writes a 16-bit stereo PCM file at 48000 Hz. The amplitude is in sample units, so it has to stay
// within 32767 to fit.
bool writeToneWav(const QString& path, double hz, double seconds, double amplitude)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Each frame is two samples of 2 bytes. Half a second gives 24000 frames and 96000 data bytes.
    const quint32 frames = quint32(seconds * 48000);
    const quint32 dataBytes = frames * 4;
    QDataStream out(&file);
    // WAV numbers are little-endian, while QDataStream writes big-endian by default.
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and
    // 8 of the data header make 36, so 96000 data bytes give 96036.
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    // In order: chunk length, PCM format, channels, sample rate, bytes per second (192000), bytes
    // per frame and bits per sample.
    out << quint32(16) << quint16(1) << quint16(2) << quint32(48000) << quint32(48000 * 4) << quint16(4) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (quint32 i = 0; i < frames; ++i) {
        // At 1000 Hz a period is 48 frames: frame 0 is 0 and frame 12 is the positive peak. The
        // same sample goes to both channels.
        const qint16 s = qint16(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / 48000.0)));
        out << s << s;
    }
    return out.status() == QDataStream::Ok;
}

} // namespace testsupport
