// What a connected, silent client costs: the program's main window with its own controller and
// devices, connected through the stand-in server into a room of two (a second client of the same
// kind is the other member), nobody speaking. Beside it, a bare program that only captures the
// same 48 kHz mono frames from the same microphone and plays them on the same speaker through Qt
// Multimedia. Each runs as a process of its own; its CPU time over 30 s (user and system, all
// threads) is reported as a share of one core, with the busiest threads by name on stderr.
//
// Needs a display and the audio server of scripts/bench (microphones amic/bmic, speakers
// asink/bsink). The executable is its own helper: "--client <settings folder>" runs a client,
// "--bare <mic> <speaker>" the bare program.
#include "app/logger.h"
#include "audio/voice_pcm_format.h"
#include "bench/bench_support.h"
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"

#include "tests/support/stand_in_server.h"
#include "tests/support/fake_web_host.h"

#include <QApplication>
#include <QAudioSink>
#include <QAudioSource>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaDevices>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

constexpr int MeasureSeconds = 30;
// Start-up work (window, devices, the first sounds) is over by then.
constexpr int SettleMs = 5000;

QAudioDevice deviceById(const QList<QAudioDevice>& devices, const QByteArray& id)
{
    for (const QAudioDevice& device : devices)
        if (device.id() == id)
            return device;
    return {};
}

// The helpers end when the benchmark closes their standard input.
void quitWhenInputCloses(QCoreApplication& app)
{
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            notifier->setEnabled(false);
            app.quit();
        }
    });
}

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int runClient(int argc, char** argv, const QString& settingsDir)
{
    platform::prepareWebBrowsers();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorlane"));
    Logger::setDirectoryForTesting(settingsDir);
    quitWhenInputCloses(app);
    // The widget shell is measured: no browser is on offer while the window is built.
    std::optional<testsupport::NoBrowserHost> noBrowser{std::in_place};
    MainWindow window(nullptr, nullptr, false, settingsDir);
    noBrowser.reset();
    window.show();
    QObject::connect(window.controller, &Pellwick_Controller::ConnectionApproved, &app, [] { say("connected"); });
    // As a click on the room does.
    QTimer::singleShot(0, &window, [&window] { window.connectToServer(); });
    const int code = app.exec();
    emit window.sendDisconnectRequest();
    return code;
}

int runBare(int argc, char** argv, const QByteArray& micId, const QByteArray& speakerId)
{
    QCoreApplication app(argc, argv);
    quitWhenInputCloses(app);
    const QAudioFormat format = voicePcmFormat();
    const QAudioDevice mic = deviceById(QMediaDevices::audioInputs(), micId);
    const QAudioDevice speaker = deviceById(QMediaDevices::audioOutputs(), speakerId);
    if (mic.isNull() || speaker.isNull()) {
        std::fputs("bare: no such devices\n", stderr);
        return 1;
    }
    // The client's sizes: 80 ms of capture, 100 ms of playback.
    QAudioSource source(mic, format);
    source.setBufferSize(format.bytesForDuration(80000));
    QAudioSink sink(speaker, format);
    sink.setBufferSize(format.bytesForDuration(100000));
    QIODevice* out = sink.start();
    QIODevice* in = source.start();
    if (!in || !out)
        return 1;
    QObject::connect(in, &QIODevice::readyRead, &app, [in, out] { out->write(in->readAll()); });
    say("connected");
    return app.exec();
}

// Share of one core used by `pid` over the measuring time; the busiest threads go to stderr.
double measure(qint64 pid, const char* label)
{
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const std::map<qint64, ThreadTicks> before = threadTicks(pid);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(MeasureSeconds * 1000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const std::map<qint64, ThreadTicks> after = threadTicks(pid);

    const std::vector<ThreadTicks> used = usedByName(before, after);
    qint64 total = 0;
    for (const ThreadTicks& thread : used)
        total += thread.ticks;
    std::fprintf(stderr, "%s: %.2f %% of one core over %.1f s\n", label, 100.0 * total / tick / seconds, seconds);
    for (const ThreadTicks& thread : used)
        if (thread.ticks > 0)
            std::fprintf(stderr, "    %-20s %6.2f %%\n", qPrintable(thread.name), 100.0 * thread.ticks / tick / seconds);
    return 100.0 * total / tick / seconds;
}

// A helper process: this executable in one of its helper modes; ready once it says "connected".
struct Helper
{
    QProcess process;

    bool start(const QStringList& arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), arguments);
        if (!process.waitForStarted(10000))
            return false;
        return QTest::qWaitFor([&] {
            return process.state() != QProcess::Running || process.readAllStandardOutput().contains("connected");
        }, 30000) && process.state() == QProcess::Running;
    }
    ~Helper()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

std::unique_ptr<testsupport::StandInServer> server;

// A settings folder naming the member and its devices (by id and description, as the window
// keeps them).
QString clientFolder(QTemporaryDir& dir, const QString& nickname, const QByteArray& mic, const QByteArray& speaker)
{
    const QAudioDevice input = deviceById(QMediaDevices::audioInputs(), mic);
    const QAudioDevice output = deviceById(QMediaDevices::audioOutputs(), speaker);
    const QJsonObject settings{{QStringLiteral("nickname"), nickname},
                               {QStringLiteral("inputDeviceId"), QString::fromLatin1(mic.toBase64())},
                               {QStringLiteral("micro"), input.description()},
                               {QStringLiteral("outputDeviceId"), QString::fromLatin1(speaker.toBase64())},
                               {QStringLiteral("headph"), output.description()}};
    QFile file(dir.filePath(QStringLiteral("settings.json")));
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(settings).toJson());
    return dir.path();
}

void BM_ConnectedSilentClient(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir aDir;
        QTemporaryDir bDir;
        Helper a;
        Helper b;
        if (!a.start({QStringLiteral("--client"), clientFolder(aDir, QStringLiteral("ann"), "amic", "asink")}) ||
            !b.start({QStringLiteral("--client"), clientFolder(bDir, QStringLiteral("bob"), "bmic", "bsink")})) {
            state.SkipWithError("the clients did not connect (stand-in server, display, audio server?)");
            return;
        }
        QTest::qWait(SettleMs);
        state.counters["cpu_percent"] = measure(a.process.processId(), "connected silent client");
    }
}
BENCHMARK(BM_ConnectedSilentClient)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BareCaptureAndPlay(benchmark::State& state)
{
    for (auto _ : state) {
        Helper bare;
        if (!bare.start({QStringLiteral("--bare"), QStringLiteral("amic"), QStringLiteral("asink")})) {
            state.SkipWithError("the bare program did not start (audio server?)");
            return;
        }
        QTest::qWait(SettleMs);
        state.counters["cpu_percent"] = measure(bare.process.processId(), "bare capture and play");
    }
}
BENCHMARK(BM_BareCaptureAndPlay)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--client") == 0)
        return runClient(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc >= 4 && qstrcmp(argv[1], "--bare") == 0)
        return runBare(argc, argv, argv[2], argv[3]);

    QCoreApplication app(argc, argv);
    QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());
    server = std::make_unique<testsupport::StandInServer>();
    // The clients' built-in endpoint.
    if (!server->start(12345)) {
        std::fputs("idle_cpu: port 12345 is taken (a stand-in server running?)\n", stderr);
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
