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
    static constexpr char Name[] = "WM_CHANGE_STATE";
    const auto atom = xcb::adopt(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(Name)), Name), nullptr));
    if (!atom)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->winId());
    event.type = atom->atom;
    event.data.data32[0] = 3; // IconicState (ICCCM)
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    return true;
}

} // namespace platform
