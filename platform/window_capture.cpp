/*
 * Reads the state and the pixels of X11 windows over XCB. An inspection uses a connection opened
 * for that one call, while a capture keeps its own for life, with the event selection,
 * redirection, pixmap and shared memory tied to it. Each grab first drains the queued events into
 * flags and a region of stale parts. From these it decides whether to give nothing, repeat the
 * last picture, or read the pixmap, named afresh if need be, through shared memory where that
 * works and through the connection otherwise. A window that is gone gives an empty state and a
 * null image.
 */
#include "platform/window_capture.h"

#include "platform/xcb_support.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QRegion>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

namespace {

// Pictures are never read beyond this many pixels (the capture source refuses larger windows).
constexpr qint64 MaxPixels = 40000000;
// The first word of a WM_STATE property holds this value while the window is iconified.
constexpr uint32_t IconicState = 3;

using xcb::adopt;
using xcb::Connection;
template <typename T>
using Reply = xcb::Reply<T>;

// A reply, or null with any error freed: errors are answers here, never fatal.
template <typename T, typename Cookie, typename Function>
Reply<T> replyOf(xcb_connection_t* connection, Cookie cookie, Function function)
{
    xcb_generic_error_t* error = nullptr;
    Reply<T> reply = adopt(function(connection, cookie, &error));
    if (error) {
        std::free(error);
        reply.reset();
    }
    return reply;
}

// Waits until the server has accepted or refused a request that has no reply of its own. The
// cookie must come from a _checked request; the error of any other kind goes to the event queue
// instead.
bool checked(xcb_connection_t* connection, xcb_void_cookie_t cookie)
{
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    std::free(error);
    return error == nullptr;
}

struct Atoms
{
    xcb_atom_t netWmState = XCB_ATOM_NONE;
    xcb_atom_t netWmStateHidden = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t netWmPid = XCB_ATOM_NONE;
};

// All four requests go out before the first reply is awaited, so the lookup costs one round trip
// instead of four. The order of the names must match the order of the fields in Atoms, which is
// filled by position. A name whose lookup fails stays XCB_ATOM_NONE.
Atoms internAtoms(xcb_connection_t* connection)
{
    const char* names[] = {"_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "WM_STATE", "_NET_WM_PID"};
    xcb_intern_atom_cookie_t cookies[4];
    for (int i = 0; i < 4; ++i)
        cookies[i] = xcb_intern_atom(connection, 0, uint16_t(std::strlen(names[i])), names[i]);
    xcb_atom_t values[4];
    for (int i = 0; i < 4; ++i) {
        const auto reply = replyOf<xcb_intern_atom_reply_t>(connection, cookies[i], xcb_intern_atom_reply);
        values[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    return Atoms{values[0], values[1], values[2], values[3]};
}

// Asks the server which local process owns the connection that made the window, so it works for
// clients that set no _NET_WM_PID. Gives -1 when the extension is absent, the query fails or no
// entry holds a single-word process id.
qint64 pidFromResources(xcb_connection_t* connection, xcb_window_t window)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
    if (!extension || !extension->present)
        return -1;
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const auto reply = replyOf<xcb_res_query_client_ids_reply_t>(
        connection, xcb_res_query_client_ids(connection, 1, &spec), xcb_res_query_client_ids_reply);
    if (!reply)
        return -1;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) == 1)
            return *xcb_res_client_id_value_value(it.data);
    }
    return -1;
}

