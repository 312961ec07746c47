// Page actions of the voice bar and the voice settings: the three buttons, the microphone check,
// trial sounds and gains, storing every voice setting, and the notification sounds.
#include "ui/quorlane_shell.h"

#include "session/pellwick_controller.h"
#include "ui/custom_sound.h"
#include "ui/mainwindow.h"
#include "ui/native_dialogs.h"
#include "webui/page_action.h"

#include <QMediaDevices>
#include <QPointer>
#include <QPushButton>
#include <QSoundEffect>
#include <QUrl>

namespace {

// Applies the page's voice and sound actions to the main window, the controller and the
// notification effects. voiceAction picks the work by name; trial changes go out as signals
// without being stored, while saveVoice stores a whole set of options and applies it. A voice edit
// begins with beginVoice, which holds back push to talk, and must end with saveVoice or
// cancelVoice to release it. The table of sounds links a page's sound name to its effect and
// built-in file for choosing and resetting.
struct SoundRow
{
    QLatin1String name;
    // A pointer to a member, not to an effect, so the table can be constant and the effect is
    // looked up in the window at the moment of use.
    QSoundEffect* MainWindow::*effect;
    QLatin1String builtIn;
};

constexpr SoundRow Sounds[] = {
    {QLatin1String("join"), &MainWindow::joinEffect, QLatin1String("join-soft.wav")},
    {QLatin1String("leave"), &MainWindow::leaveEffect, QLatin1String("leave-soft.wav")},
    {QLatin1String("stream"), &MainWindow::streamEffect, QLatin1String("stream-start.wav")},
    {QLatin1String("ping"), &MainWindow::pingEffect, QLatin1String("hey.wav")},
};

// Finds a row by exact name, or returns null for an unknown one. The row lies in the constant
// table, so the pointer stays valid even while a dialog is open.
const SoundRow* soundNamed(const QString& name)
{
    for (const SoundRow& row : Sounds)
        if (name == row.name)
            return &row;
    return nullptr;
}

// Reads a whole percentage from 0 to `high`. Callers divide by 100: 20 becomes volume 0.2, and
// gains allow 200, which is a factor of 2.
int percentOption(const QJsonObject& options, const char* key, int fallback, int high)
{
    return PageAction::integer(options, QLatin1String(key), fallback, 0, high);
}

} // namespace

// Returns true when the name belongs to this group, even if the action had nothing to do, and
// false for a name it doesn't know.
bool QuorlaneShell::voiceAction(const QString& name, const QJsonObject& action)
{
    MainWindow* window = mainWindow;
    Pellwick_Controller* controller = window->controller;
    const QJsonObject options = PageAction::object(action, QLatin1String("options"));

    if (name == QLatin1String("mic")) {
        // Clicking the real button runs the same handling as a user's click, and a disabled button
        // ignores it.
        micButton->click();
    } else if (name == QLatin1String("deafen")) {
        headphonesButton->click();
    } else if (name == QLatin1String("disconnect")) {
        disconnectButton->click();
    } else if (name == QLatin1String("voiceTest") || name == QLatin1String("startVoiceMonitor")) {
        // Both names start the monitor with the same options; the second argument tells a voice
        // test from plain monitoring.
        startVoiceMonitor(options, name == QLatin1String("voiceTest"));
    } else if (name == QLatin1String("stopVoiceTest") || name == QLatin1String("stopVoiceMonitor")) {
        stopVoiceMonitor();
    } else if (name == QLatin1String("updateVoiceMonitor")) {
        updateVoiceMonitor(options);
    } else if (name == QLatin1String("previewSound")) {
        const QString sound = PageAction::text(action, QLatin1String("sound"));
        QSoundEffect* effect = sound == QLatin1String("leave")    ? window->leaveEffect
                               : sound == QLatin1String("stream") ? window->streamEffect
                                                                  : window->joinEffect;
        if (effect) {
            effect->setVolume(percentOption(action, "volume", 20, 100) / 100.0);
            effect->play();
        }
    } else if (name == QLatin1String("previewGains")) {
        // Heard at once but not written to the window's volumes, which is what lets cancelVoice
        // bring the old gains back.
        emit controller->SetMasterGain(percentOption(action, "output", 100, 200) / 100.0f);
        emit controller->SetMicGain(percentOption(action, "input", 100, 200) / 100.0f);
    } else if (name == QLatin1String("beginVoice")) {
        // Keeps the push to talk key from acting while the settings are being edited.
        controller->suppressPushToTalk(true);
    } else if (name == QLatin1String("cancelVoice")) {
        stopVoiceMonitor();
        controller->suppressPushToTalk(false);
        // Sends the stored volumes again to replace previewed gains. A stored 150 goes out as 1.5.
        emit controller->SetMasterGain(window->outputVolume / 100.0f);
        emit controller->SetMicGain(window->micVolume / 100.0f);
    } else if (name == QLatin1String("saveVoice")) {
        saveVoice(options);
    } else if (name == QLatin1String("resetSound")) {
        resetSound(PageAction::text(action, QLatin1String("sound")));
    } else if (name == QLatin1String("chooseSound")) {
        chooseSound(PageAction::text(action, QLatin1String("sound")));
    } else {
        return false;
    }
    return true;
}

