#pragma once

#include <QString>

struct xcb_connection_t;

namespace testsupport {

// Presses and releases one key through XTest on the given display, as a person at the
// keyboard would; the key is released again when the object goes.
class XTestKey
{
public:
    XTestKey(const QString& display, quint32 keysym);
    ~XTestKey();
    XTestKey(const XTestKey&) = delete;
    XTestKey& operator=(const XTestKey&) = delete;

    bool usable() const { return code != 0; }
    // Returns once the server has handled the event.
    void set(bool down);

private:
    xcb_connection_t* connection;
    quint32 root = 0;
    quint8 code = 0;
};

// Moves the pointer to `x`, `y` (root coordinates) and clicks a button there (1 left, 3 right),
// through XTest on the given display; returns once the server has handled it.
void xtestClick(const QString& display, int x, int y, int button = 1);

// Types `text` through XTest on the given display, one key press and release per character, as a
// keyboard with those characters on its keys would: each character is put on a spare key code of
// its own (the way desktop typing tools reach characters the layout lacks), which keeps it
// afterwards. Returns false when the display has too few spare key codes.
bool xtestType(const QString& display, const QString& text);

} // namespace testsupport
