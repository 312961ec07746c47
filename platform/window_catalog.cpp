/*
 * Lists the X11 windows that can be captured, checks single ones by handle and makes scaled
 * pictures of them. The filters work on plain window facts, which the X11 catalog gathers by
 * opening a Session for each question. A Session looks up its atoms first, then sends requests in
 * a Batch and reads the replies until one shared deadline. A window whose basic facts are late or
 * refused stays unanswered, and the filters reject it. Pictures take another path, through
 * WindowSystem and its capture, with a fixed number of tries. No window data is kept between
 * calls.
 */
#include "platform/window_catalog.h"

#include "platform/window_capture.h"
#include "platform/xcb_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

qint64 WindowCatalog::ownPid() const
{
    return QCoreApplication::applicationPid();
}

// The test shared by the listing, the single check and the preview. The answered flag comes first
// because the other facts mean nothing without it. Windows of this very process are refused by
// comparing pids.
bool WindowCatalog::capturable(const CatalogWindow& w) const
{
    return w.answered && w.viewable && !w.minimised && !w.otherDesktop && w.pid != ownPid();
}

// Narrows windows() to what may be offered and keeps its order, so the MaxSources limit drops the
// windows that come last. Dialogs with an owner, tools and untitled windows are left out here,
// although valid() and preview() would still accept their handles.
QList<CatalogWindow> WindowCatalog::sources()
{
    QList<CatalogWindow> result;
    for (CatalogWindow& w : windows()) {
        if (!capturable(w) || w.owner != 0 || w.tool || w.title.isEmpty() || !w.rect.isValid())
            continue;
        // Lengths count UTF-16 units. If the last unit that would be kept is a high surrogate, its
        // partner falls past the limit, so the cut moves one unit earlier and the title ends one
        // short of MaxTitleLength.
        if (w.title.size() > MaxTitleLength) {
            // Never half a surrogate pair: the page gets well-formed text.
            const bool split = w.title.at(MaxTitleLength - 1).isHighSurrogate();
            w.title.truncate(split ? MaxTitleLength - 1 : MaxTitleLength);
        }
        result << w;
        if (result.size() >= MaxSources)
            break;
    }
    return result;
}

// Asks the display server anew instead of trusting an earlier listing, so a window closed or
// minimised since then gives false.
bool WindowCatalog::valid(quint64 handle)
{
    return handle != 0 && capturable(window(handle));
}

