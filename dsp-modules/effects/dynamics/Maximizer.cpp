#include "dynamics/Maximizer.h"

#include "dynamics/DynamicsMeters.h"
#include "dynamics/DynamicsParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kMaximizerParameters[] = {
    {0, "Threshold", 0, 0.5f, "Threshold", &dynThreshold40Type, nullptr, 0},
    {1, "Ceiling", 0, 0.75f, "Ceiling", &dynCeilingType, nullptr, 0},
    {2, "LookAhead", 0, 0.0f, "Latency", &dynLatencyType, nullptr, 0},
    {3, "Release", 0, 0.5f, "Release", &dynRelease10Type, nullptr, 0},
    {4, "Knee", 0, 0.0f, "Knee", &dynMaximizerKneeType, nullptr, ParameterDescriptor::StructureFlags},
    {5, "LowMono", 0, 0.0f, "LF Mono", &dynLowMonoType, nullptr, 0},
};
static_assert(sizeof(kMaximizerParameters) / sizeof(kMaximizerParameters[0]) == Maximizer::ParameterCount,
              "one row per parameter");

// How the reduction of the newest segment comes in over the segments it
// spends in the line (a smooth S from 5.5 % to 100 %).
constexpr float kMaximizerWeights[Maximizer::CascadeStages - 1] = {
    0.05539359f, 0.19825074f, 0.39358604f, 0.60641402f, 0.80174929f, 0.94460642f, 1.0f};
// Room in the line beyond a block: the longest delay (20 ms) and 2 ms more.
constexpr float kMaximizerLineSeconds = 0.022f;
constexpr float kMaximizerLongestDelaySeconds = 0.02f;
// Under this Latency the low-latency computer runs.
constexpr float kMaximizerLowLatencyBelow = 0.1f;
// A change of latency fades to the new delay over 1000 samples.
constexpr float kMaximizerFadeStep = 0.001f;
// The backward peak hold decays at e^8.4 (about 4450) per second.
constexpr float kMaximizerHoldRate = 4447.067f;
// Keeps the held peak and the side filter off zero.
constexpr float kMaximizerGuard = 1e-8f;
// A read of the input meter moves it this far toward its floor.
constexpr float kMaximizerMeterDecay = 0.1f;
constexpr float kMaximizerMeterFloor = 1e-8f;

// The gain that brings a peak (with the knee added) to 1: the hard knee
// leaves peaks under 1 alone, the soft knee (1) works everywhere.
inline float maximizerLimit(float knee, float peak)
{
    const float level = knee + peak;
    return level > 1.0f ? 1.0f / level : 1.0f;
}

} // namespace

Maximizer::Maximizer(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kMaximizerParameters, ParameterCount, ParameterCount);
    Maximizer::prepare(streamInfo);
}

Maximizer::~Maximizer() = default;

bool Maximizer::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const float fs = sampleRate;
    const qvStreamInfo* stream = streamInfo();
    m_maxBlock = std::max(1, stream ? stream->getBlockSize() : 1024);
    m_length = m_maxBlock + int(kMaximizerLineSeconds * fs);
    m_left.resize(m_length, 0);
    m_right.resize(m_length, 0);
    m_peaks.resize(m_length, 0);
    m_write = 0;
    m_gain = m_target = m_goal = 1.0f;
    m_slope = 0.0f;
    m_segmentCount = 0;
    m_segmentPeak = m_previousMid = m_fraction = 0.0f;
    m_holdCoefficient = 1.0f - std::exp(-kMaximizerHoldRate / fs);
    m_side1 = m_side2 = 0.0f;
    std::fill(std::begin(m_cascade), std::end(m_cascade), 0.0f);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_rampFlag.clear();
    m_inputGain.snap();
    m_ceiling.snap();
    m_knee.snap();
    m_tapFrom = m_tapTo = delay() % m_length;
    m_releaseInUse = m_releaseCoefficient;
    m_inputMeter.store(0.0f, std::memory_order_relaxed);
    m_smallestGain.store(1.0f, std::memory_order_relaxed);
    return true;
}

void Maximizer::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Maximizer::apply(int index)
{
    const float x = getParameter(index);
    const float fs = sampleRate;
    switch (index) {
    case Threshold:
    case Ceiling:
        // 10^(2 (1 - threshold)): +40 ... 0 dB into the limiter; the
        // ceiling 0.99 x 10^-(1 - x): -20 dB ... just under full scale.
        m_inputGain.target = std::exp(4.60517f * (1.0f - getParameter(Threshold)));
        m_ceiling.target = 0.99f * std::exp(-2.3026f * (1.0f - getParameter(Ceiling)));
        m_rampFlag.raise();
        break;
    case LookAhead: applyLatency(); break;
    case Release: m_releaseCoefficient = 1.0f - std::exp(-std::exp(4.5f - 4.5f * x) / fs); break;
    case Knee:
        // Glides like the gains: a jump to Soft would drop the gain at once.
        m_knee.target = dynMaximizerKneeType.toStep(x) != 0 ? 1.0f : 0.0f;
        m_rampFlag.raise();
        break;
    case LowMono:
        m_lowMonoCoefficient = k7ShapeParameter((x < 0.01f ? 1.0f : dynLowMonoType.toValue(x)) / fs);
        break;
    default: break;
    }
}

