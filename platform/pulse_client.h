#pragma once

#include "platform/loopback_audio.h"

#include <pulse/pulseaudio.h>

#include <functional>

// Shared by the PulseAudio backends: a client on a main loop of its own that the calling
// thread drives, so every callback runs on that thread and nothing needs a lock.
namespace platform::pulse {

class Client
{
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the default server and waits in 20 ms steps, at most `steps` of them.
    LoopbackStatus connect(const char* name, int steps, const std::function<bool()>& interrupted);
    // Serves the server for up to `ms` milliseconds (0: only what is ready).
    bool iterate(int ms);
    // Runs the loop until `op` completes; false on failure, time-out or interruption.
    bool wait(pa_operation* op, int steps, const std::function<bool()>& interrupted);
    bool failed() const;
    quint32 errorCode() const;
    void disconnect();

    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
};

quint32 serverError(int error);
// The client process of a playback stream, 0 when it gives none.
quint32 processOf(const pa_proplist* properties);

} // namespace platform::pulse
