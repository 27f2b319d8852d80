#pragma once
// A Google Benchmark row's target, printed beside its figures: the row's
// label ends with it ("target: xRealTime >= 100, 0 allocsPerBlock"), so a
// run says what each figure must reach, in the words bench/README.md uses.

#include <benchmark/benchmark.h>

#include <string>

namespace benchtarget {

/// Sets the row's label to `label` (if any) followed by its target.
inline void setTarget(benchmark::State& state, const std::string& target, const std::string& label = std::string())
{
    state.SetLabel((label.empty() ? std::string() : label + "; ") + "target: " + target);
}

} // namespace benchtarget
