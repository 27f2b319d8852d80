#include "K7Dsp/FourierTransform.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <immintrin.h>
#include <utility>

namespace {

bool isPowerOfTwo(int n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

// The window's square summed over v frames staggered by n / v: for
// (1 - cos)^2 = 1 - 2 cos + cos^2 the cosine terms cancel from three frames
// on, leaving v (1 + 1/2). Two frames or one leave a ripple; their mean is
// used.
double squaredWindowSum(int overlap)
{
    return 1.5 * overlap;
}

constexpr double kWindowScale = 0.7071;

// A complex value (two floats) widened to a pair of doubles, and back.
inline __m128d loadComplex(const float* p)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

inline void storeComplex(float* p, __m128d v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

// Two complex values (four floats) in the other order; each value's real
// and imaginary parts swapped.
inline __m128 reversePair(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2));
}

inline __m128 swapHalves(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}

// The butterflies of one twiddle factor (wr, wi) in the stage of half-span
// `span`. Each complex value is one pair of doubles (real, imaginary): a
// butterfly is then half the instructions, each lane computing what the
// scalar form does (a - b as a + (-b) is exact), so no bit moves.
inline void butterflies(float* data, int n, int span, int m, double wr, double wi)
{
    const __m128d negateReal = _mm_set_pd(0.0, -0.0);
    const __m128d wReal = _mm_set1_pd(wr);
    const __m128d wImag = _mm_set1_pd(wi);
    for (int i = m; i < n; i += 2 * span) {
        const int j = i + span;
        const __m128d x = loadComplex(data + 2 * j);
        const __m128d swapped = _mm_shuffle_pd(x, x, 1);
        // (wr re - wi im, wr im + wi re)
        const __m128d t = _mm_add_pd(_mm_mul_pd(wReal, x), _mm_xor_pd(_mm_mul_pd(wImag, swapped), negateReal));
        const __m128d y = loadComplex(data + 2 * i);
        storeComplex(data + 2 * j, _mm_sub_pd(y, t));
        storeComplex(data + 2 * i, _mm_add_pd(y, t));
    }
}

// The stage's twiddle factors from a recurrence in double precision (no
// table, nothing allocated), exact enough for 2^16 points; each is handed
// to visit(m, wr, wi) in order.
template<class Visit>
void forEachTwiddle(int span, double sign, Visit visit)
{
    const double theta = sign * M_PI / span;
    const double s = std::sin(0.5 * theta);
    const double wpr = -2.0 * s * s;
    const double wpi = std::sin(theta);
    double wr = 1.0;
    double wi = 0.0;
    for (int m = 0; m < span; ++m) {
        visit(m, wr, wi);
        const double t = wr;
        wr += t * wpr - wi * wpi;
        wi += wi * wpr + t * wpi;
    }
}

// The index pairs the bit reversal swaps, each pair once, in the order the
// carry loop finds them, handed to visit(i, j) with i < j.
template<class Visit>
void forEachReversalSwap(int n, Visit visit)
{
    for (int i = 0, j = 0; i < n; ++i) {
        if (i < j)
            visit(i, j);
        int bit = n >> 1;
        while (bit > 0 && (j & bit)) {
            j ^= bit;
            bit >>= 1;
        }
        j |= bit;
    }
}

inline void swapComplex(float* data, int i, int j)
{
    std::swap(data[2 * i], data[2 * j]);
    std::swap(data[2 * i + 1], data[2 * j + 1]);
}

// The butterflies of stages with span 2 and more, two neighbouring twiddle
// factors (m, m + 1) at a time in one AVX register of four doubles: each
// lane does what butterflies() does, so the bits are the same. No FMA
// (AVX2 alone does not allow the compiler to fuse a multiply and an add).
__attribute__((target("avx2"))) void wideStages(float* data, int n, const double* w, double imaginarySign)
{
    const __m256d negateReal = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
    const __m256d sign = _mm256_set1_pd(imaginarySign);
    for (int span = 2; span < n; span <<= 1) {
        for (int m = 0; m < span; m += 2, w += 4) {
            const __m256d factors = _mm256_loadu_pd(w); // wr m, wi m, wr m+1, wi m+1
            const __m256d wReal = _mm256_movedup_pd(factors);
            const __m256d wImag = _mm256_mul_pd(sign, _mm256_permute_pd(factors, 0xF));
            for (int i = m; i < n; i += 2 * span) {
                const int j = i + span;
                const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(data + 2 * j));
                const __m256d swapped = _mm256_permute_pd(x, 0x5);
                const __m256d t = _mm256_add_pd(_mm256_mul_pd(wReal, x), _mm256_xor_pd(_mm256_mul_pd(wImag, swapped), negateReal));
                const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(data + 2 * i));
                _mm_storeu_ps(data + 2 * j, _mm256_cvtpd_ps(_mm256_sub_pd(y, t)));
                _mm_storeu_ps(data + 2 * i, _mm256_cvtpd_ps(_mm256_add_pd(y, t)));
            }
        }
    }
}

