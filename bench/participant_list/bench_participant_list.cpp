// The room's roster as the chat server sends it every three seconds, applied by a main window
// with a real settings store: the first roster of 200 users nobody knew (each one an identity
// learnt, a card made, a preference kept, the settings saved), and the steady pass over the same
// 200 known members that every later poll is.
#include "bench/bench_main.h"

#include "ui/mainwindow.h"
#include "ui/user_list_widget.h"
#include "tests/support/fake_web_host.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> folder;
std::unique_ptr<MainWindow> window;
QJsonArray roster;

void prepare()
{
    folder = std::make_unique<QTemporaryDir>();
    {
        // The widget shell is measured: no browser is on offer while the window is built.
        testsupport::NoBrowserHost noBrowser;
        window = std::make_unique<MainWindow>(nullptr, nullptr, false, folder->path());
    }
    if (!window->settingsReady)
        qFatal("the settings store is not usable");
    for (int i = 0; i < 200; ++i)
        roster.append(QJsonObject{{"nickname", QStringLiteral("user%1").arg(i, 3, 10, QLatin1Char('0'))},
                                  {"profile_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                  {"is_streaming", i % 20 == 0}});
}

void forgetEveryone()
{
    window->applyRoster(QJsonArray());
    window->identities.clear();
    window->profilePreferences = QJsonObject();
    window->userVolumes.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BM_FirstRosterOf200Unknown(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        forgetEveryone();
        state.ResumeTiming();
        window->applyRoster(roster);
    }
    if (window->members.size() != 200 || window->identities.size() != 200)
        state.SkipWithError("the roster was not applied");
}
BENCHMARK(BM_FirstRosterOf200Unknown)->Unit(benchmark::kMillisecond);

void BM_SteadyRosterOf200Known(benchmark::State& state)
{
    forgetEveryone();
    window->applyRoster(roster);
    for (auto _ : state)
        window->applyRoster(roster);
    if (window->members.size() != 200)
        state.SkipWithError("the roster was not applied");
}
BENCHMARK(BM_SteadyRosterOf200Known)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, prepare, [] {
        window.reset();
    });
}
