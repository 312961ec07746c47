/*
 * Records selected PulseAudio playback streams, one record stream each, and mixes them into 20 ms
 * frames. Activation subscribes to server events and lists the current streams; each answer about
 * a stream passes through consider(), which decides on scope and then taps, re-taps or drops. A
 * sink whose monitor is unknown is looked up first, and the stream is then asked for again. After
 * activation read() drives all this: it runs the pending callbacks, which push audio into the
 * mixer, then cuts the frames due. Call activate() before start(), and start() before expecting
 * frames.
 */
#include "platform/loopback_audio.h"
#include "platform/process_snapshot.h"
#include "platform/pulse_client.h"

#include <QHash>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

namespace platform {

namespace {

// Monotonic, so setting the wall clock does not disturb frame cutting; starting and cutting must
// share this clock.
qint64 steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A record stream on a sink's monitor that carries one playback stream only. The server ends
// it when that stream moves to another sink or goes away.
class PulseLoopbackAudio;
struct Tap
{
    PulseLoopbackAudio* owner = nullptr;
    uint32_t input = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;
    pa_stream* stream = nullptr;
    int mixerInput = 0;
};

class PulseLoopbackAudio final : public LoopbackAudio
{
public:
    ~PulseLoopbackAudio() override { stop(); }

    LoopbackStatus activate(quint32 pid, Scope scopeIn, const std::function<bool()>& interrupted) override
    {
        rootPid = pid;
        scope = scopeIn;
        if (const LoopbackStatus status = client.connect("Quorlane stream audio", 100, interrupted); !status.ok())
            return status;
        // Subscribe before listing, so a stream that appears in between is reported as an event.
        // One seen both ways is tapped once, because consider() leaves a working tap alone.
        pa_context_set_subscribe_callback(client.context, &PulseLoopbackAudio::onEvent, this);
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT);
        if (!client.wait(pa_context_subscribe(client.context, mask, nullptr, nullptr), 100, interrupted)
            || !client.wait(pa_context_get_sink_input_info_list(client.context, &PulseLoopbackAudio::onInput, this), 100,
                            interrupted)) {
            // wait() returns just false, so the cause is worked out here by asking `interrupted`
            // again; it must keep returning true once it has.
            if (interrupted && interrupted())
                return {loopback::Aborted, "initialize"};
            return {client.failed() ? client.errorCode() : loopback::TimedOut, "initialize"};
        }
        return {};
    }

    LoopbackStatus start() override
    {
        mixer.start(steadyNowMs());
        started = true;
        return {};
    }

    LoopbackStatus read(QByteArray& frames, bool& discontinuity) override
    {
        discontinuity = false;
        // Callbacks run here, so audio that has arrived reaches the mixer before the cut below.
        if (!client.iterate(0) || client.failed())
            return {client.errorCode(), "read"};
        if (started)
            mixer.cut(steadyNowMs(), frames, discontinuity);
        return {};
    }

    void stop() override
    {
        // Taps hold streams of the context, so they go before the disconnect. A repeated call, as
        // from the destructor, finds nothing left to drop.
        while (!taps.empty())
            dropTap(taps.begin()->first);
        client.disconnect();
        started = false;
    }

private:
    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self)
    {
        static_cast<PulseLoopbackAudio*>(self)->event(type, index);
    }

