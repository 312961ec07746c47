#pragma once

#include "platform/window_drag.h"

#include <QLabel>

class QMouseEvent;

// The shared drag follower (platform/window_drag.h) started from a press on a header; accepts
// the event.
void startResponsiveWindowDrag(QWidget* window, QMouseEvent* event);

// A title label that drags its frameless top-level window with the left button.
class DraggableHeader : public QLabel
{
public:
    DraggableHeader(const QString& text, QWidget* parent);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
