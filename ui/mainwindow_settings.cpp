#include "ui/mainwindow.h"

#include "app/profile_settings.h"
#include "shells/chat_view.h"
#include "session/pellwick_controller.h"
#include "shells/video_encoder.h"
#include "ui_mainwindow.h"

#include <QAudioDevice>
#include <QJsonArray>
#include <QMediaDevices>
#include <QStatusBar>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

bool boolOf(const QJsonObject& settings, const char* key, bool fallback)
{
    const QJsonValue value = settings.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// Numbers beyond the int range still clamp to the nearer bound instead of falling back.
int intOf(const QJsonValue& value, int fallback, int low, int high)
{
    const double number = value.toDouble();
    if (!value.isDouble() || !std::isfinite(number))
        return std::clamp(fallback, low, high);
    return int(std::clamp(number, double(low), double(high)));
}

int intOf(const QJsonObject& settings, const char* key, int fallback, int low, int high)
{
    return intOf(settings.value(QLatin1String(key)), fallback, low, high);
}

QString stringOf(const QJsonObject& settings, const char* key, const QString& fallback = {})
{
    const QJsonValue value = settings.value(QLatin1String(key));
    return value.isString() ? value.toString() : fallback;
}

QJsonObject objectOf(const QJsonObject& settings, const char* key)
{
    return settings.value(QLatin1String(key)).toObject();
}

QByteArray bytesOf(const QJsonObject& settings, const char* key)
{
    return QByteArray::fromBase64(stringOf(settings, key).toLatin1());
}

} // namespace

void MainWindow::loadSettings()
{
    QJsonObject settings;
    settingsReady = ProfileSettings::load(settingsPath, legacySettingsPaths, settings, settingsError);
    if (!settingsReady) {
        statusBar()->showMessage(settingsError);
        return;
    }
    if (settings.isEmpty())
        return;

    // The order matters where a rule reads an earlier result.
    ui->nickNameEdit->setText(stringOf(settings, "nickname"));
    controller->setDeafened(boolOf(settings, "deafened", false));
    controller->setMicMuted(boolOf(settings, "micMuted", false));
    noiseSuppression = boolOf(settings, "noiseSuppression", true);
    transmissionMode = intOf(settings, "transmissionMode", 0, INT_MIN, INT_MAX) > 0 ? 1 : 0;
    autoSensitivity = boolOf(settings, "autoSensitivity", true);
    voiceThreshold = intOf(settings, "voiceThreshold", -45, -80, 0);
    pttRelease = intOf(settings, "pttRelease", 200, 0, 1000);
    pttKey = stringOf(settings, "pttKey", QStringLiteral("AltRight"));
    if (Pellwick_Controller::pushToTalkVirtualKey(pttKey) == 0)
        pttKey = QStringLiteral("AltRight");
    overlayProfiles = objectOf(settings, "overlayProfiles");
    musicPreferences = objectOf(settings, "musicPreferences");
    noiseMode = intOf(settings, "noiseMode", noiseSuppression ? 2 : 0, 0, 2);
    noiseSuppression = noiseMode != 0;
    noiseStrength = intOf(settings, "noiseStrength", 50, 0, 100);
    limiterEnabled = boolOf(settings, "limiterEnabled", true);
    echoEnabled = boolOf(settings, "echoEnabled", false);
    startupSound = boolOf(settings, "startupSound", true);
    leaveNotifications = boolOf(settings, "leaveNotifications", true);
    streamNotifications = boolOf(settings, "streamNotifications", true);
    notificationVolume = intOf(settings, "notificationVolume", 20, 0, 100);
    agcEnabled = boolOf(settings, "agcEnabled", true);
    joinNotifications = boolOf(settings, "joinNotifications", true);
    customSounds = objectOf(settings, "customSounds");
    roomId = stringOf(settings, "roomId", QStringLiteral("lobby"));
    roomName = stringOf(settings, "roomName", QStringLiteral("Wendtrop"));
    profileId = stringOf(settings, "profileId");
    profileSecret = stringOf(settings, "profileSecret");
    profileAbout = stringOf(settings, "profileAbout");
    profileAvatar = bytesOf(settings, "profileAvatar");
    micro = stringOf(settings, "micro");
    headph = stringOf(settings, "headph");
    streamQuality = intOf(settings, "streamQuality", 1, 0, 4);
    streamFps = intOf(settings, "streamFps", 30, 1, 144);
    streamEncoder = stringOf(settings, "streamEncoder", QStringLiteral("auto"));
    if (!VideoEncoder::automaticCandidates().contains(streamEncoder))
        streamEncoder = QStringLiteral("auto");
    streamScreen = stringOf(settings, "streamScreen");
    streamBitrate = intOf(settings, "streamBitrate", 0, 0, 20000);
    streamAudio = boolOf(settings, "streamAudio", false);
    inputDeviceId = bytesOf(settings, "inputDeviceId");
    outputDeviceId = bytesOf(settings, "outputDeviceId");
    mutedUsers.clear();
    for (const QJsonValue& user : settings.value(QStringLiteral("mutedUsers")).toArray())
        if (user.isString())
            mutedUsers.insert(user.toString());
    micVolume = intOf(settings, "micVolume", 100, 0, 200);
    outputVolume = intOf(settings, "outputVolume", 100, 0, 200);
    userVolumes.clear();
    profilePreferences = objectOf(settings, "profilePreferences");
    userAliases = objectOf(settings, "userAliases");
    chatView->setDownloadLocations(objectOf(settings, "downloadLocations"));
    if (const QString folder = stringOf(settings, "downloadDirectory"); !folder.isEmpty())
        chatView->downloadDirectory = folder;
    syncAliases();
    const QJsonObject volumes = objectOf(settings, "userVolumes");
    for (auto it = volumes.begin(); it != volumes.end(); ++it)
        userVolumes.insert(it.key(), intOf(it.value(), 100, 0, 200));
}

