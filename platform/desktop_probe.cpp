/*
 * Answers questions about the desktop from two servers: the X server for windows, their owners and
 * the active one, and PulseAudio for which processes are making sound. SystemDesktopProbe is the
 * front; it passes process questions straight to the platform functions and builds an X11Desktop
 * or a PeakProbe for the rest. Most window calls open a connection, ask and close it again, while
 * foregroundWindow() keeps one between calls. Failures come back as empty lists, zero or no value,
 * so a caller cannot tell an unreachable server from a desktop with nothing to report.
 */
#include "platform/desktop_probe.h"
#include "platform/pulse_client.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <optional>

namespace platform {

namespace {

// Replies from xcb are malloc'ed and belong to the caller, so free() is their deleter; a null
// reply is simply never freed.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> adopt(T* reply)
{
    return Reply<T>(reply, &std::free);
}

// One connection to the X server with its root window and atom cache. Check usable() before
// calling anything else: the other methods take a valid root for granted.
class X11Desktop
{
public:
    // xcb_connect returns an object even when it fails, and that object needs xcb_disconnect as
    // well, so the deleter fits both cases. On failure root stays at none, which is what usable()
    // looks at.
    X11Desktop()
        : connection(xcb_connect(nullptr, nullptr), &xcb_disconnect)
    {
        if (xcb_connection_has_error(connection.get()))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
        if (screen)
            root = screen->root;
    }

    bool usable() const { return root != XCB_WINDOW_NONE; }

    xcb_atom_t atom(const char* name)
    {
        // Names are string literals: their addresses key the cache.
        if (const auto known = atoms.find(name); known != atoms.end())
            return known->second;
        // The 1 means "only if it exists": asking about a name no client has used creates no atom
        // and gives none.
        const auto reply = adopt(xcb_intern_atom_reply(
            c(), xcb_intern_atom(c(), 1, uint16_t(std::strlen(name)), name), nullptr));
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        // A missing atom is not cached, so on a kept connection a window manager that starts later
        // is still noticed.
        if (value != XCB_ATOM_NONE)
            atoms.emplace(name, value);
        return value;
    }

    // Waits for the answer. The length counts 32-bit units, so at most 4096 bytes are read and a
    // longer value is cut. A property that is not set gives no value, but one stored under another
    // type gives an empty array.
    std::optional<QByteArray> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        if (name == XCB_ATOM_NONE)
            return std::nullopt;
        const auto reply = adopt(xcb_get_property_reply(c(), xcb_get_property(c(), 0, window, name, type, 0, 1024), nullptr));
        if (!reply || reply->type == XCB_ATOM_NONE)
            return std::nullopt;
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    }

    // First half of property(): sends the question without waiting. Each cookie goes to
    // propertyReply() exactly once, since its answer waits in the connection until fetched. A
    // missing atom sends nothing and gives an empty cookie, which propertyReply() turns back into
    // no value.
    std::optional<xcb_get_property_cookie_t> propertyRequest(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        if (name == XCB_ATOM_NONE)
            return std::nullopt;
        return xcb_get_property(c(), 0, window, name, type, 0, 1024);
    }

    std::optional<QByteArray> propertyReply(const std::optional<xcb_get_property_cookie_t>& cookie)
    {
        if (!cookie)
            return std::nullopt;
        const auto reply = adopt(xcb_get_property_reply(c(), *cookie, nullptr));
        if (!reply || reply->type == XCB_ATOM_NONE)
            return std::nullopt;
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    }

    static QList<quint32> wordsOf(const std::optional<QByteArray>& value)
    {
        QList<quint32> out;
        if (value) {
            // Copies word by word because the byte array promises no alignment for 32-bit reads.
            // Leftover bytes are dropped: 10 bytes give two words.
            for (qsizetype i = 0; i + 4 <= value->size(); i += 4) {
                quint32 word;
                std::memcpy(&word, value->constData() + i, 4);
                out << word;
            }
        }
        return out;
    }

    QList<quint32> words(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        QList<quint32> out;
        if (const auto value = property(window, name, type)) {
            for (qsizetype i = 0; i + 4 <= value->size(); i += 4) {
                quint32 word;
                std::memcpy(&word, value->constData() + i, 4);
                out << word;
            }
        }
        return out;
    }