// Stores all voice settings and passes them to the audio side. Most missing options take a fixed
// default rather than the current value, so the page must send the full set, not just what
// changed.
void QuorlaneShell::saveVoice(const QJsonObject& o)
{
    MainWindow* w = mainWindow;
    Pellwick_Controller* controller = w->controller;
    // The check is ended before its devices and processing settings change.
    stopVoiceMonitor();

    // Here the current value is the fallback, so a page that doesn't send this option leaves it
    // alone.
    w->startupSound = PageAction::flag(o, QLatin1String("startupSound"), w->startupSound);
    if (!w->startupSound)
        w->stopStartupSound();
    w->transmissionMode = PageAction::integer(o, QLatin1String("transmissionMode"), 0, 0, 1) > 0 ? 1 : 0;
    w->autoSensitivity = PageAction::flag(o, QLatin1String("autoSensitivity"), true);
    w->voiceThreshold = PageAction::integer(o, QLatin1String("voiceThreshold"), -45, -80, 0);
    const QString key = PageAction::text(o, QLatin1String("pttKey"));
    // A name with no virtual key gives 0 and would leave push to talk without a usable key, so
    // "AltRight" is stored instead.
    w->pttKey = Pellwick_Controller::pushToTalkVirtualKey(key) == 0 ? QStringLiteral("AltRight") : key;
    w->pttRelease = PageAction::integer(o, QLatin1String("pttRelease"), 200, 0, 1000);
    controller->setTransmissionOptions(w->transmissionMode, w->autoSensitivity, w->voiceThreshold, w->pttKey, w->pttRelease);
    // Released after the new options are set, so push to talk resumes with the new key and mode.
    controller->suppressPushToTalk(false);

    w->noiseMode = PageAction::integer(o, QLatin1String("noise"), 2, 0, 2);
    // Derived from the mode so the two can't disagree: 0 is off, 1 and 2 are on.
    w->noiseSuppression = w->noiseMode != 0;
    w->noiseStrength = percentOption(o, "noiseStrength", 50, 100);
    w->agcEnabled = PageAction::flag(o, QLatin1String("agc"), true);
    w->echoEnabled = PageAction::flag(o, QLatin1String("echo"), false);
    w->limiterEnabled = PageAction::flag(o, QLatin1String("limiter"), true);
    w->leaveNotifications = PageAction::flag(o, QLatin1String("notifyLeave"), true);
    w->streamNotifications = PageAction::flag(o, QLatin1String("notifyStream"), true);
    w->notificationVolume = percentOption(o, "notificationVolume", 20, 100);
    emit controller->SetEchoEnabled(w->echoEnabled);
    emit controller->SetLimiterEnabled(w->limiterEnabled);
    emit controller->SetNoiseMode(w->noiseMode);
    emit controller->SetNoiseStrength(w->noiseStrength);
    emit controller->SetAgcEnabled(w->agcEnabled);

    // These handlers take a factor, not a percentage, so 100 is passed as 1.0.
    w->onMicVolumeChanged(percentOption(o, "micGain", 100, 200) / 100.0f);
    w->onOutputVolumeChanged(percentOption(o, "outputGain", 100, 200) / 100.0f);
    w->joinNotifications = PageAction::flag(o, QLatin1String("notifications"), false);

    // An id that names no present device changes nothing.
    const QByteArray input = QByteArray::fromBase64(PageAction::text(o, QLatin1String("input")).toLatin1());
    if (!input.isEmpty())
        for (const QAudioDevice& device : QMediaDevices::audioInputs())
            if (device.id() == input) {
                w->onInputDeviceChanged(device);
                emit controller->ChangeMicRequest(device);
            }
    const QByteArray output = QByteArray::fromBase64(PageAction::text(o, QLatin1String("output")).toLatin1());
    if (!output.isEmpty())
        for (const QAudioDevice& device : QMediaDevices::audioOutputs())
            if (device.id() == output) {
                w->onOutputDeviceChanged(device);
                emit controller->ChangeHeadphRequest(device);
            }
    // Saved once at the end, after the device choices, so one write covers everything above.
    w->SaveSettings();
}

