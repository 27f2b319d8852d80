#include "modulation/ConvolutionLeslie.h"

#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

const char* const ConvolutionLeslie::ImpulsePath = "tonewheels/leslie760.wav";

namespace {

std::atomic<K7ImpulseSource*> g_impulseSource{nullptr};

constexpr ParameterDescriptor kLeslieParameters[] = {
    {0, "Speed", 0, 0.5f, "Speed", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kLeslieParameters) / sizeof(kLeslieParameters[0]) == ConvolutionLeslie::ParameterCount,
              "one row per parameter");

// Speed x turns the rotor about 10 x^2 times a second.
constexpr double kLeslieTurnsPerSecond = 10.0;
// The input enters the history at -20 dB, with a small positive dither
// (up to 0.033) from the 15-bit generator.
constexpr float kLeslieInputGain = 0.1f;
constexpr float kLeslieDither = 1e-6f;
constexpr uint32_t kLeslieSeed = 1;

// Eight floats side by side (the compiler's vector extension): one AVX
// register, or two SSE registers where the processor has no AVX.
typedef float LeslieVector __attribute__((vector_size(32)));
typedef float LeslieQuad __attribute__((vector_size(16)));
constexpr int kLeslieLanes = 8;

// Independent sums per output. With FMA each multiply-add waits for the
// previous one into the same sum, so two per output keep the unit busy;
// without it the multiplies stand apart and one suffices (and keeps the
// six outputs' sums within the sixteen SSE registers). Without AVX2 in the
// build the convolution is compiled twice, for processors with AVX2 and
// for the baseline, and the program picks one at load time (not under the
// thread sanitizer, whose runtime is not up yet when the loader makes that
// choice).
#if defined(__AVX2__) && defined(__FMA__)
constexpr int kLeslieSums = 2;
#define LESLIE_CLONES
#define LESLIE_INLINE inline
#else
constexpr int kLeslieSums = 1;
// Inlined into each clone, so compiled for its processor.
#define LESLIE_INLINE inline __attribute__((always_inline))
#if defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LESLIE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LESLIE_CLONES
#endif
#endif

// (The plain build warns that returning eight floats changes the calling
// convention without AVX; these helpers are always inlined, so no vector
// crosses a call.)
#pragma GCC diagnostic ignored "-Wpsabi"

LESLIE_INLINE LeslieVector leslieLoad(const float* p)
{
    LeslieVector v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The even lanes of each half of a and b, and the odd ones, interleaved
// pairwise: a0 a2 b0 b2 a4 a6 b4 b6, and a1 a3 b1 b3 a5 a7 b5 b7.
LESLIE_INLINE LeslieVector leslieEven(const LeslieVector& a, const LeslieVector& b)
{
    return __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
}

LESLIE_INLINE LeslieVector leslieOdd(const LeslieVector& a, const LeslieVector& b)
{
    return __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
}

// Four outputs' sums reduced together: lane p of the result is the sum of
// the lanes of v[p], always by the same tree, so one output's result does
// not depend on which others share the call.
LESLIE_INLINE LeslieQuad leslieLaneSums(const LeslieVector* v)
{
    const LeslieVector ab = leslieEven(v[0], v[1]) + leslieOdd(v[0], v[1]);
    const LeslieVector cd = leslieEven(v[2], v[3]) + leslieOdd(v[2], v[3]);
    const LeslieVector abcd = leslieEven(ab, cd) + leslieOdd(ab, cd);
    return LeslieQuad{abcd[0], abcd[1], abcd[2], abcd[3]} + LeslieQuad{abcd[4], abcd[5], abcd[6], abcd[7]};
}

// The dot products of one impulse with the windows of `Outputs` (up to
// six) outputs. Each impulse load serves every output, and the
// independent sums (kLeslieSums per output) hide the multiply-add latency.
// An output's sum is formed the same way whatever Outputs is, so it does not
// depend on how a block is split.
template <int Outputs>
LESLIE_INLINE void leslieDots(const float* impulse, const float* const* windows, int n, float* out)
{
    constexpr int step = kLeslieSums * kLeslieLanes;
    LeslieVector acc[8][kLeslieSums] = {};
    int k = 0;
    for (; k + step <= n; k += step) {
        for (int s = 0; s < kLeslieSums; ++s) {
            const LeslieVector h = leslieLoad(impulse + k + s * kLeslieLanes);
            for (int p = 0; p < Outputs; ++p)
                acc[p][s] += h * leslieLoad(windows[p] + k + s * kLeslieLanes);
        }
    }
    for (; k + kLeslieLanes <= n; k += kLeslieLanes) {
        const LeslieVector h = leslieLoad(impulse + k);
        for (int p = 0; p < Outputs; ++p)
            acc[p][0] += h * leslieLoad(windows[p] + k);
    }
    LeslieVector total[8];
    for (int p = 0; p < 8; ++p) {
        total[p] = acc[p][0];
        for (int s = 1; s < kLeslieSums; ++s)
            total[p] += acc[p][s];
    }
    const LeslieQuad low = leslieLaneSums(total);
    const LeslieQuad high = leslieLaneSums(total + 4);
    float sums[8];
    for (int p = 0; p < 4; ++p) {
        sums[p] = low[p];
        sums[p + 4] = high[p];
    }
    for (int j = k; j < n; ++j) {
        for (int p = 0; p < Outputs; ++p)
            sums[p] += impulse[j] * windows[p][j];
    }
    for (int p = 0; p < Outputs; ++p)
        out[p] = sums[p];
}

// The sums of 1 ... 6 outputs that share an impulse.
LESLIE_CLONES
void leslieConvolve(const float* impulse, const float* const* windows, int n, int outputs, float* out)
{
    switch (outputs) {
    case 6: return leslieDots<6>(impulse, windows, n, out);
    case 5: return leslieDots<5>(impulse, windows, n, out);
    case 4: return leslieDots<4>(impulse, windows, n, out);
    case 3: return leslieDots<3>(impulse, windows, n, out);
    case 2: return leslieDots<2>(impulse, windows, n, out);
    default: return leslieDots<1>(impulse, windows, n, out);
    }
}

} // namespace

K7ImpulseSource::~K7ImpulseSource() = default;

K7ImpulseSource* k7SetImpulseSource(K7ImpulseSource* source)
{
    return g_impulseSource.exchange(source, std::memory_order_acq_rel);
}

K7ImpulseSource* k7ImpulseSource()
{
    return g_impulseSource.load(std::memory_order_acquire);
}

bool ConvolutionLeslie::usable(const K7ImpulseSet& set)
{
    return set.data && set.bits == 32 && set.channels == 1 && set.loopLength >= 1
           && set.loopLength <= MaxImpulseLength && set.frames >= set.loopLength
           && set.frames % set.loopLength == 0;
}

ConvolutionLeslie::ConvolutionLeslie(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Effect(parent, streamInfo)
{
    initParameters(kLeslieParameters, ParameterCount, ParameterCount);
    if (K7ImpulseSource* source = k7ImpulseSource()) {
        K7ImpulseSet set;
        m_content = source->acquire(ImpulsePath, set);
        if (m_content)
            m_source = source;
        if (m_content && usable(set)) {
            m_impulses = set.data;
            m_length = set.loopLength;
            m_count = set.frames / set.loopLength;
            // Rows padded to whole vectors, everything 32-byte aligned.
            m_stride = (m_length + Lanes - 1) / Lanes * Lanes;
            const std::size_t rows = std::size_t(m_count) * std::size_t(m_stride);
            m_storage.reset(new float[rows + std::size_t(Lanes * CopyStride + Lanes)]());
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(m_storage.get());
            m_rotated = m_storage.get() + (Lanes - (at / sizeof(float)) % Lanes) % Lanes;
            m_copies = m_rotated + rows;
            for (int k = 0; k < m_count; ++k) {
                const float* from = m_impulses + std::size_t(k) * std::size_t(m_length);
                float* to = m_rotated + std::size_t(k) * std::size_t(m_stride);
                std::copy(from + 1, from + m_length, to);
                to[m_length - 1] = from[0];
            }
        }
    }
    ConvolutionLeslie::prepare(streamInfo);
}

ConvolutionLeslie::~ConvolutionLeslie()
{
    // To the source that handed the content out, even when another one has
    // been installed since.
    if (m_content)
        m_source->release(m_content);
}

bool ConvolutionLeslie::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    setParameter(Speed, getParameter(Speed));
    if (m_copies)
        std::memset(m_copies, 0, sizeof(float) * std::size_t(Lanes * CopyStride));
    m_write = HistorySize - std::max(m_length - 1, 0);
    m_angle = 0.0;
    m_random.setSeed(kLeslieSeed);
    return true;
}

void ConvolutionLeslie::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (index != Speed)
        return;
    const double x = double(getParameter(Speed));
    m_increment = kLeslieTurnsPerSecond * double(m_count + 1) * x * x / double(sampleRate);
}

