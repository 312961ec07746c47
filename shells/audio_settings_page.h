#pragma once

#include <QAudioDevice>
#include <QByteArray>
#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QSlider;

// Stand-in for the classic audio settings page: device choice, the two volumes in percent
// (0..200, reported as gains where 1.0 is 100 %) and the noise suppression switch.
class AudioSettingsPage : public QWidget
{
    Q_OBJECT

public:
    AudioSettingsPage(const QString& inputDescription, const QString& outputDescription, int micPercent,
                      int outputPercent, QWidget* parent = nullptr);

    // Preselects the devices with these ids; an id no device has leaves the choice as it is.
    void setDeviceIds(const QByteArray& inputId, const QByteArray& outputId);
    // Sets the check box without emitting noiseSuppressionChanged.
    void setNoiseSuppression(bool enabled);

    QComboBox* inputCombo = nullptr;     // "inputDevices"
    QComboBox* outputCombo = nullptr;    // "outputDevices"
    QSlider* micSlider = nullptr;        // "micVolume"
    QSlider* outputSlider = nullptr;     // "outputVolume"
    QCheckBox* noiseCheck = nullptr;     // "noiseSuppression"

signals:
    void changeMic(QAudioDevice device);
    void changeHeadph(QAudioDevice device);
    void micVolumeChanged(float gain);
    void outputVolumeChanged(float gain);
    void noiseSuppressionChanged(bool enabled);
};
