#pragma once

#include <QHash>
#include <QString>

namespace platform {

// A process as it can be told apart from a later one that got the same id: the start time is
// the kernel's (clock ticks after boot), the path that of its executable, which ends in
// " (deleted)" when the file was replaced or removed since.
struct ProcessIdentity
{
    quint32 pid = 0;
    qint64 startTime = 0;
    QString executablePath;

    bool isEmpty() const { return pid == 0 || startTime == 0; }
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Parent id of every process that could be read, from one pass over /proc.
QHash<ulong, ulong> processParents();

// Empty when the process does not run (a zombie counts as ended) or cannot be read.
ProcessIdentity processIdentity(quint32 pid);

quint32 currentProcessId();

// Full path of the process's executable from /proc, empty when it cannot be read.
QString executablePath(quint32 pid);

// Whether `pid` is `root` or descends from it; 0 is in no tree, and a cycle of parent links
// (ids reused while the snapshot was taken) ends the walk.
bool inProcessTree(ulong pid, ulong root, const QHash<ulong, ulong>& parents);

// Follows one process from the moment it is opened: ended() stays true once that process has
// gone, even when its id is handed to another one.
class ProcessWatch
{
public:
    ProcessWatch() = default;
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // False when the process does not run or is not the one of `identity` (another start time).
    bool open(const ProcessIdentity& identity);
    bool ended();

private:
    int pidfd = -1;
    ProcessIdentity followed;
};

} // namespace platform
