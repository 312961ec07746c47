/*
 * Builds a form of two device lists, two volume sliders and a noise check box, and turns what the
 * user does there into signals. Slider and check box changes are reported at once, while device
 * choices wait for the apply button and are then sent together. The starting values are put in
 * before the connections are made, so building the page emits none of its signals. Device ids and
 * the noise switch can be set afterwards, also without emitting anything.
 */
#include "shells/audio_settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QMediaDevices>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace {

// Each item carries its QAudioDevice, so the apply handler needs no second lookup. If several
// devices share the chosen description, the last one wins; if none matches, the first item stays
// current, as QComboBox selects it by itself.
QComboBox* deviceCombo(const QList<QAudioDevice>& devices, const QString& chosen, const QString& name, QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    for (const QAudioDevice& device : devices) {
        combo->addItem(device.description(), QVariant::fromValue(device));
        if (device.description() == chosen)
            combo->setCurrentIndex(combo->count() - 1);
    }
    return combo;
}

QSlider* volumeSlider(int percent, const QString& name, QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(name);
    // The range has to come before the value: a new slider ends at 99, so a stored 150 would be
    // cut to 99. Values outside the range are clamped, 250 to 200.
    slider->setRange(0, 200);
    slider->setValue(percent);
    return slider;
}

void selectId(QComboBox* combo, const QByteArray& id)
{
    // An empty id matches nothing, even a device whose own id is empty.
    for (int i = 0; i < combo->count(); ++i)
        if (!id.isEmpty() && combo->itemData(i).value<QAudioDevice>().id() == id)
            combo->setCurrentIndex(i);
}

} // namespace

AudioSettingsPage::AudioSettingsPage(const QString& inputDescription, const QString& outputDescription, int micPercent,
                                     int outputPercent, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    inputCombo = deviceCombo(QMediaDevices::audioInputs(), inputDescription, QStringLiteral("inputDevices"), this);
    outputCombo = deviceCombo(QMediaDevices::audioOutputs(), outputDescription, QStringLiteral("outputDevices"), this);
    micSlider = volumeSlider(micPercent, QStringLiteral("micVolume"), this);
    outputSlider = volumeSlider(outputPercent, QStringLiteral("outputVolume"), this);
    noiseCheck = new QCheckBox(QStringLiteral("Шумоподавление"), this);
    noiseCheck->setObjectName(QStringLiteral("noiseSuppression"));
    auto* apply = new QPushButton(QStringLiteral("Применить устройства"), this);
    apply->setObjectName(QStringLiteral("applyDevices"));
    form->addRow(QStringLiteral("Микрофон"), inputCombo);
    form->addRow(QStringLiteral("Вывод"), outputCombo);
    form->addRow(QStringLiteral("Громкость микрофона"), micSlider);
    form->addRow(QStringLiteral("Громкость вывода"), outputSlider);
    layout->addWidget(noiseCheck);
    layout->addWidget(apply);

    // Dividing by a float keeps the fraction: 150 becomes a gain of 1.5.
    connect(micSlider, &QSlider::valueChanged, this, [this](int value) { emit micVolumeChanged(value / 100.0f); });
    connect(outputSlider, &QSlider::valueChanged, this, [this](int value) { emit outputVolumeChanged(value / 100.0f); });
    connect(noiseCheck, &QCheckBox::toggled, this, &AudioSettingsPage::noiseSuppressionChanged);
    connect(apply, &QPushButton::clicked, this, [this] {
        // The index is -1 when the list has no devices; that side is then skipped and the other is
        // still sent.
        if (inputCombo->currentIndex() >= 0)
            emit changeMic(inputCombo->currentData().value<QAudioDevice>());
        if (outputCombo->currentIndex() >= 0)
            emit changeHeadph(outputCombo->currentData().value<QAudioDevice>());
    });
}

void AudioSettingsPage::setDeviceIds(const QByteArray& inputId, const QByteArray& outputId)
{
    selectId(inputCombo, inputId);
    selectId(outputCombo, outputId);
}

void AudioSettingsPage::setNoiseSuppression(bool enabled)
{
    // The earlier blocking state is put back afterwards, so a caller that had already blocked the
    // signals keeps them blocked.
    const bool blocked = noiseCheck->blockSignals(true);
    noiseCheck->setChecked(enabled);
    noiseCheck->blockSignals(blocked);
}
