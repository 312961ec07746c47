// Audio devices and volumes: the stored choice matched against the system's lists, following
// device changes, the volume slots and the classic settings dialog.
#include "ui/mainwindow.h"

#include "platform/audio_device_watcher.h"
#include "session/pellwick_controller.h"
#include "ui/audio_settings_page.h"
#include "ui/main_window_style.h"
#include "ui/notification_sound.h"
#include "ui/quorlane_shell.h"
#include "ui_audio_settings_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QMediaDevices>
#include <QPushButton>
#include <QSoundEffect>

#include <algorithm>
#include <cmath>

namespace {

// Keeps the audio state of the window in step with the system's devices and passes choices on to
// the controller. A stored choice is looked up once in Qt's lists by id or description; later
// device notices all lead to refreshAudioDevices, which keeps the chosen device while it is listed
// and otherwise moves to the default. The volume slots store a percent and forward the gain, and
// the classic dialog feeds the same slots and controller signals. The device ids are the shared
// state: a change request goes out on refresh only when the id differs from the stored one.
QList<std::pair<QByteArray, QString>> idsAndDescriptions(const QList<QAudioDevice>& devices)
{
    QList<std::pair<QByteArray, QString>> out;
    for (const QAudioDevice& device : devices)
        out.append({device.id(), device.description()});
    return out;
}

// What Qt's lists show, in the form the audio server's set comes in (the watcher compares lists
// only).
platform::AudioDeviceSet shownDevices()
{
    // Only the two id lists are filled; the default ids stay as constructed.
    platform::AudioDeviceSet set;
    for (const QAudioDevice& device : QMediaDevices::audioOutputs())
        set.outputs.append(device.id());
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        set.inputs.append(device.id());
    // Sorted so that two listings of the same devices in a different order compare as equal.
    std::sort(set.outputs.begin(), set.outputs.end());
    std::sort(set.inputs.begin(), set.inputs.end());
    return set;
}

} // namespace

int MainWindow::volumePercent(float gain)
{
    // std::clamp lets NaN through, and converting NaN to int is undefined, so it is turned into 0
    // first. Otherwise a gain of 0.125 gives 12.5 and is stored as 13, while 3.0 gives 300 and is
    // stored as 200.
    if (std::isnan(gain))
        return 0;
    // std::round rounds halves away from zero; the clamp comes first so infinities stay in range.
    return int(std::round(std::clamp(double(gain) * 100.0, 0.0, 200.0)));
}

// The member holds the rounded percent for the settings, while the signal carries the gain as it
// came in. Nothing is written to the settings file here.
void MainWindow::onMicVolumeChanged(float gain)
{
    micVolume = volumePercent(gain);
    emit sendMicVolume(gain);
}

void MainWindow::onOutputVolumeChanged(float gain)
{
    outputVolume = volumePercent(gain);
    emit sendMasterVolume(gain);
}

// Description and id are recorded together, because matchStoredDevice uses the id when there is
// one and the description otherwise.
void MainWindow::onInputDeviceChanged(QAudioDevice device)
{
    micro = device.description();
    inputDeviceId = device.id();
}

void MainWindow::onOutputDeviceChanged(QAudioDevice device)
{
    headph = device.description();
    outputDeviceId = device.id();
    // The effect may not have been created yet. A start-up sound still playing is stopped before
    // it is moved to the new output.
    if (startupEffect) {
        startupEffect->stop();
        moveSoundEffect(startupEffect, device);
    }
}

// The first match wins when several devices share a description. With devices (a, "Mic") and (b,
// "Mic"), id b gives 1, an empty id with "Mic" gives 0, and id x gives -1 even though the
// description fits.
int MainWindow::matchStoredDevice(const QList<std::pair<QByteArray, QString>>& devices, const QByteArray& id,
                                  const QString& description)
{
    // A stored id alone decides; the description counts only when no id was stored.
    for (int i = 0; i < devices.size(); ++i) {
        if (!id.isEmpty() ? devices[i].first == id : devices[i].second == description)
            return i;
    }
    return -1;
}