// The packed transform's spans 1 and 2 in one pass, four neighbouring
// values at a time: their twiddle factors are 1 and -i (forward) or +i
// (backward), so the pass only adds, subtracts and swaps halves.
__attribute__((target("avx2,fma"))) void firstTwoStages(float* data, int n, int inverse)
{
    // b3 times -i is (im, -re); times +i, (-im, re): the sign on lane 3 or 2
    // once b3's halves are swapped.
    const __m128 sign = inverse ? _mm_setr_ps(1.0f, 1.0f, -1.0f, 1.0f) : _mm_setr_ps(1.0f, 1.0f, 1.0f, -1.0f);
    for (int q = 0; q < n; q += 4) {
        float* p = data + 2 * q;
        const __m128 x = _mm_loadu_ps(p);     // a0, a1
        const __m128 y = _mm_loadu_ps(p + 4); // a2, a3
        const __m128 lo = _mm_movelh_ps(x, y); // a0, a2
        const __m128 hi = _mm_movehl_ps(y, x); // a1, a3
        const __m128 sums = _mm_add_ps(lo, hi); // b0 = a0 + a1, b2 = a2 + a3
        const __m128 differences = _mm_sub_ps(lo, hi); // b1 = a0 - a1, b3 = a2 - a3
        const __m128 u = _mm_movelh_ps(sums, differences); // b0, b1
        const __m128 v = _mm_movehl_ps(differences, sums); // b2, b3
        const __m128 turned = _mm_mul_ps(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 1, 0)), sign); // b2, w b3
        _mm_storeu_ps(p, _mm_add_ps(u, turned));
        _mm_storeu_ps(p + 4, _mm_sub_ps(u, turned));
    }
}

// The packed transform's stages from span 4 on, in single precision: four
// twiddle factors (m ... m + 3) at a time, four complex values to a register,
// the complex product in one multiply and one fused multiply-add-subtract.
// Rounds differently from the exact path, a few parts in 10^7 at most.
__attribute__((target("avx2,fma"))) void fusedStages(float* data, int n, const float* w, float imaginarySign)
{
    const __m256 sign = _mm256_set1_ps(imaginarySign);
    for (int span = 4; span < n; span <<= 1) {
        for (int m = 0; m < span; m += 4, w += 8) {
            const __m256 factors = _mm256_loadu_ps(w); // (wr, wi) for m ... m + 3
            const __m256 wReal = _mm256_moveldup_ps(factors);
            const __m256 wImag = _mm256_mul_ps(sign, _mm256_movehdup_ps(factors));
            for (int i = m; i < n; i += 2 * span) {
                const int j = i + span;
                const __m256 x = _mm256_loadu_ps(data + 2 * j);
                const __m256 swapped = _mm256_permute_ps(x, 0xB1);
                // (wr re - wi im, wr im + wi re)
                const __m256 t = _mm256_fmaddsub_ps(wReal, x, _mm256_mul_ps(wImag, swapped));
                const __m256 y = _mm256_loadu_ps(data + 2 * i);
                _mm256_storeu_ps(data + 2 * j, _mm256_sub_ps(y, t));
                _mm256_storeu_ps(data + 2 * i, _mm256_add_ps(y, t));
            }
        }
    }
}

} // namespace