    // Top first. The window manager's stacking list when it keeps one, else the root's children.
    QList<xcb_window_t> stack(bool& managed)
    {
        // This list runs from bottom to top, as do the root's children below. _NET_CLIENT_LIST is
        // ordered by age instead, so with that fallback "top" means the newest window.
        QList<quint32> list = words(root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
        if (list.isEmpty())
            list = words(root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        // Tells describe() whether an unmapped window may be taken as minimised.
        managed = !list.isEmpty();
        if (!managed) {
            const auto tree = adopt(xcb_query_tree_reply(c(), xcb_query_tree(c(), root), nullptr));
            if (tree) {
                const xcb_window_t* children = xcb_query_tree_children(tree.get());
                for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
                    list << children[i];
            }
        }
        // Bottom-to-top A, B, C becomes C, B, A.
        QList<xcb_window_t> topFirst;
        for (auto it = list.crbegin(); it != list.crend(); ++it)
            topFirst << *it;
        return topFirst;
    }

    // Returns 0 when neither the hint nor the server knows the process. Costs one round trip with
    // a usable hint, two without, plus the first lookup of the atom.
    quint32 pidOf(xcb_window_t window)
    {
        const QList<quint32> pid = words(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        if (!pid.isEmpty() && pid.first() != 0)
            return pid.first();
        // Clients that set no pid hint: ask the server which local client made the window.
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        const auto reply = adopt(xcb_res_query_client_ids_reply(c(), xcb_res_query_client_ids(c(), 1, &spec), nullptr));
        if (!reply)
            return 0;
        // The server can name a process only for clients on its own machine, so a remote client's
        // window ends the loop without a match.
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)
                && xcb_res_client_id_value_value_length(it.data) >= 1)
                return *xcb_res_client_id_value_value(it.data);
        }
        return 0;
    }

