/*
 * Writes a whole file through QSaveFile, whose temporary file takes the target's name only in
 * commit(), so an early return leaves the old file alone.
 */
#include "app/atomic_file.h"

#include <QSaveFile>

bool saveFileAtomically(const QString& path, const QByteArray& bytes, std::optional<QFileDevice::Permissions> permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (permissions && !file.setPermissions(*permissions))
        return false; // the destructor discards the temporary file
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}
