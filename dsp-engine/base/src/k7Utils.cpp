#include "K7Base/k7Utils.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr float kInt16Scale = 1.0f / 32768.0f;   // 2^-15
constexpr float kInt24Scale = 1.0f / 8388608.0f; // 2^-23

inline int32_t load24(const uint8_t* p, bool bigEndian)
{
    const uint32_t u = bigEndian ? (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]
                                 : (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    // Shift the 24 bits to the top and back down arithmetically to sign-extend.
    return int32_t(u << 8) >> 8;
}

template <bool Add>
inline void put(float* dst, float v)
{
    if constexpr (Add)
        *dst += v;
    else
        *dst = v;
}

template <bool Add>
void int16ToFloat(float* dst, const int16_t* src, int count, int stride)
{
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        put<Add>(dst + (i + 0) * stride, src[i + 0] * kInt16Scale);
        put<Add>(dst + (i + 1) * stride, src[i + 1] * kInt16Scale);
        put<Add>(dst + (i + 2) * stride, src[i + 2] * kInt16Scale);
        put<Add>(dst + (i + 3) * stride, src[i + 3] * kInt16Scale);
    }
    for (; i < count; ++i)
        put<Add>(dst + i * stride, src[i] * kInt16Scale);
}

// Contiguous 24-bit samples convert in blocks: the integers are unpacked
// first, each with one unaligned 4-byte load that reaches a byte into the
// next sample, then converted as a fixed-length loop that the compiler turns
// into vector instructions. The last sample of the input is unpacked byte
// by byte, so nothing past src + 3 count is read.
constexpr int kInt24Block = 64;

template <bool BigEndian>
inline int32_t load24Wide(const uint8_t* p)
{
    uint32_t u;
    std::memcpy(&u, p, 4);
    if constexpr (BigEndian)
        return int32_t(__builtin_bswap32(u)) >> 8;
    else
        return int32_t(u << 8) >> 8;
}

template <bool Add, bool BigEndian>
void int24ToFloatContiguous(float* dst, const uint8_t* src, int count)
{
    int32_t values[kInt24Block];
    int i = 0;
    for (; i + kInt24Block < count; i += kInt24Block) {
        const uint8_t* p = src + 3 * i;
        for (int k = 0; k < kInt24Block; ++k)
            values[k] = load24Wide<BigEndian>(p + 3 * k);
        float* d = dst + i;
        for (int k = 0; k < kInt24Block; ++k)
            put<Add>(d + k, float(values[k]) * kInt24Scale);
    }
    for (; i + 1 < count; ++i)
        put<Add>(dst + i, float(load24Wide<BigEndian>(src + 3 * i)) * kInt24Scale);
    if (i < count)
        put<Add>(dst + i, float(load24(src + 3 * i, BigEndian)) * kInt24Scale);
}

#if defined(__x86_64__) || defined(__i386__)
// Where the processor has SSSE3 (it is past the baseline the library is
// built for, so it is asked at run time): a byte shuffle puts the three
// bytes of each of four samples at the top of a 32-bit lane, and a shift
// back down sign-extends them, four samples per 12 bytes, with the same
// conversion and scale as the plain path (the same floats). The last
// samples, where a 16-byte load would reach past the input, go the plain
// way.
__attribute__((target("ssse3"))) int int24ToFloatShuffled(float* dst, const uint8_t* src, int count, bool bigEndian)
{
    const __m128i order = bigEndian ? _mm_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9)
                                    : _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128 scale = _mm_set1_ps(kInt24Scale);
    int i = 0;
    // A load at sample i reads bytes 3i .. 3i + 15: it stays inside the
    // input while i + 6 <= count.
    for (; i + 10 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i + 12));
        const __m128i wa = _mm_srai_epi32(_mm_shuffle_epi8(a, order), 8);
        const __m128i wb = _mm_srai_epi32(_mm_shuffle_epi8(b, order), 8);
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(wa), scale));
        _mm_storeu_ps(dst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(wb), scale));
    }
    return i;
}

bool hasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

