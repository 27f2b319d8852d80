/*
 * Looks up an offset for a position in beats, interpolating between the entries of a table of
 * quarter-beat steps.
 */
#include "K7Dsp/GrooveOffset.h"

#include <climits>

GrooveOffset::GrooveOffset() = default;

GrooveOffset::~GrooveOffset() = default;

void GrooveOffset::setLength(double beats)
{
    // The added 0.1 absorbs lengths just short of a step: 2.99 beats give 12.06, hence 12 steps.
    const double steps = beats * 4.0 + 0.1;
    if (!(steps >= 1.0))
        m_length = 1;
    else if (steps >= double(INT_MAX))
        m_length = INT_MAX;
    else
        m_length = int(steps);
}

void GrooveOffset::setPattern(const float* offsets)
{
    if (!offsets)
        return;
    for (int i = 0; i < Steps; ++i)
        m_offsets[i] = offsets[i];
    // Lets the last step interpolate back to the first.
    m_offsets[Steps] = offsets[0];
}

float GrooveOffset::offsetAt(double position) const
{
    const double q = position * 4.0;
    // Truncation towards zero; the fraction runs from the truncated step.
    const long long n = (long long)(q);
    const int i = int((n % m_length) & (Steps - 1));
    const float fraction = float(q - double(n));
    return m_offsets[i] + fraction * (m_offsets[i + 1] - m_offsets[i]);
}