WindowState readState(xcb_connection_t* connection, xcb_window_t window, const Atoms& atoms)
{
    WindowState state;
    if (window == XCB_WINDOW_NONE)
        return state;
    // The five requests are sent together and their replies collected afterwards, so the state
    // costs one round trip, plus another when the process id has to come from pidFromResources.
    // Property lengths count 32-bit units: up to 64 state atoms, two words of WM_STATE and one
    // process id are read.
    const auto attributesCookie = xcb_get_window_attributes(connection, window);
    const auto geometryCookie = xcb_get_geometry(connection, window);
    const auto netStateCookie = xcb_get_property(connection, 0, window, atoms.netWmState, XCB_ATOM_ATOM, 0, 64);
    const auto wmStateCookie = xcb_get_property(connection, 0, window, atoms.wmState, atoms.wmState, 0, 2);
    const auto pidCookie = xcb_get_property(connection, 0, window, atoms.netWmPid, XCB_ATOM_CARDINAL, 0, 1);

    const auto attributes = replyOf<xcb_get_window_attributes_reply_t>(connection, attributesCookie,
                                                                      xcb_get_window_attributes_reply);
    const auto geometry = replyOf<xcb_get_geometry_reply_t>(connection, geometryCookie, xcb_get_geometry_reply);
    const auto netState = replyOf<xcb_get_property_reply_t>(connection, netStateCookie, xcb_get_property_reply);
    const auto wmState = replyOf<xcb_get_property_reply_t>(connection, wmStateCookie, xcb_get_property_reply);
    const auto pid = replyOf<xcb_get_property_reply_t>(connection, pidCookie, xcb_get_property_reply);
    // Every reply has been collected by now, so leaving early abandons none. Attributes and
    // geometry decide whether the window exists; a missing property only leaves its part of the
    // state unset.
    if (!attributes || !geometry)
        return state;

    state.exists = true;
    state.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    state.size = QSize(geometry->width, geometry->height);
    if (netState && netState->type == XCB_ATOM_ATOM && netState->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(netState.get()));
        // The comparison with XCB_ATOM_NONE matters when the hidden atom could not be interned: a
        // zero in the list would otherwise match it and report the window as minimised.
        for (uint32_t i = 0; i < netState->value_len; ++i)
            state.minimised = state.minimised || (values[i] == atoms.netWmStateHidden && values[i] != XCB_ATOM_NONE);
    }
    // Either sign is enough: a window counts as minimised when _NET_WM_STATE lists the hidden atom
    // or when WM_STATE says iconic.
    if (wmState && wmState->format == 32 && wmState->value_len >= 1)
        state.minimised = state.minimised ||
                          *static_cast<const uint32_t*>(xcb_get_property_value(wmState.get())) == IconicState;
    if (pid && pid->type == XCB_ATOM_CARDINAL && pid->format == 32 && pid->value_len == 1)
        state.pid = *static_cast<const uint32_t*>(xcb_get_property_value(pid.get()));
    else
        state.pid = pidFromResources(connection, window);
    return state;
}

