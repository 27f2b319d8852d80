#pragma once
// A high-resolution clock for timing code: seconds on the monotonic clock.

#include <QElapsedTimer>
#include <cstdint>

class PerformanceTimer
{
public:
    PerformanceTimer();
    /// Seconds on the monotonic clock's own time base (not since
    /// construction); only differences carry meaning. Without the monotonic
    /// clock: seconds since construction.
    double seconds() const;

    bool highResolution;
    QElapsedTimer started;
    /// Counter ticks per second: nanoseconds.
    int64_t frequency;
};
