#pragma once

#include <QList>

#include <memory>

namespace platform {

// Global key state by the key codes push-to-talk is configured with (the 0..255 virtual-key
// codes of the settings: 'A'..'Z', '0'..'9', F1 = 112.., left and right modifiers apart).
class KeyState
{
public:
    virtual ~KeyState() = default;
    // Whether the key is held right now, whichever window has the focus. Unknown codes read up.
    virtual bool isKeyDown(int virtualKey) = 0;
};

// Polls the X server's keyboard (one keymap query per call) over a connection of its own, made
// on the first call.
// Without a display every key reads up.
std::unique_ptr<KeyState> createKeyState();

// The X keysyms a key code stands for; a left modifier never lists a right-hand keysym.
QList<quint32> keysymsForVirtualKey(int virtualKey);

} // namespace platform