void fourierTransform(float* data, int n, int inverse)
{
    if (!data || !isPowerOfTwo(n) || n < 2)
        return;
    forEachReversalSwap(n, [data](int i, int j) { swapComplex(data, i, j); });
    const double sign = inverse ? 1.0 : -1.0;
    for (int span = 1; span < n; span <<= 1)
        forEachTwiddle(span, sign, [=](int m, double wr, double wi) { butterflies(data, n, span, m, wr, wi); });
}

OverlapFFT::OverlapFFT(Transform transform) : m_transform(transform) {}

OverlapFFT::~OverlapFFT() = default;

bool OverlapFFT::setSize(int n, int overlap)
{
    if (!isPowerOfTwo(n) || n < 4 || overlap < 1 || overlap > MaxOverlap)
        return false;
    if (n != m_size) {
        const int points = m_transform == Transform::Packed ? n / 2 : n;
        // The transform's bit-reversal swaps and twiddle factors, made here
        // once by the very loops fourierTransform runs per call, so each
        // frame gives the same bits without the carry loop and the
        // recurrence's serial chain.
        int swaps = 0;
        forEachReversalSwap(points, [&swaps](int, int) { ++swaps; });
        m_swaps.reset(new int[2 * std::size_t(swaps)]);
        m_swapCount = 0;
        forEachReversalSwap(points, [this](int i, int j) {
            m_swaps[2 * std::size_t(m_swapCount)] = i;
            m_swaps[2 * std::size_t(m_swapCount) + 1] = j;
            ++m_swapCount;
        });
        m_twiddles.reset(new double[2 * std::size_t(points - 1)]);
        double* w = m_twiddles.get();
        for (int span = 1; span < points; span <<= 1)
            forEachTwiddle(span, -1.0, [&w](int, double wr, double wi) {
                *w++ = wr;
                *w++ = wi;
            });
        m_splitFactors.reset();
        m_fusedTwiddles.reset();
        if (m_transform == Transform::Packed) {
            m_fusedTwiddles.reset(new float[2 * std::size_t(points - 1)]);
            for (std::size_t i = 0; i < 2 * std::size_t(points - 1); ++i)
                m_fusedTwiddles[i] = float(m_twiddles[i]);
            m_splitFactors.reset(new float[2 * std::size_t(points / 2 + 1)]);
            for (int k = 0; k <= points / 2; ++k) {
                m_splitFactors[2 * std::size_t(k)] = float(std::cos(2.0 * M_PI * k / n));
                m_splitFactors[2 * std::size_t(k) + 1] = float(-std::sin(2.0 * M_PI * k / n));
            }
        }
        m_window.reset(new float[std::size_t(n)]);
        m_frames.reset(new float[std::size_t(MaxOverlap) * std::size_t(n)]);
        m_bins.reset(new float[2 * std::size_t(n)]);
        const double a = kWindowScale / std::sqrt(double(n));
        for (int i = 0; i < n; ++i)
            m_window[std::size_t(i)] = float(a * (1.0 - std::cos(2.0 * M_PI * i / n)));
        m_points = points;
    }
    std::memset(m_frames.get(), 0, sizeof(float) * std::size_t(MaxOverlap) * std::size_t(n));
    m_size = n;
    m_overlap = overlap;
    m_wide = __builtin_cpu_supports("avx2");
    m_fused = m_transform == Transform::Packed && m_wide && __builtin_cpu_supports("fma") && m_points >= 8;
    for (int i = 0; i < MaxOverlap; ++i)
        m_phase[i] = i < overlap ? i * n / overlap : 0;
    // Window twice (a^2 (1 - cos)^2, summed over the frames) times the n of
    // the round trip: a^2 n = 0.7071^2.
    m_outputScale = float(1.0 / (kWindowScale * kWindowScale * squaredWindowSum(overlap)));
    return true;
}

