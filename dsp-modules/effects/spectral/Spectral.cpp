#include "spectral/Spectral.h"

#include "common/EffectContract.h"
#include "spectral/SpectralParameterTypes.h"

#include <cmath>

namespace {

constexpr ParameterDescriptor kSpectralParameters[] = {
    {0, "MinFreq", 0, 0.0f, "Min Freq", &spcBandType, nullptr, 0},
    {1, "MaxFreq", 0, 1.0f, "Max Freq", &spcBandType, nullptr, 0},
    {2, "MinLev", 0, 0.0f, "Min Level", &spcLevelType, nullptr, 0},
    {3, "MaxLev", 0, 1.0f, "Max Level", &spcLevelType, nullptr, 0},
    {4, "Attack", 0, 0.0f, "Attack", &spcTimeType, nullptr, 0},
    {5, "Release", 0, 0.0f, "Release", &spcTimeType, nullptr, 0},
    {6, "Dissolve", 0, 0.0f, "Dissolve", &spcPercentType, nullptr, 0},
    {7, "Sync", 0, 0.0f, "Sync", &spcOnOffType, nullptr, 0},
    {8, "Rate", 0, 0.0f, "Rate", &spcTimeType, nullptr, 0},
};
static_assert(sizeof(kSpectralParameters) / sizeof(kSpectralParameters[0]) == Spectral::ParameterCount,
              "one row per parameter");

// Under this normalised value a level, or the dissolve, is off.
constexpr float kSpectralOffBelow = 0.01f;
// Levels are power ratios over -100 ... 0 dB: e^(23 (x - 1)).
constexpr float kSpectralLevelSpan = 23.0f;
// Attack and release per frame: e^(-4.6 x), from 1 (at once) to 0.01.
constexpr float kSpectralSmoothingSpan = 4.6f;
constexpr float kSpectralDissolveSpan = 6.9f;
constexpr float kSpectralDissolveRateSpan = 6.76f;
// What a gated or muted bin keeps.
constexpr float kSpectralClosedGain = 1e-8f;
// The random generator's seed at prepare: the same dissolve every time.
constexpr uint32_t kSpectralSeed = 1;

// K7Rand15's step taken `steps` times, as one step state -> state x
// multiplier + increment (mod 2^32), by squaring.
void randomJump(uint32_t steps, uint32_t& multiplier, uint32_t& increment)
{
    uint32_t m = K7Rand15::Multiplier, a = K7Rand15::Increment;
    multiplier = 1u;
    increment = 0u;
    for (; steps > 0; steps >>= 1) {
        if (steps & 1u) {
            increment = increment * m + a;
            multiplier *= m;
        }
        a = a * m + a;
        m *= m;
    }
}

// The smallest draw r (0 ... 32767, or 32768 for none) for which
// K7Rand15::nextUnipolar's r / 32767 is not below p: the comparison, exactly,
// in integers, without a division per draw.
int firstDrawNotBelow(float p)
{
    int low = 0, high = 32768;
    while (low < high) {
        const int mid = (low + high) / 2;
        if (float(mid) / 32767.0f < p)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

} // namespace

Spectral::Spectral(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kSpectralParameters, ParameterCount, ParameterCount);
    Spectral::prepare(streamInfo);
}

Spectral::~Spectral() = default;

bool Spectral::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_frames.setSize(FrameSize, Overlap);
    for (int i = 0; i < Bins; ++i) {
        m_gain[i] = 1.0f;
        m_power[i] = 0.0f;
        m_muted[i] = false;
    }
    m_dissolvePhase = 0.0f;
    m_randomState = kSpectralSeed;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    return true;
}

void Spectral::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Spectral::apply(int index)
{
    const float x = getParameter(index);
    auto bandIndex = [this](float hz) { return int(hz * float(2 * FrameSize) * sampleRateReciprocal + 0.5f); };
    auto level = [](float v) { return v < kSpectralOffBelow ? 0.0f : std::exp(kSpectralLevelSpan * (v - 1.0f)); };
    switch (index) {
    case MinFreq: m_low = bandIndex(spcBandType.toValue(x)); break;
    case MaxFreq: m_high = bandIndex(spcBandType.toValue(x)); break;
    case MinLev: m_gate = level(x); break;
    case MaxLev: m_ceiling = level(x); break;
    case Attack: m_attack = std::exp(-kSpectralSmoothingSpan * x); break;
    case Release: m_release = std::exp(-kSpectralSmoothingSpan * x); break;
    case Dissolve: m_dissolve = x < kSpectralOffBelow ? 0.0f : 1.0f - std::exp(-kSpectralDissolveSpan * x); break;
    case Rate: m_dissolveStep = std::exp(-kSpectralDissolveRateSpan * x); break;
    default: break; // Sync is kept with the patch only
    }
}

bool Spectral::inBand(int index, int low, int high) const
{
    // A low limit above the high one keeps the two outer parts instead.
    if (low <= high)
        return index >= low && index <= high;
    return index < high || index > low;
}

void Spectral::shapeSpectrum(float* bins, int length)
{
    const int half = length / 2;
    m_dissolvePhase += m_dissolveStep.get();
    if (m_dissolvePhase > 1.0f) {
        m_dissolvePhase -= 1.0f;
        const int threshold = firstDrawNotBelow(m_dissolve.get());
        uint32_t state = m_randomState;
        if (threshold == 0) {
            // No draw can mute: every bin plays, the draws are skipped over.
            uint32_t multiplier, increment;
            randomJump(uint32_t(half), multiplier, increment);
            state = state * multiplier + increment;
            for (int k = 0; k < half; ++k)
                m_muted[k] = false;
        } else {
            for (int k = 0; k < half; ++k) {
                state = state * K7Rand15::Multiplier + K7Rand15::Increment;
                m_muted[k] = int((state >> 16) & 0x7FFFu) < threshold;
            }
        }
        m_randomState = state;
    }
    const int low = m_low.get(), high = m_high.get();
    const float gate = m_gate.get(), ceiling = m_ceiling.get();
    const float attack = m_attack.get(), release = m_release.get();
    // The gains first, then the bins scaled by them: plain loops the
    // compiler vectorises, where one loop storing bins beside the gains it
    // updates went bin by bin.
    for (int k = 0; k < half; ++k) {
        const float re = bins[2 * k];
        const float im = bins[2 * k + 1];
        const float power = re * re + im * im;
        m_power[k] = power;
        const float open = power > ceiling ? ceiling / power : 1.0f;
        const float shaped = power < gate || m_muted[k] ? kSpectralClosedGain : open;
        const float target = inBand(2 * k, low, high) ? shaped : 0.0f;
        const float g = m_gain[k];
        m_gain[k] = g + (target > g ? attack : release) * (target - g);
    }
    for (int k = 0; k < half; ++k) {
        bins[2 * k] *= m_gain[k];
        bins[2 * k + 1] *= m_gain[k];
    }
    // Bin n - k, the mirror image of bin k, takes its gain.
    for (int k = 1; k < half; ++k) {
        bins[2 * (length - k)] *= m_gain[k];
        bins[2 * (length - k) + 1] *= m_gain[k];
    }
    // The Nyquist bin has no place in the band: it is dropped.
    bins[2 * half] = bins[2 * half + 1] = 0.0f;
}

void Spectral::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent)
        return;
    m_frames.process(in, out, frames, offset);
}