// Goes back to the built-in sound. An unknown name or an effect that doesn't exist leaves the
// settings untouched.
void QuorlaneShell::resetSound(const QString& sound)
{
    MainWindow* w = mainWindow;
    const SoundRow* row = soundNamed(sound);
    if (!row || !(w->*row->effect))
        return;
    // The custom entry is removed before saving, so the saved settings no longer name the file.
    // For "ping" the source becomes qrc:/sounds/hey.wav.
    w->customSounds.remove(row->name);
    (w->*row->effect)->setSource(QUrl(QStringLiteral("qrc:/sounds/") + row->builtIn));
    w->SaveSettings();
    pushNotice(QStringLiteral("Восстановлен стандартный звук"));
}

// Lets the user pick a WAV file for one notification. The old sound stays in use until the import
// has succeeded, so a cancelled dialog or a failed import changes nothing.
void QuorlaneShell::chooseSound(const QString& sound)
{
    const SoundRow* row = soundNamed(sound);
    if (!row || !(mainWindow->*row->effect))
        return;
    // The shell may be destroyed while the dialog is open. The check after it must come before any
    // use of a member.
    QPointer<QuorlaneShell> alive(this);
    const QString path = nativeDialogs().chooseFile(mainWindow, QStringLiteral("Звук уведомления"), QString(),
                                                    QStringLiteral("Звук WAV (*.wav)"));
    // The dialog ran the event loop: take the window's state as it is now.
    if (!alive || path.isEmpty())
        return;
    const CustomSoundImport copy = importCustomSound(path, customSoundFolder());
    switch (copy.outcome) {
    case CustomSoundImport::Outcome::Unreadable:
        pushNotice(QStringLiteral("Выберите WAV-файл размером до 10 МБ"));
        return;
    case CustomSoundImport::Outcome::NotWav:
        pushNotice(QStringLiteral("Этот файл не является WAV-аудио"));
        return;
    case CustomSoundImport::Outcome::SaveFailed:
        pushNotice(QStringLiteral("Не удалось сохранить звук"));
        return;
    case CustomSoundImport::Outcome::Saved:
        break;
    }
    MainWindow* w = mainWindow;
    // Read again because the effect checked before the dialog may have been removed or replaced
    // meanwhile.
    QSoundEffect* effect = w->*row->effect;
    if (!effect)
        return;
    // The path of the imported copy is stored, not the one the user picked, so moving or deleting
    // the original later does no harm.
    w->customSounds.insert(row->name, copy.path);
    effect->setSource(QUrl::fromLocalFile(copy.path));
    w->SaveSettings();
    pushNotice(QStringLiteral("Свой звук сохранён"));
}
