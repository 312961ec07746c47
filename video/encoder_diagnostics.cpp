/*
 * Keeps the selected encoder's name and a short list of recent failures, and turns them into a
 * hint for the user and a JSON report. One mutex guards the shared name and list, and it is held
 * only while they are copied or changed. The report adds what the NVIDIA driver libraries say,
 * reached through a pointer that tests can redirect.
 */
#include "video/encoder_diagnostics.h"

#include "platform/nvidia_driver.h"

#include <QJsonArray>
#include <QMutexLocker>
#include <QRegularExpression>

#include <atomic>
#include <cstring>

QMutex EncoderDiagnostics::mutex;
QString EncoderDiagnostics::selected;
QStringList EncoderDiagnostics::failures;

namespace {

// Null means the system's libraries. The object is not owned here, so it must outlive its use.
std::atomic<platform::NvidiaDriverLibraries*> driverOverride{nullptr};

platform::NvidiaDriverLibraries& driverLibraries()
{
    platform::NvidiaDriverLibraries* libraries = driverOverride.load();
    return libraries ? *libraries : platform::NvidiaDriverLibraries::system();
}

} // namespace

void EncoderDiagnostics::failed(const QString& name, const QString& error)
{
    // Only the error text is cut to MaxErrorLength, not the name. The list drops its oldest entry
    // first: a ninth failure pushes out the first.
    const QString line = name + QStringLiteral(": ") + error.left(MaxErrorLength);
    QMutexLocker lock(&mutex);
    failures.append(line);
    while (failures.size() > MaxFailures)
        failures.removeFirst();
}

// Tests run from the most specific cause to the most general and the first match wins, whatever
// the order of the failures. Text such as "minimum required Nvidia driver for nvenc is 522.25"
// puts 522.25 into the hint.
QString EncoderDiagnostics::fallbackHint()
{
    QString text;
    {
        QMutexLocker lock(&mutex);
        text = failures.join(QLatin1Char('\n'));
    }

    static const QRegularExpression driverTooOld(QStringLiteral("minimum required Nvidia driver for nvenc is ([0-9.]+)"),
                                                 QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = driverTooOld.match(text);
    if (match.hasMatch())
        return QStringLiteral("NVENC требует драйвер NVIDIA %1 или новее. Обновите драйвер; пока используется программный H.264.")
            .arg(match.captured(1));
    if (text.contains(QLatin1String("nvenc API version"), Qt::CaseInsensitive))
        return QStringLiteral("Драйвер NVIDIA не поддерживает требуемую версию NVENC API. Пока используется программный H.264.");
    if (text.contains(QLatin1String("out of memory"), Qt::CaseInsensitive) ||
        text.contains(QLatin1String("encoder busy"), Qt::CaseInsensitive))
        return QStringLiteral("Не удалось выделить ресурсы аппаратного кодировщика. Закройте другие записи/трансляции и "
                              "повторите запуск; пока используется программный H.264.");
    return QStringLiteral("Аппаратный кодировщик не запустился. Причина сохранена в диагностике; используется программный H.264.");
}

QJsonObject EncoderDiagnostics::snapshot()
{
    QJsonObject result;
    {
        QMutexLocker lock(&mutex);
        result.insert(QStringLiteral("selected"), selected);
        result.insert(QStringLiteral("failures"), QJsonArray::fromStringList(failures));
    }

    // The driver probes run unlocked so that a slow library never holds up the encode thread.
    platform::NvidiaDriverLibraries& driver = driverLibraries();
    // Without a known system directory the report ends here, with neither driver key present.
    if (!driver.systemDirectoryKnown())
        return result;

    quint32 version = 0;
    // An empty status and a non-zero one both report "unavailable". The low four bits hold the
    // minor version and the rest the major: 193 is 12 * 16 + 1 and prints as 12.1.
    const std::optional<int> status = driver.nvEncodeApiGetMaxSupportedVersion(&version);
    result.insert(QStringLiteral("driver_nvenc_api"),
                  status && *status == 0 ? QStringLiteral("%1.%2").arg(version >> 4).arg(version & 15)
                                         : QStringLiteral("unavailable"));

    // Each successful nvmlInit is paired with nvmlShutdown below, even when the version query
    // fails; in that case the key is left out.
    if (driver.managementLibraryLoaded() && driver.nvmlInit() == 0) {
        char buffer[96] = {};
        if (driver.nvmlSystemGetDriverVersion(buffer, sizeof buffer) == 0)
            result.insert(QStringLiteral("nvidia_driver"),
                          QString::fromLatin1(buffer, static_cast<qsizetype>(strnlen(buffer, sizeof buffer))));
        driver.nvmlShutdown();
    }
    return result;
}

void EncoderDiagnostics::setDriverLibrariesForTesting(platform::NvidiaDriverLibraries* libraries)
{
    driverOverride.store(libraries);
}
