/*
 * Passes header presses to the shared window drag and marks them as handled.
 */
#include "music/draggable_header.h"

#include "platform/window_drag.h"

#include <QMouseEvent>
#include <QWidget>

void startResponsiveWindowDrag(QWidget* window, QMouseEvent* event)
{
    event->accept();
    startResponsiveWindowDrag(window);
}

DraggableHeader::DraggableHeader(const QString& text, QWidget* parent) : QLabel(text, parent)
{
}

void DraggableHeader::mousePressEvent(QMouseEvent* event)
{
    QWidget* top = window();
    // Other buttons, and windows with no native handle yet, get the label's normal handling.
    if (event->button() != Qt::LeftButton || !top->windowHandle()) {
        QLabel::mousePressEvent(event);
        return;
    }
    startResponsiveWindowDrag(top, event);
}
