/*
 * Runs a PulseAudio client on a private main loop that advances while the caller is inside
 * connect, iterate or wait. Connecting and waiting both repeat 20 ms turns of the loop and check
 * state between them, so callbacks fire during those turns. Failures come back as 32-bit codes
 * built from the context's last error. A failed connect leaves its loop and context in place until
 * disconnect or the destructor frees them.
 */
#include "platform/pulse_client.h"

#include <cstdlib>

namespace platform::pulse {

quint32 serverError(int error)
{
    // Zero and negative numbers become PA_ERR_UNKNOWN, so the result is never mistaken for Ok.
    // Error 6 gives 0x80040006.
    return loopback::ServerError | (quint32(error > 0 ? error : PA_ERR_UNKNOWN) & 0xffff);
}

quint32 processOf(const pa_proplist* properties)
{
    const char* text = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text)
        return 0;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(text, &end, 10);
    // The whole text must be a number: "12ab" gives 0.
    return (end && *end == '\0' && pid <= 0xffffffffUL) ? quint32(pid) : 0;
}

Client::~Client()
{
    disconnect();
}

LoopbackStatus Client::connect(const char* name, int steps, const std::function<bool()>& interrupted)
{
    loop = pa_mainloop_new();
    if (!loop)
        return {loopback::OutOfMemory, "activate"};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, name);
    context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), name, properties);
    pa_proplist_free(properties);
    if (!context)
        return {loopback::OutOfMemory, "activate"};
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return {errorCode(), "activate"};
    for (int step = 0; step < steps; ++step) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            return {};
        if (!PA_CONTEXT_IS_GOOD(state))
            return {errorCode(), "activation result"};
        if (interrupted && interrupted())
            return {loopback::Aborted, "activate"};
        iterate(20);
    }
    // The last turn of the loop may have completed the connection, so look once more before
    // calling it a time-out.
    return pa_context_get_state(context) == PA_CONTEXT_READY ? LoopbackStatus{}
                                                             : LoopbackStatus{loopback::TimedOut, "activate"};
}

bool Client::iterate(int ms)
{
    if (!loop)
        return false;
    if (ms > 0) {
        // The timeout is in microseconds; poll returns earlier when something arrives.
        if (pa_mainloop_prepare(loop, ms * 1000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    // Whatever else is ready, bounded so a chatty server cannot hold the caller.
    for (int i = 0; i < 64; ++i) {
        const int dispatched = pa_mainloop_iterate(loop, 0, nullptr);
        if (dispatched < 0)
            return false;
        if (dispatched == 0)
            break;
    }
    return true;
}

bool Client::wait(pa_operation* op, int steps, const std::function<bool()>& interrupted)
{
    if (!op)
        return false;
    bool done = false;
    for (int step = 0; step < steps && !failed(); ++step) {
        if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) {
            done = pa_operation_get_state(op) == PA_OPERATION_DONE;
            break;
        }
        if (interrupted && interrupted())
            break;
        iterate(20);
    }
    // Releases the caller's reference on success and failure alike, so `op` must not be used after
    // this call.
    pa_operation_unref(op);
    return done;
}

bool Client::failed() const
{
    return !context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

quint32 Client::errorCode() const
{
    return serverError(context ? pa_context_errno(context) : PA_ERR_UNKNOWN);
}

void Client::disconnect()
{
    if (context) {
        // Callbacks go first so that disconnecting does not call into an owner being torn down;
        // the context goes before the loop it runs on. The nulls make a second call do nothing.
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    if (loop) {
        pa_mainloop_free(loop);
        loop = nullptr;
    }
}

} // namespace platform::pulse
