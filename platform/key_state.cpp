#include "platform/key_state.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <QByteArray>
#include <QHash>

namespace platform {

QList<quint32> keysymsForVirtualKey(int vk)
{
    if (vk >= 'A' && vk <= 'Z')
        return {quint32(XK_a + (vk - 'A')), quint32(XK_A + (vk - 'A'))};
    if (vk >= '0' && vk <= '9')
        return {quint32(XK_0 + (vk - '0'))};
    if (vk >= 112 && vk <= 135)
        return {quint32(XK_F1 + (vk - 112))};
    switch (vk) {
    // Right Alt is AltGr on many layouts; both names stand for the same physical key.
    case 165: return {XK_Alt_R, XK_ISO_Level3_Shift};
    case 164: return {XK_Alt_L};
    case 163: return {XK_Control_R};
    case 162: return {XK_Control_L};
    case 161: return {XK_Shift_R};
    case 160: return {XK_Shift_L};
    case 32: return {XK_space};
    case 20: return {XK_Caps_Lock};
    case 45: return {XK_Insert};
    case 36: return {XK_Home};
    case 35: return {XK_End};
    case 33: return {XK_Prior};
    case 34: return {XK_Next};
    case 37: return {XK_Left};
    case 38: return {XK_Up};
    case 39: return {XK_Right};
    case 40: return {XK_Down};
    default: return {};
    }
}

namespace {

class X11KeyState final : public KeyState
{
public:
    // The display is the one named when the key state is made, as if it connected then.
    X11KeyState()
        : display(qgetenv("DISPLAY"))
    {
    }

    ~X11KeyState() override
    {
        if (symbols)
            xcb_key_symbols_free(symbols);
        if (connection)
            xcb_disconnect(connection);
    }

    bool isKeyDown(int virtualKey) override
    {
        // Connected on the first question: only push-to-talk asks, and most members never use it.
        if (!connection) {
            connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
            if (!xcb_connection_has_error(connection))
                symbols = xcb_key_symbols_alloc(connection);
        }
        if (!symbols || xcb_connection_has_error(connection))
            return false;
        const QList<xcb_keycode_t>& codes = keycodesOf(virtualKey);
        if (codes.isEmpty())
            return false;
        xcb_query_keymap_reply_t* reply =
            xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
        if (!reply)
            return false;
        bool down = false;
        for (const xcb_keycode_t code : codes)
            down = down || (reply->keys[code / 8] & (1 << (code % 8)));
        std::free(reply);
        return down;
    }

private:
    // Keycodes are looked up once per key code: the poll then costs one keymap request.
    const QList<xcb_keycode_t>& keycodesOf(int virtualKey)
    {
        auto it = keycodes.find(virtualKey);
        if (it != keycodes.end())
            return *it;
        QList<xcb_keycode_t> codes;
        for (const quint32 keysym : keysymsForVirtualKey(virtualKey)) {
            xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, keysym);
            for (xcb_keycode_t* c = found; c && *c != XCB_NO_SYMBOL; ++c)
                if (!codes.contains(*c))
                    codes << *c;
            std::free(found);
        }
        return *keycodes.insert(virtualKey, codes);
    }

    QByteArray display;
    xcb_connection_t* connection = nullptr;
    xcb_key_symbols_t* symbols = nullptr;
    QHash<int, QList<xcb_keycode_t>> keycodes;
};

} // namespace

std::unique_ptr<KeyState> createKeyState()
{
    return std::make_unique<X11KeyState>();
}

} // namespace platform
