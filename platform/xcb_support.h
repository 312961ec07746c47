#pragma once

// Shared by the X11 backends of this folder: replies own their memory and a connection closes
// itself. Not part of any layer's interface.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace platform::xcb {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> adopt(T* reply)
{
    return Reply<T>(reply, &std::free);
}

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// A connection to the default display; null when there is none to reach.
inline Connection connect()
{
    Connection connection(xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (connection && xcb_connection_has_error(connection.get()))
        connection.reset();
    return connection;
}

} // namespace platform::xcb