void MainWindow::setAudioDevicesFromSettings()
{
    // An empty description means no stored choice: the lookup is skipped, whatever the id holds. A
    // stored device that is not listed now sends no request, so the members keep the choice.
    if (!micro.isEmpty()) {
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        if (const int i = matchStoredDevice(idsAndDescriptions(inputs), inputDeviceId, micro); i >= 0)
            emit controller->ChangeMicRequest(inputs[i]);
    }
    if (!headph.isEmpty()) {
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        if (const int i = matchStoredDevice(idsAndDescriptions(outputs), outputDeviceId, headph); i >= 0)
            emit controller->ChangeHeadphRequest(outputs[i]);
    }
}

// Falls through to Qt's default in three cases: no watcher yet, no default named by the server, or
// a named device that Qt's list does not contain.
QAudioDevice MainWindow::defaultAudioDevice(QAudioDevice::Mode mode) const
{
    const bool input = mode == QAudioDevice::Input;
    // Qt 6.4 keeps the default it saw at start-up; the server's own, from its last notice, is
    // the one the system uses now.
    if (deviceWatcher) {
        const platform::AudioDeviceSet server = deviceWatcher->serverDevices();
        const QByteArray id = input ? server.defaultInput : server.defaultOutput;
        if (!id.isEmpty())
            for (const QAudioDevice& device : input ? QMediaDevices::audioInputs() : QMediaDevices::audioOutputs())
                if (device.id() == id)
                    return device;
    }
    return input ? QMediaDevices::defaultAudioInput() : QMediaDevices::defaultAudioOutput();
}

void MainWindow::refreshAudioDevices()
{
    // An empty id never matches, so without a stored choice the default is taken.
    auto pick = [this](const QList<QAudioDevice>& devices, const QByteArray& id, QAudioDevice::Mode mode) {
        for (const QAudioDevice& device : devices)
            if (!id.isEmpty() && device.id() == id)
                return device;
        return defaultAudioDevice(mode);
    };
    const QAudioDevice input = pick(QMediaDevices::audioInputs(), inputDeviceId, QAudioDevice::Input);
    const QAudioDevice output = pick(QMediaDevices::audioOutputs(), outputDeviceId, QAudioDevice::Output);
    // The id is stored before the request goes out, so a second notice about the same change finds
    // equal ids and sends nothing. Once a vanished device has been replaced by the default, the
    // default's id counts as the choice and is kept while that device stays listed.
    if (input.id() != inputDeviceId) {
        inputDeviceId = input.id();
        emit controller->ChangeMicRequest(input);
    }
    if (output.id() != outputDeviceId) {
        outputDeviceId = output.id();
        emit controller->ChangeHeadphRequest(output);
    }
}

void MainWindow::watchAudioDevices()
{
    // mediaDevices doubles as the "already watching" mark; a second pass would connect every
    // notice twice.
    if (mediaDevices)
        return;
    mediaDevices = new QMediaDevices(this);
    connect(mediaDevices, &QMediaDevices::audioInputsChanged, this, &MainWindow::refreshAudioDevices);
    connect(mediaDevices, &QMediaDevices::audioOutputsChanged, this, &MainWindow::refreshAudioDevices);
    // Qt's lists follow the audio server but do not say so: the server's own notices do.
    deviceWatcher = new platform::AudioDeviceWatcher(platform::createPulseDeviceEvents(), shownDevices, this);
    connect(deviceWatcher, &platform::AudioDeviceWatcher::devicesChanged, this, &MainWindow::refreshAudioDevices);
}

void MainWindow::openConfiguration()
{
    if (shell) {
        shell->openVoiceSettings();
        return;
    }
    openClassicConfiguration();
}