// Returns a null image for every refusal or failure, so callers need to test only for that. The
// facts are checked before rendering, which can block the calling thread for about a second.
QImage WindowCatalog::preview(quint64 handle)
{
    // The window may have changed since it was asked for.
    const CatalogWindow w = window(handle);
    if (handle == 0 || !capturable(w))
        return {};
    // Widened to 64 bits before multiplying: X11 sizes are 16-bit, and 65535 x 65535 = 4294836225
    // would not fit a 32-bit int.
    const qint64 width = w.rect.width();
    const qint64 height = w.rect.height();
    if (width < 2 || height < 2 || width * height > MaxPreviewPixels)
        return {};
    const QImage picture = render(handle);
    if (picture.isNull())
        return {};
    // The aspect ratio is kept, so the result fits inside PreviewBox and usually fills it in one
    // direction only.
    return picture.scaled(PreviewBox, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

namespace {

using xcb::adopt;

// How long one listing or one check may wait for the display server. A window whose answers
// are not in by then is left out rather than waited on.
constexpr int ListingBudgetMs = 1000;
// Covers all the rounds of one check together: atoms, the desktop's state, the window's facts and,
// if needed, the pid lookup. The screen size lookup uses it too.
constexpr int CheckBudgetMs = 250;
// A desktop never offers more windows than this for inspection.
constexpr int MaxInspected = 2048;
// Titles are read up to this many 32-bit words (4 KiB: more than 511 units of any text).
constexpr uint32_t TitleWords = 1024;
// Limit for reading a client list, in 32-bit words: 8192 window ids, or 32 KiB.
constexpr uint32_t ListWords = 8192;
// As a window's desktop number this means it shows on every desktop. The same value stands for an
// unknown current desktop, and both cases switch the other-desktop test off.
constexpr uint32_t AllDesktops = 0xffffffffu;
// The value in the first word of WM_STATE that marks a window as iconified.
constexpr uint32_t IconicState = 3;

// Requests whose replies are collected until a deadline. Replies come in request order, so a
// cursor walks them once; what is not in by the deadline stays null.
class Batch
{
public:
    explicit Batch(xcb_connection_t* connection) : m_connection(connection) {}
    ~Batch()
    {
        // The replies belong to the batch, so pointers from reply() are valid only while it lives.
        // Slots never filled are null, which free() accepts.
        for (void* reply : m_replies)
            std::free(reply);
    }
    // A copy would free the same replies a second time.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Takes the sequence number of a request already sent and returns the index to use with done()
    // and reply(). Requests must be added in the order they were sent, because wait() stops at the
    // first one still open. The three vectors grow together, so one index fits them all.
    int add(unsigned int sequence)
    {
        m_sequences.push_back(sequence);
        m_replies.push_back(nullptr);
        m_done.push_back(false);
        return int(m_sequences.size()) - 1;
    }

    // True when every request was answered (an error counts as an answer, with no reply).
    bool wait(const QDeadlineTimer& deadline)
    {
        // xcb buffers requests, and polling for a reply does not send them. Without the flush the
        // server might never see the questions and the wait would run to its deadline.
        xcb_flush(m_connection);
        while (m_cursor < m_sequences.size()) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(m_connection, m_sequences[m_cursor], &reply, &error)) {
                const bool failed = error != nullptr;
                std::free(error);
                if (failed) {
                    std::free(reply);
                    reply = nullptr;
                }
                // After an error the slot is done but its reply is null. Readers therefore have to
                // test the reply itself, not only done().
                m_replies[m_cursor] = reply;
                m_done[m_cursor] = true;
                ++m_cursor;
                continue;
            }
            // Looked at only when the next reply is not in, so replies that have already arrived
            // are still collected after the deadline.
            if (xcb_connection_has_error(m_connection) || deadline.hasExpired())
                return false;
            // Sleeps until data arrives, between 1 and 50 ms: with 300 ms left it waits up to 50,
            // with 20 left up to 20. The lower bound of 1 also keeps a negative remaining time
            // from becoming an endless poll.
            pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            ::poll(&descriptor, 1, int(std::clamp<qint64>(deadline.remainingTime(), 1, 50)));
        }
        return true;
    }

    // Since the cursor moves in order, a done request implies that every request added before it
    // is done too.
    bool done(int index) const { return index >= 0 && m_done[size_t(index)]; }

    // Null for a late reply, an error or a negative index. T must be the reply type of the request
    // added under this index, as the cast checks nothing.
    template <typename T>
    const T* reply(int index) const
    {
        return index >= 0 ? static_cast<const T*>(m_replies[size_t(index)]) : nullptr;
    }

private:
    xcb_connection_t* m_connection;
    std::vector<unsigned int> m_sequences;
    std::vector<void*> m_replies;
    std::vector<bool> m_done;
    size_t m_cursor = 0;
};

// Reads a property as 32-bit values. A missing property, another type or another format gives an
// empty list, so callers treat all of these as not set.
QList<quint32> words(const xcb_get_property_reply_t* reply, xcb_atom_t type)
{
    QList<quint32> out;
    if (!reply || reply->type != type || reply->format != 32)
        return out;
    const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply));
    // The length is in bytes, so 12 bytes give 3 values.
    const int count = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < count; ++i)
        out << values[i];
    return out;
}

// The counterpart of words() for 8-bit text. The length is passed along because property data has
// no terminating zero, and the bytes are copied, so the result outlives the batch.
QByteArray bytes(const xcb_get_property_reply_t* reply, xcb_atom_t type)
{
    if (!reply || reply->type != type || reply->format != 8)
        return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
}

// Indexes both AtomNames and the session's atom table, so the order here must match the names
// below. Everything from TypeFirstTool up to AtomCount counts as a tool type; an atom for another
// purpose has to go before it.
enum Atom {
    ClientListStacking,
    ClientList,
    CurrentDesktop,
    WmDesktop,
    WmState,
    NetWmState,
    NetWmStateHidden,
    WmPid,
    WmName,
    Utf8String,
    WindowType,
    TypeNormal,
    TypeFirstTool, // the types below are tools: never offered as sources
    TypeUtility = TypeFirstTool,
    TypeToolbar,
    TypeMenu,
    TypeDock,
    TypeDesktop,
    TypeSplash,
    TypeDropdownMenu,
    TypePopupMenu,
    TypeTooltip,
    TypeNotification,
    TypeCombo,
    TypeDnd,
    AtomCount
};

