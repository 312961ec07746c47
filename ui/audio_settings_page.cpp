/*
 * Keeps two device lists in step with the system and turns the user's edits into signals.
 * Construction and a device change both go through refill, which carries the choice over by id.
 * The lists hold names and ids, not devices, so on_btnSave_clicked looks the ids up again before
 * emitting anything. The constructor's order matters: lists are filled before a description is
 * selected, and start values are set before the signals that report them are connected.
 */
#include "ui/audio_settings_page.h"

#include "ui/quorlane_shell_toolkit.h"
#include "ui_audio_settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QPushButton>
#include <QSlider>

#include <algorithm>

namespace {

// Refills `combo` with `devices`, keeping the chosen id while it is listed, else the default.
void refill(QComboBox* combo, const QList<QAudioDevice>& devices, const QAudioDevice& fallback)
{
    // The id is read before clear(), which drops the items together with their data. An empty list
    // has index -1 and counts as no choice.
    const QByteArray chosen = combo->currentIndex() >= 0 ? combo->currentData().toByteArray() : QByteArray();
    combo->clear();
    for (const QAudioDevice& device : devices)
        combo->addItem(device.description(), device.id());
    int index = chosen.isEmpty() ? -1 : combo->findData(chosen, Qt::UserRole, Qt::MatchExactly);
    if (index < 0 && !fallback.id().isEmpty())
        index = combo->findData(fallback.id(), Qt::UserRole, Qt::MatchExactly);
    // Set even when the index is -1: adding the first item to an empty combo box selects it, and
    // without this call that device would look chosen.
    combo->setCurrentIndex(index);
}

void selectId(QComboBox* combo, const QByteArray& id)
{
    if (id.isEmpty())
        return;
    if (const int index = combo->findData(id, Qt::UserRole, Qt::MatchExactly); index >= 0)
        combo->setCurrentIndex(index);
}

void selectText(QComboBox* combo, const QString& text)
{
    if (text.isEmpty())
        return;
    // findText returns the first match, so of two devices with the same name the upper one is
    // selected; setDeviceIds can tell them apart.
    if (const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive); index >= 0)
        combo->setCurrentIndex(index);
}

// The first device of `devices` with that id; a null device when none has it.
QAudioDevice deviceWithId(const QList<QAudioDevice>& devices, const QByteArray& id)
{
    for (const QAudioDevice& device : devices)
        if (device.id() == id)
            return device;
    return {};
}

} // namespace

AudioSettingsPage::AudioSettingsPage(const QString& microDescription, const QString& headphDescription, int micPercent,
                                     int outputPercent, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::AudioSettingsPage)
{
    // setupUi also connects slots by name, which is how btnSave reaches on_btnSave_clicked;
    // renaming that slot would break the link without a compile error.
    ui->setupUi(this);
    borderlessPopup(ui->cbMicro);
    borderlessPopup(ui->cbDinamic);

    setWindowTitle(tr("Настройки звука"));
    setMinimumWidth(580);
    ui->gbAudio->setTitle(tr("Устройства и громкость"));
    ui->lblMicro->setText(tr("Микрофон"));
    ui->lblDinamic->setText(tr("Вывод звука"));
    ui->btnSave->setText(tr("Применить устройства"));

    // Qt 6.4 on PulseAudio never emits these; the owner also connects its device watcher.
    mediaDevices = new QMediaDevices(this);
    connect(mediaDevices, &QMediaDevices::audioInputsChanged, this, &AudioSettingsPage::fillAuidoDeviceMicro);
    connect(mediaDevices, &QMediaDevices::audioOutputsChanged, this, &AudioSettingsPage::fillAuidoDeviceHeadf);

    // defaultDevice cannot be set yet, so these first fills fall back to Qt's own default.
    fillAuidoDeviceMicro();
    fillAuidoDeviceHeadf();
    selectText(ui->cbMicro, microDescription);
    selectText(ui->cbDinamic, headphDescription);

    setup_Volume_Sliders(micPercent, outputPercent);

    noiseCheck = new QCheckBox(tr("Шумоподавление микрофона"), this);
    noiseCheck->setObjectName(QStringLiteral("noiseSuppression"));
    // Checked before the connect below, so building the page reports no change.
    noiseCheck->setChecked(true);
    noiseCheck->setToolTip(tr("Снижает постоянный фоновый шум. Можно выключить для музыки."));
    ui->gridLayout->addWidget(noiseCheck, 4, 0, 1, 2);
    connect(noiseCheck, &QCheckBox::toggled, this, &AudioSettingsPage::noiseSuppressionChanged);
}

