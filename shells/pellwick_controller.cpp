/*
 * Stores connection, transmission and audio settings in public fields, and announces mute and gain
 * changes by signal. Each announcing slot writes its field first, so a directly connected receiver
 * already reads the new value from the controller. Values are taken as given, without range
 * checks.
 */
#include "shells/pellwick_controller.h"

#include "build_config.h"

Pellwick_Controller::Pellwick_Controller(QObject* parent, bool devicesEnabledFlag,
                                         std::function<QImage(Screen_Capturer::CaptureMode, quint64)> captureOverride)
    : QObject(parent)
    , serverAddress(QStringLiteral(QUORLANE_SERVER_ADDRESS))
    , devicesEnabled(devicesEnabledFlag)
{
    Q_UNUSED(captureOverride);
}

void Pellwick_Controller::setServer(const QHostAddress& address, quint16 port)
{
    serverAddress = address;
    serverPort = port;
}

void Pellwick_Controller::setRoom(const QString& roomId)
{
    room = roomId;
}

void Pellwick_Controller::setTransmissionOptions(int mode, bool autoSensitivityFlag, int threshold, const QString& key, int releaseMs)
{
    transmissionMode = mode;
    autoSensitivity = autoSensitivityFlag;
    voiceThreshold = threshold;
    pttKey = key;
    pttRelease = releaseMs;
}

void Pellwick_Controller::setStreamAudioEnabled(bool enabled)
{
    streamAudioEnabled = enabled;
}

int Pellwick_Controller::pushToTalkVirtualKey(const QString& name)
{
    // The result only tells whether a name was given, 1 for any non-empty one; it is not a key
    // code.
    return name.isEmpty() ? 0 : 1;
}

void Pellwick_Controller::onDisconnectRequest()
{
    ++disconnectRequests;
    // Only the nickname is dropped; server, room and audio settings survive a disconnect.
    nickname.clear();
}

void Pellwick_Controller::setMicMuted(bool muted)
{
    micMuted = muted;
    emit AudioStateChanged(micMuted, deafened);
}

void Pellwick_Controller::setDeafened(bool deafenedFlag)
{
    deafened = deafenedFlag;
    // Both flags travel together, and the signal goes out even when nothing changed. Deafening
    // leaves micMuted untouched.
    emit AudioStateChanged(micMuted, deafened);
}

void Pellwick_Controller::onSetMasterVolume(float in_gain)
{
    masterGain = in_gain;
    emit SetMasterGain(in_gain);
}

void Pellwick_Controller::onSetMicVolume(float in_gain)
{
    micGain = in_gain;
    emit SetMicGain(in_gain);
}

void Pellwick_Controller::setStreamBitrate(int kbps)
{
    streamBitrate = kbps;
}
