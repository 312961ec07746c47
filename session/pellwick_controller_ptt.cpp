// Push-to-talk: the transmit options and the key poll. The key itself is not read yet: the poll
// sees it up, so push-to-talk transmits nothing until the key source lands.
#include "session/pellwick_controller.h"

#include "app/monotonic_clock.h"
#include "audio/audio_manager.h"

#include <algorithm>
#include <mutex>

int Pellwick_Controller::pushToTalkVirtualKey(QString const& name)
{
    if (name.size() == 4 && name.startsWith(QLatin1String("Key")) && name.at(3) >= u'A' && name.at(3) <= u'Z')
        return name.at(3).unicode();
    if (name.size() == 6 && name.startsWith(QLatin1String("Digit")) && name.at(5) >= u'0' && name.at(5) <= u'9')
        return name.at(5).unicode();
    if (name.startsWith(u'F') && name.size() > 1) {
        bool ok = false;
        const int n = name.mid(1).toInt(&ok);
        if (ok && n >= 1 && n <= 24)
            return 111 + n;
    }
    static const QHash<QString, int> named{
        {QStringLiteral("AltRight"), 165},   {QStringLiteral("AltLeft"), 164},    {QStringLiteral("ControlRight"), 163},
        {QStringLiteral("ControlLeft"), 162}, {QStringLiteral("ShiftRight"), 161}, {QStringLiteral("ShiftLeft"), 160},
        {QStringLiteral("Space"), 32},        {QStringLiteral("CapsLock"), 20},    {QStringLiteral("Insert"), 45},
        {QStringLiteral("Home"), 36},         {QStringLiteral("End"), 35},         {QStringLiteral("PageUp"), 33},
        {QStringLiteral("PageDown"), 34},     {QStringLiteral("ArrowLeft"), 37},   {QStringLiteral("ArrowUp"), 38},
        {QStringLiteral("ArrowRight"), 39},   {QStringLiteral("ArrowDown"), 40},
    };
    return named.value(name, 0);
}

void Pellwick_Controller::setTransmissionOptions(int mode, bool autoSensitivity, int thresholdDb,
                                                 QString const& key, int pttReleaseMs)
{
    transmissionMode = mode > 0 ? 1 : 0;
    pttKey = pushToTalkVirtualKey(key) != 0 ? key : QStringLiteral("AltRight");
    pttArmed = false;
    AudioTransmission& t = audioManager->transmission;
    std::lock_guard<std::mutex> lock(t.mutex);
    t.autoSensitivity = autoSensitivity;
    t.gatingEnabled = true;
    t.transmissionMode = transmissionMode;
    t.voiceThreshold = std::clamp(thresholdDb, -80, 0);
    t.pttRelease = std::clamp(pttReleaseMs, 0, 1000);
    t.releaseResetLocked();
}

void Pellwick_Controller::suppressPushToTalk(bool suppressed)
{
    pttSuppressed = suppressed;
    pttArmed = false;
    if (transmissionMode != 1)
        return;
    AudioTransmission& t = audioManager->transmission;
    std::lock_guard<std::mutex> lock(t.mutex);
    t.releaseResetLocked();
}

void Pellwick_Controller::pollPushToTalk()
{
    if (transmissionMode != 1)
        return;
    AudioTransmission& t = audioManager->transmission;
    if (!connected || micMuted || deafened || voiceMonitorActive || pttSuppressed) {
        pttArmed = false;
        std::lock_guard<std::mutex> lock(t.mutex);
        t.releaseResetLocked();
        return;
    }
    // Without a key source the key reads as up: armed, never held.
    const bool held = false;
    pttArmed = true;
    const qint64 now = monotonicNowMs();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (held != t.pttHeld) {
        t.pttHeld = held;
        t.pttReleaseDeadlineMs = held ? 0 : now + t.pttRelease;
    }
    if (t.gatingEnabled && t.transmissionMode == 1 && t.transmitting && !t.pttHeld && now >= t.pttReleaseDeadlineMs) {
        t.transmitting = false;
        t.resetEncoderPending = true;
        t.advanceCaptureGenerationLocked();
    }
}
