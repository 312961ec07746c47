// One refresh pass of the widget shell with 50 members and 4 live streams, 2 of them watched
// and the keep-awake request held: the steady pass (nothing changed) and, beside it, the pass
// that rebuilds the rooms list after one member joined.
#include "bench/bench_main.h"

#include "tests/ui/shell_rig.h"

#include <QApplication>

#include <memory>

namespace {

std::unique_ptr<testsupport::ShellRig> rig;

void prepare()
{
    rig = std::make_unique<testsupport::ShellRig>();
    if (!rig->start() || !rig->connectAs(QStringLiteral("ann")) || !rig->waitForChatReady())
        qFatal("the shell's servers did not come up");
    // The bench sets the members itself: nothing the chat server sends later changes the window.
    QObject::disconnect(rig->window->chatClient, nullptr, rig->window.get(), nullptr);
    for (int i = 1; i < 50; ++i) {
        const QString name = QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0'));
        rig->window->members.insert(name);
        rig->window->userList->Add_User(name, false);
    }
    for (int i = 1; i <= 4; ++i)
        rig->window->userList->Set_Streaming(QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0')), true);
    rig->shell->refresh();
    rig->shell->watch(QStringLiteral("member01"), true);
    rig->shell->watch(QStringLiteral("member02"), true);
    rig->shell->refresh();
    QCoreApplication::processEvents();
    if (!rig->shell->keepAwake || rig->shell->streamCards.size() != 4 || rig->controller->streamWindows.size() != 2)
        qFatal("the bench's room is not as planned");
}

void BM_SteadyPass(benchmark::State& state)
{
    const int rebuilds = rig->shell->roomsRebuilds;
    for (auto _ : state)
        rig->shell->refresh();
    if (rig->shell->roomsRebuilds != rebuilds)
        state.SkipWithError("a steady pass rebuilt the rooms list");
    state.counters["members"] = double(rig->window->members.size());
}
BENCHMARK(BM_SteadyPass)->Unit(benchmark::kMicrosecond);

void BM_RebuildPassOneJoin(benchmark::State& state)
{
    int guest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString name = QStringLiteral("guest%1").arg(guest++);
        rig->window->members.insert(name);
        rig->window->userList->Add_User(name, false);
        state.ResumeTiming();
        rig->shell->refresh();
        state.PauseTiming();
        rig->window->members.erase(name);
        rig->window->userList->Remove_User(name);
        rig->shell->refresh();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RebuildPassOneJoin)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, prepare, [] {
        rig.reset();
    });
}
