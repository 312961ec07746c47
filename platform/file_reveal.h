#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>

namespace platform {

// Shows a file selected in the desktop's file manager. Callers see this one interface; the
// desktop's backend is installed by default and tests put a fake in its place.
class FileRevealer
{
public:
    virtual ~FileRevealer() = default;
    // `path` names an existing file. False when nothing could be asked to show it.
    virtual bool reveal(const QString& path) = 0;
};

// The file manager's "ShowItems" on the session bus with the file's URI; without a bus, a
// service or a successful reply, the file's folder is opened through QDesktopServices. No
// command line is ever built from the path.
class DesktopFileRevealer : public FileRevealer
{
public:
    DesktopFileRevealer();
    explicit DesktopFileRevealer(const QDBusConnection& bus);
    bool reveal(const QString& path) override;

    static constexpr int CallTimeoutMs = 2000;

private:
    QDBusConnection bus;
};

// Records what it was asked to show and answers with `result`.
class FakeFileRevealer : public FileRevealer
{
public:
    bool reveal(const QString& path) override
    {
        revealed.append(path);
        return result;
    }

    QStringList revealed;
    bool result = true;
};

// The revealer in use: the one installed last, else a process-wide desktop backend.
FileRevealer& fileRevealer();
// Installs `revealer` (not owned; null restores the desktop backend).
void setFileRevealer(FileRevealer* revealer);

} // namespace platform
