/*
 * Each drag is one timer owned by the dragged window: its ticks poll the pointer, keep a grab
 * offset fixed and need no mouse events. Pointer readings go through one accessor that tests can
 * redirect.
 */
#include "platform/window_drag.h"

#include "platform/pointer_state.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace {

constexpr int FollowIntervalMs = 8;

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

void startResponsiveWindowDrag(QWidget* window)
{
    if (!window || window->isFullScreen())
        return;
    if (window->isMaximized())
        window->showNormal();
    // With the pointer at (500, 300) and the frame at (400, 250) the offset is (100, 50), so a
    // pointer at (510, 300) puts the frame at (410, 250).
    const QPoint offset = pointer().position() - window->frameGeometry().topLeft();
    auto* timer = new QTimer(window);
    timer->setInterval(FollowIntervalMs);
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
