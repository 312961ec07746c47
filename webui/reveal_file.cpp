/*
 * Hands the platform's revealer an absolute path with native separators, once the path proves to
 * name a file.
 */
#include "webui/reveal_file.h"

#include "platform/file_reveal.h"

#include <QDir>
#include <QFileInfo>

bool revealDownloadedFile(const QString& path)
{
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isFile())
        return false;
    return platform::fileRevealer().reveal(QDir::toNativeSeparators(file.absoluteFilePath()));
}