void ConvolutionLeslie::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_impulses) {
        // Nothing to play: the input passes. Silence passes as silence, with
        // the outputs left as they are.
        if (f & qelPlugin::InputSilent) {
            f |= qelPlugin::OutputSilent;
            return;
        }
        f &= ~unsigned(qelPlugin::OutputSilent);
        for (int c = 0; c < 2; ++c) {
            if (out[c] != in[c])
                std::memmove(out[c] + offset, in[c] + offset, sizeof(float) * std::size_t(frames));
        }
        return;
    }
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        m_angle = std::fmod(m_angle + double(frames) * m_increment.get(), double(m_count));
        return;
    }
    render(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, frames);
}

void ConvolutionLeslie::render(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    for (int done = 0; done < frames; done += Chunk) {
        const int n = std::min(Chunk, frames - done);
        renderChunk(inL + done, inR + done, outL + done, outR + done, n);
    }
}

void ConvolutionLeslie::renderChunk(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    const int length = m_length;
    if (m_write < frames) {
        for (int shift = 0; shift < Lanes; ++shift) {
            float* copy = historyCopy(shift);
            std::memmove(copy + HistorySize - (length - 1) - shift, copy + m_write - shift,
                         sizeof(float) * std::size_t(length - 1));
        }
        m_write = HistorySize - (length - 1);
    }
    // The chunk's samples enter the history first, each output's impulse
    // (the rotor angle after its sample) noted beside.
    const double count = double(m_count);
    const double increment = m_increment.get();
    double angle = m_angle;
    int which[Chunk];
    float* const history = historyCopy(0);
    const int newest = m_write - 1;
    for (int i = 0; i < frames; ++i) {
        history[newest - i] = float(m_random.next()) * kLeslieDither + kLeslieInputGain * (inL[i] + inR[i]);
        angle += increment;
        if (angle >= count)
            angle -= count;
        which[i] = std::min(int(angle), m_count - 1);
    }
    m_angle = angle;
    m_write -= frames;
    for (int shift = 1; shift < Lanes; ++shift)
        std::memcpy(historyCopy(shift) + m_write - shift, history + m_write, sizeof(float) * std::size_t(frames));

    // Then the outputs, six at a time while they share an impulse.
    for (int i = 0; i < frames;) {
        int end = i + 1;
        while (end < frames && which[end] == which[i])
            ++end;
        const float* impulse = m_rotated + std::size_t(which[i]) * std::size_t(m_stride);
        while (i < end) {
            const int run = std::min(end - i, 6);
            const float* windows[6];
            for (int p = 0; p < run; ++p) {
                const int start = newest - i - p;
                windows[p] = historyCopy(start % Lanes) + (start - start % Lanes);
            }
            float sums[6];
            leslieConvolve(impulse, windows, length, run, sums);
            for (int p = 0; p < run; ++p, ++i) {
                outL[i] = inL[i] + sums[p];
                outR[i] = inR[i] + sums[p];
            }
        }
    }
}
