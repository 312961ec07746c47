// The overlay's 100 ms tick with a game in front and 16 members of the room listed, against a
// bare loop on one X connection and /proc that reads the same facts about the foreground
// window (which one, its process, executable, state, owner, title and place). Runs on a
// display of its own with a window manager, the game being a separate process.
#include "bench/bench_main.h"
#include "ui/game_overlay.h"

#include "tests/support/private_servers.h"

#include <QApplication>
#include <QJsonArray>
#include <QProcess>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// Set, like gameWindow, by the function main hands to runBenchmarks; both benchmarks depend on it
// through gameInFront, and main ends and deletes the process after they return.
QProcess* game = nullptr;
quint32 gameWindow = 0;

// Costs one round trip to the server. The 0 lets the server create a name it has not seen yet, so
// XCB_ATOM_NONE comes back only when there is no reply.
xcb_atom_t intern(xcb_connection_t* c, const char* name)
{
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Brings the game forward through the window manager and waits until it is active.
bool gameInFront()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW");
    bool front = false;
    // Asks again on every pass, up to 100 times with 50 ms between, so it gives up after a little
    // over 5 s.
    for (int attempt = 0; attempt < 100 && !front; ++attempt) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = gameWindow;
        event.type = active;
        // Source indication 2 of the EWMH: the request counts as a pager's, that is a direct user
        // action, which window managers tend to honour where they might refuse an application's
        // own.
        event.data.data32[0] = 2;
        // Goes to the root with the substructure masks because the window manager listens there;
        // the game's window is named only inside the event.
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        // Without the flush the request could stay in xcb's buffer through the sleep, and the
        // property would be read before the manager had time to act.
        xcb_flush(c);
        usleep(50000);
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        // Four bytes are exactly one window id. An unset property has length 0, and its value is
        // then not read.
        front = reply && xcb_get_property_value_length(reply) == 4
                && *static_cast<const quint32*>(xcb_get_property_value(reply)) == gameWindow;
        std::free(reply);
    }
    xcb_disconnect(c);
    return front;
}

void BM_OverlayTick(benchmark::State& state)
{
    if (!gameInFront()) {
        state.SkipWithError("the game did not come to the front");
        return;
    }
    GameOverlay overlay(nullptr);
    // The loop below calls refresh() itself; a running timer could add ticks of its own while
    // events are processed.
    overlay.refreshTimer.stop();
    QJsonArray users;
    // Members 1, 6 and 11 are muted, so the list holds both kinds.
    for (int i = 0; i < 16; ++i)
        users.append(QJsonObject{{"name", QStringLiteral("member%1").arg(i)}, {"room", "lobby"}, {"micMuted", i % 5 == 1}});
    overlay.roster(users, QStringLiteral("lobby"), QStringLiteral("Wendtrop"), true);
    // The key is the path main starts the game from, in lower case.
    overlay.configure(QJsonObject{{QStringLiteral(QUORLANE_BENCH_GAME).toLower(), QJsonObject{{"enabled", true}}}});
    QCoreApplication::processEvents();
    // Keeps a hidden overlay's refresh from being reported as the cost of a shown one.
    if (!overlay.isVisible()) {
        state.SkipWithError("the overlay did not show over the game");
        return;
    }
    const bool paint = state.range(0) != 0;
    for (auto _ : state) {
        overlay.refresh();
        // repaint() draws at once, inside the timed pass; update() would only queue a paint event,
        // and this loop processes none.
        if (paint)
            overlay.repaint();
    }
    benchmark::DoNotOptimize(overlay.drawn.size());
}
BENCHMARK(BM_OverlayTick)->Arg(0)->Arg(1)->ArgName("paint")->Unit(benchmark::kMicrosecond);

