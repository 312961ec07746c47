#pragma once

#include <QAudioDevice>
#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QMediaDevices;
class QSlider;

namespace Ui {
class AudioSettingsPage;
}

// The classic audio settings: input and output device lists, the two volumes in percent
// (0..200, reported as gains where 1.0 is 100 %) and the noise suppression switch. Volumes and
// noise suppression are reported as they change; the devices only on "Применить устройства".
class AudioSettingsPage : public QWidget
{
    Q_OBJECT

public:
    // The descriptions preselect the devices by name; percents outside 0..200 are clamped.
    AudioSettingsPage(const QString& microDescription, const QString& headphDescription, int micPercent,
                      int outputPercent, QWidget* parent = nullptr);
    ~AudioSettingsPage() override;

    // Selects the entries with these ids; an id no entry has leaves that list as it is.
    void setDeviceIds(const QByteArray& inputId, const QByteArray& outputId);
    // Sets the check box without emitting noiseSuppressionChanged.
    void setNoiseSuppression(bool enabled);
    void setup_Volume_Sliders(int micPercent, int outputPercent);

    Ui::AudioSettingsPage* ui = nullptr;
    QCheckBox* noiseCheck = nullptr; // "noiseSuppression"
    QMediaDevices* mediaDevices = nullptr;
    QSlider* micSlider = nullptr;
    QSlider* outputSlider = nullptr;
    QLabel* micValueLabel = nullptr;
    QLabel* outputValueLabel = nullptr;
    // The system's default of a direction for a list whose choice went away; Qt's own when
    // unset (Qt 6.4 keeps the one it saw first, so the owner gives the audio server's).
    std::function<QAudioDevice(QAudioDevice::Mode)> defaultDevice;

public slots:
    // Refill a list from the system's devices, keeping the chosen device while it exists and
    // falling back to the system default otherwise.
    void fillAuidoDeviceMicro();
    void fillAuidoDeviceHeadf();
    void on_btnSave_clicked();

signals:
    void noiseSuppressionChanged(bool enabled);
    void changeMic(QAudioDevice device);
    void changeHeadph(QAudioDevice device);
    void micVolumeChanged(float gain);
    void outputVolumeChanged(float gain);
};