    // All questions about the window go out before the first answer is read: one round trip.
    DesktopWindow describe(xcb_window_t window, bool managed)
    {
        // Looking up an atom waits for the server the first time. These three are also needed when
        // the answers are read, and after the first window on a connection the names that exist
        // come from the cache.
        const xcb_atom_t utf8 = atom("UTF8_STRING");
        const xcb_atom_t wmState = atom("WM_STATE");
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        const auto pidCookie = propertyRequest(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        const auto attributesCookie = xcb_get_window_attributes(c(), window);
        const auto geometryCookie = xcb_get_geometry(c(), window);
        // A window's own position is relative to its parent, often a frame the window manager
        // added. Translating its corner to the root gives desktop coordinates: at (4, 28) inside a
        // frame at (100, 50) it becomes (104, 78).
        const auto originCookie = xcb_translate_coordinates(c(), window, root, 0, 0);
        const auto stateCookie = propertyRequest(window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
        // WM_STATE is both the property's name and its type.
        const auto icccmCookie = propertyRequest(window, wmState, wmState);
        const auto transientCookie = propertyRequest(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
        const auto nameCookie = propertyRequest(window, atom("_NET_WM_NAME"), utf8);
        const auto legacyCookie = propertyRequest(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);

        DesktopWindow w;
        w.handle = window;
        const QList<quint32> pid = wordsOf(propertyReply(pidCookie));
        const auto attributes = adopt(xcb_get_window_attributes_reply(c(), attributesCookie, nullptr));
        // Viewable means the window and all its ancestors are mapped; it may still be covered by
        // others. Input-only windows are left out because they have no picture.
        w.visible = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE
                    && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        const auto geometry = adopt(xcb_get_geometry_reply(c(), geometryCookie, nullptr));
        const auto origin = adopt(xcb_translate_coordinates_reply(c(), originCookie, nullptr));
        // A window destroyed in the meantime yields null replies, and the rectangle keeps its
        // default.
        if (geometry && origin)
            w.geometry = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        const QList<quint32> state = wordsOf(propertyReply(stateCookie));
        const QList<quint32> icccm = wordsOf(propertyReply(icccmCookie));
        // Either sign is enough: the hidden state among the window manager's hints, or 3, the
        // iconic state, as first word of WM_STATE. The check for a missing atom keeps a zero in
        // the list from counting as hidden.
        w.minimised = (hidden != XCB_ATOM_NONE && state.contains(hidden)) || (!icccm.isEmpty() && icccm.first() == 3);
        // Without a window manager an unmapped window is all that "minimised" can mean.
        if (!managed && !w.visible)
            w.minimised = true;
        const QList<quint32> transient = wordsOf(propertyReply(transientCookie));
        // The window this one is transient for, or 0 when it names none.
        w.owner = transient.isEmpty() ? 0 : transient.first();
        const std::optional<QByteArray> name = propertyReply(nameCookie);
        const std::optional<QByteArray> legacy = propertyReply(legacyCookie);
        // The UTF-8 name wins whenever it is set, even if empty; the older property of type STRING
        // is Latin-1.
        if (name)
            w.title = QString::fromUtf8(*name);
        else if (legacy)
            w.title = QString::fromLatin1(*legacy);
        // Clients that set no pid hint: the server knows which local client made the window.
        w.pid = !pid.isEmpty() && pid.first() != 0 ? pid.first() : pidOf(window);
        return w;
    }

    std::optional<DesktopWindow> foreground()
    {
        const quint64 window = active();
        // Window ids have 32 bits, so a larger number cannot name a window and is refused rather
        // than cut down.
        if (window == 0 || window > 0xffffffffULL)
            return std::nullopt;
        bool managed = false;
        // There is no client list at hand here, so a window manager is recognised by the check
        // window it announces on the root.
        if (const auto check = property(root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW))
            managed = !check->isEmpty();
        return describe(xcb_window_t(window), managed);
    }

    // The window manager's active window; without one, the top-level window holding the focus.
    quint64 active()
    {
        const QList<quint32> net = words(root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        // A window manager that reports 0 is believed: nothing is active, and the focus is not
        // consulted.
        if (!net.isEmpty())
            return net.first();
        const auto focus = adopt(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
            return 0;
        xcb_window_t window = focus->focus;
        // The focus often sits on a child deep inside a window, so this climbs until the parent is
        // the root. Each step is a round trip, and 64 steps bound the climb while the tree may be
        // changing. Focus on the root itself gives 0.
        for (int depth = 0; depth < 64 && window != root; ++depth) {
            const auto tree = adopt(xcb_query_tree_reply(c(), xcb_query_tree(c(), window), nullptr));
            if (!tree)
                return 0;
            if (tree->parent == root)
                return window;
            window = tree->parent;
        }
        return 0;
    }

    xcb_connection_t* c() { return connection.get(); }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection;
    xcb_window_t root = XCB_WINDOW_NONE;
    // Keyed by pointer, not by text: two copies of one literal merely make two entries, but a name
    // built in a reused buffer could match the wrong atom.
    std::map<const char*, xcb_atom_t> atoms;
};

// Peak meters on the running playback streams, read for a moment.
class PeakProbe
{
public:
    // Lists the sinks and streams, attaches a meter to each candidate, runs the loop while levels
    // arrive, then takes everything down. The lists are not cleared afterwards, so use a fresh
    // object for each reading.
    QSet<ulong> playing()
    {
        if (!client.connect("Quorlane stream audio probe", 50, {}).ok())
            return {};
        // Both lists must be complete before metering starts, because meter() looks up each
        // stream's sink to find the monitor to record from.
        if (!client.wait(pa_context_get_sink_info_list(client.context, &PeakProbe::onSink, this), 50, {})
            || !client.wait(pa_context_get_sink_input_info_list(client.context, &PeakProbe::onInput, this), 50, {}))
            return {};
        for (const Candidate& candidate : candidates)
            meter(candidate);
        // Each meter reports every 10 ms; a stream that shows no level within 250 ms counts as silent.
        for (int step = 0; step < 25 && !client.failed(); ++step) {
            bool allSeen = true;
            for (const Meter& m : meters)
                allSeen = allSeen && m.samples >= 3;
            if (allSeen)
                break;
            client.iterate(10);
        }
        QSet<ulong> result;
        // Any level above zero counts as playing, and several streams of one process give a single
        // entry.
        for (const Meter& m : meters)
            if (m.peak > 0.0f)
                result.insert(m.pid);
        // Callbacks go first, so that none can run with a pointer to a meter that is about to be
        // cleared. The streams are released while the client is still connected.
        for (Meter& m : meters) {
            pa_stream_set_read_callback(m.stream, nullptr, nullptr);
            pa_stream_disconnect(m.stream);
            pa_stream_unref(m.stream);
        }
        meters.clear();
        client.disconnect();
        return result;
    }

private:
    struct Candidate
    {
        uint32_t input;
        uint32_t sink;
        quint32 pid;
    };
    struct Meter
    {
        pa_stream* stream = nullptr;
        quint32 pid = 0;
        int samples = 0;
        float peak = 0.0f;
    };

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* self)
    {
        // A non-zero eol marks the end of the list or an error, and then info carries no sink.
        if (eol == 0 && info)
            static_cast<PeakProbe*>(self)->monitors[info->index] = info->monitor_source;
    }

    static void onInput(pa_context*, const pa_sink_input_info* info, int eol, void* self)
    {
        // A corked stream is paused and cannot be heard, so it gets no meter. Streams without a
        // known process are dropped below, as there would be nobody to report.
        if (eol != 0 || !info || info->corked)
            return;
        if (const quint32 pid = pulse::processOf(info->proplist))
            static_cast<PeakProbe*>(self)->candidates.append({info->index, info->sink, pid});
    }

    // Runs inside client.iterate(), on the thread that called playing(), so the meters need no
    // lock.
    static void onRead(pa_stream* stream, size_t, void* userdata)
    {
        auto* m = static_cast<Meter*>(userdata);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // Zero bytes means the buffer is empty, and nothing may be dropped then. Bytes without
            // data are a hole in the recording: it holds no samples but must still be dropped to
            // move on.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                break;
            if (data) {
                for (size_t i = 0; i + sizeof(float) <= bytes; i += sizeof(float)) {
                    float v;
                    std::memcpy(&v, static_cast<const char*>(data) + i, sizeof v);
                    m->peak = std::max(m->peak, v);
                    ++m->samples;
                }
            }
            pa_stream_drop(stream);
        }
    }

    // A stream whose sink is not in the list, or whose recording cannot start, gets no meter and
    // so counts as silent.
    void meter(const Candidate& candidate)
    {
        const auto monitor = monitors.find(candidate.sink);
        if (monitor == monitors.end())
            return;
        // With peak detection, each sample at this rate is the loudest level within 10 ms, so very
        // little data crosses.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 100, 1};
        pa_stream* stream = pa_stream_new(client.context, "Stream audio probe", &spec, nullptr);
        if (!stream)
            return;
        // Stored before connecting, because the callback needs the meter's final address. It is
        // the last entry, so pop_back() below removes exactly this one on failure.
        meters.push_back({stream, candidate.pid, 0, 0.0f});
        Meter& m = meters.back();
        // Narrows the recording to this one stream; otherwise the monitor would deliver the sink's
        // whole mix and every process on it would seem to play. It has to be set before
        // connecting.
        pa_stream_set_monitor_stream(stream, candidate.input);
        pa_stream_set_read_callback(stream, &PeakProbe::onRead, &m);
        pa_buffer_attr attr;
        // The largest value leaves a setting to the server. Only the fragment size is asked for:
        // one float, so that levels arrive singly instead of in large, late blocks.
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        attr.fragsize = sizeof(float);
        char device[16];
        // The server accepts an index written as digits in place of a source name. The largest has
        // 10 digits, so 16 bytes are enough.
        std::snprintf(device, sizeof device, "%u", monitor->second);
        // The stream stays on this monitor even if devices change, and a brief look does not keep
        // an idle sink from being suspended.
        const auto flags = pa_stream_flags_t(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE
                                             | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(stream, device, &attr, flags) < 0) {
            // The stream never got connected, so it is released without a disconnect.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            meters.pop_back();
        }
    }

    pulse::Client client;
    // From a sink's index to the index of its monitor source.
    std::map<uint32_t, uint32_t> monitors;
    QList<Candidate> candidates;
    std::list<Meter> meters; // stable addresses: each is its stream's callback data
};

class SystemDesktopProbe final : public DesktopProbe
{
public:
    QHash<ulong, ulong> processParents() override { return platform::processParents(); }
    ProcessIdentity processIdentity(quint32 pid) override { return platform::processIdentity(pid); }
    quint32 currentProcessId() override { return platform::currentProcessId(); }

    QList<DesktopWindow> topLevelWindows() override
    {
        QList<DesktopWindow> result;
        X11Desktop x;
        if (!x.usable())
            return result;
        bool managed = false;
        // A window that closes after the stack was read still gets an entry, with its handle but
        // not visible.
        for (const xcb_window_t window : x.stack(managed))
            result << x.describe(window, managed);
        return result;
    }

    quint64 activeWindow() override
    {
        X11Desktop x;
        return x.usable() ? x.active() : 0;
    }

    quint32 windowProcess(quint64 window) override
    {
        X11Desktop x;
        // 0 stands for no server, an impossible id and an unknown process alike.
        return x.usable() && window <= 0xffffffffULL ? x.pidOf(xcb_window_t(window)) : 0;
    }

    // Blocks while it listens, for about a quarter of a second when some stream delivers no
    // levels.
    QSet<ulong> playingProcesses() override { return PeakProbe().playing(); }

    std::optional<DesktopWindow> foregroundWindow() override
    {
        // The overlay asks every 100 ms: the connection stays, and is made anew once it broke.
        if (!kept || xcb_connection_has_error(kept->c()))
            kept = std::make_unique<X11Desktop>();
        // A connection that failed to open also counts as broken, so the next call tries again.
        return kept->usable() ? kept->foreground() : std::nullopt;
    }

    QString executablePath(quint32 pid) override { return platform::executablePath(pid); }

private:
    // Used without a lock, so foregroundWindow() must not run on two threads at once. Its atom
    // cache lasts as long as the connection.
    std::unique_ptr<X11Desktop> kept;
};

} // namespace

std::unique_ptr<DesktopProbe> createDesktopProbe()
{
    return std::make_unique<SystemDesktopProbe>();
}

} // namespace platform