    void event(pa_subscription_event_type_t type, uint32_t index)
    {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                monitors.remove(index);
            return;
        }
        if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            return;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            dropTap(index);
            inScope.remove(index);
            waitingForSink.remove(index);
            return;
        }
        // New, moved or changed: look at it again; a move shows up here as a new sink.
        requestInput(index);
    }

    void requestInput(uint32_t index)
    {
        // Dropping the reference does not cancel the request; the answer arrives in onInput during
        // a later turn of the loop.
        if (pa_operation* op = pa_context_get_sink_input_info(client.context, index, &PulseLoopbackAudio::onInput, this))
            pa_operation_unref(op);
    }

    static void onInput(pa_context*, const pa_sink_input_info* info, int eol, void* self)
    {
        // `eol` is non-zero at the end of a list and on an error, such as an input that has gone.
        if (eol == 0 && info)
            static_cast<PulseLoopbackAudio*>(self)->consider(*info);
    }

    bool belongs(const pa_sink_input_info& info)
    {
        auto known = inScope.constFind(info.index);
        // Refusals are remembered too, which spares a pass over /proc for later events of the same
        // input.
        if (known != inScope.constEnd())
            return *known;
        // An input without a process id is left out of the Include scope and kept in the Exclude
        // scope. With root 100, its child 120 is in for the first and out for the second.
        const quint32 pid = pulse::processOf(info.proplist);
        bool result = false;
        if (scope == Scope::IncludeProcessTree)
            result = pid != 0 && inProcessTree(pid, rootPid, processParents());
        else
            result = pid == 0 || !inProcessTree(pid, rootPid, processParents());
        inScope.insert(info.index, result);
        return result;
    }

    void consider(const pa_sink_input_info& info)
    {
        if (!belongs(info)) {
            dropTap(info.index);
            return;
        }
        const auto it = taps.find(info.index);
        if (it != taps.end()) {
            const pa_stream_state_t state = pa_stream_get_state(it->second->stream);
            // A volume change, say, ends here. A tap on sink 1 whose input now reports sink 2, or
            // one whose stream has died, is replaced.
            if (it->second->sink == info.sink && PA_STREAM_IS_GOOD(state))
                return;
            dropTap(info.index);
        }
        const auto monitor = monitors.constFind(info.sink);
        if (monitor != monitors.constEnd()) {
            tap(info.index, info.sink, *monitor);
            return;
        }
        // Keyed by input, so a further move overwrites the sink asked for.
        waitingForSink.insert(info.index, info.sink);
        if (pa_operation* op = pa_context_get_sink_info_by_index(client.context, info.sink, &PulseLoopbackAudio::onSink, this))
            pa_operation_unref(op);
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* self)
    {
        if (eol == 0 && info)
            static_cast<PulseLoopbackAudio*>(self)->sinkKnown(*info);
    }

    void sinkKnown(const pa_sink_info& info)
    {
        monitors.insert(info.index, info.monitor_source);
        for (auto it = waitingForSink.begin(); it != waitingForSink.end();) {
            if (it.value() == info.index) {
                const uint32_t input = it.key();
                it = waitingForSink.erase(it);
                requestInput(input); // it may have moved again meanwhile
            } else {
                ++it;
            }
        }
    }

    void tap(uint32_t input, uint32_t sink, uint32_t monitorSource)
    {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        pa_stream* stream = pa_stream_new(client.context, "Stream audio tap", &spec, nullptr);
        if (!stream)
            return;
        auto entry = std::make_unique<Tap>();
        entry->owner = this;
        entry->input = input;
        entry->sink = sink;
        entry->stream = stream;
        // Must precede the connect: it narrows the sink's monitor to this one input.
        pa_stream_set_monitor_stream(stream, input);
        pa_stream_set_read_callback(stream, &PulseLoopbackAudio::onRead, entry.get());
        pa_stream_set_state_callback(stream, &PulseLoopbackAudio::onStreamState, entry.get());
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        // 3840 / 2 = 1920 bytes, which is 480 stereo samples of 4 bytes.
        attr.fragsize = LoopbackFrameBytes / 2; // 10 ms
        char device[16];
        std::snprintf(device, sizeof device, "%u", monitorSource);
        // DONT_MOVE pins the tap to this monitor. DONT_INHIBIT_AUTO_SUSPEND lets an idle sink
        // still go to sleep while tapped.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE
                                             | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(stream, device, &attr, flags) < 0) {
            // `entry` is freed on return, so the stream must not keep pointers to it. No mixer
            // input exists yet to undo.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            return;
        }
        entry->mixerInput = mixer.addInput();
        taps[input] = std::move(entry);
    }

    void dropTap(uint32_t input)
    {
        const auto it = taps.find(input);
        if (it == taps.end())
            return;
        pa_stream* stream = it->second->stream;
        // Detached first, since disconnecting changes the stream's state and would call
        // onStreamState for a tap that is going away. Erasing frees the Tap, so it comes last.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        mixer.removeInput(it->second->mixerInput);
        taps.erase(it);
    }

    static void onRead(pa_stream* stream, size_t, void* userdata)
    {
        auto* tap = static_cast<Tap*>(userdata);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                break;
            // A hole (no data) adds nothing: the mixer fills silence on its own clock.
            if (data && tap->owner->started)
                tap->owner->mixer.push(tap->mixerInput, static_cast<const char*>(data), qsizetype(bytes));
            // Holes and audio from before start() are dropped too; otherwise the next peek would
            // return the same piece again.
            pa_stream_drop(stream);
        }
    }

    static void onStreamState(pa_stream* stream, void* userdata)
    {
        auto* tap = static_cast<Tap*>(userdata);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            return;
        // Killed by the server (its input moved or ended): ask whether there is an input to
        // follow; if it is gone the removal event drops the tap.
        tap->owner->requestInput(tap->input);
    }

    pulse::Client client;
    LoopbackMixer mixer;
    // Owned by pointer because the stream callbacks keep the Tap's address, which must not change.
    std::map<uint32_t, std::unique_ptr<Tap>> taps;
    QHash<uint32_t, uint32_t> monitors;       // sink -> its monitor source
    QHash<uint32_t, uint32_t> waitingForSink; // input -> sink whose monitor is being asked for
    QHash<uint32_t, bool> inScope;            // decided once per input: its process does not change
    quint32 rootPid = 0;
    Scope scope = Scope::IncludeProcessTree;
    bool started = false;
};

} // namespace

// Nothing is contacted until activate().
std::unique_ptr<LoopbackAudio> createLoopbackAudio()
{
    return std::make_unique<PulseLoopbackAudio>();
}

} // namespace platform