// The same facts with nothing around them: one kept connection, the questions sent together,
// the executable read from /proc.
void BM_BareX11AndProc(benchmark::State& state)
{
    if (!gameInFront()) {
        state.SkipWithError("the game did not come to the front");
        return;
    }
    // Connection and atoms are set up outside the loop, so their round trips are not timed.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW");
    const xcb_atom_t pidAtom = intern(c, "_NET_WM_PID");
    const xcb_atom_t stateAtom = intern(c, "_NET_WM_STATE");
    const xcb_atom_t wmState = intern(c, "WM_STATE");
    const xcb_atom_t netName = intern(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
    const xcb_atom_t check = intern(c, "_NET_SUPPORTING_WM_CHECK");
    qint64 sum = 0;
    for (auto _ : state) {
        // Has to be waited for alone, since the requests below need the window id it returns.
        auto* a = xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const xcb_window_t w = *static_cast<const xcb_window_t*>(xcb_get_property_value(a));
        std::free(a);
        auto* m = xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::free(m);
        // Nine requests go out before the first reply is awaited, so they share about one round
        // trip; with the two reads above, a pass waits about three times. The 1024 counts 32-bit
        // units, at most 4096 bytes of a property.
        const auto pidCookie = xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1024);
        const auto attributesCookie = xcb_get_window_attributes(c, w);
        const auto geometryCookie = xcb_get_geometry(c, w);
        // Geometry is relative to the parent, which may be the manager's frame, so the place on
        // screen comes from translating the window's 0, 0 to the root.
        const auto originCookie = xcb_translate_coordinates(c, w, root, 0, 0);
        const auto stateCookie = xcb_get_property(c, 0, w, stateAtom, XCB_ATOM_ATOM, 0, 1024);
        const auto icccmCookie = xcb_get_property(c, 0, w, wmState, wmState, 0, 1024);
        const auto transientCookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1024);
        const auto nameCookie = xcb_get_property(c, 0, w, netName, utf8, 0, 1024);
        const auto legacyCookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024);
        auto* pid = xcb_get_property_reply(c, pidCookie, nullptr);
        const quint32 process = *static_cast<const quint32*>(xcb_get_property_value(pid));
        std::free(pid);
        std::free(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        auto* geometry = xcb_get_geometry_reply(c, geometryCookie, nullptr);
        sum += geometry->width;
        std::free(geometry);
        std::free(xcb_translate_coordinates_reply(c, originCookie, nullptr));
        // Replies nobody reads are still collected and freed, or they would pile up in the
        // connection with each pass.
        for (const auto cookie : {stateCookie, icccmCookie, transientCookie, nameCookie, legacyCookie})
            std::free(xcb_get_property_reply(c, cookie, nullptr));
        // Large enough for any id: 6 characters, up to 10 digits, 4 more and the terminator make
        // 21.
        char link[32];
        std::snprintf(link, sizeof link, "/proc/%u/exe", process);
        char target[4096];
        // readlink does not terminate target, so only the returned length is used.
        sum += readlink(link, target, sizeof target);
    }
    benchmark::DoNotOptimize(sum);
    xcb_disconnect(c);
}
BENCHMARK(BM_BareX11AndProc)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    testsupport::PrivateDisplay display;
    if (!display.start(true)) {
        std::fprintf(stderr, "no private display with a window manager\n");
        return 1;
    }
    // Both variables must be set before QApplication is constructed. The game inherits DISPLAY,
    // and xcb_connect(nullptr) reads it too.
    qputenv("DISPLAY", display.name().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    const int result = runBenchmarks<QApplication>(argc, argv, [] {
        game = new QProcess;
        game->start(QStringLiteral(QUORLANE_BENCH_GAME), {});
        game->waitForStarted(5000);
        game->waitForReadyRead(10000);
        // Takes what follows the first space of the game's first line as a decimal id: "x 4194305"
        // gives 4194305, and text that is no number gives 0.
        gameWindow = QString::fromLatin1(game->readLine()).section(QLatin1Char(' '), 1).trimmed().toUInt();
    });
    // The game sees the end of its standard input and has 5 s to leave while its display is still
    // up; deleting the QProcess kills it if it is still running.
    game->closeWriteChannel();
    game->waitForFinished(5000);
    delete game;
    display.stop();
    return result;
}
