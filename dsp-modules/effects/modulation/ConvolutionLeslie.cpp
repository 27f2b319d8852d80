#include "modulation/ConvolutionLeslie.h"

#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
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
// register where the processor has AVX, two SSE registers elsewhere.
typedef float LeslieOctet __attribute__((vector_size(32)));

// The dot product of n values, in two vector sums of eight. With GCC it is
// compiled twice, for processors with AVX2 and for the baseline, and the
// program picks one at load time (not under the thread sanitizer, whose
// runtime is not up yet when the loader makes that choice).
#if defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
float leslieDot(const float* a, const float* b, int n)
{
    LeslieOctet s0 = {};
    LeslieOctet s1 = {};
    int j = 0;
    LeslieOctet x0, y0, x1, y1;
    for (; j + 16 <= n; j += 16) {
        std::memcpy(&x0, a + j, sizeof(x0));
        std::memcpy(&y0, b + j, sizeof(y0));
        std::memcpy(&x1, a + j + 8, sizeof(x1));
        std::memcpy(&y1, b + j + 8, sizeof(y1));
        s0 += x0 * y0;
        s1 += x1 * y1;
    }
    if (j + 8 <= n) {
        std::memcpy(&x0, a + j, sizeof(x0));
        std::memcpy(&y0, b + j, sizeof(y0));
        s0 += x0 * y0;
        j += 8;
    }
    const LeslieOctet s = s0 + s1;
    float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    for (; j < n; ++j)
        sum += a[j] * b[j];
    return sum;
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
    std::memset(m_history, 0, sizeof(m_history));
    m_write = 0;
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
    const int length = m_length;
    const double count = double(m_count);
    const double increment = m_increment.get();
    for (int i = 0; i < frames; ++i) {
        const float l = inL[i];
        const float r = inR[i];
        m_history[m_write] = float(m_random.next()) * kLeslieDither + kLeslieInputGain * (l + r);
        if (--m_write < 0)
            m_write = length - 1;
        m_angle += increment;
        if (m_angle >= count)
            m_angle -= count;
        const int which = std::min(int(m_angle), m_count - 1);
        const float* impulse = m_impulses + std::size_t(which) * std::size_t(length);
        // impulse[j] meets history[(write + j) mod length]: two runs.
        const int first = length - m_write;
        const float sum = leslieDot(impulse, m_history + m_write, first)
                          + leslieDot(impulse + first, m_history, m_write);
        outL[i] = l + sum;
        outR[i] = r + sum;
    }
}