// One window redirected off-screen through Composite; its pixmap is named once and named again
// after the window was mapped or resized (the server then gives it new storage).
//
// New storage starts as a copy of the screen under the window, other windows that covered it
// included, and the server asks the owner to repaint those parts (Expose). Until Damage reports
// the owner's drawing over all of them, no picture is given out: a stream of one window must
// never show the windows that lay on top of it.
class X11WindowCapture final : public WindowCapture
{
public:
    // An early return leaves m_ready false, and state and grab then give empty results, so the
    // object can be used even when there is no display, no window or no Composite.
    explicit X11WindowCapture(xcb_window_t window) : m_connection(xcb::connect()), m_window(window)
    {
        xcb_connection_t* c = m_connection.get();
        if (!c || window == XCB_WINDOW_NONE)
            return;
        const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
        if (!composite || !composite->present)
            return;
        replyOf<xcb_composite_query_version_reply_t>(c, xcb_composite_query_version(c, 0, 4),
                                                     xcb_composite_query_version_reply);
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
        m_shm = shm && shm->present &&
                replyOf<xcb_shm_query_version_reply_t>(c, xcb_shm_query_version(c), xcb_shm_query_version_reply);
        m_atoms = internAtoms(c);
        // Selected before the redirection below, so that map and expose events it causes are not
        // missed. Structure events tell when the pixmap must be named again, exposures which parts
        // are stale.
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
        if (damage && damage->present &&
            replyOf<xcb_damage_query_version_reply_t>(c, xcb_damage_query_version(c, 1, 1),
                                                      xcb_damage_query_version_reply)) {
            m_damage = xcb_generate_id(c);
            m_damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
            // At the raw level the server reports every drawing operation with its rectangle and
            // does not wait for earlier damage to be subtracted, so nothing here has to
            // acknowledge a report.
            xcb_damage_create(c, m_damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        }
        // Automatic: the server keeps drawing the window on screen as before. Refused when the
        // window is gone, or when a compositor already redirected it (then it has storage anyway).
        m_redirected = checked(c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        m_ready = true;
    }

    ~X11WindowCapture() override
    {
        xcb_connection_t* c = m_connection.get();
        if (!c)
            return;
        // The order follows the dependencies: the pixmap and the damage object go while the window
        // is still redirected. Only a redirection that was accepted is undone.
        dropPixmap();
        if (m_damage)
            xcb_damage_destroy(c, m_damage);
        if (m_redirected)
            xcb_composite_unredirect_window(c, m_window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        dropSharedMemory();
        // Make sure the server has seen all of it before the connection goes.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    WindowState state() override
    {
        if (!m_ready || xcb_connection_has_error(m_connection.get()))
            return {};
        return readState(m_connection.get(), m_window, m_atoms);
    }

    QImage grab() override
    {
        xcb_connection_t* c = m_connection.get();
        if (!m_ready || xcb_connection_has_error(c))
            return {};
        drainEvents();
        // Parts the owner has not drawn since they were exposed show what covered them.
        if (!m_stale.isEmpty())
            return {};
        const auto geometry = replyOf<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, m_window), xcb_get_geometry_reply);
        // The product is taken in 64 bits because two 16-bit sides can exceed an int: 65535 x
        // 65535 is 4294836225. A window of 8000 x 5000 is exactly at the limit and is still read.
        if (!geometry || geometry->width < 1 || geometry->height < 1 ||
            qint64(geometry->width) * geometry->height > MaxPixels)
            return {};
        const QSize size(geometry->width, geometry->height);
        // The geometry just fetched can be newer than the last drained event, so the size is
        // compared here as well. A pixmap named at 800 x 600 is not read for a window that is now
        // 1024 x 768.
        if (size != m_pixmapSize)
            m_rename = true;
        // Nothing drawn since the last read: that picture again, without copying the window.
        if (m_damage && !m_drawn && !m_rename && !m_last.isNull())
            return m_last;
        // The flag is cleared only once naming succeeds. While the window is unmapped each grab
        // therefore returns null and the next one tries again.
        if (m_rename) {
            dropPixmap();
            const xcb_pixmap_t pixmap = xcb_generate_id(c);
            // Refused while the window is unmapped: it has no storage then.
            if (!checked(c, xcb_composite_name_window_pixmap_checked(c, m_window, pixmap)))
                return {};
            m_pixmap = pixmap;
            m_pixmapSize = size;
            m_rename = false;
        }
        // Drawing reported from here on is read next time.
        m_drawn = false;
        QImage image = m_shm ? readShared(size) : readPlain(size);
        // A failed read may mean that the pixmap no longer fits the window, so the next grab names
        // it anew. m_last becomes null too, which keeps an older picture from being repeated.
        if (image.isNull())
            m_rename = true;
        m_last = image;
        return image;
    }

private:
    void drainEvents()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection.get())) {
            // The top bit only marks events sent by another client with SendEvent; masking it
            // leaves the event number. The Damage number is assigned by the server at run time, so
            // it is compared here and cannot be a case of the switch.
            const uint8_t type = event->response_type & 0x7f;
            if (m_damage && type == m_damageEvent) {
                const xcb_rectangle_t area = reinterpret_cast<const xcb_damage_notify_event_t*>(event)->area;
                m_stale -= QRect(area.x, area.y, area.width, area.height);
                m_drawn = true;
                std::free(event);
                continue;
            }
            switch (type) {
            case XCB_EXPOSE:
                // Without Damage nothing would ever take the area out of m_stale again and grab
                // would return null for good, so exposures are then ignored.
                if (m_damage) {
                    const auto* expose = reinterpret_cast<const xcb_expose_event_t*>(event);
                    m_stale += QRect(expose->x, expose->y, expose->width, expose->height);
                }
                break;
            case XCB_MAP_NOTIFY:
            case XCB_UNMAP_NOTIFY:
                m_rename = true;
                break;
            case XCB_CONFIGURE_NOTIFY: {
                const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
                if (QSize(configure->width, configure->height) != m_pixmapSize)
                    m_rename = true;
                // Parts outside the new bounds can no longer be drawn and would block grab
                // forever. When a window shrinks from 800 x 600 to 400 x 300, a stale rectangle
                // starting at x = 500 disappears here.
                m_stale &= QRect(0, 0, configure->width, configure->height);
                break;
            }
            default:
                break; // errors of unchecked requests included
            }
            std::free(event);
        }
    }

    // A named pixmap keeps its old storage alive until it is freed, even after the window got new
    // storage. The reset size is invalid and equals no real geometry, so the next grab has to name
    // again.
    void dropPixmap()
    {
        if (m_pixmap != XCB_PIXMAP_NONE)
            xcb_free_pixmap(m_connection.get(), m_pixmap);
        m_pixmap = XCB_PIXMAP_NONE;
        m_pixmapSize = QSize();
    }

    // Makes sure that a segment of at least `bytes` is attached on both sides. A larger one is
    // kept when the window shrinks: after 1920 x 1080 (8294400 bytes), a picture of 800 x 600
    // (1920000 bytes) reuses it. On failure no segment is held.
    bool ensureSharedMemory(size_t bytes)
    {
        if (m_shmAddress && m_shmBytes >= bytes)
            return true;
        dropSharedMemory();
        xcb_connection_t* c = m_connection.get();
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void* address = shmat(id, nullptr, SHM_RDONLY);
        if (address == reinterpret_cast<void*>(-1)) {
            // A System V segment outlives the process unless it is removed, so this path has to
            // remove it too.
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(c);
        // The last argument 0 lets the server write: it fills the segment, while this process has
        // it mapped read-only.
        const bool attached = checked(c, xcb_shm_attach_checked(c, segment, uint32_t(id), 0));
        // Removed once both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(address);
            return false;
        }
        m_segment = segment;
        m_shmAddress = address;
        m_shmBytes = bytes;
        return true;
    }

    void dropSharedMemory()
    {
        if (!m_shmAddress)
            return;
        xcb_shm_detach(m_connection.get(), m_segment);
        shmdt(m_shmAddress);
        m_shmAddress = nullptr;
        m_shmBytes = 0;
    }

    QImage readShared(QSize size)
    {
        xcb_connection_t* c = m_connection.get();
        const size_t bytes = size_t(size.width()) * size_t(size.height()) * 4;
        // A failure here, such as a server that cannot attach local memory, switches this capture
        // to plain reads for the rest of its life, so the attempt is not repeated for every
        // picture.
        if (!ensureSharedMemory(bytes)) {
            m_shm = false;
            return readPlain(size);
        }
        const auto reply = replyOf<xcb_shm_get_image_reply_t>(
            c,
            xcb_shm_get_image(c, m_pixmap, 0, 0, uint16_t(size.width()), uint16_t(size.height()), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
            xcb_shm_get_image_reply);
        // The size check keeps copyPixels from reading bytes the server did not fill. Other depths
        // do not have the four-byte layout it expects and give a null image.
        if (!reply || reply->size < bytes || (reply->depth != 24 && reply->depth != 32))
            return {};
        return copyPixels(static_cast<const uchar*>(m_shmAddress), size);
    }

    QImage readPlain(QSize size)
    {
        xcb_connection_t* c = m_connection.get();
        const auto reply = replyOf<xcb_get_image_reply_t>(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_pixmap, 0, 0, uint16_t(size.width()),
                          uint16_t(size.height()), ~0u),
            xcb_get_image_reply);
        const size_t bytes = size_t(size.width()) * size_t(size.height()) * 4;
        if (!reply || (reply->depth != 24 && reply->depth != 32) || size_t(xcb_get_image_data_length(reply.get())) < bytes)
            return {};
        return copyPixels(xcb_get_image_data(reply.get()), size);
    }

    // 24- and 32-bit pixmaps come as 32-bit little-endian pixels whose top byte means nothing.
    static QImage copyPixels(const uchar* pixels, QSize size)
    {
        QImage image(size, QImage::Format_RGB32);
        if (image.isNull())
            return image;
        // With four bytes a pixel the rows follow each other without padding, so the source step
        // is the width times four. The target rows go through scanLine, which applies the image's
        // own step.
        const qsizetype rowBytes = qsizetype(size.width()) * 4;
        for (int y = 0; y < size.height(); ++y) {
            const auto* from = reinterpret_cast<const quint32*>(pixels + y * rowBytes);
            auto* to = reinterpret_cast<quint32*>(image.scanLine(y));
            // The unused byte is forced to opaque, as Format_RGB32 expects: 0x00204060 becomes
            // 0xff204060.
            for (int x = 0; x < size.width(); ++x)
                to[x] = from[x] | 0xff000000u;
        }
        return image;
    }

    Connection m_connection;
    xcb_window_t m_window;
    Atoms m_atoms;
    bool m_ready = false;
    bool m_redirected = false;
    bool m_shm = false;
    // Starts true, so the first grab names the pixmap.
    bool m_rename = true;
    xcb_pixmap_t m_pixmap = XCB_PIXMAP_NONE;
    QSize m_pixmapSize;
    xcb_damage_damage_t m_damage = 0;
    uint8_t m_damageEvent = 0;
    QRegion m_stale; // exposed, not yet drawn by the owner
    bool m_drawn = true; // drawing reported since the last read
    QImage m_last;       // the last picture read
    xcb_shm_seg_t m_segment = 0;
    void* m_shmAddress = nullptr;
    size_t m_shmBytes = 0;
};