void Maximizer::applyLatency()
{
    const float fs = sampleRate;
    const float x = getParameter(LookAhead);
    // Eight segments of P samples fill the chosen delay (x^2 of 20 ms).
    const int segment = int(x * x * fs * kMaximizerLongestDelaySeconds) / CascadeStages;
    m_segment = std::max(1, segment);
    m_lowLatency = x < kMaximizerLowLatencyBelow;
}

void Maximizer::rest()
{
    // Silence with the tail spent: the line, gain and cascade stay; the
    // ramps land and the meters and the gain target start over.
    m_inputGain.snap();
    m_ceiling.snap();
    m_knee.snap();
    m_releaseInUse = m_releaseCoefficient;
    m_target = m_goal = 1.0f;
    m_slope = 0.0f;
    m_smallestGain.store(1.0f, std::memory_order_relaxed);
    m_inputMeter.store(0.0f, std::memory_order_relaxed);
    // The line is silent: a latency change lands without its fade.
    m_tapFrom = m_tapTo = (m_write + delay()) % m_length;
    m_fraction = 0.0f;
}

void Maximizer::beginRamps()
{
    if (m_rampFlag.take()) {
        // Every ramp begins, whatever the one before answered.
        bool moving = m_inputGain.begin(smoothingStep);
        moving |= m_ceiling.begin(smoothingStep);
        moving |= m_knee.begin(smoothingStep);
        if (moving)
            m_rampFlag.raise();
    }
}

void Maximizer::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (m_length <= 0)
        return;
    const bool silentInput = (f & qelPlugin::InputSilent) != 0;
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        rest();
        return;
    }
    // The line holds one prepared block beyond the longest delay: a longer
    // block goes through in pieces, each starting its own ramps, so that no
    // piece overwrites samples still waiting to leave the line.
    for (int done = 0; done < frames; done += m_maxBlock) {
        beginRamps();
        renderChunk(in, out, std::min(m_maxBlock, frames - done), offset + done);
    }
    // The LF-mono filter rings on after the input stops (at 1 Hz for
    // seconds): the tail lasts until the output is silent.
    if (silentInput && !isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}

void Maximizer::renderChunk(float** in, float** out, int frames, int offset)
{
    const int first = writeInput(in, frames, offset);
    if (m_lowLatency) {
        // Each slot from the newest back to the oldest one leaving the line
        // in this block learns the decayed peak ahead of it.
        const int newest = (first - (frames - 1) + m_length) % m_length;
        holdBackward(newest, std::min(frames + delay(), m_length));
        renderOutput<true>(out, frames, offset, first);
    } else {
        renderOutput<false>(out, frames, offset, first);
    }
}

// The input stage: gain, LF mono, into the line (mid + side', mid - side',
// which is twice the gained input above the LF-mono frequency). Answers the
// slot of the first sample.
int Maximizer::writeInput(float** in, int frames, int offset)
{
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* left = m_left.data;
    float* right = m_right.data;
    float* peaks = m_peaks.data;
    const float k = m_lowMonoCoefficient;
    float g = m_inputGain.current;
    const float gStep = m_inputGain.increment;
    float side1 = m_side1, side2 = m_side2;
    float loudest = 0.0f;
    const int first = m_write;
    int slot = first;
    for (int i = 0; i < frames; ++i) {
        g += gStep;
        const float l = inL[i];
        const float r = inR[i];
        loudest = std::max(loudest, std::max(std::fabs(l), std::fabs(r)));
        const float side = g * l - g * r;
        side1 += k * (side + kMaximizerGuard - side1);
        const float sideHigh = side - side1 - side2;
        side2 += k * sideHigh;
        const float mid = g * l + g * r;
        const float a = mid + sideHigh;
        const float b = mid - sideHigh;
        left[slot] = a;
        right[slot] = b;
        peaks[slot] = std::max(std::fabs(a), std::fabs(b));
        if (--slot < 0)
            slot += m_length;
    }
    m_write = slot;
    m_inputGain.current = g;
    m_side1 = side1;
    m_side2 = side2;
    dynRaiseMeter(m_inputMeter, std::min(loudest, 1.0f));
    return first;
}

void Maximizer::holdBackward(int newest, int count)
{
    const float* left = m_left.data;
    const float* right = m_right.data;
    float* peaks = m_peaks.data;
    const float decay = m_holdCoefficient;
    float c = 0.0f;
    int slot = newest;
    for (int i = 0; i < count; ++i) {
        c += (kMaximizerGuard - c) * decay;
        c = std::max(c, std::max(std::fabs(left[slot]), std::fabs(right[slot])));
        peaks[slot] = c;
        if (++slot == m_length)
            slot = 0;
    }
}