// A missing name at the end would compile and leave a null pointer, which the strlen in Session's
// constructor cannot take.
constexpr const char* AtomNames[AtomCount] = {
    "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_CURRENT_DESKTOP", "_NET_WM_DESKTOP",
    "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"};

// One private connection for one question; everything it asks is bounded by the deadline.
class Session
{
public:
    // The deadline starts after the connection attempt, since members are initialised in
    // declaration order, and is never renewed: later rounds share what the earlier ones left. Any
    // failure returns before m_usable is set, so callers must test usable() before asking
    // anything.
    explicit Session(int budgetMs) : m_connection(xcb::connect()), m_deadline(budgetMs)
    {
        xcb_connection_t* c = m_connection.get();
        if (!c)
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (!screen)
            return;
        // The root of the first screen; all lists and coordinates refer to it.
        m_root = screen->root;
        Batch batch(c);
        int index[AtomCount];
        // All names go out together and cost about one round trip. The argument 1 asks for
        // existing atoms only, so a name nobody on this server has used yields XCB_ATOM_NONE
        // instead of being created.
        for (int i = 0; i < AtomCount; ++i)
            index[i] = batch.add(xcb_intern_atom(c, 1, uint16_t(std::strlen(AtomNames[i])), AtomNames[i]).sequence);
        if (!batch.wait(m_deadline))
            return;
        for (int i = 0; i < AtomCount; ++i) {
            const auto* reply = batch.reply<xcb_intern_atom_reply_t>(index[i]);
            m_atoms[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        }
        m_usable = true;
    }

    bool usable() const { return m_usable; }
    xcb_connection_t* c() const { return m_connection.get(); }

    // The length is in 32-bit words whatever the property's format. If the name's atom is unknown,
    // the server answers with an error, which later reads as an unset property.
    xcb_get_property_cookie_t property(xcb_window_t window, Atom name, xcb_atom_t type, uint32_t length)
    {
        return xcb_get_property(c(), 0, window, m_atoms[name], type, 0, length);
    }

    // Top of the stacking order first; `managed` tells whether a window manager keeps the list.
    QList<xcb_window_t> stack(bool& managed, uint32_t& currentDesktop)
    {
        Batch batch(c());
        // The fallbacks are requested along with the preferred list, so using one costs no further
        // round trip.
        const int stacking = batch.add(property(m_root, ClientListStacking, XCB_ATOM_WINDOW, ListWords).sequence);
        const int clients = batch.add(property(m_root, ClientList, XCB_ATOM_WINDOW, ListWords).sequence);
        const int desktop = batch.add(property(m_root, CurrentDesktop, XCB_ATOM_CARDINAL, 1).sequence);
        const int tree = batch.add(xcb_query_tree(c(), m_root).sequence);
        // The result is ignored on purpose: whatever came in time is used, and a late reply reads
        // as empty.
        batch.wait(m_deadline);
        const QList<quint32> current = words(batch.reply<xcb_get_property_reply_t>(desktop), XCB_ATOM_CARDINAL);
        currentDesktop = current.isEmpty() ? AllDesktops : current.first();
        QList<quint32> list = words(batch.reply<xcb_get_property_reply_t>(stacking), XCB_ATOM_WINDOW);
        if (list.isEmpty())
            list = words(batch.reply<xcb_get_property_reply_t>(clients), XCB_ATOM_WINDOW);
        managed = !list.isEmpty();
        // Without a client list the root's direct children serve as the top-level windows.
        if (!managed) {
            if (const auto* children = batch.reply<xcb_query_tree_reply_t>(tree)) {
                const xcb_window_t* ids = xcb_query_tree_children(children);
                for (int i = 0; i < xcb_query_tree_children_length(children); ++i)
                    list << ids[i];
            }
        }
        // Both lists run bottom to top.
        QList<xcb_window_t> topFirst;
        // Walks backwards, so {1, 2, 3} becomes {3, 2, 1}. Of 3000 windows the 2048 topmost are
        // kept and the 952 at the bottom dropped.
        for (auto it = list.crbegin(); it != list.crend() && topFirst.size() < MaxInspected; ++it)
            topFirst << *it;
        return topFirst;
    }

    // Whether a window manager keeps a client list, and its current desktop.
    bool managed(uint32_t& currentDesktop)
    {
        Batch batch(c());
        // One word is enough, as only whether the list is empty matters.
        const int clients = batch.add(property(m_root, ClientList, XCB_ATOM_WINDOW, 1).sequence);
        const int desktop = batch.add(property(m_root, CurrentDesktop, XCB_ATOM_CARDINAL, 1).sequence);
        batch.wait(m_deadline);
        const QList<quint32> current = words(batch.reply<xcb_get_property_reply_t>(desktop), XCB_ATOM_CARDINAL);
        currentDesktop = current.isEmpty() ? AllDesktops : current.first();
        return !words(batch.reply<xcb_get_property_reply_t>(clients), XCB_ATOM_WINDOW).isEmpty();
    }

    // All questions about all windows go out before the first answer is read.
    QList<CatalogWindow> describe(const QList<xcb_window_t>& windows, bool managed, uint32_t currentDesktop)
    {
        // The batch indexes of one window's questions.
        struct Asked
        {
            int attributes, geometry, origin, netState, wmState, transient, type, desktop, pid, name, legacyName;
        };
        Batch batch(c());
        std::vector<Asked> asked;
        asked.reserve(size_t(windows.size()));
        for (const xcb_window_t w : windows) {
            Asked a{};
            a.attributes = batch.add(xcb_get_window_attributes(c(), w).sequence);
            a.geometry = batch.add(xcb_get_geometry(c(), w).sequence);
            // Translates the window's own corner to root coordinates. The position in the geometry
            // reply is relative to the parent, which is often a window manager's frame.
            a.origin = batch.add(xcb_translate_coordinates(c(), w, m_root, 0, 0).sequence);
            a.netState = batch.add(property(w, NetWmState, XCB_ATOM_ATOM, 64).sequence);
            a.wmState = batch.add(property(w, WmState, m_atoms[WmState], 2).sequence);
            a.transient = batch.add(xcb_get_property(c(), 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1).sequence);
            a.type = batch.add(property(w, WindowType, XCB_ATOM_ATOM, 64).sequence);
            a.desktop = batch.add(property(w, WmDesktop, XCB_ATOM_CARDINAL, 1).sequence);
            a.pid = batch.add(property(w, WmPid, XCB_ATOM_CARDINAL, 1).sequence);
            a.name = batch.add(property(w, WmName, m_atoms[Utf8String], TitleWords).sequence);
            // Must stay the last request for each window: the answered test below takes its
            // arrival as proof that the ten before it have arrived.
            a.legacyName = batch.add(xcb_get_property(c(), 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, TitleWords).sequence);
            asked.push_back(a);
        }
        batch.wait(m_deadline);

        QList<CatalogWindow> result;
        QList<qsizetype> withoutPid;
        for (qsizetype i = 0; i < windows.size(); ++i) {
            const Asked& a = asked[size_t(i)];
            CatalogWindow w;
            w.handle = windows[i];
            const auto* attributes = batch.reply<xcb_get_window_attributes_reply_t>(a.attributes);
            const auto* geometry = batch.reply<xcb_get_geometry_reply_t>(a.geometry);
            const auto* origin = batch.reply<xcb_translate_coordinates_reply_t>(a.origin);
            // The last request of the window answered: all of them did.
            w.answered = batch.done(a.legacyName) && attributes && geometry && origin;
            if (!w.answered) {
                // An unanswered window still takes its place, so result[i] always describes
                // windows[i]. The pid lookup relies on this, and window() can take the first
                // entry.
                result << w;
                continue;
            }
            // Input-only windows can be mapped too, but have no pixels.
            w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                         attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
            w.rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
            const QList<quint32> netState = words(batch.reply<xcb_get_property_reply_t>(a.netState), XCB_ATOM_ATOM);
            const QList<quint32> wmState = words(batch.reply<xcb_get_property_reply_t>(a.wmState), m_atoms[WmState]);
            // Either sign is enough: the hidden state or an iconic WM_STATE. An unknown hidden
            // atom is 0 and is kept out of the comparison.
            w.minimised = (m_atoms[NetWmStateHidden] != XCB_ATOM_NONE && netState.contains(m_atoms[NetWmStateHidden])) ||
                          (!wmState.isEmpty() && wmState.first() == IconicState);
            const QList<quint32> transient = words(batch.reply<xcb_get_property_reply_t>(a.transient), XCB_ATOM_WINDOW);
            w.owner = transient.isEmpty() ? 0 : transient.first();
            const QList<quint32> types = words(batch.reply<xcb_get_property_reply_t>(a.type), XCB_ATOM_ATOM);
            // Override-redirect windows, such as popup menus, bypass the window manager and count
            // as tools whatever type they state.
            w.tool = attributes->override_redirect || isTool(types);
            const QList<quint32> desktop = words(batch.reply<xcb_get_property_reply_t>(a.desktop), XCB_ATOM_CARDINAL);
            // True only when both desktops are known and differ. With desktop 1 current, a window
            // on 0 is elsewhere; one on all desktops, or with no desktop set, is not.
            w.otherDesktop = managed && currentDesktop != AllDesktops && !desktop.isEmpty() &&
                             desktop.first() != AllDesktops && desktop.first() != currentDesktop;
            const QList<quint32> pid = words(batch.reply<xcb_get_property_reply_t>(a.pid), XCB_ATOM_CARDINAL);
            // A pid of 0 is treated like a missing one and goes to the second lookup.
            if (!pid.isEmpty() && pid.first() != 0)
                w.pid = pid.first();
            else
                withoutPid << i;
            const QByteArray name = bytes(batch.reply<xcb_get_property_reply_t>(a.name), m_atoms[Utf8String]);
            // The UTF-8 title wins; the older property is read as Latin-1 only when that one is
            // missing or empty.
            w.title = !name.isEmpty() ? QString::fromUtf8(name)
                                      : QString::fromLatin1(bytes(batch.reply<xcb_get_property_reply_t>(a.legacyName), XCB_ATOM_STRING));
            result << w;
        }
        if (!withoutPid.isEmpty())
            pidsFromResources(result, withoutPid);
        return result;
    }

    // Finds the named output and returns the pixel size of the CRTC driving it. Each of the three
    // rounds needs ids from the one before, so they cannot share a batch. An unknown name, an
    // inactive output or a late reply gives an empty size.
    QSize screenPixels(const QString& name)
    {
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c(), &xcb_randr_id);
        if (!randr || !randr->present)
            return {};
        // Has to outlive the loops below, because the outputs array points into its reply.
        Batch resourcesBatch(c());
        const int resourcesIndex = resourcesBatch.add(xcb_randr_get_screen_resources_current(c(), m_root).sequence);
        resourcesBatch.wait(m_deadline);
        const auto* resources = resourcesBatch.reply<xcb_randr_get_screen_resources_current_reply_t>(resourcesIndex);
        if (!resources)
            return {};
        const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources);
        const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources);
        Batch outputBatch(c());
        std::vector<int> outputIndex;
        for (int i = 0; i < outputCount; ++i)
            outputIndex.push_back(outputBatch.add(
                xcb_randr_get_output_info(c(), outputs[i], resources->config_timestamp).sequence));
        outputBatch.wait(m_deadline);
        for (const int index : outputIndex) {
            const auto* output = outputBatch.reply<xcb_randr_get_output_info_reply_t>(index);
            // An output without a CRTC shows nothing and so has no size.
            if (!output || output->crtc == XCB_NONE)
                continue;
            const QString outputName = QString::fromUtf8(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output)),
                                                         xcb_randr_get_output_info_name_length(output));
            if (outputName != name)
                continue;
            Batch crtcBatch(c());
            const int crtcIndex = crtcBatch.add(xcb_randr_get_crtc_info(c(), output->crtc, resources->config_timestamp).sequence);
            crtcBatch.wait(m_deadline);
            // For example, a 1920x1080 mode turned by a quarter is reported as 1080x1920.
            const auto* crtc = crtcBatch.reply<xcb_randr_get_crtc_info_reply_t>(crtcIndex);
            // The CRTC's size is the mode's, turned as the screen is.
            if (crtc && crtc->width > 0 && crtc->height > 0)
                return QSize(crtc->width, crtc->height);
            return {};
        }
        return {};
    }