template <bool Add>
void int24ToFloat(float* dst, const uint8_t* src, int count, bool bigEndian, int stride)
{
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (!Add) {
        if (stride == 1 && count >= 16 && hasSsse3()) {
            const int done = int24ToFloatShuffled(dst, src, count, bigEndian);
            dst += done;
            src += 3 * done;
            count -= done;
        }
    }
#endif
    if (stride == 1) {
        if (bigEndian)
            int24ToFloatContiguous<Add, true>(dst, src, count);
        else
            int24ToFloatContiguous<Add, false>(dst, src, count);
        return;
    }
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        put<Add>(dst + (i + 0) * stride, float(load24(src + 3 * (i + 0), bigEndian)) * kInt24Scale);
        put<Add>(dst + (i + 1) * stride, float(load24(src + 3 * (i + 1), bigEndian)) * kInt24Scale);
        put<Add>(dst + (i + 2) * stride, float(load24(src + 3 * (i + 2), bigEndian)) * kInt24Scale);
        put<Add>(dst + (i + 3) * stride, float(load24(src + 3 * (i + 3), bigEndian)) * kInt24Scale);
    }
    for (; i < count; ++i)
        put<Add>(dst + i * stride, float(load24(src + 3 * i, bigEndian)) * kInt24Scale);
}

inline void store24(uint8_t* dst, double d)
{
    // Limit before converting: a NaN or a value far out of range must never
    // reach the integer conversion.
    d = d == d ? d : 0.0;
    d = d < -8388610.0 ? -8388610.0 : (d > 8388610.0 ? 8388610.0 : d);
    int32_t n = int32_t(d) - (d < 0.0 ? 1 : 0);
    n = n < -8388608 ? -8388608 : (n > 8388607 ? 8388607 : n);
    dst[0] = uint8_t(n);
    dst[1] = uint8_t(n >> 8);
    dst[2] = uint8_t(n >> 16);
}

/// Samples per block of the dithered conversion: its draws first, then the
/// samples (the generator's chain does not hold up the arithmetic).
constexpr int kDitherBlock = 256;

/// K7Rand15::nextUnipolar() for every value of next(), worked out by the
/// compiler (the same correctly rounded division): the division cost more
/// than the rest of a sample.
constexpr std::array<float, 32768> kUnipolarDraws = [] {
    std::array<float, 32768> t{};
    for (int n = 0; n < 32768; ++n)
        t[size_t(n)] = float(n) / 32767.0f;
    return t;
}();

#if defined(__x86_64__) || defined(__i386__)
// The dithered conversion four samples at a time where the processor has
// SSSE3: the same double arithmetic as store24, two lanes at a time, and a
// byte shuffle that keeps the low three bytes of each result. store24's two
// limits fold into one clamp before the truncation: for d >= 0 the result
// min(trunc(d), 8388607) is trunc(min(d, 8388607)); for d < 0 it is
// max(trunc(d) - 1, -8388608), which is trunc(max(d, -8388607.5)) - 1
// (trunc(d) >= -8388607 exactly when d > -8388608). NaN becomes 0 first, as
// there. Each store writes 16 bytes for 12, so the last samples, where it
// would reach past the output, go the plain way. draws[i] is the draw before
// sample i's (the previous sample's), draws[i + 1] sample i's own.
__attribute__((target("ssse3"))) __m128i ditheredPairTo24(__m128d d)
{
    d = _mm_and_pd(d, _mm_cmpeq_pd(d, d));
    d = _mm_min_pd(_mm_max_pd(d, _mm_set1_pd(-8388607.5)), _mm_set1_pd(8388607.0));
    const __m128i truncated = _mm_cvttpd_epi32(d);
    // All ones (-1) in the two low lanes where d is negative.
    const __m128i negative =
        _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmplt_pd(d, _mm_setzero_pd())), _MM_SHUFFLE(3, 3, 2, 0));
    return _mm_add_epi32(truncated, negative);
}

__attribute__((target("ssse3"))) int floatToInt24DitheredShuffled(uint8_t* dst, const float* src, int count,
                                                                   const float* draws)
{
    const __m128d scale = _mm_set1_pd(8388608.0);
    const __m128i lowBytes = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const auto sum = [&scale](__m128 x, __m128 r, __m128 p) {
        return _mm_sub_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(x), scale), _mm_cvtps_pd(r)), _mm_cvtps_pd(p));
    };
    int i = 0;
    for (; i + 6 <= count; i += 4) {
        const __m128 x = _mm_loadu_ps(src + i);
        const __m128 r = _mm_loadu_ps(draws + i + 1);
        const __m128 p = _mm_loadu_ps(draws + i);
        const __m128i low = ditheredPairTo24(sum(x, r, p));
        const __m128i high = ditheredPairTo24(sum(_mm_movehl_ps(x, x), _mm_movehl_ps(r, r), _mm_movehl_ps(p, p)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm_shuffle_epi8(_mm_unpacklo_epi64(low, high), lowBytes));
    }
    return i;
}
#endif