bool MainWindow::SaveSettings()
{
    if (testMode)
        return true;
    if (!settingsReady) {
        statusBar()->showMessage(settingsError);
        return false;
    }

    QJsonArray muted;
    QStringList sortedMuted(mutedUsers.begin(), mutedUsers.end());
    sortedMuted.sort();
    for (const QString& user : sortedMuted)
        muted.append(user);
    QJsonObject volumes;
    for (auto it = userVolumes.cbegin(); it != userVolumes.cend(); ++it)
        volumes.insert(it.key(), it.value());
    QJsonObject locations;
    for (auto it = chatView->downloadLocations.cbegin(); it != chatView->downloadLocations.cend(); ++it)
        locations.insert(it.key(), it.value());

    const QJsonObject settings{
        {QStringLiteral("nickname"), ui->nickNameEdit->text()},
        {QStringLiteral("micMuted"), controller->micMuted},
        {QStringLiteral("deafened"), controller->deafened},
        {QStringLiteral("noiseSuppression"), noiseSuppression},
        {QStringLiteral("noiseMode"), noiseMode},
        {QStringLiteral("noiseStrength"), noiseStrength},
        {QStringLiteral("transmissionMode"), transmissionMode},
        {QStringLiteral("autoSensitivity"), autoSensitivity},
        {QStringLiteral("voiceThreshold"), voiceThreshold},
        {QStringLiteral("pttKey"), pttKey},
        {QStringLiteral("pttRelease"), pttRelease},
        {QStringLiteral("agcEnabled"), agcEnabled},
        {QStringLiteral("limiterEnabled"), limiterEnabled},
        {QStringLiteral("echoEnabled"), echoEnabled},
        {QStringLiteral("micVolume"), micVolume},
        {QStringLiteral("outputVolume"), outputVolume},
        {QStringLiteral("micro"), micro},
        {QStringLiteral("headph"), headph},
        {QStringLiteral("inputDeviceId"), QString::fromLatin1(inputDeviceId.toBase64())},
        {QStringLiteral("outputDeviceId"), QString::fromLatin1(outputDeviceId.toBase64())},
        {QStringLiteral("startupSound"), startupSound},
        {QStringLiteral("joinNotifications"), joinNotifications},
        {QStringLiteral("leaveNotifications"), leaveNotifications},
        {QStringLiteral("streamNotifications"), streamNotifications},
        {QStringLiteral("notificationVolume"), notificationVolume},
        {QStringLiteral("customSounds"), customSounds},
        {QStringLiteral("roomId"), roomId},
        {QStringLiteral("roomName"), roomName},
        {QStringLiteral("profileId"), profileId},
        {QStringLiteral("profileSecret"), profileSecret},
        {QStringLiteral("profileAbout"), profileAbout},
        {QStringLiteral("profileAvatar"), QString::fromLatin1(profileAvatar.toBase64())},
        {QStringLiteral("streamQuality"), streamQuality},
        {QStringLiteral("streamFps"), streamFps},
        {QStringLiteral("streamEncoder"), streamEncoder},
        {QStringLiteral("streamScreen"), streamScreen},
        {QStringLiteral("streamBitrate"), streamBitrate},
        {QStringLiteral("streamAudio"), streamAudio},
        {QStringLiteral("mutedUsers"), muted},
        {QStringLiteral("userVolumes"), volumes},
        {QStringLiteral("userAliases"), userAliases},
        {QStringLiteral("profilePreferences"), profilePreferences},
        {QStringLiteral("overlayProfiles"), overlayProfiles},
        {QStringLiteral("musicPreferences"), musicPreferences},
        {QStringLiteral("downloadLocations"), locations},
        {QStringLiteral("downloadDirectory"), chatView->downloadDirectory},
    };

    const bool saved = ProfileSettings::save(settingsPath, settings, settingsError);
    if (!saved)
        statusBar()->showMessage(settingsError);
    return saved;
}