AudioSettingsPage::~AudioSettingsPage()
{
    delete ui;
}

void AudioSettingsPage::setup_Volume_Sliders(int micPercent, int outputPercent)
{
    auto row = [this](int gridRow, const QString& caption, int percent, const QString& name, QSlider*& slider,
                      QLabel*& value, void (AudioSettingsPage::*report)(float)) {
        slider = new QSlider(Qt::Horizontal, this);
        slider->setObjectName(name);
        slider->setRange(0, 200);
        // Set before valueChanged is connected, so the start position is not reported. A percent
        // of 250 becomes 200, and the label reads the slider in order to show the clamped number.
        slider->setValue(std::clamp(percent, 0, 200));
        value = new QLabel(QStringLiteral("%1%").arg(slider->value()), this);
        value->setMinimumWidth(36);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* box = new QHBoxLayout;
        box->addWidget(slider, 1);
        box->addWidget(value);
        ui->gridLayout->addWidget(new QLabel(caption, this), gridRow, 0);
        ui->gridLayout->addLayout(box, gridRow, 1);
        // `value` is a reference parameter, but the capture copies the pointer it holds now, so
        // the label has to exist already. A slider at 150 emits 1.5.
        connect(slider, &QSlider::valueChanged, this, [this, value, report](int percentNow) {
            value->setText(QStringLiteral("%1%").arg(percentNow));
            emit(this->*report)(percentNow / 100.0f);
        });
    };
    row(2, tr("Громкость микрофона"), micPercent, QStringLiteral("micVolume"), micSlider, micValueLabel,
        &AudioSettingsPage::micVolumeChanged);
    row(3, tr("Громкость звука"), outputPercent, QStringLiteral("outputVolume"), outputSlider, outputValueLabel,
        &AudioSettingsPage::outputVolumeChanged);
}

void AudioSettingsPage::setDeviceIds(const QByteArray& inputId, const QByteArray& outputId)
{
    selectId(ui->cbMicro, inputId);
    selectId(ui->cbDinamic, outputId);
}

void AudioSettingsPage::setNoiseSuppression(bool enabled)
{
    // The earlier blocking state is put back rather than plain false, so a caller that had already
    // blocked the check box keeps it blocked.
    const bool blocked = noiseCheck->blockSignals(true);
    noiseCheck->setChecked(enabled);
    noiseCheck->blockSignals(blocked);
}

void AudioSettingsPage::fillAuidoDeviceMicro()
{
    refill(ui->cbMicro, QMediaDevices::audioInputs(),
           defaultDevice ? defaultDevice(QAudioDevice::Input) : QMediaDevices::defaultAudioInput());
}

void AudioSettingsPage::fillAuidoDeviceHeadf()
{
    refill(ui->cbDinamic, QMediaDevices::audioOutputs(),
           defaultDevice ? defaultDevice(QAudioDevice::Output) : QMediaDevices::defaultAudioOutput());
}

void AudioSettingsPage::on_btnSave_clicked()
{
    // One request per direction: the lists hold ids, the engine wants the device as it is now.
    if (ui->cbMicro->currentIndex() >= 0) {
        // A device unplugged since the last refill yields a null device; that direction then emits
        // nothing, and the page still closes.
        const QAudioDevice input = deviceWithId(QMediaDevices::audioInputs(), ui->cbMicro->currentData().toByteArray());
        if (!input.isNull())
            emit changeMic(input);
    }
    if (ui->cbDinamic->currentIndex() >= 0) {
        const QAudioDevice output =
            deviceWithId(QMediaDevices::audioOutputs(), ui->cbDinamic->currentData().toByteArray());
        if (!output.isNull())
            emit changeHeadph(output);
    }
    close();
}
