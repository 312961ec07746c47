// Quit time as a person meets it: the client runs on a desktop of its own (Xvfb, openbox, the tray
// host trayer) with an audio server of its own; "Выход" is clicked in the tray icon's menu through
// the X server, and the clock runs from that click until the process has ended: saving,
// disconnecting, the leave sound, the teardown of threads and devices, the library's own exit.
// Goal: at most 1.5 s. Each iteration starts a fresh client with a profile of its own.
//
// A second benchmark quits a client that is in a room with its microphone and speaker open (the
// stand-in server of the tests, in this process): from "Выход" to the main window destroyed, which
// is where a connection costs more; the library's own exit is the same as above.
#include "bench/bench_main.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "tests/support/classic_form.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/private_servers.h"
#include "tests/support/temp_folders.h"
#include "tests/support/xtest_keys.h"
#include "tests/support/fake_web_host.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QSoundEffect>
#include <QSystemTrayIcon>
#include <QElapsedTimer>
#include <QProcess>
#include <QRect>
#include <QThread>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

using namespace testsupport;

namespace {

PrivateDisplay* display = nullptr;
PrivatePulse* pulse = nullptr;

// Makes `sink` the audio server's default output, where the client's sounds go.
bool setDefaultSink(const QString& sink)
{
    QProcess pactl;
    pactl.setProcessEnvironment(pulse->environment());
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), sink});
    return pactl.waitForFinished(10000) && pactl.exitCode() == 0;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return true;
}

struct XWindow
{
    quint32 id = 0;
    QRect geometry; // root coordinates
};

class X
{
public:
    X() : c(xcb_connect(display->name().toLatin1().constData(), nullptr)) {}
    ~X() { xcb_disconnect(c); }

    xcb_atom_t atom(const char* name)
    {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    // Viewable windows anywhere in the tree whose _NET_WM_PID is `pid`.
    QList<XWindow> windowsOf(quint32 pid)
    {
        QList<XWindow> found;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        walk(root, pid, atom("_NET_WM_PID"), found);
        return found;
    }

    void click(int x, int y, quint8 button)
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(x), int16_t(y), 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, root, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

private:
    void walk(xcb_window_t window, quint32 pid, xcb_atom_t pidAtom, QList<XWindow>& found)
    {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree)
            return;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) {
            const xcb_window_t child = children[i];
            auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable)
                continue;
            auto* property = xcb_get_property_reply(c, xcb_get_property(c, 0, child, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            const bool ours = property && xcb_get_property_value_length(property) == 4 &&
                              *static_cast<const quint32*>(xcb_get_property_value(property)) == pid;
            std::free(property);
            if (ours) {
                auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, child), nullptr);
                auto* origin = xcb_translate_coordinates_reply(
                    c, xcb_translate_coordinates(c, child, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0), nullptr);
                if (geometry && origin)
                    found.append({child, QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height)});
                std::free(geometry);
                std::free(origin);
            }
            walk(child, pid, pidAtom, found);
        }
        std::free(tree);
    }

    xcb_connection_t* c;
};

// The tray icon: the client's small window inside the tray host.
XWindow trayIcon(quint32 pid)
{
    X x;
    for (const XWindow& each : x.windowsOf(pid))
        if (each.geometry.width() <= 64 && each.geometry.height() <= 64 && each.geometry.width() > 4)
            return each;
    return {};
}

