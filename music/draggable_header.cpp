#include "music/draggable_header.h"

#include "platform/pointer_state.h"

#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace {

platform::PointerState* testPointer = nullptr;

platform::PointerState& pointer()
{
    static std::unique_ptr<platform::PointerState> system = platform::createPointerState();
    return testPointer ? *testPointer : *system;
}

} // namespace

void setDragPointerForTesting(platform::PointerState* state)
{
    testPointer = state;
}

void startResponsiveWindowDrag(QWidget* window, QMouseEvent* event)
{
    event->accept();
    if (!window || window->isFullScreen())
        return;
    if (window->isMaximized())
        window->showNormal();
    const QPoint offset = pointer().position() - window->frameGeometry().topLeft();
    auto* timer = new QTimer(window);
    timer->setInterval(8);
    QPointer<QWidget> target(window);
    QObject::connect(timer, &QTimer::timeout, window, [timer, target, offset] {
        if (!target || !pointer().leftButtonDown()) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        target->move(pointer().position() - offset);
    });
    timer->start();
}

DraggableHeader::DraggableHeader(const QString& text, QWidget* parent) : QLabel(text, parent)
{
}

void DraggableHeader::mousePressEvent(QMouseEvent* event)
{
    QWidget* top = window();
    if (event->button() != Qt::LeftButton || !top->windowHandle()) {
        QLabel::mousePressEvent(event);
        return;
    }
    startResponsiveWindowDrag(top, event);
}
