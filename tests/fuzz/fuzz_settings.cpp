// Settings files as they may be found on disk, fed through the store's load (read, restore from the
// backup, migration) and a save of what it loaded. The input is split at 0x1E into the main file,
// its backup, a legacy file and the legacy backup, in that order; a part that is the single byte
// 0x1F, or is missing, leaves that file absent. Besides crashes it checks what callers rely on: a
// loaded object is empty or valid, and a save that succeeds leaves two identical files that load
// back as the saved object.

#include "app/profile_settings.h"
#include "tests/fuzz/fuzz_application.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void place(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every save syncs to disk; in memory that costs nothing, so the run tries far more inputs.
    static QTemporaryDir root(QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm/fuzz_settings-XXXXXX")
                                                                                : QDir::tempPath() + QStringLiteral("/fuzz_settings-XXXXXX"));
    const QString folder = root.filePath(QStringLiteral("run"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder + QStringLiteral("/legacy"));
    const QString path = folder + QStringLiteral("/settings.json");
    const QString legacy = folder + QStringLiteral("/legacy/settings.json");

    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\x1e');
    const QString files[] = {path, path + QStringLiteral(".bak"), legacy, legacy + QStringLiteral(".bak")};
    for (qsizetype i = 0; i < parts.size() && i < 4; ++i)
        if (parts.at(i) != "\x1f")
            place(files[i], parts.at(i));

    QJsonObject settings;
    QString error;
    if (!ProfileSettings::load(path, {legacy}, settings, error) || settings.isEmpty())
        return 0;
    if (!ProfileSettings::valid(settings))
        std::abort();

    if (ProfileSettings::save(path, settings, error)) {
        QJsonObject reloaded;
        if (readAll(path) != readAll(path + QStringLiteral(".bak")) || !ProfileSettings::read(path, reloaded) || reloaded != settings)
            std::abort();
    }
    return 0;
}