// Argument 0: the default output is kept running by a low-latency stream. Argument 1: it is an
// idle null sink, which runs with a 2 s block, so a new stream (the leave sound) stalls.
void quitFromTheTray(benchmark::State& state)
{
    static const QString idleSink = pulse->addSink(QStringLiteral("idlesink"));
    if (!setDefaultSink(state.range(0) == 1 ? idleSink : QStringLiteral("vsink"))) {
        state.SkipWithError("no such output");
        return;
    }
    int run = 0;
    for (auto _ : state) {
        ++run;
        TemporarySettingsFolder user;
        QProcess client;
        QProcessEnvironment env = user.environment();
        env.insert(QStringLiteral("DISPLAY"), display->name());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        client.setProcessEnvironment(env);
        client.setProgram(QStringLiteral(QUORLANE_PELLWICK));
        client.setArguments({QStringLiteral("--settings-dir"), user.filePath(QStringLiteral("profile"))});
        client.start();
        if (!client.waitForStarted(10000)) {
            state.SkipWithError("the client did not start");
            return;
        }
        const auto pid = quint32(client.processId());
        XWindow icon;
        if (!waitFor([&] { return (icon = trayIcon(pid)).id != 0; }, 30000)) {
            state.SkipWithError("no tray icon");
            client.kill();
            client.waitForFinished(5000);
            return;
        }
        // Past the start: the startup sound and the first device work are over.
        waitFor([] { return false; }, 2500);

        X x;
        const QList<XWindow> before = x.windowsOf(pid);
        x.click(icon.geometry.center().x(), icon.geometry.center().y(), 3);
        XWindow menu;
        const bool opened = waitFor([&] {
            for (const XWindow& each : x.windowsOf(pid)) {
                bool known = false;
                for (const XWindow& old : before)
                    known = known || old.id == each.id;
                if (!known && each.geometry.height() > 40)
                    menu = each;
            }
            return menu.id != 0;
        }, 10000);
        if (!opened) {
            state.SkipWithError("the tray menu did not open");
            client.kill();
            client.waitForFinished(5000);
            return;
        }
        waitFor([] { return false; }, 300);
        // "Выход" is the menu's last entry.
        QElapsedTimer quit;
        x.click(menu.geometry.center().x(), menu.geometry.bottom() - 8, 1);
        quit.start();
        const bool ended = client.waitForFinished(20000);
        const double seconds = double(quit.nsecsElapsed()) / 1e9;
        if (!ended) {
            state.SkipWithError("the client did not quit within 20 s");
            client.kill();
            client.waitForFinished(5000);
            return;
        }
        state.SetIterationTime(seconds);
        std::fprintf(stderr, "quit %d: %.0f ms\n", run, seconds * 1000);
        if (qEnvironmentVariableIsSet("QUORLANE_QUIT_TRACE"))
            std::fprintf(stderr, "%s\n", client.readAllStandardError().constData());
        state.counters["exit_code"] = client.exitCode();
    }
}
BENCHMARK(quitFromTheTray)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(1);

void quitConnected(benchmark::State& state)
{
    for (auto _ : state) {
        TemporaryFolder folder;
        FakeUdpServer server;
        if (!server.start()) {
            state.SkipWithError("no stand-in server");
            return;
        }
        auto* controller = PellwickControllerTestAccess::create(true, {});
        controller->setServer(server.address(), server.port());
        std::optional<testsupport::NoBrowserHost> noBrowser{std::in_place}; // the widget shell's quit is measured
        auto window = std::make_unique<MainWindow>(nullptr, controller, false, folder.path());
        noBrowser.reset();
        bool quit = false;
        window->quitApplication = [&quit] { quit = true; };
        window->show();
        testsupport::classicWidget<QLineEdit>(*window, QStringLiteral("nickNameEdit"))->setText(QStringLiteral("ann"));
        emit window->sendConnectionRequest(QStringLiteral("ann"));
        if (!waitFor([&] { return window->connected && window->leaveEffect && window->leaveEffect->status() == QSoundEffect::Ready; },
                     15000) ||
            !window->trayIcon) {
            state.SkipWithError("not connected, no tray icon or no leave sound");
            return;
        }
        waitFor([] { return false; }, 2500); // voice flows both ways

        QElapsedTimer timer;
        timer.start();
        window->trayIcon->contextMenu()->actions().at(3)->trigger(); // "Выход"
        waitFor([&] { return quit; }, 20000);
        const qint64 closeMs = timer.elapsed();
        window.reset();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        std::fprintf(stderr, "connected quit: %.0f ms (close and leave sound %lld ms, teardown %.0f ms)\n", seconds * 1000,
                     closeMs, seconds * 1000 - double(closeMs));
    }
}
BENCHMARK(quitConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(1);

} // namespace

int main(int argc, char** argv)
{
    // The benchmark's own application (the connected client's windows and tray icon) lives on the
    // private desktop too, so the display comes before it.
    PrivateDisplay privateDisplay;
    if (!privateDisplay.start(true, true)) {
        std::fprintf(stderr, "no private display (Xvfb, openbox, trayer)\n");
        return 1;
    }
    qputenv("DISPLAY", privateDisplay.name().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    display = &privateDisplay;
    PrivatePulse privatePulse;
    pulse = &privatePulse;
    return runBenchmarks<QApplication>(argc, argv, [&] {
        if (!privatePulse.start()) {
            std::fprintf(stderr, "no private audio server\n");
            std::exit(1);
        }
    });
}
