// The page half of the page state: the real page on the real engine applies a state of a full
// room (50 members, 200 messages, 4 streams) in which one new message arrived. The time is the
// page's own, measured with performance.now() around the drawing of each state; the frame budget
// is 16 ms. Beside it, a state that changed nothing the user sees.
#include <benchmark/benchmark.h>

#include "tests/support/page_fixtures.h"
#include "tests/support/page_harness.h"
#include "platform/web_host.h"

#include <QApplication>
#include <QJsonArray>
#include <QTemporaryDir>

#include <memory>

namespace {

std::unique_ptr<testsupport::PageHarness> page;
qint64 nextId = 0;

QJsonObject room(qint64 firstId)
{
    testsupport::PageFixture fixture;
    fixture.firstMessageId = firstId;
    return fixture.state();
}

void prepare()
{
    page = std::make_unique<testsupport::PageHarness>();
    if (!page->start() || !page->postState(room(1000)))
        qFatal("the page did not come up");
    // A page that has run a while: its code is compiled and its caches are warm.
    for (nextId = 1000; nextId < 1030; ++nextId)
        page->postState(room(nextId));
}

// Each state drops the oldest message and adds a new one, as a full store does.
void BM_StateWithOneNewMessage(benchmark::State& state)
{
    for (auto _ : state) {
        ++nextId;
        if (!page->postState(room(nextId))) {
            state.SkipWithError("the page did not apply the state");
            return;
        }
        state.SetIterationTime(page->eval(QStringLiteral("window.quorlaneStats.renderMs")).toDouble() / 1000.0);
    }
    state.counters["messages"] = double(page->count(QStringLiteral("li.message")));
    state.counters["members"] = double(page->count(QStringLiteral(".member")));
    state.counters["streams"] = double(page->count(QStringLiteral(".stream")));
}
// Other programs share the machine: the median of the repetitions is the figure to read.
BENCHMARK(BM_StateWithOneNewMessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_StateWithNothingNew(benchmark::State& state)
{
    const QJsonObject same = room(nextId);
    for (auto _ : state) {
        if (!page->postState(same)) {
            state.SkipWithError("the page did not apply the state");
            return;
        }
        state.SetIterationTime(page->eval(QStringLiteral("window.quorlaneStats.renderMs")).toDouble() / 1000.0);
    }
}
BENCHMARK(BM_StateWithNothingNew)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    // The engine's settings the test script gives, for a bench run on its own.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QTemporaryDir browserData;
    if (browserData.isValid())
        qputenv("XDG_DATA_HOME", browserData.path().toUtf8());
    platform::prepareWebBrowsers();
    QApplication app(argc, argv);
    prepare();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The page goes while the application still exists.
    page.reset();
    return 0;
}
