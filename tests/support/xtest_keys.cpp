#include "tests/support/xtest_keys.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <QHash>
#include <QList>

#include <cstdlib>

namespace testsupport {

XTestKey::XTestKey(const QString& display, quint32 keysym)
    : connection(xcb_connect(display.toLatin1().constData(), nullptr))
{
    if (xcb_connection_has_error(connection))
        return;
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym)) {
        code = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
}

XTestKey::~XTestKey()
{
    if (code)
        set(false);
    xcb_disconnect(connection);
}

void XTestKey::set(bool down)
{
    xcb_test_fake_input(connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    // A round trip: the event is handled before the next keymap query anyone makes.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void xtestClick(const QString& display, int x, int y, int button)
{
    xcb_connection_t* c = xcb_connect(display.toLatin1().constData(), nullptr);
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(x), int16_t(y), 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, quint8(button), XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, quint8(button), XCB_CURRENT_TIME, root, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
}

bool xtestType(const QString& display, const QString& text)
{
    xcb_connection_t* c = xcb_connect(display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, quint8(count)), nullptr);
    if (!mapping) {
        xcb_disconnect(c);
        return false;
    }
    const int perCode = mapping->keysyms_per_keycode;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
    // Key codes without any symbol, from the top: the layout never uses them.
    QList<xcb_keycode_t> spare;
    for (int i = count - 1; i >= 0; --i) {
        bool empty = true;
        for (int j = 0; j < perCode; ++j)
            empty = empty && symbols[i * perCode + j] == 0;
        if (empty)
            spare.append(xcb_keycode_t(setup->min_keycode + i));
    }
    std::free(mapping);

    // Every character gets a key code of its own before the first press: a client reads the
    // server's keyboard map when it hears of a change, which may be later than the presses, so a
    // key code must not change its character while presses of it may still be unread.
    QHash<uint, xcb_keycode_t> keys;
    const QList<uint> characters = text.toUcs4();
    for (const uint codePoint : characters) {
        if (keys.contains(codePoint))
            continue;
        if (keys.size() >= spare.size()) {
            xcb_disconnect(c);
            return false;
        }
        const xcb_keycode_t code = spare.at(keys.size());
        keys.insert(codePoint, code);
        // Latin-1 characters are their own key symbols; all others are Unicode key symbols.
        const xcb_keysym_t keysym = codePoint >= 0x20 && codePoint < 0x100 ? codePoint : 0x01000000 | codePoint;
        QList<xcb_keysym_t> row(perCode, 0);
        row[0] = keysym;
        if (perCode > 1)
            row[1] = keysym;
        xcb_change_keyboard_mapping(c, 1, code, quint8(perCode), row.constData());
    }
    for (const uint codePoint : characters) {
        xcb_test_fake_input(c, XCB_KEY_PRESS, keys.value(codePoint), XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(c, XCB_KEY_RELEASE, keys.value(codePoint), XCB_CURRENT_TIME, root, 0, 0, 0);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
}

} // namespace testsupport
