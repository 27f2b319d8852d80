#include "K7Dsp/LatticeFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <xmmintrin.h>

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

void LatticeFilter::processPair(float& a, float& b)
{
    const int pairs = m_sets / 2;
    if (pairs > 1 && ++m_index >= pairs)
        m_index = 0;
    float* state = m_state.get() + std::size_t(m_index) * 2 * std::size_t(m_order + 1);
    const float* k = m_coefficients;
    // Lanes 0 and 1 carry the two signals; 2 and 3 stay zero.
    __m128 y = _mm_mul_ps(_mm_set1_ps(*m_gain), _mm_setr_ps(a, b, 0.0f, 0.0f));
    for (int j = m_order - 1; j >= 0; --j) {
        const __m128 kj = _mm_set1_ps(k[j]);
        const __m128 s = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(state + 2 * j));
        y = _mm_sub_ps(y, _mm_mul_ps(s, kj));
        _mm_storel_pi(reinterpret_cast<__m64*>(state + 2 * j + 2), _mm_add_ps(s, _mm_mul_ps(y, kj)));
    }
    _mm_storel_pi(reinterpret_cast<__m64*>(state), y);
    a = _mm_cvtss_f32(y);
    b = _mm_cvtss_f32(_mm_shuffle_ps(y, y, 1));
}

void LatticeFilter::processPairs(float* a, float* b, int count)
{
    const int pairs = m_sets / 2;
    int i = 0;
    if (pairs >= 2) {
        const std::size_t setFloats = 2 * std::size_t(m_order + 1);
        const float* k = m_coefficients;
        const __m128 gain = _mm_set1_ps(*m_gain);
        for (; i + 1 < count; i += 2) {
            // Lanes 0, 1: sample i in the next set; lanes 2, 3: sample i + 1
            // in the one after. Each lane as in processPair.
            const int first = m_index + 1 >= pairs ? 0 : m_index + 1;
            const int second = first + 1 >= pairs ? 0 : first + 1;
            m_index = second;
            float* s0 = m_state.get() + std::size_t(first) * setFloats;
            float* s1 = m_state.get() + std::size_t(second) * setFloats;
            __m128 y = _mm_mul_ps(gain, _mm_setr_ps(a[i], b[i], a[i + 1], b[i + 1]));
            for (int j = m_order - 1; j >= 0; --j) {
                const __m128 kj = _mm_set1_ps(k[j]);
                const __m128 s = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(s0 + 2 * j)),
                                              reinterpret_cast<const __m64*>(s1 + 2 * j));
                y = _mm_sub_ps(y, _mm_mul_ps(s, kj));
                const __m128 next = _mm_add_ps(s, _mm_mul_ps(y, kj));
                _mm_storel_pi(reinterpret_cast<__m64*>(s0 + 2 * j + 2), next);
                _mm_storeh_pi(reinterpret_cast<__m64*>(s1 + 2 * j + 2), next);
            }
            _mm_storel_pi(reinterpret_cast<__m64*>(s0), y);
            _mm_storeh_pi(reinterpret_cast<__m64*>(s1), y);
            alignas(16) float out[4];
            _mm_store_ps(out, y);
            a[i] = out[0];
            b[i] = out[1];
            a[i + 1] = out[2];
            b[i + 1] = out[3];
        }
    }
    for (; i < count; ++i)
        processPair(a[i], b[i]);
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
