#pragma once

#include <QHash>
#include <QPoint>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QWindow>

namespace testsupport {

// Runs the pattern window helper as a process of its own, so that its window belongs to another
// process as a real capture source would. The process is killed by its pid when this ends.
class PatternWindowProcess
{
public:
    // With `reportDraws` the helper tells when it painted each frame (takeDrawTimes); with `busy`
    // every frame carries a patch of fresh noise.
    PatternWindowProcess(QSize size, QPoint position, int fps = 30, bool reportDraws = false, bool busy = false);
    ~PatternWindowProcess();
    PatternWindowProcess(const PatternWindowProcess&) = delete;
    PatternWindowProcess& operator=(const PatternWindowProcess&) = delete;

    // A title for the window, before start(): windows without one are not offered for sharing.
    void setTitle(const QString& title) { m_arguments << QStringLiteral("--title") << title; }
    // Starts the helper and waits until its window shows the first frame.
    bool start(int timeoutMs = 15000);
    WId window() const { return m_window; }
    qint64 pid() const { return m_process.processId(); }
    // Sends one command ("hide", "show", "freeze", "go", "slow") and waits until it took effect.
    bool command(const QString& command, int timeoutMs = 10000);
    // Frame number -> microseconds of the monotonic clock when the helper painted it, for the
    // lines that came since the last call (read without waiting).
    QHash<quint32, qint64> takeDrawTimes();
    // Ends the helper at once (SIGKILL to its pid) and reaps it.
    void kill();

private:
    bool waitForLine(const QString& prefix, QString* rest, int timeoutMs);

    QProcess m_process;
    QStringList m_arguments;
    QByteArray m_output;
    WId m_window = 0;
};

} // namespace testsupport
