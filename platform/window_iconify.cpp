/*
 * Sends the root window a WM_CHANGE_STATE client message over Qt's own X11 connection, after
 * checking that the connection exists and that a window manager has left its mark on the root.
 * True means that the request was sent, not that the window is already minimised.
 */
#include "platform/window_iconify.h"

#include "platform/xcb_support.h"

#include <QGuiApplication>
#include <QWindow>

#include <cstring>

namespace platform {

bool iconifyThroughWindowManager(QWindow* window)
{
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !window || !window->handle() || !window->isVisible())
        return false;
    xcb_connection_t* c = x11->connection();
    // The offscreen platform offers the interface without a connection behind it.
    if (!c)
        return false;
    const auto atomOf = [c](const char* name) {
        const auto reply = xcb::adopt(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Without a window manager nobody would answer: Qt's own minimise is all there is.
    const xcb_atom_t check = atomOf("_NET_SUPPORTING_WM_CHECK");
    const auto manager = xcb::adopt(xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
    const xcb_atom_t changeState = atomOf("WM_CHANGE_STATE");
    // The mark holds one window id, a single 32-bit item, so a value under 4 bytes counts as no
    // window manager.
    if (!manager || manager->format != 32 || xcb_get_property_value_length(manager.get()) < 4 || changeState == XCB_ATOM_NONE)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->winId());
    event.type = changeState;
    event.data.data32[0] = 3; // IconicState (ICCCM)
    // Window managers select the substructure events of the root, so these two masks bring the
    // message to them.
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // xcb buffers requests; without the flush this one could wait there until something else is
    // sent.
    xcb_flush(c);
    return true;
}

} // namespace platform
