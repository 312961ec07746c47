#pragma once

#include <QLabel>

class QMouseEvent;

namespace platform {
class PointerState;
}

// Moves a frameless top-level window with the pointer while the left button stays held, from a
// press on its header: every 8 ms until the button is up. A full-screen window stays where it
// is; a maximized one is restored first. Accepts the event.
void startResponsiveWindowDrag(QWidget* window, QMouseEvent* event);

// The pointer the drag follows; null restores the system's. The caller keeps ownership.
void setDragPointerForTesting(platform::PointerState* pointer);

// A title label that drags its frameless top-level window with the left button.
class DraggableHeader : public QLabel
{
public:
    DraggableHeader(const QString& text, QWidget* parent);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
