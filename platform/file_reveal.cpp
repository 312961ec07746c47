/*
 * Asks the desktop's file manager over the session bus to highlight a file, and opens the
 * containing folder when no successful reply comes. Callers reach the backend through one
 * accessor, which prefers an installed replacement over the default built on first use.
 */
#include "platform/file_reveal.h"

#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace platform {

namespace {

FileRevealer* installed = nullptr;

} // namespace

DesktopFileRevealer::DesktopFileRevealer()
    : bus(QDBusConnection::sessionBus())
{
}

DesktopFileRevealer::DesktopFileRevealer(const QDBusConnection& busArg)
    : bus(busArg)
{
}

bool DesktopFileRevealer::reveal(const QString& path)
{
    const QFileInfo info(path);
    // Folders and missing paths stop here, before the bus or the folder fallback is tried.
    if (!info.isFile())
        return false;
    const QString absolute = info.absoluteFilePath();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                           QStringLiteral("/org/freedesktop/FileManager1"),
                                                           QStringLiteral("org.freedesktop.FileManager1"),
                                                           QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
        // Blocks the calling thread for at most CallTimeoutMs; a timeout comes back as an error
        // message, so it also leads to the folder fallback.
        const QDBusMessage reply = bus.call(call, QDBus::Block, CallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
}

FileRevealer& fileRevealer()
{
    if (installed)
        return *installed;
    static DesktopFileRevealer desktop;
    return desktop;
}

void setFileRevealer(FileRevealer* revealer)
{
    installed = revealer;
}

} // namespace platform
