#pragma once
// The main of a benchmark that runs the session's code in a Qt application:
// what that code writes for the user (the recent list, the media cache) goes
// to folders of the run's own, never the user's.

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace benchmain {

/// Runs the benchmarks the command line names, each variable of `folders`
/// (XDG_CONFIG_HOME, XDG_CACHE_HOME) naming a folder of the run's own;
/// `atEnd` runs once they are over, while the application still stands.
inline int runInFoldersOfItsOwn(int argc, char** argv, std::initializer_list<const char*> folders,
                                const std::function<void()>& atEnd = {})
{
    std::vector<std::unique_ptr<QTemporaryDir>> made;
    for (const char* variable : folders) {
        made.push_back(std::make_unique<QTemporaryDir>());
        qputenv(variable, made.back()->path().toUtf8());
    }
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (atEnd)
        atEnd();
    return 0;
}

} // namespace benchmain
