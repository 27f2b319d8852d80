// Version texts from the update list against the running version: one digit
// run and many parts, each from 1 kB to 64 kB. The text comes from a server
// and is compared on the GUI thread: the time grows with the text, no faster
// (the fitted complexity reads O(N)), and 10 kB take well under 1 ms.
#include "qelAutoUpdate/VersionCompare.h"

#include <QString>

#include <benchmark/benchmark.h>

namespace {

void BM_OneLongNumber(benchmark::State& state)
{
    const QString candidate = "1." + QString(int(state.range(0)), '9');
    for (auto _ : state)
        benchmark::DoNotOptimize(qelVersion::compareVersions(candidate, "1.4.1.0"));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OneLongNumber)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void BM_ManyParts(benchmark::State& state)
{
    const QString candidate = QString("1.").repeated(int(state.range(0)) / 2) + "1";
    for (auto _ : state)
        benchmark::DoNotOptimize(qelVersion::compareVersions(candidate, "1.4.1.0"));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ManyParts)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

} // namespace

BENCHMARK_MAIN();
