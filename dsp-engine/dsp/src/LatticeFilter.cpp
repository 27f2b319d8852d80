#include "K7Dsp/LatticeFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

LatticeFilter::LatticeFilter() = default;

LatticeFilter::~LatticeFilter() = default;

void LatticeFilter::configure(const float* coefficients, int order, const float* gain, int sets)
{
    order = std::max(order, 0);
    sets = std::max(sets, 1);
    m_gain = gain;
    m_coefficients = coefficients;
    // A fresh filter of order 0 needs its one state value too, and a new
    // number of sets needs a buffer of the new size.
    if (!m_state || order != m_order || sets != m_sets) {
        const std::size_t size = std::size_t(sets) * std::size_t(order + 1);
        m_state.reset(new float[size]);
        std::memset(m_state.get(), 0, size * sizeof(float));
        m_index = 0;
    }
    m_order = order;
    m_sets = sets;
}

void LatticeFilter::clear()
{
    if (m_state)
        std::memset(m_state.get(), 0, std::size_t(m_sets) * std::size_t(m_order + 1) * sizeof(float));
}

void LatticeFilter::process(float* samples, int count, int stride)
{
    for (int i = 0; i < count; ++i) {
        float& s = samples[std::ptrdiff_t(i) * stride];
        s = processSample(s);
    }
}

float analyseLpc(float* k, int order, const float* x, int n)
{
    if (order < 0 || order > MaxLpcOrder || !k || !x)
        return 0.0f;
    n = std::max(n, 0);

    float r[MaxLpcOrder + 1];
    for (int lag = 0; lag <= order; ++lag) {
        long double sum = 0.0L;
        for (int j = 0; j + lag < n; ++j)
            sum += (long double)x[j] * (long double)x[j + lag];
        r[lag] = float(sum);
    }

    // Lag 0 raised by 0.1 % keeps the recursion stable on signals that are
    // almost perfectly predictable.
    float e = 1.001f * r[0];
    float a[MaxLpcOrder + 1];
    float next[MaxLpcOrder + 1];
    for (int i = 0; i < order; ++i) {
        float acc = -r[i + 1];
        for (int j = 0; j < i; ++j)
            acc -= a[j] * r[i - j];
        if (std::fabs(e) < 1e-20f)
            return 0.0f;
        const float ki = acc / e;
        k[i] = ki;
        for (int j = 0; j < i; ++j)
            next[j] = a[j] + ki * a[i - 1 - j];
        next[i] = ki;
        std::memcpy(a, next, sizeof(float) * std::size_t(i + 1));
        e *= 1.0f - ki * ki;
    }
    return e < 1e-20f ? 0.0f : std::sqrt(e);
}
