#pragma once

#include "app/logger.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <functional>

// Runs the registered benchmarks inside an application object (sockets and queued signals need
// its event dispatcher), with the stages' log lines going to a throw-away folder instead of the
// build tree. `prepare` runs once before any benchmark, e.g. to build shared input; `finish`
// once after the last, while the application still exists (windows and controllers shared by
// the benchmarks go there). Benchmarks that show windows pass QApplication as `App`.
template <typename App = QCoreApplication>
int runBenchmarks(int argc, char** argv, const std::function<void()>& prepare = {},
                  const std::function<void()>& finish = {})
{
    App app(argc, argv);
    QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());
    if (prepare)
        prepare();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (finish)
        finish();
    return 0;
}
