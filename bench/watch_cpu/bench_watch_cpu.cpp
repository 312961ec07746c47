// What watching and sharing a stream costs two whole clients. Ann shares a window of another
// process (the moving test pattern, 1280x720, 30 frames per second) with the page's own share
// action; Bob watches it in his main page, then in a viewer window besides; in a third run both
// clients have the widget shell as their face and Bob watches in its stream card. Each client
// is a process of its own with its real controller and devices, connected through the stand-in
// server. For each case the CPU time (user and system, all threads) of each client with its
// browser helper processes over 20 s is reported as a share of one core, beside the frames per
// second Bob's pages or stream window painted; the busiest threads by name go to stderr.
//
// Needs a display and the audio server of scripts/bench (microphones amic/bmic, speakers
// asink/bsink). The executable is its own helper: "--client <face> <settings folder> <address>
// <port> <x> <y>" runs a client that takes commands on standard input (see runClient).
#include "app/logger.h"
#include "app/monotonic_clock.h"
#include "bench/bench_support.h"
#include "platform/process_snapshot.h"
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "ui/quorlane_shell_cards.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/fake_web_host.h"
#include "tests/support/page_harness.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/quiet_window.h"
#include "tests/support/stand_in_server.h"

#include <QApplication>
#include <QAudioDevice>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaDevices>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

constexpr int MeasureSeconds = 20;
// The stream's start (key frames, the page's buffers, the viewer's page) is over by then.
constexpr int SettleMs = 4000;
const QSize Shared(1280, 720);
constexpr int SharedFps = 30;
const QString Ann = QStringLiteral("ann");
const QString Bob = QStringLiteral("bob");