void MainWindow::openClassicConfiguration()
{
    // One dialog at a time: an open one is brought to the front. The lookup works because the page
    // is a child of this window and deletes itself when closed.
    if (AudioSettingsPage* existing = findChild<AudioSettingsPage*>()) {
        existing->show();
        existing->raise();
        existing->activateWindow();
        return;
    }
    auto* page = new AudioSettingsPage(micro, headph, micVolume, outputVolume, this);
    page->defaultDevice = [this](QAudioDevice::Mode mode) { return defaultAudioDevice(mode); };
    page->setDeviceIds(inputDeviceId, outputDeviceId);
    page->setWindowTitle(QStringLiteral("Настройки"));

    auto* profile = new QPushButton(QStringLiteral("Мой профиль…"), page);
    profile->setObjectName(QStringLiteral("profileButton"));
    connect(profile, &QPushButton::clicked, this, &MainWindow::editProfile);
    auto* join = new QCheckBox(QStringLiteral("Звук подключения участника"), page);
    join->setObjectName(QStringLiteral("joinNotifications"));
    // Set before the connection below, so showing the current value does not trigger a save.
    join->setChecked(joinNotifications);
    connect(join, &QCheckBox::toggled, this, [this](bool on) {
        joinNotifications = on;
        SaveSettings();
    });
    auto* startup = new QCheckBox(QStringLiteral("Звук запуска Quorlane"), page);
    startup->setObjectName(QStringLiteral("startupSound"));
    startup->setChecked(startupSound);
    connect(startup, &QCheckBox::toggled, this, [this](bool on) {
        startupSound = on;
        // Switching the option off also silences a start-up sound that is playing now.
        if (!on)
            stopStartupSound();
        SaveSettings();
    });
    auto* stream = new QPushButton(QStringLiteral("Настройки трансляции…"), page);
    stream->setObjectName(QStringLiteral("streamSettingsButton"));
    connect(stream, &QPushButton::clicked, this, &MainWindow::configureStream);
    // Below "Применить устройства", one row each.
    QGridLayout* grid = page->ui->gridLayout_2;
    // rowCount() is read anew for each widget and grows with each one added: starting from 5 rows,
    // the four widgets land in rows 5 to 8.
    for (QWidget* widget : {static_cast<QWidget*>(profile), static_cast<QWidget*>(join), static_cast<QWidget*>(startup),
                            static_cast<QWidget*>(stream)})
        grid->addWidget(widget, grid->rowCount(), 0);
    // Done before noiseSuppressionChanged is connected, so filling in the current state cannot
    // reach onNoiseSuppressionSwitched.
    page->setNoiseSuppression(noiseSuppression);

    // Makes the page a window of its own although it has a parent; without the flag it would be
    // drawn inside the main window.
    page->setWindowFlag(Qt::Window, true);
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->setStyleSheet(mainWindowStyleSheet());

    connect(page, &AudioSettingsPage::changeMic, controller, &Pellwick_Controller::ChangeMicRequest);
    connect(page, &AudioSettingsPage::changeHeadph, controller, &Pellwick_Controller::ChangeHeadphRequest);
    connect(page, &AudioSettingsPage::micVolumeChanged, this, &MainWindow::onMicVolumeChanged);
    connect(page, &AudioSettingsPage::outputVolumeChanged, this, &MainWindow::onOutputVolumeChanged);
    connect(page, &AudioSettingsPage::noiseSuppressionChanged, this, &MainWindow::onNoiseSuppressionSwitched);
    // The page is the receiver, so these connections end when it is deleted on close.
    if (deviceWatcher) {
        // The lists follow the audio server's notices, which Qt's own signals never relay here.
        connect(deviceWatcher, &platform::AudioDeviceWatcher::devicesChanged, page,
                &AudioSettingsPage::fillAuidoDeviceMicro);
        connect(deviceWatcher, &platform::AudioDeviceWatcher::devicesChanged, page,
                &AudioSettingsPage::fillAuidoDeviceHeadf);
    }
    page->show();
}

// The switch overwrites noiseMode: on gives 2, off gives 0, whatever mode was set before. The
// strength and transmission options are sent again with their current values.
void MainWindow::onNoiseSuppressionSwitched(bool enabled)
{
    noiseSuppression = enabled;
    noiseMode = enabled ? 2 : 0;
    emit controller->SetNoiseSuppression(enabled);
    controller->setTransmissionOptions(transmissionMode, autoSensitivity, voiceThreshold, pttKey, pttRelease);
    emit controller->SetNoiseMode(noiseMode);
    emit controller->SetNoiseStrength(noiseStrength);
}
