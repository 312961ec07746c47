// From exec to the painted page, as a user starts the client: the program runs as a process of
// its own on its settings folder (started once before, as a member starts it again), and the
// screen is grabbed in its window's place from the window's first map until the page shows
// there. Ten runs; the medians of exec to map and of exec to the painted page, and the largest
// share of near-white pixels any grab showed; beside them the profile's first start (one run).
// QUORLANE_PAGE_START_PROGRAM names another build to time instead; QUORLANE_BENCH_FRAMES a folder
// for the grabs of each run.
#include "bench/bench_main.h"

#include "tests/support/start_watch.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace {

const QString WindowTitle = QStringLiteral("Quorlane · 2.2.1 · локальная сборка");

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Installation
{
    QTemporaryDir folder;
    QString program;

    bool prepare()
    {
        // Another build (with its "web" folder beside it) may be named to compare with.
        const QString named = qEnvironmentVariable("QUORLANE_PAGE_START_PROGRAM");
        const QString built = named.isEmpty() ? QStringLiteral(QUORLANE_PELLWICK) : named;
        program = folder.filePath(QStringLiteral("Pellwick"));
        return folder.isValid() &&
               (::link(QFile::encodeName(built).constData(), QFile::encodeName(program).constData()) == 0 ||
                QFile::copy(built, program)) &&
               QFile::link(QFileInfo(built).dir().filePath(QStringLiteral("web")), folder.filePath(QStringLiteral("web")));
    }

    // One start: the watch of its window, then the client closed.
    testsupport::StartWatch run()
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), folder.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), folder.filePath(QStringLiteral("cache")));
        process.setProcessEnvironment(env);
        process.setProgram(program);
        process.setArguments({QStringLiteral("--settings-dir"), folder.filePath(QStringLiteral("profile"))});
        process.setWorkingDirectory(folder.path());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        process.start();
        const testsupport::StartWatch watch = testsupport::watchStart(WindowTitle, clock, process, 60000);
        process.terminate();
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        return watch;
    }
};

void BM_PageStart(benchmark::State& state)
{
    constexpr int Runs = 10;
    Installation installation;
    if (!installation.prepare()) {
        state.SkipWithError("the program could not be put in place");
        return;
    }
    const testsupport::StartWatch first = installation.run(); // the profile's first start, not timed
    if (first.paintedMs < 0) {
        if (!qEnvironmentVariableIsEmpty("QUORLANE_BENCH_FRAMES"))
            first.last.save(qEnvironmentVariable("QUORLANE_BENCH_FRAMES") + QStringLiteral("/unpainted.png"));
        state.SkipWithError("the page never showed");
        return;
    }
    std::vector<double> mapped;
    std::vector<double> painted;
    double mostWhite = 0;
    for (auto _ : state) {
        for (int run = 0; run < Runs; ++run) {
            const testsupport::StartWatch watch = installation.run();
            if (watch.paintedMs < 0) {
                state.SkipWithError("the page never showed");
                return;
            }
            mapped.push_back(double(watch.mappedMs));
            painted.push_back(double(watch.paintedMs));
            mostWhite = std::max(mostWhite, watch.mostWhite);
            if (!qEnvironmentVariableIsEmpty("QUORLANE_BENCH_FRAMES")) {
                const QString stem = qEnvironmentVariable("QUORLANE_BENCH_FRAMES") + QStringLiteral("/run%1_").arg(run);
                watch.first.save(stem + QStringLiteral("first.png"));
                watch.whitest.save(stem + QStringLiteral("whitest.png"));
                watch.painted.save(stem + QStringLiteral("painted.png"));
            }
        }
    }
    state.counters["first_start_page_ms"] = double(first.paintedMs); // a new profile: one run only
    state.counters["exec_to_map_ms"] = median(mapped);
    state.counters["exec_to_page_ms"] = median(painted);
    state.counters["most_white_share"] = mostWhite;
}
BENCHMARK(BM_PageStart)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QGuiApplication>(argc, argv);
}
