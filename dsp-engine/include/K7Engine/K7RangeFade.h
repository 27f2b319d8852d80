#pragma once
// A key or velocity zone with soft edges: the gain of a note or velocity x
// is 0 outside low..high and rises over the fade width at either edge.
//
// Threads: the settings come from parameter changes on any thread and are
// read per note on the audio thread (relaxed atomics).

#include "K7Engine/K7Relaxed.h"

class K7RangeFade
{
public:
    void setLow(int low) { m_low = low; }
    void setHigh(int high) { m_high = high; }
    /// A fade of n keys or velocities: the gain steps by 1 / (n + 1) per unit.
    void setLowFade(int n) { m_lowStep = 1.0f / float((n < 0 ? 0 : n) + 1); }
    void setHighFade(int n) { m_highStep = 1.0f / float((n < 0 ? 0 : n) + 1); }

    int low() const { return m_low; }
    int high() const { return m_high; }

    /// 0 outside the zone; within the low fade (tested first) or the high
    /// fade the distance from the edge times the step; else 1.
    float gain(int x) const
    {
        const int low = m_low;
        const int high = m_high;
        if (x < low || x > high)
            return 0.0f;
        const float a = float(x - low + 1) * m_lowStep;
        if (a < 1.0f)
            return a;
        const float b = float(high - x + 1) * m_highStep;
        return b < 1.0f ? b : 1.0f;
    }

private:
    K7Relaxed<int> m_low{0};
    K7Relaxed<int> m_high{127};
    K7Relaxed<float> m_lowStep{1.0f};
    K7Relaxed<float> m_highStep{1.0f};
};
