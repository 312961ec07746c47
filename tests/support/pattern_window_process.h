#pragma once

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
    PatternWindowProcess(QSize size, QPoint position, int fps = 30);
    ~PatternWindowProcess();
    PatternWindowProcess(const PatternWindowProcess&) = delete;
    PatternWindowProcess& operator=(const PatternWindowProcess&) = delete;

    // Starts the helper and waits until its window shows the first frame.
    bool start(int timeoutMs = 15000);
    WId window() const { return m_window; }
    qint64 pid() const { return m_process.processId(); }
    // Sends one command ("hide", "show", "freeze", "go") and waits until it took effect.
    bool command(const QString& command, int timeoutMs = 10000);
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
