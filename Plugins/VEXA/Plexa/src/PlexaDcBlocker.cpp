#include "PlexaDcBlocker.h"

#include <cmath>

void PlexaDcBlocker::prepare(float rate)
{
    m_state[0] = m_state[1] = 0.0f;
    m_coefficient = rate > 0.0f ? 100.0f / rate : 0.0f;
}

void PlexaDcBlocker::process(float* left, float* right, int frames)
{
    if (left && right) {
        // Both sides in one pass: each frame waits on its side's state only,
        // so the two chains of operations run side by side.
        const float c = m_coefficient;
        float l = m_state[0];
        float r = m_state[1];
        for (int i = 0; i < frames; ++i) {
            const float dl = left[i] - l;
            const float dr = right[i] - r;
            l += dl * c;
            r += dr * c;
            left[i] = dl;
            right[i] = dr;
        }
        m_state[0] = std::fabs(l) < 1e-8f ? 0.0f : l;
        m_state[1] = std::fabs(r) < 1e-8f ? 0.0f : r;
        return;
    }
    float* channels[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        float* x = channels[c];
        if (!x)
            continue;
        float s = m_state[c];
        for (int i = 0; i < frames; ++i) {
            const float d = x[i] - s;
            s += d * m_coefficient;
            x[i] = d;
        }
        m_state[c] = std::fabs(s) < 1e-8f ? 0.0f : s;
    }
}
