/*
 * Lists the top-level windows with their titles over an X11 connection opened for each call and
 * closed on return. Window ids come from clientList, and each title is read through property,
 * which hides missing atoms, missing properties and failed replies behind nullopt so that callers
 * can fall back to an older source.
 */
#include "platform/window_list.h"

#include "platform/xcb_support.h"

#include <cstring>
#include <optional>

namespace platform {

namespace {

// Titles longer than this are cut; a property read never asks for more.
constexpr uint32_t MaxPropertyWords = 1024;

using xcb::adopt;

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    // Looks up existing atoms without creating any. A name that nobody has registered gives
    // XCB_ATOM_NONE, and property then returns at once without asking the server.
    const auto reply = adopt(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::optional<QByteArray> property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    if (name == XCB_ATOM_NONE)
        return std::nullopt;
    // The length counts 4-byte units, so one read returns at most 4096 bytes: a title of that
    // size, or 1024 window ids.
    const auto reply = adopt(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, type, 0, MaxPropertyWords), nullptr));
    // Type none means that the window lacks the property. A property of another type than asked
    // for arrives with no bytes and gives an empty array, not nullopt.
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    const int length = xcb_get_property_value_length(reply.get());
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
}

QList<xcb_window_t> clientList(xcb_connection_t* connection, xcb_window_t root)
{
    QList<xcb_window_t> windows;
    if (const auto list = property(connection, root, atom(connection, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
        const auto* ids = reinterpret_cast<const xcb_window_t*>(list->constData());
        for (qsizetype i = 0; i < list->size() / qsizetype(sizeof(xcb_window_t)); ++i)
            windows << ids[i];
        // A list that is present but empty is still the answer; the tree is asked only when the
        // property is absent.
        return windows;
    }
    const auto tree = adopt(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree)
        return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        windows << children[i];
    return windows;
}

} // namespace

QList<TopLevelWindow> topLevelWindows()
{
    QList<TopLevelWindow> result;
    const xcb::Connection connection = xcb::connect();
    if (!connection)
        return result;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    if (!screen)
        return result;

    const xcb_atom_t netWmName = atom(connection.get(), "_NET_WM_NAME");
    const xcb_atom_t utf8String = atom(connection.get(), "UTF8_STRING");
    for (const xcb_window_t window : clientList(connection.get(), screen->root)) {
        TopLevelWindow entry;
        entry.handle = window;
        if (const auto name = property(connection.get(), window, netWmName, utf8String))
            entry.title = QString::fromUtf8(*name);
        else if (const auto legacy = property(connection.get(), window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))
            entry.title = QString::fromLatin1(*legacy);
        result << entry;
    }
    return result;
}

} // namespace platform
