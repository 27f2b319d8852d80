#pragma once
// The client's own states that the idle tick (every 40 ms) moves: the input
// meter's fall, the user interface's blink wave and the low-memory warning.
// Plain values, GUI thread only.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

/// The input meter: falls 0.05 of full scale a tick (1.25 per second), jumps
/// up to a louder peak at once. A level above 1 means the input clipped.
class InputMeterLevel
{
public:
    static constexpr float kFallPerTick = 0.05f;

    float tick(float peak)
    {
        m_level = std::max(std::clamp(m_level - kFallPerTick, 0.0f, 1.0f), peak);
        return m_level;
    }
    bool clipped() const { return m_level > 1.0f; }

private:
    float m_level = 0.0f;
};

/// A triangle of one second (25 ticks) between 1 and 0, starting at 1. The
/// phase is kept below 2 so that it keeps its precision however long the
/// program runs.
class PulseWave
{
public:
    static constexpr float kStepPerTick = 0.08f;

    float tick()
    {
        const float value = std::fabs(m_phase - 1.0f);
        m_phase = std::fmod(m_phase + kStepPerTick, 2.0f);
        return value;
    }

private:
    float m_phase = 0.0f;
};

/// "LowMemory" with two thresholds so that it does not flicker around one
/// value: on at 0.9 of the budget, off below 0.87. No reading (a failed
/// query) counts as no memory in use.
class LowMemoryLatch
{
public:
    static constexpr double kBudgetMiB = 1350.0;
    static constexpr double kOnAt = 0.9;
    static constexpr double kOffBelow = 0.87;

    bool update(std::optional<std::uint64_t> residentBytes)
    {
        const double measure = residentBytes ? double(*residentBytes) / 1048576.0 / kBudgetMiB : 0.0;
        if (m_on && measure < kOffBelow)
            m_on = false;
        else if (!m_on && measure >= kOnAt)
            m_on = true;
        return m_on;
    }

private:
    bool m_on = false;
};
