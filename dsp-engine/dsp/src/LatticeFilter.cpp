/*
 * Runs signals through an all-pole lattice filter and derives reflection coefficients of the same
 * sign convention from a block of samples. configure must come first, as it allocates the stage
 * memory the pair functions write to. These filter two signals side by side and take turns through
 * separate memories, with m_index carrying the turn from one call to the next. processPairs
 * spreads neighbouring samples over SIMD lanes and leaves the remainder to processPair.
 */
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
    // Both pointers are kept, not the values, so the arrays must outlive the processing, and
    // values changed in place affect later samples.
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
    // Two sets make one interleaved pair: 6 sets give 3 pairs, used in the order 1, 2, 0, 1 from a
    // fresh index. At least 2 sets must be configured, since even a single pair spans 2 * (order +
    // 1) floats.
    const int pairs = m_sets / 2;
    if (pairs > 1 && ++m_index >= pairs)
        m_index = 0;
    float* state = m_state.get() + std::size_t(m_index) * 2 * std::size_t(m_order + 1);
    const float* k = m_coefficients;
    // Lanes 0 and 1 carry the two signals; 2 and 3 stay zero.
    __m128 y = _mm_mul_ps(_mm_set1_ps(*m_gain), _mm_setr_ps(a, b, 0.0f, 0.0f));
    // Running from the highest stage down allows an update in place: stage j overwrites slot j +
    // 1, which stage j + 1 has already read. Going upwards, a stage would read a value of the
    // current sample instead of the previous one.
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

namespace {

inline __m128 loadStage(const float* first, const float* second)
{
    const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(first));
    return second ? _mm_loadh_pi(low, reinterpret_cast<const __m64*>(second)) : low;
}

inline void storeStage(float* first, float* second, __m128 v)
{
    _mm_storel_pi(reinterpret_cast<__m64*>(first), v);
    if (second)
        _mm_storeh_pi(reinterpret_cast<__m64*>(second), v);
}

// Samples (a[g], b[g]) for g < Group, each through its own state set
// sets[g], as processPair does: samples 0, 1 in the lanes of one register,
// samples 2, 3 (if any) in a second one, whose chain of stages runs beside
// the first. Each lane's arithmetic is processPair's.
template <int Group>
void latticeGroup(float* const* sets, const float* k, int order, __m128 gain, float* a, float* b)
{
    static_assert(Group >= 2 && Group <= 4, "two registers of two samples at most");
    constexpr bool Second = Group > 2;
    float* s0 = sets[0];
    float* s1 = sets[1];
    float* s2 = Second ? sets[2] : nullptr;
    float* s3 = Group > 3 ? sets[3] : nullptr;
    __m128 y = _mm_mul_ps(gain, _mm_setr_ps(a[0], b[0], a[1], b[1]));
    __m128 z = _mm_setzero_ps();
    if (Second)
        z = _mm_mul_ps(gain, _mm_setr_ps(a[2], b[2], Group > 3 ? a[3] : 0.0f, Group > 3 ? b[3] : 0.0f));
    for (int j = order - 1; j >= 0; --j) {
        const __m128 kj = _mm_set1_ps(k[j]);
        const __m128 s = loadStage(s0 + 2 * j, s1 + 2 * j);
        y = _mm_sub_ps(y, _mm_mul_ps(s, kj));
        storeStage(s0 + 2 * j + 2, s1 + 2 * j + 2, _mm_add_ps(s, _mm_mul_ps(y, kj)));
        if (Second) {
            const __m128 t = loadStage(s2 + 2 * j, s3 ? s3 + 2 * j : nullptr);
            z = _mm_sub_ps(z, _mm_mul_ps(t, kj));
            storeStage(s2 + 2 * j + 2, s3 ? s3 + 2 * j + 2 : nullptr, _mm_add_ps(t, _mm_mul_ps(z, kj)));
        }
    }
    storeStage(s0, s1, y);
    // _mm_store_ps requires a 16-byte aligned address.
    alignas(16) float out[8];
    _mm_store_ps(out, y);
    if (Second) {
        storeStage(s2, s3, z);
        _mm_store_ps(out + 4, z);
    }
    for (int g = 0; g < Group; ++g) {
        a[g] = out[2 * g];
        b[g] = out[2 * g + 1];
    }
}

} // namespace

void LatticeFilter::processPairs(float* a, float* b, int count)
{
    const int pairs = m_sets / 2;
    int i = 0;
    if (pairs >= 2) {
        // Samples next to each other go to different sets: up to four of
        // them (as many as there are sets) are filtered at once.
        const int group = std::min(pairs, 4);
        const std::size_t setFloats = 2 * std::size_t(m_order + 1);
        const __m128 gain = _mm_set1_ps(*m_gain);
        for (; i + group <= count; i += group) {
            float* sets[4];
            // group never exceeds pairs, so these sets all differ and no sample needs memory that
            // another one of the group is writing. With 3 pairs, index 0 and 7 samples, two groups
            // use 1, 2, 0 and the last sample takes 1 through processPair.
            for (int g = 0; g < group; ++g) {
                if (++m_index >= pairs)
                    m_index = 0;
                sets[g] = m_state.get() + std::size_t(m_index) * setFloats;
            }
            if (group == 4)
                latticeGroup<4>(sets, m_coefficients, m_order, gain, a + i, b + i);
            else if (group == 3)
                latticeGroup<3>(sets, m_coefficients, m_order, gain, a + i, b + i);
            else
                latticeGroup<2>(sets, m_coefficients, m_order, gain, a + i, b + i);
        }
    }
    // With a single pair each sample depends on the memory left by the one before, so all of them
    // run here one by one.
    for (; i < count; ++i)
        processPair(a[i], b[i]);
}

// Levinson-Durbin recursion on the autocorrelation of x: fills k and returns the square root of
// the remaining error energy. A bad argument or a vanishing error returns 0, and k keeps its old
// values from that stage on. For x = {1, 1} and order 1, r is {2, 1}, e starts at 2.002, k[0] is
// about -0.4995 and the result about 1.226.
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
        // Needs a second array, as a[j] and a[i - 1 - j] are both updated from each other's old
        // value.
        for (int j = 0; j < i; ++j)
            next[j] = a[j] + ki * a[i - 1 - j];
        next[i] = ki;
        std::memcpy(a, next, sizeof(float) * std::size_t(i + 1));
        e *= 1.0f - ki * ki;
    }
    return e < 1e-20f ? 0.0f : std::sqrt(e);
}