void OverlapFFT::transform(float* data, int inverse)
{
    const int n = m_points;
    for (int k = 0; k < m_swapCount; ++k)
        swapComplex(data, m_swaps[2 * std::size_t(k)], m_swaps[2 * std::size_t(k) + 1]);
    // The table holds the forward factors; the backward recurrence runs on
    // the negated angle, giving the same real parts and exactly negated
    // imaginary ones.
    const double imaginarySign = inverse ? -1.0 : 1.0;
    const double* w = m_twiddles.get();
    if (m_fused) {
        // Spans 1 and 2 in one pass, then the rest from span 4 (whose
        // factors start after the first three).
        firstTwoStages(data, n, inverse);
        fusedStages(data, n, m_fusedTwiddles.get() + 6, float(imaginarySign));
        return;
    }
    if (m_wide) {
        butterflies(data, n, 1, 0, w[0], imaginarySign * w[1]);
        wideStages(data, n, w + 2, imaginarySign);
        return;
    }
    for (int span = 1; span < n; span <<= 1) {
        for (int m = 0; m < span; ++m, w += 2)
            butterflies(data, n, span, m, w[0], imaginarySign * w[1]);
    }
}

// The frame's n real samples x, read as N = n / 2 complex points z[t] =
// x[2t] + i x[2t + 1], have the spectrum Z; with E, O the spectra of the
// even and odd samples, X[k] = E[k] + W^k O[k] (W = e^(-i 2 pi / n)), where
// E[k] = (Z[k] + conj Z[N - k]) / 2 and O[k] = -i (Z[k] - conj Z[N - k]) / 2.
// Bins k and N - k share E and O (conjugated) and W^(N - k) = -conj W^k, so
// X[N - k] = conj(E[k] - W^k O[k]): one pass over k <= N / 2 fills both, and
// their mirror images n - k, N + k.
void OverlapFFT::unpackSpectrum(const float* frame)
{
    const int half = m_points;
    const int n = m_size;
    float* bins = m_bins.get();
    const float* w = m_splitFactors.get();
    auto unpack = [=](int k) {
        const int j = k == 0 ? 0 : half - k;
        const float zr = frame[2 * k], zi = frame[2 * k + 1];
        const float cr = frame[2 * j], ci = -frame[2 * j + 1];
        const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
        const float or_ = 0.5f * (zi - ci), oi = -0.5f * (zr - cr);
        const float wr = w[2 * k], wi = w[2 * k + 1];
        const float pr = wr * or_ - wi * oi, pi = wr * oi + wi * or_;
        const int mirror = half - k; // N - k, or N itself for k = 0
        bins[2 * k] = er + pr;
        bins[2 * k + 1] = ei + pi;
        if (k > 0) {
            bins[2 * (n - k)] = er + pr;
            bins[2 * (n - k) + 1] = -(ei + pi);
        }
        if (mirror == k)
            return; // k = N / 2: its own partner
        bins[2 * mirror] = er - pr;
        bins[2 * mirror + 1] = pi - ei;
        if (k > 0) {
            bins[2 * (half + k)] = er - pr;
            bins[2 * (half + k) + 1] = ei - pi;
        }
    };
    unpack(0);
    int k = 1;
    // Bins k, k + 1 two at a time, two complex values to a register (their
    // partners N - k, N - k - 1 and mirror images n - k, n - k - 1 in
    // reverse order); each lane does the loop's operations.
    const __m128 realLanes = _mm_castsi128_ps(_mm_setr_epi32(-1, 0, -1, 0));
    const __m128 imaginarySigns = _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
    const __m128 realSigns = _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f);
    for (; k + 1 < half / 2; k += 2) {
        const __m128 z = _mm_loadu_ps(frame + 2 * k);
        const __m128 c = _mm_xor_ps(reversePair(_mm_loadu_ps(frame + 2 * (half - k - 1))), imaginarySigns);
        const __m128 e = _mm_mul_ps(_mm_set1_ps(0.5f), _mm_add_ps(z, c));
        // O = (0.5 (zi - ci), -0.5 (zr - cr))
        const __m128 o = _mm_mul_ps(_mm_setr_ps(0.5f, -0.5f, 0.5f, -0.5f), swapHalves(_mm_sub_ps(z, c)));
        const __m128 factors = _mm_loadu_ps(w + 2 * k);
        const __m128 wr = _mm_shuffle_ps(factors, factors, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 wi = _mm_shuffle_ps(factors, factors, _MM_SHUFFLE(3, 3, 1, 1));
        // (wr or - wi oi, wr oi + wi or)
        const __m128 p = _mm_add_ps(_mm_mul_ps(wr, o), _mm_xor_ps(_mm_mul_ps(wi, swapHalves(o)), realSigns));
        const __m128 x = _mm_add_ps(e, p);                 // bins k, k + 1
        const __m128 lowerMirror = _mm_sub_ps(e, p);       // bins N + k, N + k + 1
        const __m128 upperReal = _mm_and_ps(realLanes, lowerMirror);
        const __m128 upper = _mm_or_ps(upperReal, _mm_andnot_ps(realLanes, _mm_sub_ps(p, e))); // N - k, N - k - 1
        _mm_storeu_ps(bins + 2 * k, x);
        _mm_storeu_ps(bins + 2 * (n - k - 1), reversePair(_mm_xor_ps(x, imaginarySigns)));
        _mm_storeu_ps(bins + 2 * (half - k - 1), reversePair(upper));
        _mm_storeu_ps(bins + 2 * (half + k), lowerMirror);
    }
    for (; k <= half / 2; ++k)
        unpack(k);
}

