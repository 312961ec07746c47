/*
 * Turns a polled key into the push-to-talk state and writes it, with the other transmit options,
 * into a block shared under a mutex. setTransmissionOptions() puts the gate back to closed; after
 * that each poll() reads the key, updates the held flag and closes the gate once the release delay
 * has run out. This code only ever closes the gate directly and never sets transmitting to true.
 */
#include "session/push_to_talk.h"

#include "audio/audio_transmission.h"
#include "platform/key_state.h"

#include <mutex>

namespace {

struct NamedKey
{
    const char* name;
    int code;
};

// Names that the patterns in pushToTalkVirtualKey() do not cover, matched exactly and with case.
constexpr NamedKey NamedKeys[] = {
    {"AltRight", 165},  {"AltLeft", 164},   {"ControlRight", 163}, {"ControlLeft", 162}, {"ShiftRight", 161},
    {"ShiftLeft", 160}, {"Space", 32},      {"CapsLock", 20},      {"Insert", 45},       {"Home", 36},
    {"End", 35},        {"PageUp", 33},     {"PageDown", 34},      {"ArrowLeft", 37},    {"ArrowUp", 38},
    {"ArrowRight", 39}, {"ArrowDown", 40},
};

} // namespace

PushToTalk::PushToTalk(AudioTransmission* transmissionBlock, platform::KeyState* keyState, MonotonicClock clockIn)
    : transmission(transmissionBlock)
    , keys(keyState)
    , clock(clockIn ? std::move(clockIn) : MonotonicClock(&monotonicNowMs))
{
}

int PushToTalk::pushToTalkVirtualKey(QString const& name)
{
    // Letters and digits have their ASCII code as virtual-key code: KeyV gives 86 and Digit7 gives
    // 55.
    if (name.size() == 4 && name.startsWith(QLatin1String("Key")) && name[3] >= QLatin1Char('A')
        && name[3] <= QLatin1Char('Z'))
        return name[3].unicode();
    if (name.size() == 6 && name.startsWith(QLatin1String("Digit")) && name[5] >= QLatin1Char('0')
        && name[5] <= QLatin1Char('9'))
        return name[5].unicode();
    if (name.startsWith(QLatin1Char('F'))) {
        bool ok = false;
        const int n = name.mid(1).toInt(&ok);
        // F1 gives 112 and F24 gives 135. F0 or F25 falls through to the table, is not found there
        // and ends as 0.
        if (ok && n >= 1 && n <= 24)
            return 111 + n;
    }
    for (const NamedKey& key : NamedKeys)
        if (name == QLatin1String(key.name))
            return key.code;
    return 0;
}

void PushToTalk::setTransmissionOptions(int mode, bool autoSensitivity, int thresholdDb, QString const& key,
                                        int pttReleaseMs)
{
    // Every positive mode counts as push-to-talk, zero and negative ones as voice activation.
    transmissionMode = mode > 0 ? 1 : 0;
    pttKey = pushToTalkVirtualKey(key) != 0 ? key : SettingKeys::pttKey.defaultValue();
    // A key already down while the options change must be let go once before it counts.
    pttArmed = false;
    // Held to the end, so the capture thread cannot see new options together with the old gate
    // state.
    std::lock_guard<std::mutex> lock(transmission->mutex);
    transmission->autoSensitivity = autoSensitivity;
    transmission->gatingEnabled = true;
    transmission->resetEncoderPending = true;
    transmission->transmissionMode = transmissionMode;
    transmission->voiceThreshold = qBound(SettingKeys::voiceThreshold.low, thresholdDb, SettingKeys::voiceThreshold.high);
    transmission->pttReleaseDeadlineMs = 0;
    transmission->hangoverDeadlineMs = 0;
    transmission->pttRelease = qBound(SettingKeys::pttRelease.low, pttReleaseMs, SettingKeys::pttRelease.high);
    transmission->noiseFloorDb = AudioTransmission::InitialNoiseFloorDb;
    transmission->pttHeld = false;
    transmission->transmitting = false;
    transmission->advanceCaptureGenerationLocked();
}

void PushToTalk::suppressPushToTalk(bool suppressed)
{
    // In voice activation only the flags change. Disarming means a key held throughout the
    // suppression does not start transmitting when it ends.
    pttSuppressed = suppressed;
    pttArmed = false;
    if (transmissionMode == 1)
        releaseReset();
}

void PushToTalk::releaseReset()
{
    transmission->releaseReset();
}

void PushToTalk::poll(bool blocked)
{
    if (transmissionMode != 1)
        return;
    // Without a key source the key counts as up.
    const bool down = keys && keys->isKeyDown(pushToTalkVirtualKey(pttKey));
    if (blocked || pttSuppressed) {
        // Repeated every poll while it lasts: nothing captured meanwhile may be sent later.
        pttArmed = false;
        releaseReset();
        return;
    }
    // A press counts only after an earlier poll saw the key up. Down on the first poll gives
    // false, up then arms it, and the next down gives true.
    bool held = false;
    if (down) {
        held = pttArmed;
    } else {
        pttArmed = true;
    }
    const qint64 now = clock();
    std::lock_guard<std::mutex> lock(transmission->mutex);
    if (held != transmission->pttHeld) {
        transmission->pttHeld = held;
        // With pttRelease at 200, a key let go at 1000 ms keeps the gate open until the first poll
        // at or after 1200 ms.
        transmission->pttReleaseDeadlineMs = held ? 0 : now + transmission->pttRelease;
    }
    // Clearing transmitting makes this run once per release, so later polls do not ask for another
    // encoder reset.
    if (transmission->gatingEnabled && transmission->transmissionMode == 1 && transmission->transmitting
        && !transmission->pttHeld && now >= transmission->pttReleaseDeadlineMs) {
        transmission->transmitting = false;
        transmission->resetEncoderPending = true;
        transmission->advanceCaptureGenerationLocked();
    }
}
