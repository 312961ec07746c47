/*
 * Declares a controller whose whole state can be read from public fields, next to setters and
 * slots that change it. Settings start from the fallbacks in SettingKeys, so the object has usable
 * values before any setter runs. Changes to the mute flags and gains are also signalled; the other
 * setters only store, and whoever needs their values reads the fields.
 */
#pragma once

#include "app/settings_keys.h"
#include "shells/screen_capturer.h"

#include <QAudioDevice>
#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QString>

#include <functional>

// Keeps what it is told and opens nothing: no threads, no devices, no network.
class Pellwick_Controller : public QObject
{
    Q_OBJECT

public:
    explicit Pellwick_Controller(QObject* parent = nullptr, bool devicesEnabled = true,
                                 std::function<QImage(Screen_Capturer::CaptureMode, quint64)> captureOverride = {});

    void setServer(const QHostAddress& address, quint16 port);
    void setRoom(const QString& room);
    // Replaces all five transmission settings in one call, so a caller that changes one must pass
    // the current values of the others.
    void setTransmissionOptions(int mode, bool autoSensitivity, int threshold, const QString& key, int releaseMs);
    void setStreamAudioEnabled(bool enabled);
    // Non-zero for a key name that can be polled.
    static int pushToTalkVirtualKey(const QString& name);

    // The constructor fills this from the build configuration; setServer replaces it together with
    // the port.
    QHostAddress serverAddress;
    quint16 serverPort = 12345;
    // Independent of deafened: a user can be deafened with this still false.
    bool micMuted = SettingKeys::micMuted.fallback;
    bool deafened = SettingKeys::deafened.fallback;
    bool localStreaming = false;
    QString nickname;

    bool devicesEnabled;
    QString room;
    int transmissionMode = SettingKeys::transmissionMode.fallback;
    bool autoSensitivity = SettingKeys::autoSensitivity.fallback;
    int voiceThreshold = SettingKeys::voiceThreshold.fallback;
    QString pttKey = SettingKeys::pttKey.defaultValue();
    int pttRelease = SettingKeys::pttRelease.fallback;
    int streamBitrate = SettingKeys::streamBitrate.fallback;
    bool streamAudioEnabled = false;
    // Gains are factors, not percent: 1.0 stands for 100 %, and a slider at 150 arrives as 1.5.
    float micGain = 1.0f;
    float masterGain = 1.0f;
    // Grows by one with each onDisconnectRequest call and is never reset here.
    int disconnectRequests = 0;

public slots:
    void onDisconnectRequest();
    void setMicMuted(bool muted);
    void setDeafened(bool deafened);
    void onSetMasterVolume(float in_gain);
    void onSetMicVolume(float in_gain);
    void setStreamBitrate(int kbps);

signals:
    // Carries the full state of both flags, whichever of them was set.
    void AudioStateChanged(bool micMuted, bool deafened);
    void ChangeMicRequest(QAudioDevice in_inputDevice);
    void ChangeHeadphRequest(QAudioDevice in_audioDevice);
    void SetMasterGain(float in_gain);
    void SetMicGain(float in_gain);
    void SetNoiseSuppression(bool enabled);
    void SetNoiseMode(int mode);
    void SetNoiseStrength(int percent);
    void SetAgcEnabled(bool enabled);
    void SetLimiterEnabled(bool enabled);
    void SetEchoEnabled(bool enabled);
};
