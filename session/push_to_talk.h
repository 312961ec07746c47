#pragma once

#include "app/settings_keys.h"
#include "app/monotonic_clock.h"

#include <QString>

struct AudioTransmission;
namespace platform {
class KeyState;
}

// The controller's half of the transmit gate: the user's transmit options, the key poll and
// the forced releases, written into the engine's transmission block. GUI thread only; the
// block is shared with the capture thread under its mutex (then the gate's).
class PushToTalk
{
public:
    // An empty clock means the steady clock.
    PushToTalk(AudioTransmission* transmission, platform::KeyState* keys, MonotonicClock clock = {});

    // The key code of a key name, 0 for a name push-to-talk does not know.
    static int pushToTalkVirtualKey(QString const& name);

    void setTransmissionOptions(int mode, bool autoSensitivity, int thresholdDb, QString const& key, int pttReleaseMs);
    void suppressPushToTalk(bool suppressed);
    // One poll; `blocked` when transmitting must not be possible (no session, muted, deafened,
    // the voice monitor runs).
    void poll(bool blocked);
    void setKeyState(platform::KeyState* keyState) { keys = keyState; }

    int transmissionMode = SettingKeys::transmissionMode.fallback; // 0 voice activation, 1 push-to-talk
    QString pttKey = SettingKeys::pttKey.defaultValue();
    bool pttSuppressed = false;
    bool pttArmed = false; // a held key counts only after it was seen up

private:
    void releaseReset();

    AudioTransmission* transmission;
    platform::KeyState* keys;
    MonotonicClock clock;
};