void say(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Counts the paints of the widgets it filters.
class PaintCounter : public QObject
{
public:
    qint64 count = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// One client, driven by lines on standard input; each command is answered by one line:
//   share <window>          starts sharing that window at 30 fps from the shell's share action
//   watch <name> inline     watches in the face (the main page, or the shell's stream card)
//   watch <name> popout     opens the page's viewer window besides
//   painted <name>          "painted <n> <m>": frames painted so far (main page or stream
//                           card, and the viewer window; 0 where there is none)
// The end of standard input ends it.
class Client
{
public:
    Client(bool page, const QString& settingsDir, const QHostAddress& address, quint16 port, QPoint at)
    {
        Pellwick_Controller* controller = PellwickControllerTestAccess::createCapturing(true, MonotonicClock(monotonicNowMs));
        controller->setServer(address, port);
        // The widget shell is measured: no browser is on offer while the window is built.
        std::optional<testsupport::NoBrowserHost> noBrowser;
        if (!page)
            noBrowser.emplace();
        window = std::make_unique<MainWindow>(nullptr, controller, false, settingsDir);
        noBrowser.reset();
        testsupport::silenceNotifications(*window);
        window->quitApplication = [] {};
        window->setGeometry(QRect(at, QSize(1280, 800)));
        window->show();
    }

    bool start()
    {
        QuorlaneShell* shell = window->shell;
        if (!shell)
            return false;
        if (shell->webView && !mainPage.attach(*shell->webView))
            return false;
        window->connectToServer();
        return spin(15000, [&] { return window->connected; });
    }

    QByteArray command(const QList<QByteArray>& words)
    {
        QuorlaneShell* shell = window->shell;
        Pellwick_Controller* controller = window->controller;
        if (words.size() == 2 && words[0] == "share") {
            const QJsonObject options{{QStringLiteral("screen"), QStringLiteral("window:") + QString::fromLatin1(words[1])},
                                      {QStringLiteral("fps"), SharedFps},
                                      {QStringLiteral("quality"), 1},
                                      {QStringLiteral("bitrate"), 4},
                                      {QStringLiteral("encoder"), QStringLiteral("libx264")},
                                      {QStringLiteral("audio"), false}};
            shell->webAction({{QStringLiteral("action"), QStringLiteral("startStream")}, {QStringLiteral("options"), options}});
            return spin(10000, [&] { return controller->localStreaming; }) ? "sharing" : "failed";
        }
        if (words.size() == 3 && words[0] == "watch") {
            const QString name = QString::fromUtf8(words[1]);
            if (words[2] == "inline") {
                if (!spin(10000, [&] {
                        shell->refresh();
                        return shell->streamCards.contains(name);
                    }))
                    return "failed: no stream";
                shell->watch(name, true);
                if (!spin(10000, [&] { return controller->streamWindows.count(name) > 0; }))
                    return "failed: not watching";
                if (!shell->webView) {
                    // The widget shell shows the stream in its card.
                    QuorlaneStreamCard* card = shell->streamCards.value(name);
                    if (!card || !card->view)
                        return "failed: no card";
                    card->view->installEventFilter(&cardPaints);
                    return spin(20000, [&] { return cardPaints.count > 10; }) ? "watching" : "failed: nothing painted";
                }
                return mainPage.waitFor(QStringLiteral("window.quorlaneFrames.stats(%1).painted > 10").arg(testsupport::jsString(name)),
                                        20000)
                           ? "watching"
                           : "failed: nothing painted";
            }
            if (words[2] == "popout" && shell->webView) {
                shell->openViewer(name, false);
                QuorlaneWebView* view = shell->viewers.value(name);
                viewer = std::make_unique<testsupport::PageHarness>();
                if (!view || !viewer->attach(*view))
                    return "failed: no viewer";
                return viewer->waitFor(QStringLiteral("window.quorlaneFrames.stats(%1).painted > 10").arg(testsupport::jsString(name)),
                                       20000)
                           ? "watching"
                           : "failed: nothing painted";
            }
        }
        if (words.size() == 2 && words[0] == "painted") {
            const QString stats = QStringLiteral("window.quorlaneFrames.stats(%1).painted").arg(testsupport::jsString(QString::fromUtf8(words[1])));
            const qint64 main = shell->webView ? qint64(mainPage.eval(stats).toDouble()) : cardPaints.count;
            const qint64 second = viewer ? qint64(viewer->eval(stats).toDouble()) : 0;
            return "painted " + QByteArray::number(main) + ' ' + QByteArray::number(second);
        }
        return "failed: unknown command";
    }

    ~Client() { emit window->sendDisconnectRequest(); }

private:
    std::unique_ptr<MainWindow> window;
    testsupport::PageHarness mainPage;
    std::unique_ptr<testsupport::PageHarness> viewer;
    PaintCounter cardPaints;
};

int runClient(int argc, char** argv)
{
    const bool page = qstrcmp(argv[2], "page") == 0;
    // The engine's flags as a user has them (none; no sandbox in this container): the client
    // itself decides how its pages use the display's GL.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox");
    platform::prepareWebBrowsers();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorlane"));
    const QString settingsDir = QString::fromLocal8Bit(argv[3]);
    Logger::setDirectoryForTesting(settingsDir);
    Client client(page, settingsDir, QHostAddress(QString::fromLatin1(argv[4])), quint16(QByteArray(argv[5]).toUInt()),
                  QPoint(QByteArray(argv[6]).toInt(), QByteArray(argv[7]).toInt()));
    if (!client.start()) {
        std::fputs("client: did not connect\n", stderr);
        return 1;
    }
    say("connected");

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, got);
        // Commands wait in nested loops: no new input is read meanwhile.
        input.setEnabled(false);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QList<QByteArray> words = pending.left(end).simplified().split(' ');
            pending.remove(0, end + 1);
            say(client.command(words));
        }
        input.setEnabled(true);
    });
    return app.exec();
}

// CPU ticks of every thread of `root` and of the processes below it (the browser's helpers), by
// process and thread id ("helper:" before the names of threads of other processes).
std::map<std::pair<qint64, qint64>, ThreadTicks> treeTicks(qint64 root)
{
    const QHash<ulong, ulong> parents = platform::processParents();
    std::map<std::pair<qint64, qint64>, ThreadTicks> out;
    for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
        const qint64 pid = qint64(it.key());
        if (!platform::inProcessTree(it.key(), ulong(root), parents))
            continue;
        for (const auto& [tid, thread] : threadTicks(pid))
            out[{pid, tid}] = {pid == root ? thread.name : QStringLiteral("helper:") + thread.name, thread.ticks};
    }
    return out;
}

struct Usage
{
    double total = 0;   // share of one core, the client with its helpers
    double helpers = 0; // of which the helpers
};

