/*
 * Runs the pattern window helper as a child process and talks to it in lines: commands go to its
 * standard input, and its answers and draw reports gather in m_output. start, command and
 * takeDrawTimes all draw on that one buffer, so their order decides who sees a line. Waiting for
 * an answer consumes the lines ahead of it, draw reports included, while takeDrawTimes removes
 * draw reports and keeps the rest.
 */
#include "tests/support/pattern_window_process.h"

#include <QDeadlineTimer>

namespace testsupport {

PatternWindowProcess::PatternWindowProcess(QSize size, QPoint position, int fps, bool reportDraws, bool busy)
    : m_arguments{QStringLiteral("--size"), QStringLiteral("%1x%2").arg(size.width()).arg(size.height()),
                  QStringLiteral("--pos"), QStringLiteral("%1,%2").arg(position.x()).arg(position.y()),
                  QStringLiteral("--fps"), QString::number(fps)}
{
    if (reportDraws)
        m_arguments << QStringLiteral("--report-draws");
    if (busy)
        m_arguments << QStringLiteral("--busy");
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

PatternWindowProcess::~PatternWindowProcess()
{
    kill();
}

bool PatternWindowProcess::start(int timeoutMs)
{
    m_process.start(QStringLiteral(QUORLANE_PATTERN_WINDOW), m_arguments);
    // This wait and the one for the window line each get the full timeoutMs, so a start can last
    // nearly twice that.
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    QString id;
    if (!waitForLine(QStringLiteral("window "), &id, timeoutMs))
        return false;
    bool ok = false;
    m_window = WId(id.toULongLong(&ok));
    return ok && m_window != 0;
}

bool PatternWindowProcess::command(const QString& command, int timeoutMs)
{
    if (m_process.state() != QProcess::Running)
        return false;
    // The helper answers just the words it knows, so another command ends in a time-out.
    m_process.write((command + QLatin1Char('\n')).toLatin1());
    return waitForLine(QStringLiteral("done ") + command, nullptr, timeoutMs);
}

QHash<quint32, qint64> PatternWindowProcess::takeDrawTimes()
{
    QHash<quint32, qint64> times;
    if (m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(0);
        m_output += m_process.readAllStandardOutput();
    }
    // Whole lines only: one still being written stays for the next call. Other lines stay for
    // waitForLine.
    const qsizetype end = m_output.lastIndexOf('\n') + 1;
    QByteArray rest;
    for (const QByteArray& line : m_output.left(end).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3 && parts.at(0) == "drawn")
            times.insert(parts.at(1).toUInt(), parts.at(2).toLongLong());
        else if (!line.isEmpty())
            rest += line + '\n';
    }
    // With "drawn 7 900", "done hide" and an unfinished "dra" buffered, times gets 7 -> 900 and
    // the buffer keeps "done hide" and "dra".
    m_output = rest + m_output.mid(end);
    return times;
}

void PatternWindowProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(10000);
}

bool PatternWindowProcess::waitForLine(const QString& prefix, QString* rest, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Buffered lines are searched before the deadline and process state, so an answer already
        // read counts even after the helper has ended.
        while (m_output.contains('\n')) {
            const qsizetype end = m_output.indexOf('\n');
            const QString line = QString::fromLatin1(m_output.left(end));
            m_output.remove(0, end + 1);
            if (line.startsWith(prefix)) {
                if (rest)
                    *rest = line.mid(prefix.size());
                return true;
            }
        }
        if (deadline.hasExpired() || m_process.state() != QProcess::Running)
            return false;
        // The floor of 1 ms keeps out -1, which would wait without limit.
        if (m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            m_output += m_process.readAllStandardOutput();
    }
}

} // namespace testsupport
