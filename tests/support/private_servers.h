#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <utility>

// Display and audio servers of a test's own, for tests that change what is global to a server
// (injected keys, the active window, killing the server) or that must hear only their own
// streams. Each is stopped by its process id when the object goes.
namespace testsupport {

class PrivateDisplay
{
public:
    ~PrivateDisplay();
    // Ends whatever runs on the display, and the display itself.
    void stop();
    // Starts Xvfb (and openbox when `windowManager`, and the tray host trayer when `tray`);
    // false when one of them does not come up.
    bool start(bool windowManager, bool tray = false);
    // Ends the tray host: the display has no system tray any more.
    void stopTray();
    // Splits the screen into RandR monitors of these names and areas, the first holding the
    // screen's output (so it is the primary); false when xrandr fails. Qt reads the monitors when
    // the application connects: call this before.
    bool setMonitors(const QList<std::pair<QString, QRect>>& monitors);
    // ":N", for DISPLAY.
    QString name() const { return displayName; }

    // The screen's size, read by start().
    QSize screenSize{1280, 720};

private:
    QProcess xvfb;
    QProcess openbox;
    QProcess trayer;
    QString displayName;
};

// A private server of the PulseAudio protocol: PulseAudio, or PipeWire with WirePlumber and
// pipewire-pulse when QUORLANE_AUDIO_SERVER says "pipewire" (scripts/test runs the device tests
// on both). Its processes end with the object, with kill(), or with the test however it ends.
class PrivatePulse
{
public:
    ~PrivatePulse();
    // "pipewire" or "pulseaudio", from QUORLANE_AUDIO_SERVER (PulseAudio when unset).
    static QString serverKind();
    // Starts a server with a 48 kHz stereo null sink "vsink" (the default) and a low-latency
    // stream that keeps it running; sets PULSE_SERVER for this process and its children.
    bool start();
    // Adds another null sink; its name.
    QString addSink(const QString& name, int channels = 2);
    // Adds a source that plays what `master` (a source, e.g. "vsink.monitor") records; its name.
    QString addRemapSource(const QString& master, const QString& name);
    // Runs pactl on this server; what it printed, trimmed (a module's index for load-module).
    QString pactl(const QStringList& arguments) const;
    // Loads a null sink described as `name` + "Speaker", or a source described as `name` + "Mic"
    // that remaps the monitor of the sink `master`; the module's index, empty on failure.
    QString loadSink(const QString& name) const;
    QString loadMic(const QString& name, const QString& master) const;
    // Lines of `pactl list short <what>` on this server.
    QStringList list(const QString& what) const;
    QProcessEnvironment environment() const;
    // Ends every process of the server at once, as a crash would.
    void kill();
    QString server() const { return address; }

private:
    bool startPulseAudio(const QString& socket);
    bool startPipeWire(const QString& socket);
    bool pactlOk(const QStringList& arguments) const;

    QTemporaryDir root;
    // PipeWire's session manager wants a session bus: it gets one of its own.
    QProcess bus;
    QProcess daemon;
    QProcess sessionManager;
    QProcess pulseServer;
    QProcess keeper;
    QString address;
};

// Starts `program` so that it is not this process's descendant; its pid, 0 on failure.
qint64 startForeignProcess(const QString& program, const QStringList& arguments, const QProcessEnvironment& env);
// Ends a process started above and waits (bounded) until it is gone.
void endForeignProcess(qint64 pid);

// A 48 kHz 16-bit stereo WAV file holding a sine of `hz`.
bool writeToneWav(const QString& path, double hz, double seconds, double amplitude = 8000.0);

} // namespace testsupport
