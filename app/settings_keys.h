#pragma once

#include <QString>

// Every key of the settings file with its default, written once. The main window's load and save
// run over these keys, and the engine and the desktop layer take their initial values from them.
// A new key: one line here, one row in the main window's table.
namespace SettingKeys {

struct Bool
{
    const char* name;
    bool fallback;
};

// Loaded values are clamped to low..high; a missing or non-numeric value gives the fallback.
struct Int
{
    const char* name;
    int fallback;
    int low;
    int high;
};

struct Text
{
    const char* name;
    const char* fallback = "";
    QString defaultValue() const { return QString::fromUtf8(fallback); }
};

// Bytes are base64 text in the file; objects and lists default to empty.
struct Bytes
{
    const char* name;
};

struct Object
{
    const char* name;
};

struct List
{
    const char* name;
};

inline constexpr Text nickname{"nickname"};
inline constexpr Bool micMuted{"micMuted", false};
inline constexpr Bool deafened{"deafened", false};
inline constexpr Bool noiseSuppression{"noiseSuppression", true};
// Without a stored mode, the mode follows noiseSuppression: this when on, 0 when off.
inline constexpr Int noiseMode{"noiseMode", 2, 0, 2};
inline constexpr Int noiseStrength{"noiseStrength", 50, 0, 100};
// 0 voice activity, 1 push-to-talk; any stored value above 0 means push-to-talk.
inline constexpr Int transmissionMode{"transmissionMode", 0, 0, 1};
inline constexpr Bool autoSensitivity{"autoSensitivity", true};
inline constexpr Int voiceThreshold{"voiceThreshold", -45, -80, 0}; // dB
inline constexpr Text pttKey{"pttKey", "AltRight"};
inline constexpr Int pttRelease{"pttRelease", 200, 0, 1000}; // ms
inline constexpr Bool agcEnabled{"agcEnabled", true};
inline constexpr Bool limiterEnabled{"limiterEnabled", true};
inline constexpr Bool echoEnabled{"echoEnabled", false};
inline constexpr Int micVolume{"micVolume", 100, 0, 200};       // percent
inline constexpr Int outputVolume{"outputVolume", 100, 0, 200}; // percent
inline constexpr Text micro{"micro"};   // input device description
inline constexpr Text headph{"headph"}; // output device description
inline constexpr Bytes inputDeviceId{"inputDeviceId"};
inline constexpr Bytes outputDeviceId{"outputDeviceId"};
inline constexpr Bool startupSound{"startupSound", true};
inline constexpr Bool joinNotifications{"joinNotifications", true};
inline constexpr Bool leaveNotifications{"leaveNotifications", true};
inline constexpr Bool streamNotifications{"streamNotifications", true};
inline constexpr Int notificationVolume{"notificationVolume", 20, 0, 100};
inline constexpr Object customSounds{"customSounds"};
inline constexpr Text roomId{"roomId", "lobby"};
inline constexpr Text roomName{"roomName", "Wendtrop"};
inline constexpr Text profileId{"profileId"};
inline constexpr Text profileSecret{"profileSecret"};
inline constexpr Text profileAbout{"profileAbout"};
inline constexpr Bytes profileAvatar{"profileAvatar"};
inline constexpr Int streamQuality{"streamQuality", 1, 0, 4};
inline constexpr Int streamFps{"streamFps", 30, 1, 144};
inline constexpr Text streamEncoder{"streamEncoder", "auto"};
inline constexpr Text streamScreen{"streamScreen"};
inline constexpr Int streamBitrate{"streamBitrate", 0, 0, 20000}; // kbit/s, 0 automatic
inline constexpr Bool streamAudio{"streamAudio", false};
inline constexpr List mutedUsers{"mutedUsers"}; // nicknames
// An object of nickname to percent; each value is clamped like this key.
inline constexpr Int userVolumes{"userVolumes", 100, 0, 200};
inline constexpr Object userAliases{"userAliases"};
inline constexpr Object profilePreferences{"profilePreferences"};
inline constexpr Object overlayProfiles{"overlayProfiles"};
inline constexpr Object musicPreferences{"musicPreferences"};
inline constexpr Object downloadLocations{"downloadLocations"};
inline constexpr Text downloadDirectory{"downloadDirectory"};

} // namespace SettingKeys
