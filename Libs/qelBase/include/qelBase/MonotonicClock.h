#pragma once
// Milliseconds of a clock that never goes backwards (the steady clock), from
// an arbitrary origin: what pacing and interval code compares. Components
// that take a clock for tests default to this one.

#include <chrono>
#include <cstdint>

namespace qel {

inline int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace qel
