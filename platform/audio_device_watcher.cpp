#include "platform/audio_device_watcher.h"

#include <QMetaObject>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// Everything here but start(), serverDevices() and the destructor runs on the server loop's
// thread.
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
        // Readings whose answers will not come any more.
        qDeleteAll(inFlight);
    }

    bool start(std::function<void()> callback) override
    {
        notify = std::move(callback);
        loop = pa_threaded_mainloop_new();
        if (!loop || pa_threaded_mainloop_start(loop) != 0)
            return false;
        // Making the context reads the client configuration and cookie and opens the socket: that
        // is done on the loop's thread, so whoever starts listening (a window being built) does
        // not wait for it.
        pa_threaded_mainloop_lock(loop);
        pa_mainloop_api_once(pa_threaded_mainloop_get_api(loop), &PulseDeviceEvents::connectOnLoop, this);
        pa_threaded_mainloop_unlock(loop);
        return true;
    }

    AudioDeviceSet serverDevices() override
    {
        std::lock_guard lock(mutex);
        return published;
    }

private:
    static void connectOnLoop(pa_mainloop_api* api, void* data)
    {
        auto* self = static_cast<PulseDeviceEvents*>(data);
        self->context = pa_context_new(api, "Quorlane device watcher");
        if (!self->context)
            return;
        pa_context_set_state_callback(self->context, &PulseDeviceEvents::onState, self);
        pa_context_set_subscribe_callback(self->context, &PulseDeviceEvents::onEvent, self);
        if (pa_context_connect(self->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            pa_context_unref(self->context);
            self->context = nullptr;
        }
    }

    static void onState(pa_context* context, void* self)
    {
        if (pa_context_get_state(context) != PA_CONTEXT_READY)
            return;
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE
                                                 | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, self))
            pa_operation_unref(op);
        // The first reading is the starting point, not a change.
        static_cast<PulseDeviceEvents*>(self)->query(false);
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self)
    {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A sink's volume or state changes all the time; only arrivals, departures and the
        // server's defaults change which devices there are.
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER || kind == PA_SUBSCRIPTION_EVENT_NEW
            || kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            static_cast<PulseDeviceEvents*>(self)->query(true);
    }

    // One reading of the whole set; it is published when its three answers are in and no later
    // reading started meanwhile.
    struct Reading
    {
        PulseDeviceEvents* owner;
        quint64 generation;
        int pending;
        AudioDeviceSet set;
    };

    void query(bool announce)
    {
        announcing = announcing || announce;
        auto* reading = new Reading{this, ++generation, 3, {}};
        inFlight.append(reading);
        for (pa_operation* op : {pa_context_get_server_info(context, &PulseDeviceEvents::onServer, reading),
                                 pa_context_get_sink_info_list(context, &PulseDeviceEvents::onSink, reading),
                                 pa_context_get_source_info_list(context, &PulseDeviceEvents::onSource, reading)}) {
            if (op)
                pa_operation_unref(op);
            else
                answered(reading); // refused at once: it will never answer
        }
    }

    static void answered(Reading* reading)
    {
        if (--reading->pending > 0)
            return;
        PulseDeviceEvents* self = reading->owner;
        if (reading->generation == self->generation) {
            std::sort(reading->set.outputs.begin(), reading->set.outputs.end());
            std::sort(reading->set.inputs.begin(), reading->set.inputs.end());
            {
                std::lock_guard lock(self->mutex);
                self->published = reading->set;
            }
            if (self->announcing)
                self->notify();
            self->announcing = false;
        }
        self->inFlight.removeOne(reading);
        delete reading;
    }

    static void onServer(pa_context*, const pa_server_info* info, void* data)
    {
        auto* reading = static_cast<Reading*>(data);
        if (info) {
            reading->set.defaultOutput = info->default_sink_name ? QByteArray(info->default_sink_name) : QByteArray();
            reading->set.defaultInput = info->default_source_name ? QByteArray(info->default_source_name) : QByteArray();
        }
        answered(reading);
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data)
    {
        auto* reading = static_cast<Reading*>(data);
        if (eol)
            answered(reading);
        else if (info)
            reading->set.outputs.append(QByteArray(info->name));
    }

    static void onSource(pa_context*, const pa_source_info* info, int eol, void* data)
    {
        auto* reading = static_cast<Reading*>(data);
        if (eol)
            answered(reading);
        else if (info && info->monitor_of_sink == PA_INVALID_INDEX) // monitors are not microphones
            reading->set.inputs.append(QByteArray(info->name));
    }

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::function<void()> notify;
    bool announcing = false;
    quint64 generation = 0;
    QList<Reading*> inFlight;
    std::mutex mutex;
    AudioDeviceSet published;
};

} // namespace

std::unique_ptr<AudioDeviceEvents> createPulseDeviceEvents()
{
    return std::make_unique<PulseDeviceEvents>();
}

AudioDeviceWatcher::AudioDeviceWatcher(std::unique_ptr<AudioDeviceEvents> eventsArg,
                                       std::function<AudioDeviceSet()> shownArg, QObject* parent)
    : QObject(parent)
    , events(std::move(eventsArg))
    , shown(std::move(shownArg))
{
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
    events.reset();
}

void AudioDeviceWatcher::onNotice()
{
    poll.stop();
    quiet.start(quietMs);
}

void AudioDeviceWatcher::check()
{
    const AudioDeviceSet mine = shown();
    const AudioDeviceSet server = events->serverDevices();
    if ((mine.outputs == server.outputs && mine.inputs == server.inputs) || waitedMs >= patienceMs) {
        poll.stop();
        emit devicesChanged();
        return;
    }
    waitedMs += pollMs;
    if (!poll.isActive())
        poll.start(pollMs);
}

} // namespace platform
