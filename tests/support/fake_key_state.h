#pragma once

#include "platform/key_state.h"

#include <QSet>

namespace testsupport {

// Key state a test sets: the keys in `down` are held, every other reads up.
class FakeKeyState : public platform::KeyState
{
public:
    bool isKeyDown(int virtualKey) override { return down.contains(virtualKey); }
    QSet<int> down;
};

} // namespace testsupport
