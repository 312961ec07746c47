// From nothing to the first paint of the shown main window, as the program starts it: a normal
// run on a fresh settings folder with its own controller and devices on, the widget shell made
// last. Beside it, the bare form: a QMainWindow with the form and the style sheet, shown and
// painted. Each is timed ten times, in turns; the medians and their ratio are reported.
#include "bench/bench_main.h"

#include "ui/main_window_style.h"
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"
#include "tests/support/fake_web_host.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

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

double bareFormSeconds()
{
    std::unique_ptr<QMainWindow> window;
    std::unique_ptr<Ui::MainWindow> form;
    const double seconds = timeToFirstPaint([&] {
        window = std::make_unique<QMainWindow>();
        form = std::make_unique<Ui::MainWindow>();
        form->setupUi(window.get());
        window->setStyleSheet(mainWindowStyleSheet());
        return window.get();
    });
    window.reset();
    settle();
    return seconds;
}

double mainWindowSeconds()
{
    QTemporaryDir settings;
    std::unique_ptr<MainWindow> window;
    const double seconds = timeToFirstPaint([&] {
        // The widget shell is measured: no browser is on offer while the window is built.
        testsupport::NoBrowserHost noBrowser;
        window = std::make_unique<MainWindow>(nullptr, nullptr, false, settings.path());
        return window.get();
    });
    window.reset();
    settle();
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The two windows take turns, each going first every other round: this machine's speed drifts
// over seconds, and timing all of one before all of the other would put the drift into the ratio.
void BM_MainWindowBesideBareForm(benchmark::State& state)
{
    constexpr int Rounds = 10;
    std::vector<double> bare;
    std::vector<double> main;
    for (auto _ : state) {
        for (int round = 0; round < Rounds; ++round) {
            if (round % 2) {
                main.push_back(mainWindowSeconds());
                bare.push_back(bareFormSeconds());
            } else {
                bare.push_back(bareFormSeconds());
                main.push_back(mainWindowSeconds());
            }
        }
    }
    const double bareMs = median(bare) * 1e3;
    const double mainMs = median(main) * 1e3;
    state.counters["bare_form_ms"] = bareMs;
    state.counters["main_window_ms"] = mainMs;
    state.counters["ratio"] = mainMs / bareMs;
}
BENCHMARK(BM_MainWindowBesideBareForm)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv);
}