template <bool lowLatency>
void Maximizer::renderOutput(float** out, int frames, int offset, int first)
{
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    const float* left = m_left.data;
    const float* right = m_right.data;
    const float* peaks = m_peaks.data;
    const int length = m_length;
    const int p = m_segment;
    const int lineDelay = CascadeStages * p;
    float knee = m_knee.current;
    const float kneeStep = m_knee.increment;
    const float release = m_releaseCoefficient;
    float ceiling = m_ceiling.current;
    const float ceilingStep = m_ceiling.increment;
    float gain = m_gain, releaseInUse = m_releaseInUse;
    float target = m_target, slope = m_slope, goal = m_goal, previousMid = m_previousMid, segmentPeak = m_segmentPeak;
    int segmentCount = m_segmentCount;
    int from = m_tapFrom, to = m_tapTo;
    float fraction = m_fraction;
    float smallest = 1.0f;
    int slot = first; // the newest input, sample by sample
    for (int i = 0; i < frames; ++i) {
        knee += kneeStep;
        // The peak of what leaves the line now (both delays while fading).
        const float leaving = std::max(peaks[from], peaks[to]);
        const float limit = maximizerLimit(knee, leaving);
        if (lowLatency) {
            if (limit < gain) {
                gain = limit;
                releaseInUse = release;
            } else {
                gain += (limit - gain) * releaseInUse;
            }
            smallest = std::min(smallest, gain);
        } else {
            // The target moves first, so that it reaches each segment's goal
            // P samples after the segment ends, as the segment a goal was
            // made for starts to leave the line.
            // It stops at the goal: after a latency change the next segment
            // end may come later than the slope was made for.
            target = slope < 0.0f ? std::max(target + slope, goal) : std::min(target + slope, goal);
            const float a = left[slot];
            const float b = right[slot];
            const float mid = a + b;
            if (mid * previousMid < 0.0f)
                releaseInUse = release;
            previousMid = mid;
            segmentPeak = std::max(segmentPeak, std::max(std::fabs(a), std::fabs(b)));
            if (++segmentCount >= p) {
                segmentCount = 0;
                const float level = knee + segmentPeak;
                const float reduction = level > 1.0f ? 1.0f / level - 1.0f : 0.0f;
                segmentPeak = 0.0f;
                for (int k = 0; k < CascadeStages - 1; ++k)
                    m_cascade[k] = std::min(kMaximizerWeights[k] * reduction, m_cascade[k + 1]);
                m_cascade[CascadeStages - 1] = reduction;
                // A segment's full reduction stands in stage 1 for the
                // segment before it leaves and in stage 0 as it leaves, so
                // the target is at or under it for the whole segment.
                goal = 1.0f + std::min(m_cascade[0], m_cascade[1]);
                slope = (goal - target) / float(p);
                smallest = std::min(smallest, gain);
            }
            if (target < gain) {
                gain = target;
                releaseInUse = 0.0f; // held until the next zero crossing
            } else {
                gain += (target - gain) * releaseInUse;
            }
        }
        ceiling += ceilingStep;
        // The limit covers what a segment's timing cannot: a fade between
        // two delays, and rounding.
        const float g = ceiling * std::min(gain, limit);
        outL[i] = g * (left[from] + fraction * (left[to] - left[from]));
        outR[i] = g * (right[from] + fraction * (right[to] - right[from]));
        if (--from < 0)
            from += length;
        if (--to < 0)
            to += length;
        if (--slot < 0)
            slot += length;
        fraction += kMaximizerFadeStep;
        if (fraction >= 1.0f) {
            // From the sample after this one (its slot is `slot` now).
            from = to;
            to = (slot + lineDelay) % length;
            fraction -= 1.0f;
        }
    }
    m_ceiling.current = ceiling;
    m_knee.current = knee;
    m_gain = gain;
    m_releaseInUse = releaseInUse;
    m_target = target;
    m_slope = slope;
    m_goal = goal;
    m_previousMid = previousMid;
    m_segmentPeak = segmentPeak;
    m_segmentCount = segmentCount;
    m_tapFrom = from;
    m_tapTo = to;
    m_fraction = fraction;
    dynLowerMeter(m_smallestGain, smallest);
}

const void* Maximizer::getData(int id, int& length)
{
    if (id == InputMeterData) {
        m_inputAnswer = dynDecayMeter(m_inputMeter, kMaximizerMeterFloor, kMaximizerMeterDecay);
        length = int(sizeof m_inputAnswer);
        return &m_inputAnswer;
    }
    if (id == ReductionMeterData) {
        const float smallest = m_smallestGain.exchange(1.0f, std::memory_order_relaxed);
        // 0.2171 ln g = dB / 40: the meter falls from 1 to 0 over 40 dB.
        m_reductionAnswer = smallest <= 0.01f ? 0.0f : 1.0f + 0.2171f * std::log(smallest);
        length = int(sizeof m_reductionAnswer);
        return &m_reductionAnswer;
    }
    return K7Effect::getData(id, length);
}