// The way back: only the Hermitian part H[k] = (Y[k] + conj Y[n - k]) / 2 of
// the bins reaches the real output, and H splits into the half-size spectrum
// z[k] = E[k] + i O[k] with E[k] = H[k] + conj H[N - k] and O[k] = (H[k] -
// conj H[N - k]) conj W^k, whose backward transform is y[2t] + i y[2t + 1].
// As above z[N - k] = conj E[k] + i conj O[k]: both from one pass.
void OverlapFFT::packSpectrum(float* frame)
{
    const int half = m_points;
    const int n = m_size;
    const float* bins = m_bins.get();
    const float* w = m_splitFactors.get();
    auto hermitian = [bins, n](int k, float& re, float& im) {
        const int m = k == 0 ? 0 : n - k;
        re = 0.5f * (bins[2 * k] + bins[2 * m]);
        im = 0.5f * (bins[2 * k + 1] - bins[2 * m + 1]);
    };
    auto pack = [=](int k) {
        float hr, hi, mr, mi;
        hermitian(k, hr, hi);
        hermitian(half - k, mr, mi);
        const float er = hr + mr, ei = hi - mi;
        const float dr = hr - mr, di = hi + mi;
        const float wr = w[2 * k], wi = -w[2 * k + 1];
        const float or_ = dr * wr - di * wi, oi = dr * wi + di * wr;
        frame[2 * k] = er - oi;
        frame[2 * k + 1] = ei + or_;
        if (k > 0 && k < half / 2) {
            frame[2 * (half - k)] = er + oi;
            frame[2 * (half - k) + 1] = or_ - ei;
        }
    };
    pack(0);
    int k = 1;
    // Two at a time as in unpackSpectrum, each lane doing the loop's
    // operations.
    const __m128 imaginarySigns = _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
    const __m128 realSigns = _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f);
    const __m128 halves = _mm_set1_ps(0.5f);
    for (; k + 1 < half / 2; k += 2) {
        // H[k] = (Y[k] + conj Y[n - k]) / 2, H[N - k] = (Y[N - k] + conj Y[N + k]) / 2.
        const __m128 h = _mm_mul_ps(halves, _mm_add_ps(_mm_loadu_ps(bins + 2 * k),
                                                       _mm_xor_ps(reversePair(_mm_loadu_ps(bins + 2 * (n - k - 1))), imaginarySigns)));
        const __m128 m = _mm_mul_ps(halves, _mm_add_ps(reversePair(_mm_loadu_ps(bins + 2 * (half - k - 1))),
                                                       _mm_xor_ps(_mm_loadu_ps(bins + 2 * (half + k)), imaginarySigns)));
        const __m128 mConj = _mm_xor_ps(m, imaginarySigns);
        const __m128 e = _mm_add_ps(h, mConj);
        const __m128 d = _mm_sub_ps(h, mConj);
        const __m128 factors = _mm_loadu_ps(w + 2 * k);
        const __m128 wr = _mm_shuffle_ps(factors, factors, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 wi = _mm_xor_ps(_mm_shuffle_ps(factors, factors, _MM_SHUFFLE(3, 3, 1, 1)), _mm_set1_ps(-0.0f));
        // (dr wr - di wi, dr wi + di wr)
        const __m128 o = _mm_add_ps(_mm_mul_ps(wr, d), _mm_xor_ps(_mm_mul_ps(wi, swapHalves(d)), realSigns));
        const __m128 turned = swapHalves(o); // (oi, or)
        _mm_storeu_ps(frame + 2 * k, _mm_add_ps(e, _mm_xor_ps(turned, realSigns)));
        _mm_storeu_ps(frame + 2 * (half - k - 1), reversePair(_mm_add_ps(turned, _mm_xor_ps(e, imaginarySigns))));
    }
    for (; k <= half / 2; ++k)
        pack(k);
}