class X11WindowSystem final : public WindowSystem
{
public:
    WindowState inspect(quint64 window) override
    {
        // X window ids have 32 bits. Without this check 0x100000001 would be cut down to 1 and a
        // different window would be inspected.
        if (window == 0 || window > 0xffffffffu)
            return {};
        const Connection connection = xcb::connect();
        if (!connection)
            return {};
        return readState(connection.get(), xcb_window_t(window), internAtoms(connection.get()));
    }

    std::unique_ptr<WindowCapture> openCapture(quint64 window) override
    {
        // An id that is too large becomes XCB_WINDOW_NONE instead of being truncated. The caller
        // then still gets an object, never null, whose state and pictures stay empty.
        return std::make_unique<X11WindowCapture>(window > 0xffffffffu ? xcb_window_t(XCB_WINDOW_NONE) : xcb_window_t(window));
    }
};

// Null selects the X11 layer. The pointer is not owned, so a layer set here must outlive its use.
std::atomic<WindowSystem*> override{nullptr};

} // namespace

// The choice is made on every call, but a reference obtained earlier keeps pointing at the layer
// it was given.
WindowSystem& WindowSystem::system()
{
    static X11WindowSystem x11;
    WindowSystem* layer = override.load();
    return layer ? *layer : x11;
}

void WindowSystem::setForTesting(WindowSystem* layer)
{
    override.store(layer);
}

} // namespace platform
