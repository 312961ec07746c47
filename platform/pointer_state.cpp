/*
 * Reports the pointer position and left button, choosing the source once when the object is
 * created. With an X connection, the button comes from a fresh query to the server; otherwise it
 * comes from what Qt has tracked. Positions come from Qt in both cases.
 */
#include "platform/pointer_state.h"

#include "platform/xcb_support.h"

#include <QCursor>
#include <QGuiApplication>

namespace platform {
namespace {

class XcbPointerState : public PointerState
{
public:
    explicit XcbPointerState(xcb::Connection connection) : connection(std::move(connection))
    {
        const xcb_setup_t* setup = xcb_get_setup(this->connection.get());
        root = xcb_setup_roots_iterator(setup).data->root;
    }

    bool leftButtonDown() override
    {
        const auto reply = query();
        // A failed query gives a null reply, which reads as button not held.
        return reply && (reply->mask & XCB_BUTTON_MASK_1);
    }

    QPoint position() override
    {
        // The toolkit's cursor already maps device pixels to logical ones.
        return QCursor::pos();
    }

private:
    xcb::Reply<xcb_query_pointer_reply_t> query()
    {
        // Blocks for one round trip to the server.
        return xcb::adopt(xcb_query_pointer_reply(connection.get(), xcb_query_pointer(connection.get(), root), nullptr));
    }

    xcb::Connection connection;
    xcb_window_t root = 0;
};

class ToolkitPointerState : public PointerState
{
public:
    bool leftButtonDown() override { return QGuiApplication::mouseButtons() & Qt::LeftButton; }
    QPoint position() override { return QCursor::pos(); }
};

} // namespace

std::unique_ptr<PointerState> createPointerState()
{
    if (xcb::Connection connection = xcb::connect())
        return std::make_unique<XcbPointerState>(std::move(connection));
    return std::make_unique<ToolkitPointerState>();
}

} // namespace platform
