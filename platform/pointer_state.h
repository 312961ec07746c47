#pragma once

#include <QPoint>

#include <memory>

namespace platform {

// Where the mouse pointer is and whether its left button is held, asked of the system at the
// moment of the call (not from the events a window happened to receive).
class PointerState
{
public:
    virtual ~PointerState() = default;
    virtual bool leftButtonDown() = 0;
    // Global position in logical pixels.
    virtual QPoint position() = 0;
};

// The X server's pointer, over a connection of its own; without a display, what the toolkit
// last saw.
std::unique_ptr<PointerState> createPointerState();

class FakePointerState : public PointerState
{
public:
    bool leftButtonDown() override { return down; }
    QPoint position() override { return at; }
    bool down = false;
    QPoint at;
};

} // namespace platform