private:
    bool isTool(const QList<quint32>& types) const
    {
        // A window may list several types. Normal wins wherever it stands, so a list of dock and
        // normal is no tool.
        if (types.contains(m_atoms[TypeNormal]))
            return false;
        for (int i = TypeFirstTool; i < AtomCount; ++i)
            if (m_atoms[i] != XCB_ATOM_NONE && types.contains(m_atoms[i]))
                return true;
        return false;
    }

    // Clients that set no pid hint: the server knows which local client made the window.
    void pidsFromResources(QList<CatalogWindow>& windows, const QList<qsizetype>& which)
    {
        // The extension data belongs to the connection and must not be freed.
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c(), &xcb_res_id);
        if (!extension || !extension->present)
            return;
        Batch batch(c());
        std::vector<int> index;
        for (const qsizetype i : which) {
            xcb_res_client_id_spec_t spec{xcb_window_t(windows[i].handle), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            index.push_back(batch.add(xcb_res_query_client_ids(c(), 1, &spec).sequence));
        }
        // Runs on what the main round left of the deadline. Windows without an answer in time keep
        // the pid they had.
        batch.wait(m_deadline);
        for (size_t n = 0; n < index.size(); ++n) {
            const auto* reply = batch.reply<xcb_res_query_client_ids_reply_t>(index[n]);
            if (!reply)
                continue;
            for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem; xcb_res_client_id_value_next(&it)) {
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    xcb_res_client_id_value_value_length(it.data) == 1) {
                    // index runs parallel to which, and which holds positions in windows, hence
                    // the double lookup.
                    windows[which[qsizetype(n)]].pid = *xcb_res_client_id_value_value(it.data);
                    break;
                }
            }
        }
    }

    xcb::Connection m_connection;
    QDeadlineTimer m_deadline;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_atoms[AtomCount] = {};
    bool m_usable = false;
};