// Each tree's share of one core between two readings `seconds` apart; the busiest threads by
// name go to stderr under `label`.
Usage usage(const std::map<std::pair<qint64, qint64>, ThreadTicks>& before,
            const std::map<std::pair<qint64, qint64>, ThreadTicks>& after, double seconds, const QString& label)
{
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const std::vector<ThreadTicks> used = usedByName(before, after);
    qint64 total = 0;
    qint64 helpers = 0;
    for (const ThreadTicks& thread : used) {
        total += thread.ticks;
        if (thread.name.startsWith(QLatin1String("helper:")))
            helpers += thread.ticks;
    }
    const auto share = [&](qint64 ticks) { return 100.0 * double(ticks) / tick / seconds; };
    std::fprintf(stderr, "%s: %.1f %% of one core (helpers %.1f %%) over %.1f s\n", qPrintable(label), share(total),
                 share(helpers), seconds);
    for (size_t i = 0; i < std::min<size_t>(used.size(), 12) && used[i].ticks > 0; ++i)
        std::fprintf(stderr, "    %-28s %6.1f %%\n", qPrintable(used[i].name), share(used[i].ticks));
    return {share(total), share(helpers)};
}

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : 0;
}

// A client process, seen from the bench.
struct ClientProcess
{
    QProcess process;
    QTemporaryDir folder;
    QByteArray pending;

    bool start(bool page, const QString& nickname, const QByteArray& mic, const QByteArray& speaker,
               const testsupport::StandInServer& server, QPoint at)
    {
        writeSettings(nickname, mic, speaker);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--client"), page ? QStringLiteral("page") : QStringLiteral("widget"), folder.path(),
                       server.address().toString(), QString::number(server.port()), QString::number(at.x()),
                       QString::number(at.y())});
        return process.waitForStarted(10000) && line(60000) == "connected";
    }
    // One command and its answer.
    QByteArray ask(const QByteArray& command, int timeoutMs = 60000)
    {
        process.write(command + '\n');
        return line(timeoutMs);
    }
    QByteArray line(int timeoutMs)
    {
        QByteArray got;
        spin(timeoutMs, [&] {
            pending += process.readAllStandardOutput();
            const qsizetype end = pending.indexOf('\n');
            if (end >= 0) {
                got = pending.left(end);
                pending.remove(0, end + 1);
                return true;
            }
            return process.state() != QProcess::Running;
        });
        return got;
    }
    // Frames painted so far: the face (main page or stream window) and the viewer window.
    std::pair<qint64, qint64> painted(const QString& name)
    {
        const QList<QByteArray> words = ask("painted " + name.toUtf8()).split(' ');
        if (words.size() != 3 || words[0] != "painted")
            return {-1, -1};
        return {words[1].toLongLong(), words[2].toLongLong()};
    }
    void writeSettings(const QString& nickname, const QByteArray& mic, const QByteArray& speaker)
    {
        const auto byId = [](const QList<QAudioDevice>& devices, const QByteArray& id) {
            for (const QAudioDevice& device : devices)
                if (device.id() == id)
                    return device;
            return QAudioDevice();
        };
        const QJsonObject settings{{QStringLiteral("nickname"), nickname},
                                   {QStringLiteral("inputDeviceId"), QString::fromLatin1(mic.toBase64())},
                                   {QStringLiteral("micro"), byId(QMediaDevices::audioInputs(), mic).description()},
                                   {QStringLiteral("outputDeviceId"), QString::fromLatin1(speaker.toBase64())},
                                   {QStringLiteral("headph"), byId(QMediaDevices::audioOutputs(), speaker).description()}};
        QFile file(folder.filePath(QStringLiteral("settings.json")));
        if (file.open(QIODevice::WriteOnly))
            file.write(QJsonDocument(settings).toJson());
    }
    ~ClientProcess()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

std::unique_ptr<testsupport::StandInServer> server;

