// From nothing to the first paint of the shown main window, as the program starts it: a normal
// run on a fresh settings folder with its own controller and devices on, the widget shell made
// last. Beside it, the bare form: a QMainWindow with the form and the style sheet, shown and
// painted. Each is timed ten times; compare the medians.
#include "bench/bench_main.h"

#include "ui/main_window_style.h"
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"
#include "tests/support/fake_web_host.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <functional>
#include <memory>

namespace {

// Seconds from `build` to the first paint of the window it returns, shown.
double timeToFirstPaint(const std::function<QWidget*()>& build)
{
    struct PaintWatch : QObject
    {
        QWidget* window = nullptr;
        bool painted = false;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Paint && window && watched->isWidgetType() &&
                static_cast<QWidget*>(watched)->window() == window)
                painted = true;
            return false;
        }
    } watch;
    qApp->installEventFilter(&watch);
    QElapsedTimer clock;
    clock.start();
    QWidget* window = build();
    watch.window = window;
    window->show();
    if (!QTest::qWaitFor([&] { return watch.painted; }, 10000))
        qFatal("the window was never painted");
    const double seconds = clock.nsecsElapsed() / 1e9;
    qApp->removeEventFilter(&watch);
    return seconds;
}

void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void BM_BareForm(benchmark::State& state)
{
    for (auto _ : state) {
        std::unique_ptr<QMainWindow> window;
        std::unique_ptr<Ui::MainWindow> form;
        const double seconds = timeToFirstPaint([&] {
            window = std::make_unique<QMainWindow>();
            form = std::make_unique<Ui::MainWindow>();
            form->setupUi(window.get());
            window->setStyleSheet(mainWindowStyleSheet());
            return window.get();
        });
        state.SetIterationTime(seconds);
        window.reset();
        settle();
    }
}
BENCHMARK(BM_BareForm)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

void BM_MainWindowStart(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir settings;
        std::unique_ptr<MainWindow> window;
        const double seconds = timeToFirstPaint([&] {
            // The widget shell is measured: no browser is on offer while the window is built.
            testsupport::NoBrowserHost noBrowser;
            window = std::make_unique<MainWindow>(nullptr, nullptr, false, settings.path());
            return window.get();
        });
        state.SetIterationTime(seconds);
        window.reset();
        settle();
    }
}
BENCHMARK(BM_MainWindowStart)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv);
}
