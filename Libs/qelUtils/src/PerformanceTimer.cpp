/*
 * Reads seconds from CLOCK_MONOTONIC; the constructor probes that clock once and starts a
 * QElapsedTimer, which answers instead when the clock cannot be read.
 */
#include "qelUtils/PerformanceTimer.h"

#include <time.h>

PerformanceTimer::PerformanceTimer()
{
    started.start();
    timespec ts;
    highResolution = clock_getres(CLOCK_MONOTONIC, &ts) == 0;
    frequency = 1000000000;
}

double PerformanceTimer::seconds() const
{
    timespec ts;
    if (highResolution && clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return double(ts.tv_sec) + double(ts.tv_nsec) / double(frequency);
    return double(started.elapsed()) * 0.001;
}