void MainWindow::applyLoadedVolumes()
{
    emit controller->SetNoiseSuppression(noiseSuppression);
    controller->setTransmissionOptions(transmissionMode, autoSensitivity, voiceThreshold, pttKey, pttRelease);
    emit controller->SetNoiseMode(noiseMode);
    emit controller->SetNoiseStrength(noiseStrength);
    emit controller->SetAgcEnabled(agcEnabled);
    emit controller->SetLimiterEnabled(limiterEnabled);
    emit controller->SetEchoEnabled(echoEnabled);
    emit sendMicVolume(micVolume / 100.0f);
    emit sendMasterVolume(outputVolume / 100.0f);
}

void MainWindow::setAudioDevicesFromSettings()
{
    auto find = [](const QList<QAudioDevice>& devices, const QByteArray& id, const QString& description) {
        for (const QAudioDevice& device : devices)
            if (!id.isEmpty() && device.id() == id)
                return device;
        for (const QAudioDevice& device : devices)
            if (device.description() == description)
                return device;
        return QAudioDevice();
    };
    if (!micro.isEmpty())
        if (const QAudioDevice device = find(QMediaDevices::audioInputs(), inputDeviceId, micro); !device.isNull())
            emit controller->ChangeMicRequest(device);
    if (!headph.isEmpty())
        if (const QAudioDevice device = find(QMediaDevices::audioOutputs(), outputDeviceId, headph); !device.isNull())
            emit controller->ChangeHeadphRequest(device);
}

void MainWindow::syncAliases()
{
    QHash<QString, QString> aliases;
    for (auto it = userAliases.begin(); it != userAliases.end(); ++it)
        if (const QString alias = it.value().toString(); !alias.isEmpty())
            aliases.insert(it.key(), alias);
    chatView->aliases = aliases;
}