class X11WindowCatalog final : public WindowCatalog
{
public:
    QList<CatalogWindow> windows() override
    {
        // One budget covers both the stack and the descriptions, so slow answers leave later
        // windows unanswered instead of prolonging the call.
        Session session(ListingBudgetMs);
        if (!session.usable())
            return {};
        bool managed = false;
        uint32_t currentDesktop = AllDesktops;
        const QList<xcb_window_t> stack = session.stack(managed, currentDesktop);
        return session.describe(stack, managed, currentDesktop);
    }

    CatalogWindow window(quint64 handle) override
    {
        CatalogWindow none;
        none.handle = handle;
        // X11 window ids have 32 bits. Without this test the cast below would cut 0x100000001 down
        // to 1 and describe another window.
        if (handle == 0 || handle > 0xffffffffu)
            return none;
        Session session(CheckBudgetMs);
        if (!session.usable())
            return none;
        uint32_t currentDesktop = AllDesktops;
        // Whether a window manager runs decides what a desktop number means.
        const bool managed = session.managed(currentDesktop);
        const QList<CatalogWindow> described = session.describe({xcb_window_t(handle)}, managed, currentDesktop);
        return described.isEmpty() ? none : described.first();
    }

    // Read from the window's Composite pixmap on a connection of this thread's own. A window the
    // owner has not drawn over since it got off-screen storage gives nothing for a moment (such
    // parts still show what covered it); a window that never draws gives no picture at all.
    QImage render(quint64 handle) override
    {
        if (handle == 0 || handle > 0xffffffffu)
            return {};
        // The capture is made, used and dropped within this call, which keeps it on one thread as
        // its interface demands.
        const std::unique_ptr<WindowCapture> capture = WindowSystem::system().openCapture(handle);
        // Up to 40 tries with 25 ms of sleep after each failure, so about one second plus the time
        // the server takes. A window that vanishes or is unmapped meanwhile ends the loop at once.
        for (int attempt = 0; attempt < RenderAttempts; ++attempt) {
            // A round trip first: what the redirection made the server report is read before the pixels.
            const WindowState state = capture->state();
            if (!state.exists || !state.viewable)
                return {};
            QImage picture = capture->grab();
            if (!picture.isNull())
                return picture;
            QThread::msleep(RenderRetryMs);
        }
        return {};
    }

    QSize screenPixels(const QString& screenName) override
    {
        Session session(CheckBudgetMs);
        return session.usable() ? session.screenPixels(screenName) : QSize();
    }

private:
    static constexpr int RenderAttempts = 40;
    static constexpr unsigned long RenderRetryMs = 25;
};

// Not owned: whoever sets it must keep the object alive while it is in use. It is atomic because
// system() may be called from several threads.
std::atomic<WindowCatalog*> replacement{nullptr};

} // namespace

// The X11 catalog is built on first use even when a replacement is set, which is cheap because it
// opens no connection until asked. A reference obtained earlier does not follow a later
// replacement.
WindowCatalog& WindowCatalog::system()
{
    static X11WindowCatalog x11;
    WindowCatalog* catalog = replacement.load();
    return catalog ? *catalog : x11;
}

// Null brings the X11 catalog back.
void WindowCatalog::setForTesting(WindowCatalog* catalog)
{
    replacement.store(catalog);
}

} // namespace platform
