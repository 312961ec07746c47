/*
 * Grabs Ctrl+Shift plus one key on the X root window and picks its first press out of the native
 * events handed in. A grab turns the keysym into a keycode and registers it once per mix of lock
 * keys; the stored keycode and modifiers then drive both the event matching and the ungrab. A
 * keycode of 0 means nothing is grabbed.
 */
#include "platform/global_hotkey.h"

#include <QGuiApplication>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <memory>

namespace platform {

namespace {

class X11GlobalHotkey final : public GlobalHotkey
{
public:
    X11GlobalHotkey()
    {
        // The connection is borrowed from Qt, so the destructor frees only the symbol table.
        // Without a GUI application or on a platform other than X11 it stays null and grab()
        // answers Unsupported.
        if (const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
            connection = x11->connection();
        if (!connection || xcb_connection_has_error(connection)) {
            connection = nullptr;
            return;
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        symbols = xcb_key_symbols_alloc(connection);
    }

    ~X11GlobalHotkey() override
    {
        release();
        if (symbols)
            xcb_key_symbols_free(symbols);
    }

    Grab grab(quint32 keysym) override
    {
        // The earlier grab goes first, so a failed call leaves no combination grabbed, not even
        // the old one.
        release();
        if (!connection || !symbols)
            return Grab::Unsupported;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        // The list ends with XCB_NO_SYMBOL, so its first entry is either a usable keycode or that
        // terminator. When several keys produce the keysym, just the first is grabbed.
        const xcb_keycode_t code = codes ? codes[0] : XCB_NO_SYMBOL;
        std::free(codes);
        if (code == XCB_NO_SYMBOL)
            return Grab::Unsupported;
        lockMasks = XCB_MOD_MASK_LOCK | numLockMask();
        const uint16_t base = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
        // With CapsLock or NumLock on the server reports them as modifiers too: grab every mix.
        const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, uint16_t(numLockMask()), uint16_t(XCB_MOD_MASK_LOCK | numLockMask())};
        // The checked requests are all sent before any result is awaited; their errors come back
        // through xcb_request_check instead of the event queue.
        xcb_void_cookie_t cookies[4];
        int count = 0;
        // Without a NumLock modifier two variants repeat: grabbing twice is harmless for its owner.
        for (const uint16_t extra : variants)
            cookies[count++] = xcb_grab_key_checked(connection, 1, root, base | extra, code, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC);
        Grab result = Grab::Ok;
        for (int i = 0; i < count; ++i) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookies[i])) {
                // BadAccess: another client holds this combination.
                result = error->error_code == 10 ? Grab::Taken : Grab::Unsupported;
                std::free(error);
            }
        }
        // Stored even after a failure, because release() needs them to ungrab the variants that
        // did succeed.
        keycode = code;
        modifiers = base;
        if (result != Grab::Ok)
            release();
        return result;
    }

    void release() override
    {
        if (connection && keycode != 0) {
            const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, uint16_t(numLockMask()),
                                         uint16_t(XCB_MOD_MASK_LOCK | numLockMask())};
            for (const uint16_t extra : variants)
                xcb_ungrab_key(connection, keycode, root, modifiers | extra);
            xcb_flush(connection);
        }
        keycode = 0;
        held = false;
    }

    bool isPress(const QByteArray& eventType, void* message) override
    {
        if (keycode == 0 || !message || eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client; masking it leaves the type, e.g. 0x82
        // becomes 2, a key press.
        const uint8_t type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        // Lock bits and the mouse buttons above the low byte are ignored. With CapsLock 0x02 and
        // NumLock 0x10 on, Ctrl+Shift arrives as 0x17 and reduces to 0x05, which equals modifiers.
        if (key->detail != keycode || key->event != root || (key->state & ~lockMasks & 0xff) != modifiers)
            return false;
        if (type == XCB_KEY_RELEASE) {
            // The server's repeat sends releases too while the key stays down: trust the keymap.
            held = keyDown();
            return false;
        }
        if (held)
            return false;
        held = true;
        return true;
    }

private:
    // Finds the modifier bit that the Num_Lock key is bound to, or 0 when it has none. The answer
    // is cached, so grab and ungrab use the same masks.
    uint16_t numLockMask()
    {
        if (numLock != 0xffff)
            return numLock;
        numLock = 0;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, XK_Num_Lock);
        const xcb_keycode_t code = codes ? codes[0] : XCB_NO_SYMBOL;
        std::free(codes);
        auto* mapping = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
        if (mapping && code != XCB_NO_SYMBOL) {
            // The reply is a table of eight rows, one per modifier, each perModifier keycodes
            // long. A match in row 4 gives 1 << 4 = 0x10.
            const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mapping);
            const int perModifier = mapping->keycodes_per_modifier;
            for (int modifier = 0; modifier < 8; ++modifier)
                for (int i = 0; i < perModifier; ++i)
                    if (keys[modifier * perModifier + i] == code)
                        numLock = uint16_t(1u << modifier);
        }
        std::free(mapping);
        return numLock;
    }

    bool keyDown()
    {
        auto* reply = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
        // The keymap holds one bit per keycode: keycode 38 is bit 6 of byte 4. A missing reply
        // reads as up.
        const bool down = reply && (reply->keys[keycode / 8] & (1 << (keycode % 8)));
        std::free(reply);
        return down;
    }

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_key_symbols_t* symbols = nullptr;
    xcb_keycode_t keycode = 0;
    uint16_t modifiers = 0;
    uint16_t lockMasks = XCB_MOD_MASK_LOCK;
    // 0xffff means not looked up yet, since 0 is a valid answer.
    uint16_t numLock = 0xffff;
    bool held = false;
};

} // namespace

std::unique_ptr<GlobalHotkey> createGlobalHotkey()
{
    return std::make_unique<X11GlobalHotkey>();
}

} // namespace platform
