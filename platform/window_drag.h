#pragma once

class QWidget;

namespace platform {
class PointerState;
}

// Moves a frameless top-level window with the pointer while the left button stays held: every
// 8 ms the window follows the pointer, and the first tick that finds the button up ends the
// drag (also when it was released outside every window of the client). A full-screen window
// stays where it is; a maximized one is restored first and keeps the pointer's offset on its
// restored frame. Called on a press of the left button.
void startResponsiveWindowDrag(QWidget* window);
// The pointer the drag follows; null restores the system's. The caller keeps ownership.
void setDragPointerForTesting(platform::PointerState* pointer);
