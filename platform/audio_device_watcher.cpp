#include "platform/audio_device_watcher.h"

#include <QMetaObject>

#include <pulse/pulseaudio.h>

#include <memory>

namespace platform {

namespace {

class PulseDeviceEvents final : public AudioDeviceEvents
{
public:
    ~PulseDeviceEvents() override
    {
        if (!loop)
            return;
        pa_threaded_mainloop_lock(loop);
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    bool start(std::function<void()> callback) override
    {
        notify = std::move(callback);
        loop = pa_threaded_mainloop_new();
        if (!loop)
            return false;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Quorlane device watcher");
        if (!context)
            return false;
        pa_context_set_state_callback(context, &PulseDeviceEvents::onState, this);
        pa_context_set_subscribe_callback(context, &PulseDeviceEvents::onEvent, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return false;
        return pa_threaded_mainloop_start(loop) == 0;
    }

private:
    static void onState(pa_context* context, void* self)
    {
        if (pa_context_get_state(context) != PA_CONTEXT_READY)
            return;
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE
                                                 | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, self))
            pa_operation_unref(op);
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self)
    {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A sink's volume or state changes all the time; only arrivals, departures and the
        // server's defaults change which devices there are.
        const bool relevant = facility == PA_SUBSCRIPTION_EVENT_SERVER
                              || kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE;
        if (relevant)
            static_cast<PulseDeviceEvents*>(self)->notify();
    }

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::function<void()> notify;
};

} // namespace

std::unique_ptr<AudioDeviceEvents> createPulseDeviceEvents()
{
    return std::make_unique<PulseDeviceEvents>();
}

AudioDeviceWatcher::AudioDeviceWatcher(std::unique_ptr<AudioDeviceEvents> eventsArg, std::function<QByteArray()> state,
                                       QObject* parent)
    : QObject(parent)
    , events(std::move(eventsArg))
    , listState(std::move(state))
{
    reported = listState();
    quiet.setSingleShot(true);
    connect(&quiet, &QTimer::timeout, this, [this] {
        waitedMs = 0;
        check();
    });
    connect(&poll, &QTimer::timeout, this, &AudioDeviceWatcher::check);
    // The notice may come from the server's loop thread: it only posts to this thread. The
    // destructor stops that thread before this object goes.
    started = events->start(
        [this] { QMetaObject::invokeMethod(this, &AudioDeviceWatcher::onNotice, Qt::QueuedConnection); });
}

AudioDeviceWatcher::~AudioDeviceWatcher()
{
    // Stops the server's thread before the members it posts to go.
    events.reset();
}

void AudioDeviceWatcher::onNotice()
{
    poll.stop();
    quiet.start(quietMs);
}

void AudioDeviceWatcher::check()
{
    const QByteArray now = listState();
    if (now != reported) {
        poll.stop();
        reported = now;
        emit devicesChanged();
        return;
    }
    if (waitedMs >= patienceMs) {
        poll.stop();
        return;
    }
    waitedMs += pollMs;
    if (!poll.isActive())
        poll.start(pollMs);
}

} // namespace platform
