/*
 * Moves the window's settings between a JSON object on disk and the live state: window members,
 * the nickname field, the controller and the chat view. A single table pairs each key with a load
 * and a save function, so reading and writing walk the same list. loadSettings has to run first,
 * because it sets settingsReady, and outside test mode SaveSettings refuses to write until that
 * flag is true. applyLoadedVolumes then passes the audio values on, since loading a plain row
 * changes nothing but a member.
 */
#include "ui/mainwindow.h"

#include "app/json_read.h"
#include "app/profile_settings.h"
#include "app/settings_keys.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "video/video_codec.h"
#include "ui_mainwindow.h"

#include <QAudioDevice>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMediaDevices>
#include <QStatusBar>

#include <climits>
#include <functional>
#include <vector>

namespace {

// A missing key or a value of another type gives an empty object, so callers can iterate over the
// result without a check.
QJsonObject objectOf(const QJsonObject& settings, const char* key)
{
    return settings.value(QLatin1String(key)).toObject();
}

// JSON has no binary type, so bytes travel as Base64 text. The decoder skips characters outside
// the Base64 alphabet instead of failing, so damaged text yields other bytes, not an error.
QByteArray bytesOf(const QJsonObject& settings, const char* key)
{
    return QByteArray::fromBase64(jsonText(settings, QLatin1String(key)).toLatin1());
}

// One row per settings key: how it is loaded into the window and saved from it. Loading runs the
// rows in order (a rule may read an earlier result); saving writes every row.
struct SettingRow
{
    // Borrowed pointer: the name must outlive the table, which is static and stays until the
    // program ends.
    const char* key;
    std::function<void(MainWindow&, const QJsonObject&)> load;
    std::function<QJsonValue(const MainWindow&)> save;
};

// Rows for a key kept in one member of the window.
SettingRow row(SettingKeys::Bool key, bool MainWindow::*member)
{
    // The type of the key picks the overload, and the member pointer tells the shared lambdas
    // which field to use. Both are captured by value, because the row outlives this call.
    return {key.name, [key, member](MainWindow& w, const QJsonObject& s) { w.*member = jsonBool(s, QLatin1String(key.name), key.fallback); },
            [member](const MainWindow& w) { return QJsonValue(w.*member); }};
}

SettingRow row(SettingKeys::Int key, int MainWindow::*member)
{
    // The range is applied on loading only. Saving writes the member as it stands, so an
    // out-of-range value set at run time is corrected at the next load.
    return {key.name,
            [key, member](MainWindow& w, const QJsonObject& s) { w.*member = jsonNumberClampedToInt(s, QLatin1String(key.name), key.fallback, key.low, key.high); },
            [member](const MainWindow& w) { return QJsonValue(w.*member); }};
}

SettingRow row(SettingKeys::Text key, QString MainWindow::*member)
{
    return {key.name, [key, member](MainWindow& w, const QJsonObject& s) { w.*member = jsonText(s, QLatin1String(key.name), key.defaultValue()); },
            [member](const MainWindow& w) { return QJsonValue(w.*member); }};
}

SettingRow row(SettingKeys::Bytes key, QByteArray MainWindow::*member)
{
    // Saving encodes the bytes to Base64, the exact reverse of bytesOf. The two must change
    // together, or stored values stop loading.
    return {key.name, [key, member](MainWindow& w, const QJsonObject& s) { w.*member = bytesOf(s, key.name); },
            [member](const MainWindow& w) { return QJsonValue(QString::fromLatin1((w.*member).toBase64())); }};
}

SettingRow row(SettingKeys::Object key, QJsonObject MainWindow::*member)
{
    return {key.name, [key, member](MainWindow& w, const QJsonObject& s) { w.*member = objectOf(s, key.name); },
            [member](const MainWindow& w) { return QJsonValue(w.*member); }};
}

// The table is built on the first call and shared afterwards. The rows hold no window; each
// function receives it as an argument.
const std::vector<SettingRow>& settingRows()
{
    namespace K = SettingKeys;
    using W = MainWindow;
    // Keep the noiseSuppression row ahead of the noiseMode row, which reads its result. The
    // transmission mode takes any int and folds it to two states: a stored 5 loads as 1, while 0
    // and -3 load as 0.
    static const std::vector<SettingRow> rows{
        {K::nickname.name, [](W& w, const QJsonObject& s) { w.ui->nickNameEdit->setText(jsonText(s, QLatin1String(K::nickname.name))); },
         [](const W& w) { return QJsonValue(w.ui->nickNameEdit->text()); }},
        {K::deafened.name, [](W& w, const QJsonObject& s) { w.controller->setDeafened(jsonBool(s, QLatin1String(K::deafened.name), K::deafened.fallback)); },
         [](const W& w) { return QJsonValue(w.controller->deafened); }},
        {K::micMuted.name, [](W& w, const QJsonObject& s) { w.controller->setMicMuted(jsonBool(s, QLatin1String(K::micMuted.name), K::micMuted.fallback)); },
         [](const W& w) { return QJsonValue(w.controller->micMuted); }},
        row(K::noiseSuppression, &W::noiseSuppression),
        {K::transmissionMode.name,
         [](W& w, const QJsonObject& s) { w.transmissionMode = jsonNumberClampedToInt(s, QLatin1String(K::transmissionMode.name), K::transmissionMode.fallback, INT_MIN, INT_MAX) > 0 ? 1 : 0; },
         [](const W& w) { return QJsonValue(w.transmissionMode); }},
        row(K::autoSensitivity, &W::autoSensitivity),
        row(K::voiceThreshold, &W::voiceThreshold),
        row(K::pttRelease, &W::pttRelease),
        {K::pttKey.name,
         [](W& w, const QJsonObject& s) {
             // The name is kept only if it maps to a virtual key. A result of 0 means there is no
             // such key, and the default name replaces it.
             w.pttKey = jsonText(s, QLatin1String(K::pttKey.name), K::pttKey.defaultValue());
             if (Pellwick_Controller::pushToTalkVirtualKey(w.pttKey) == 0)
                 w.pttKey = K::pttKey.defaultValue();
         },
         [](const W& w) { return QJsonValue(w.pttKey); }},
        row(K::overlayProfiles, &W::overlayProfiles),
        row(K::musicPreferences, &W::musicPreferences),
        {K::noiseMode.name,
         [](W& w, const QJsonObject& s) {
             // A file without a mode takes its default from the suppression switch loaded earlier:
             // the fallback mode if it was on, 0 if it was off.
             w.noiseMode = jsonNumberClampedToInt(s, QLatin1String(K::noiseMode.name), w.noiseSuppression ? K::noiseMode.fallback : 0, K::noiseMode.low, K::noiseMode.high);
             // From here the mode decides. A mode that loads as 0 turns suppression off even if
             // its own key said true, so the two members cannot disagree after a load.
             w.noiseSuppression = w.noiseMode != 0;
         },
         [](const W& w) { return QJsonValue(w.noiseMode); }},
        row(K::noiseStrength, &W::noiseStrength),
        row(K::limiterEnabled, &W::limiterEnabled),
        row(K::echoEnabled, &W::echoEnabled),
        row(K::startupSound, &W::startupSound),
        row(K::leaveNotifications, &W::leaveNotifications),
        row(K::streamNotifications, &W::streamNotifications),
        row(K::notificationVolume, &W::notificationVolume),
        row(K::agcEnabled, &W::agcEnabled),
        row(K::joinNotifications, &W::joinNotifications),
        row(K::customSounds, &W::customSounds),
        row(K::roomId, &W::roomId),
        row(K::roomName, &W::roomName),
        row(K::profileId, &W::profileId),
        row(K::profileSecret, &W::profileSecret),
        row(K::profileAbout, &W::profileAbout),
        row(K::profileAvatar, &W::profileAvatar),
        row(K::micro, &W::micro),
        row(K::headph, &W::headph),
        row(K::streamQuality, &W::streamQuality),
        row(K::streamFps, &W::streamFps),
        {K::streamEncoder.name,
         [](W& w, const QJsonObject& s) {
             // A stored encoder counts only if it is among the automatic candidates. The default
             // need not be in that list, since failing the check leads to the same default.
             w.streamEncoder = jsonText(s, QLatin1String(K::streamEncoder.name), K::streamEncoder.defaultValue());
             if (!VideoEncoder::automaticCandidates().contains(w.streamEncoder))
                 w.streamEncoder = K::streamEncoder.defaultValue();
         },
         [](const W& w) { return QJsonValue(w.streamEncoder); }},
        row(K::streamScreen, &W::streamScreen),
        row(K::streamBitrate, &W::streamBitrate),
        row(K::streamAudio, &W::streamAudio),
        row(K::inputDeviceId, &W::inputDeviceId),
        row(K::outputDeviceId, &W::outputDeviceId),
        {K::mutedUsers.name,
         [](W& w, const QJsonObject& s) {
             // Clearing first makes the load replace the mutes instead of adding to them. Entries
             // that are not strings are skipped, and repeated names collapse into one.
             w.mutedUsers.clear();
             for (const QJsonValue& user : s.value(QLatin1String(K::mutedUsers.name)).toArray())
                 if (user.isString())
                     w.mutedUsers.insert(user.toString());
         },
         [](const W& w) {
             // The set promises no useful order, so the names are sorted to make the same mutes
             // give the same array at every save.
             QStringList sorted(w.mutedUsers.begin(), w.mutedUsers.end());
             sorted.sort();
             return QJsonValue(QJsonArray::fromStringList(sorted));
         }},
        row(K::micVolume, &W::micVolume),
        row(K::outputVolume, &W::outputVolume),
        row(K::profilePreferences, &W::profilePreferences),
        row(K::userAliases, &W::userAliases),
        {K::downloadLocations.name,
         [](W& w, const QJsonObject& s) { w.chatView->setDownloadLocations(objectOf(s, K::downloadLocations.name)); },
         [](const W& w) {
             // Built from the view's own map, so folders changed there since loading are included.
             QJsonObject locations;
             for (auto it = w.chatView->downloadLocations.cbegin(); it != w.chatView->downloadLocations.cend(); ++it)
                 locations.insert(it.key(), it.value());
             return QJsonValue(locations);
         }},
        {K::downloadDirectory.name,
         [](W& w, const QJsonObject& s) {
             // An absent or empty folder leaves the view's present directory in place, so the path
             // is never replaced by an empty one.
             if (const QString folder = jsonText(s, QLatin1String(K::downloadDirectory.name)); !folder.isEmpty())
                 w.chatView->downloadsDir = folder;
         },
         [](const W& w) { return QJsonValue(w.chatView->downloadsDir); }},
        {K::userVolumes.name,
         [](W& w, const QJsonObject& s) {
             // Old volumes are dropped, then each entry is limited on its own, so one extreme
             // number does not cost the user the other volumes.
             w.userVolumes.clear();
             const QJsonObject volumes = objectOf(s, K::userVolumes.name);
             for (auto it = volumes.begin(); it != volumes.end(); ++it)
                 w.userVolumes.insert(it.key(), jsonNumberClampedToInt(it.value(), K::userVolumes.fallback, K::userVolumes.low, K::userVolumes.high));
         },
         [](const W& w) {
             QJsonObject volumes;
             for (auto it = w.userVolumes.cbegin(); it != w.userVolumes.cend(); ++it)
                 volumes.insert(it.key(), it.value());
             return QJsonValue(volumes);
         }},
    };
    return rows;
}

// What a member reads when the settings could not be loaded: the store's error, the file, and
// what he can do. A damaged file (and backup) is never touched by the client: moving it aside is
// his way to a fresh profile, and meanwhile nothing is saved, so no connection starts.
QString settingsLoadProblem(const QString& error, const QString& path)
{
    QStringList lines{error, QStringLiteral("Файл профиля: %1").arg(QDir::toNativeSeparators(path))};
    // Receives the parsed content, which is not used: only whether each file can be read matters
    // here.
    QJsonObject unused;
    QStringList damaged;
    bool readable = false;
    // The profile and its backup are both tried, because the advice depends on whether either copy
    // still reads.
    for (const QString& file : {path, path + QStringLiteral(".bak")}) {
        const bool ok = ProfileSettings::read(file, unused);
        readable = readable || ok;
        // A file that does not exist is not damaged, so it is not named among those to move away.
        if (!ok && QFileInfo::exists(file))
            damaged.append(QFileInfo(file).fileName());
    }
    // Moving files is advised only when something is damaged and no copy reads. With a damaged
    // profile and a readable backup the text speaks of a restart instead, so the user is not told
    // to put a usable copy aside.
    if (damaged.isEmpty() || readable) {
        lines.append(QStringLiteral("До перезапуска Quorlane настройки не сохраняются и подключиться к серверу нельзя."));
    } else {
        // At most two names are collected, so this flag is enough to choose between singular and
        // plural wording.
        const bool both = damaged.size() > 1;
        lines.append((both ? QStringLiteral("Клиент их не изменял.") : QStringLiteral("Клиент его не изменял.")) +
                     QStringLiteral(" Чтобы начать с новым профилем, закройте Quorlane, перенесите %1 из этой папки в "
                                    "другое место и запустите Quorlane снова.")
                         .arg(damaged.join(QStringLiteral(" и "))));
        lines.append((both ? QStringLiteral("Пока эти файлы на месте") : QStringLiteral("Пока файл на месте")) +
                     QStringLiteral(", настройки не сохраняются и подключиться к серверу нельзя."));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// There are three outcomes: a failed load blocks saving, an empty result keeps the values the
// window already has, and anything else runs every row.
void MainWindow::loadSettings()
{
    QJsonObject settings;
    // The flag is stored before anything else because SaveSettings depends on it. The error text
    // is kept too, and shown again at each refused save.
    settingsReady = ProfileSettings::load(settingsPath, legacySettingsPaths, settings, settingsError);
    if (!settingsReady) {
        settingsProblem = settingsLoadProblem(settingsError, settingsPath);
        statusBar()->showMessage(settingsError);
        return;
    }
    // Success with nothing in it leaves settingsReady true, so a later save can write the first
    // settings.
    if (settings.isEmpty())
        return;
    // A row runs even if its key is absent, which is how a partly filled file gets its default
    // values.
    for (const SettingRow& row : settingRows())
        row.load(*this, settings);
    // Has to follow the loop, so that it works with the aliases just loaded and not the earlier
    // ones.
    syncAliases();
}

bool MainWindow::SaveSettings()
{
    // Test mode reports success without touching the disk, so callers carry on as after a real
    // save.
    if (testMode)
        return true;
    // After a failed load the members do not hold the user's settings, and writing them would
    // replace his profile with other values.
    if (!settingsReady) {
        statusBar()->showMessage(settingsError);
        return false;
    }

    // Starts empty, not from the loaded object, so a key without a row in the table is absent from
    // what is handed over for saving.
    QJsonObject settings;
    for (const SettingRow& row : settingRows())
        settings.insert(QLatin1String(row.key), row.save(*this));
    const bool saved = ProfileSettings::save(settingsPath, settings, settingsError);
    // A failed write leaves settingsReady as it was, so the next call tries again.
    if (!saved)
        statusBar()->showMessage(settingsError);
    return saved;
}

// Call it after loadSettings, or the values sent are those the members had before. The
// controller's mute and deafen states are not repeated here, as their rows set them directly.
void MainWindow::applyLoadedVolumes()
{
    emit controller->SetNoiseSuppression(noiseSuppression);
    controller->setTransmissionOptions(transmissionMode, autoSensitivity, voiceThreshold, pttKey, pttRelease);
    emit controller->SetNoiseMode(noiseMode);
    emit controller->SetNoiseStrength(noiseStrength);
    emit controller->SetAgcEnabled(agcEnabled);
    emit controller->SetLimiterEnabled(limiterEnabled);
    emit controller->SetEchoEnabled(echoEnabled);
    // Percent becomes a factor: 100 gives 1.0 and 50 gives 0.5. The float divisor matters, since
    // integer division would turn 50 into 0.
    emit sendMicVolume(micVolume / 100.0f);
    emit sendMasterVolume(outputVolume / 100.0f);
}