void OverlapFFT::runFrame(float* frame)
{
    const int n = m_size;
    float* bins = m_bins.get();
    if (m_transform == Transform::Packed) {
        transform(frame, 0);
        unpackSpectrum(frame);
        spectrum(bins, n);
        packSpectrum(frame);
        transform(frame, 1);
        return;
    }
    for (int i = 0; i < n; ++i) {
        bins[2 * i] = frame[i];
        bins[2 * i + 1] = 0.0f;
    }
    transform(bins, 0);
    spectrum(bins, n);
    transform(bins, 1);
    for (int i = 0; i < n; ++i)
        frame[i] = bins[2 * i];
}

void OverlapFFT::process(float** inputs, float** outputs, int frames, int offset)
{
    if (!inputs || !outputs || !inputs[0] || !outputs[0] || frames <= 0)
        return;
    const float* in = inputs[0] + offset;
    float* outL = outputs[0] + offset;
    float* outR = outputs[1] ? outputs[1] + offset : nullptr;
    if (m_size == 0) {
        std::memset(outL, 0, sizeof(float) * std::size_t(frames));
        if (outR)
            std::memset(outR, 0, sizeof(float) * std::size_t(frames));
        return;
    }
    const int n = m_size;
    const float* w = m_window.get();
    // Runs of samples up to the next full frame (or a local buffer's worth),
    // each frame's reading out and filling in one loop over the run: the
    // same sums in the same order as sample by sample, in loops the
    // compiler vectorises. The input may be the output buffer itself.
    constexpr int kRun = 256;
    float sum[kRun];
    for (int t = 0; t < frames;) {
        int run = std::min(kRun, frames - t);
        for (int f = 0; f < m_overlap; ++f)
            run = std::min(run, n - m_phase[f]);
        for (int i = 0; i < run; ++i)
            sum[i] = 0.0f;
        for (int f = 0; f < m_overlap; ++f) {
            float* frame = m_frames.get() + std::size_t(f) * std::size_t(n) + m_phase[f];
            const float* window = w + m_phase[f];
            const float* x = in + t;
            for (int i = 0; i < run; ++i) {
                sum[i] += frame[i] * window[i];
                frame[i] = x[i] * window[i];
            }
        }
        for (int f = 0; f < m_overlap; ++f) {
            m_phase[f] += run;
            if (m_phase[f] == n) {
                runFrame(m_frames.get() + std::size_t(f) * std::size_t(n));
                m_phase[f] = 0;
            }
        }
        for (int i = 0; i < run; ++i)
            outL[t + i] = sum[i] * m_outputScale;
        if (outR)
            std::memcpy(outR + t, outL + t, sizeof(float) * std::size_t(run));
        t += run;
    }
}