// Measures both clients over the same 20 s; Bob's painted frames per second go to `state`
// under `prefix` (the face, and the viewer window where one is open).
void measure(benchmark::State& state, ClientProcess& ann, ClientProcess& bob, const QString& label, bool viewer)
{
    spin(SettleMs);
    // For profilers attached by hand.
    std::fprintf(stderr, "%s: measuring ann (pid %lld) and bob (pid %lld)\n", qPrintable(label), ann.process.processId(),
                 bob.process.processId());
    const double loadBefore = loadAverage();
    const auto annBefore = treeTicks(ann.process.processId());
    const auto bobBefore = treeTicks(bob.process.processId());
    const auto paintedBefore = bob.painted(Ann);
    const qint64 startUs = steadyUs();
    spin(MeasureSeconds * 1000);
    const auto annAfter = treeTicks(ann.process.processId());
    const auto bobAfter = treeTicks(bob.process.processId());
    const auto paintedAfter = bob.painted(Ann);
    const double seconds = double(steadyUs() - startUs) / 1e6;
    const Usage annUsage = usage(annBefore, annAfter, seconds, label + QStringLiteral(", ann shares"));
    const Usage bobUsage = usage(bobBefore, bobAfter, seconds, label + QStringLiteral(", bob watches"));
    state.counters["ann_cpu_percent"] = annUsage.total;
    state.counters["ann_helpers_percent"] = annUsage.helpers;
    state.counters["bob_cpu_percent"] = bobUsage.total;
    state.counters["bob_helpers_percent"] = bobUsage.helpers;
    state.counters["bob_painted_fps"] = double(paintedAfter.first - paintedBefore.first) / seconds;
    if (viewer)
        state.counters["bob_viewer_painted_fps"] = double(paintedAfter.second - paintedBefore.second) / seconds;
    state.counters["load_average"] = (loadBefore + loadAverage()) / 2;
}

// Both clients up and Ann sharing the pattern window; false (with the reason given to `state`)
// when something did not come up.
bool startSharing(benchmark::State& state, bool page, testsupport::PatternWindowProcess& pattern, ClientProcess& ann,
                  ClientProcess& bob)
{
    pattern.setTitle(QStringLiteral("Pattern"));
    if (!pattern.start()) {
        state.SkipWithError("the pattern window did not start");
        return false;
    }
    if (!ann.start(page, Ann, "amic", "asink", *server, QPoint(0, 0)) ||
        !bob.start(page, Bob, "bmic", "bsink", *server, QPoint(640, 280))) {
        state.SkipWithError("the clients did not connect (display, audio server?)");
        return false;
    }
    if (ann.ask("share " + QByteArray::number(quint64(pattern.window()))) != "sharing") {
        state.SkipWithError("ann's stream did not start");
        return false;
    }
    if (const QByteArray answer = bob.ask("watch " + Ann.toUtf8() + " inline"); answer != "watching") {
        state.SkipWithError(answer.constData());
        return false;
    }
    return true;
}

// One run: Ann shares the pattern window and Bob watches it in his face (the page, or the widget
// shell without `page`), and with `viewer` in the page's viewer window besides.
void watchAndMeasure(benchmark::State& state, bool page, bool viewer, const QString& label)
{
    for (auto _ : state) {
        testsupport::PatternWindowProcess pattern(Shared, QPoint(0, 0), SharedFps);
        ClientProcess ann;
        ClientProcess bob;
        if (!startSharing(state, page, pattern, ann, bob))
            return;
        if (viewer) {
            if (const QByteArray answer = bob.ask("watch " + Ann.toUtf8() + " popout"); answer != "watching") {
                state.SkipWithError(answer.constData());
                return;
            }
        }
        measure(state, ann, bob, label, viewer);
    }
}

void BM_WatchInThePage(benchmark::State& state)
{
    watchAndMeasure(state, true, false, QStringLiteral("page, inline"));
}
BENCHMARK(BM_WatchInThePage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_WatchInThePageAndViewer(benchmark::State& state)
{
    watchAndMeasure(state, true, true, QStringLiteral("page, viewer window"));
}
BENCHMARK(BM_WatchInThePageAndViewer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_WatchInTheWidgetShell(benchmark::State& state)
{
    watchAndMeasure(state, false, false, QStringLiteral("widget shell"));
}
BENCHMARK(BM_WatchInTheWidgetShell)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 8 && qstrcmp(argv[1], "--client") == 0)
        return runClient(argc, argv);

    // The clients' browsers keep their data apart from the user's.
    QTemporaryDir browserData;
    if (browserData.isValid())
        qputenv("XDG_DATA_HOME", browserData.path().toUtf8());
    QApplication app(argc, argv);
    QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());
    server = std::make_unique<testsupport::StandInServer>();
    if (!server->start()) {
        std::fputs("watch_cpu: the stand-in server did not start\n", stderr);
        return 1;
    }
    server->setKeepRecords(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.reset();
    return 0;
}
