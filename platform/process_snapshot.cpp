#include "platform/process_snapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cstdio>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

struct StatFields
{
    char state = 0;
    ulong parent = 0;
    qint64 startTime = 0;
};

// /proc/<pid>/stat: the command name is in parentheses and may itself hold spaces and
// parentheses, so the fields are counted from the last ')'.
bool readStat(quint32 pid, StatFields& out)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.read(4096);
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // After the name: state (3), ppid (4), ... starttime (22).
    if (fields.size() < 20 || fields[0].isEmpty())
        return false;
    bool parentOk = false;
    bool startOk = false;
    out.state = fields[0].at(0);
    out.parent = fields[1].toULong(&parentOk);
    out.startTime = fields[19].toLongLong(&startOk);
    return parentOk && startOk;
}

} // namespace

QHash<ulong, ulong> processParents()
{
    QHash<ulong, ulong> parents;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const quint32 pid = entry.toUInt(&ok);
        StatFields stat;
        if (ok && pid != 0 && readStat(pid, stat))
            parents.insert(pid, stat.parent);
    }
    return parents;
}

ProcessIdentity processIdentity(quint32 pid)
{
    StatFields stat;
    if (pid == 0 || !readStat(pid, stat) || stat.state == 'Z' || stat.state == 'X')
        return {};
    const QString path = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (path.isEmpty())
        return {};
    // The start time is read again so a process that ended and whose id was taken while the
    // link was read is not given the newcomer's path.
    StatFields again;
    if (!readStat(pid, again) || again.startTime != stat.startTime)
        return {};
    return {pid, stat.startTime, path};
}

quint32 currentProcessId()
{
    return quint32(::getpid());
}

QString executablePath(quint32 pid)
{
    if (pid == 0)
        return {};
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0 || length >= ssize_t(sizeof target))
        return {};
    return QString::fromLocal8Bit(target, qsizetype(length));
}

bool inProcessTree(ulong pid, ulong root, const QHash<ulong, ulong>& parents)
{
    if (pid == 0 || root == 0)
        return false;
    QSet<ulong> visited;
    ulong current = pid;
    while (true) {
        if (current == root)
            return true;
        if (visited.contains(current))
            return false;
        visited.insert(current);
        const auto it = parents.constFind(current);
        if (it == parents.constEnd() || *it == 0)
            return false;
        current = *it;
    }
}

ProcessWatch::~ProcessWatch()
{
    if (pidfd >= 0)
        ::close(pidfd);
}

bool ProcessWatch::open(const ProcessIdentity& identity)
{
    if (pidfd >= 0) {
        ::close(pidfd);
        pidfd = -1;
    }
    followed = identity;
    if (identity.isEmpty())
        return false;
#ifdef SYS_pidfd_open
    pidfd = int(::syscall(SYS_pidfd_open, pid_t(identity.pid), 0));
#endif
    // Checked after the descriptor exists: from here on it refers to this very process.
    const ProcessIdentity now = processIdentity(identity.pid);
    if (now.isEmpty() || now.startTime != identity.startTime)
        return false;
    return true;
}

bool ProcessWatch::ended()
{
    if (followed.isEmpty())
        return true;
    if (pidfd >= 0) {
        // Readable from the moment the process exits, reaped or not.
        pollfd item{pidfd, POLLIN, 0};
        return ::poll(&item, 1, 0) != 0;
    }
    // Kernels without process descriptors: compare the start time each time.
    const ProcessIdentity now = processIdentity(followed.pid);
    return now.isEmpty() || now.startTime != followed.startTime;
}

} // namespace platform
