#include "PlexaDcBlocker.h"

#include <cmath>

void PlexaDcBlocker::prepare(float rate)
{
    m_state[0] = m_state[1] = 0.0f;
    m_coefficient = rate > 0.0f ? 100.0f / rate : 0.0f;
}

void PlexaDcBlocker::process(float* left, float* right, int frames)
{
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
