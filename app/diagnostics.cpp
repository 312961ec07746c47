/*
 * Collects facts about the build, the system, the audio devices and the screens into one JSON
 * object, and writes such an object to disk. The two steps are separate, so a caller can change
 * the report in between, as main does when it empties the screen list on the offscreen platform.
 * The application object must exist before the snapshot, as the screens come from it.
 */
#include "app/diagnostics.h"

#include "app/atomic_file.h"
#include "build_config.h"
#include "video/encoder_diagnostics.h"

#include <QAudioDevice>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMediaDevices>
#include <QScreen>
#include <QSysInfo>

namespace {

// Keeps only the readable description of each device, not its id; no devices give an empty array.
QJsonArray descriptions(const QList<QAudioDevice>& devices)
{
    QJsonArray result;
    for (const QAudioDevice& device : devices)
        result.append(device.description());
    return result;
}

} // namespace

QJsonObject Diagnostics::snapshot()
{
    QJsonArray screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect geometry = screen->geometry();
        // The geometry is in device-independent pixels: a screen 3840 pixels wide at scale 2 is
        // reported as width 1920, scale 2.
        screens.append(QJsonObject{{QStringLiteral("width"), geometry.width()},
                                   {QStringLiteral("height"), geometry.height()},
                                   {QStringLiteral("scale"), screen->devicePixelRatio()}});
    }

    return QJsonObject{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("version"), QStringLiteral(QUORLANE_VERSION)},
        {QStringLiteral("build"), QStringLiteral(QUORLANE_BUILD_ID)},
        {QStringLiteral("utc"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
        {QStringLiteral("qt"), QString::fromLatin1(qVersion())},
        {QStringLiteral("os"), QSysInfo::prettyProductName()},
        {QStringLiteral("architecture"), QSysInfo::currentCpuArchitecture()},
        {QStringLiteral("protocol"), 2},
        {QStringLiteral("video_format"), QStringLiteral("H.264")},
        {QStringLiteral("audio_inputs"), descriptions(QMediaDevices::audioInputs())},
        {QStringLiteral("audio_outputs"), descriptions(QMediaDevices::audioOutputs())},
        {QStringLiteral("screens"), screens},
        {QStringLiteral("automatic_updates"), true},
        {QStringLiteral("video_encoder"), EncoderDiagnostics::snapshot()},
    };
}

bool Diagnostics::writeReport(const QString& path, const QJsonObject& report)
{
    return saveFileAtomically(path, QJsonDocument(report).toJson(QJsonDocument::Indented));
}