template <class T>
inline T swap32(T v)
{
    uint32_t u;
    std::memcpy(&u, &v, 4);
    u = __builtin_bswap32(u);
    std::memcpy(&v, &u, 4);
    return v;
}

template <class T>
void swap32Array(T* values, int count)
{
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        values[i + 0] = swap32(values[i + 0]);
        values[i + 1] = swap32(values[i + 1]);
        values[i + 2] = swap32(values[i + 2]);
        values[i + 3] = swap32(values[i + 3]);
    }
    for (; i < count; ++i)
        values[i] = swap32(values[i]);
}

template <class T>
void swap16Array(T* values, int count)
{
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        values[i + 0] = T(__builtin_bswap16(uint16_t(values[i + 0])));
        values[i + 1] = T(__builtin_bswap16(uint16_t(values[i + 1])));
        values[i + 2] = T(__builtin_bswap16(uint16_t(values[i + 2])));
        values[i + 3] = T(__builtin_bswap16(uint16_t(values[i + 3])));
    }
    for (; i < count; ++i)
        values[i] = T(__builtin_bswap16(uint16_t(values[i])));
}

} // namespace

void k7Int16ToFloat(float* dst, const int16_t* src, int count, int stride)
{
    int16ToFloat<false>(dst, src, count, stride);
}

void k7Int16AddToFloat(float* dst, const int16_t* src, int count, int stride)
{
    int16ToFloat<true>(dst, src, count, stride);
}

void k7Int24ToFloat(float* dst, const uint8_t* src, int count, bool bigEndian, int stride)
{
    int24ToFloat<false>(dst, src, count, bigEndian, stride);
}

void k7Int24AddToFloat(float* dst, const uint8_t* src, int count, bool bigEndian, int stride)
{
    int24ToFloat<true>(dst, src, count, bigEndian, stride);
}

void k7FloatToInt24(uint8_t* dst, const float* src, int count, bool dither, K7Rand15& random)
{
    if (!dither) {
        for (int i = 0; i < count; ++i)
            store24(dst + 3 * i, double(src[i]) * 8388608.0);
        return;
    }
    // draws[0] is the draw before the block's first sample (0 before any).
    float draws[kDitherBlock + 1];
    draws[0] = 0.0f;
    for (int first = 0; first < count; first += kDitherBlock) {
        const int n = std::min(kDitherBlock, count - first);
        for (int i = 0; i < n; ++i)
            draws[i + 1] = kUnipolarDraws[size_t(random.next())];
        uint8_t* out = dst + 3 * first;
        const float* in = src + first;
        int i = 0;
#if defined(__x86_64__) || defined(__i386__)
        if (n >= 8 && hasSsse3())
            i = floatToInt24DitheredShuffled(out, in, n, draws);
#endif
        for (; i < n; ++i)
            store24(out + 3 * i, double(in[i]) * 8388608.0 + double(draws[i + 1]) - double(draws[i]));
        draws[0] = draws[n];
    }
}

void k7FloatToInt24(uint8_t* dst, const float* src, int count, int, bool dither)
{
    k7FloatToInt24(dst, src, count, dither, k7ThreadRandom());
}

void k7ReverseBytes(void* bytes, int n)
{
    auto* p = static_cast<uint8_t*>(bytes);
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

void k7SwapBytes16Array(int16_t* values, int count) { swap16Array(values, count); }
void k7SwapBytes16Array(uint16_t* values, int count) { swap16Array(values, count); }
void k7SwapBytes32Array(int32_t* values, int count) { swap32Array(values, count); }
void k7SwapBytes32ArrayF(float* values, int count) { swap32Array(values, count); }
void k7SwapBytes32ArrayU(uint32_t* values, int count) { swap32Array(values, count); }

char* k7CopyText(const char* text)
{
    if (!text)
        return nullptr;
    const std::size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}
