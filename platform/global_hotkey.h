#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace platform {

// A key combination taken from the whole desktop: its presses reach this program whichever
// window has the focus. Driven from the GUI thread; the presses arrive there as native events.
class GlobalHotkey
{
public:
    enum class Grab { Ok, Taken, Unsupported };

    virtual ~GlobalHotkey() = default;
    // Ctrl + Shift + `keysym` (an X keysym, e.g. 0x6f for "o", 0xffc6 for F9), with or without
    // CapsLock and NumLock on. Replaces an earlier grab. Taken: another program holds it.
    virtual Grab grab(quint32 keysym) = 0;
    virtual void release() = 0;
    // Whether a native event is the first press of the grabbed combination; a held key (the
    // server repeats it) counts once, until it is really let go.
    virtual bool isPress(const QByteArray& eventType, void* message) = 0;
};

// On the application's own X connection; Unsupported everywhere without one.
std::unique_ptr<GlobalHotkey> createGlobalHotkey();

// For tests: `result` answers grab(); an event of type "fake-hotkey" is a press while grabbed.
class FakeGlobalHotkey : public GlobalHotkey
{
public:
    Grab grab(quint32 keysym) override
    {
        ++grabs;
        grabbed = result == Grab::Ok ? keysym : 0;
        return result;
    }
    void release() override
    {
        ++releases;
        grabbed = 0;
    }
    bool isPress(const QByteArray& eventType, void*) override { return grabbed != 0 && eventType == "fake-hotkey"; }

    Grab result = Grab::Ok;
    quint32 grabbed = 0;
    int grabs = 0;
    int releases = 0;
};

} // namespace platform
