/*
 * Sweeps a chain of allpass stages with an LFO for each channel and mixes the result with the
 * input. apply() turns settings into relaxed values on the control thread, which the audio thread
 * picks up. renderBlock() sets up the glides and picks a render() variant; at each interval step
 * render() calls update(), which moves both LFO phases and has aim() give each channel's
 * coefficients a slope toward the new sweep point. Settings derived from others are refreshed with
 * them: Rate also applies Offset, and Model also applies Depth.
 */
#include "modulation/VintagePhaser.h"

#include "modulation/ModulationCommon.h"
#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The first number in each row matches the Parameter enum; the assert below checks how many rows
// there are, not their order.
constexpr ParameterDescriptor kVintagePhaserParameters[] = {
    {0, "Rate", 0, 0.5f, "Rate", &modVintagePhaserRateType, nullptr, 0},
    {1, "Depth", 0, 0.5f, "Depth", &modPercentType, nullptr, 0},
    {2, "Feedback", 0, 0.0f, "Feedback", &modPercentType, nullptr, 0},
    {3, "Offset", 0, 0.5f, "Offset", &modDegreeType, nullptr, 0},
    {4, "OffsetType", 0, 0.0f, "Offset Type", &modOffsetKindType, nullptr, 0},
    {5, "Model", 0, 0.67f, "Model", &modPhaserModelType, nullptr, 0},
    {6, "Mix", 0, 0.5f, "Mix", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kVintagePhaserParameters) / sizeof(kVintagePhaserParameters[0])
                  == VintagePhaser::ParameterCount,
              "one row per parameter");
// Offset's row while Offset Type is "Rate".
constexpr ParameterDescriptor kVintagePhaserRateOffset = {3, "Offset", 0, 0.5f, "Offset", &modRateOffsetType,
                                                          nullptr, 0};

constexpr float kVintagePhaserDecades = 4.605f; // ln 100
// The sweep's top, 2 pi f / rate, at most: the stage coefficients are this
// less 1, and at rates below about 28 kHz the widest sweeps would take them
// past 1, where the stages turn unstable. The glide between two updates
// stays between its ends, so limiting the ends is enough.
constexpr float kVintagePhaserHighestSweep = 1.95f;
// Tron's feedback is high-passed at 750 / rate.
constexpr float kVintagePhaserTronHighPass = 750.0f;

// A model's sweep: the shape's top and bottom exponents d and c (the sweep
// runs from 100 x 100^d down to 100 x 100^c Hz) for Depth x.
struct VintagePhaserSweep
{
    float top;
    float bottom;
};

// At Depth 0 top and bottom meet and the sweep stands still: Ninety gives 0.5 twice, which is 1000
// Hz. The default case serves Tron.
VintagePhaserSweep vintagePhaserSweep(int model, float x)
{
    switch (model) {
    case VintagePhaser::Vibe: return {(x + 0.4f * (x - x * x)) * 0.287f + 0.69f, 0.69f - 0.44f * x};
    case VintagePhaser::Stone: return {0.58f * x + 0.34f, 0.34f - 0.34f * x};
    case VintagePhaser::Ninety: return {0.42f * x + 0.5f, 0.5f - 0.4f * x};
    default: return {0.14f * (2.0f * x - x * x) + 0.77f, 0.77f - 0.56f * x};
    }
}

// Allpass stage with coefficient k on its one state.
inline float vintagePhaserStage(float in, float k, float& state)
{
    // Works out y[n] = k x[n] + x[n-1] - k y[n-1]: unit gain at every frequency, with only the
    // phase turned, as long as k stays between -1 and 1.
    const float y = state + k * in;
    state = in - k * y;
    return y;
}

} // namespace

VintagePhaser::VintagePhaser(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kVintagePhaserParameters, ParameterCount, ParameterCount);
    VintagePhaser::prepare(streamInfo);
}

VintagePhaser::~VintagePhaser() = default;

bool VintagePhaser::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    // Depth first runs with the earlier m_model; the later Model step puts that right by applying
    // Depth again.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (int c = 0; c < 2; ++c) {
        m_v[c] = m_w[c] = m_dv[c] = m_dw[c] = 0.0f;
        m_feedbackSignal[c] = m_feedbackLow[c] = 0.0f;
        for (float& s : m_stages[c])
            s = 0.0f;
    }
    m_phase = m_rightPhase = 0.0;
    m_countdown = 1;
    m_lowCoefficient = kVintagePhaserTronHighPass * sampleRateReciprocal;
    // Needs the targets that apply() has set above; starting at the goal leaves nothing to glide
    // in the first block.
    m_feedbackNow = feedbackGoal(m_model.get());
    m_feedbackStep = 0.0f;
    m_offset = m_offsetTarget.get();
    m_tronFeedback.snap();
    m_wet.snap();
    m_dry.snap();
    return true;
}

void VintagePhaser::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    if (index == OffsetType)
        notify(qvObserver::ParameterChanged, Offset, getParameter(Offset));
}

void VintagePhaser::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Rate:
        // The phase spans 2 per cycle and moves once per UpdateInterval samples: 1 Hz at 48 kHz
        // gives 2 x 64 / 48000, about 0.00267 a step. The right channel's increment is a share of
        // this one, so Offset has to follow.
        m_increment = double(modVintagePhaserRateType.toValue(x)) * 2.0 * UpdateInterval / double(sampleRate);
        apply(Offset);
        break;
    case Depth: {
        const VintagePhaserSweep s = vintagePhaserSweep(m_model.get(), x);
        // The logarithm of 2 pi f / rate at the sweep's top, so that aim() needs just one exp()
        // per channel; taking off the whole range leads to the bottom.
        m_sweepBase = std::log(2.0f * float(M_PI) * sampleRateReciprocal) + kVintagePhaserDecades
                      + kVintagePhaserDecades * s.top;
        m_sweepRange = kVintagePhaserDecades * (s.top - s.bottom);
        m_tronBend = s.top - s.bottom;
        break;
    }
    case Feedback:
        m_feedbackTarget = -0.9f * (2.0f * x - x * x);
        m_tronFeedback.target = 0.4f * (x + 1.0f);
        break;
    case Offset:
        // Measured in phase units of 2 per cycle: x = 0.5 gives 2, a whole cycle, so both channels
        // move together; 0 and 1 give 1 and 3, half a cycle apart.
        m_offsetTarget = 2.0f * x + 1.0f;
        m_rightIncrement = double(modRateOffsetType.toValue(x)) * m_increment.get() * 0.01;
        break;
    case OffsetType: m_rateOffset = modStep(modOffsetKindType, x) != 0; break;
    case Model:
        m_model = modStep(modPhaserModelType, x);
        apply(Depth);
        break;
    case Mix:
        // Both gains are 0.75 at x = 0.5; at either end one is 1 and the other 0.
        m_wet.target = 2.0f * x - x * x;
        m_dry.target = 1.0f - x * x;
        break;
    default: break;
    }
}

float VintagePhaser::feedbackGoal(int model) const
{
    // Stone takes the setting whole; Vibe and Ninety get -0.1 to -0.64, so some feedback remains
    // at setting 0.
    const float t = m_feedbackTarget.get();
    return model == Stone ? t : 0.6f * t - 0.1f;
}

const ParameterDescriptor* VintagePhaser::getParameterDescriptor(int index) const
{
    if (index == Offset && m_descriptors && getParameter(OffsetType) >= 0.5f)
        return &kVintagePhaserRateOffset;
    return qvDSP::getParameterDescriptor(index);
}

void VintagePhaser::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    // Read once, so that the goal, the choice of render() and the clean-up after it agree even if
    // Model changes meanwhile.
    const int model = m_model.get();
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        m_wet.snap();
        m_dry.snap();
        m_tronFeedback.snap();
        m_feedbackNow = feedbackGoal(model);
        m_offset = m_offsetTarget.get();
        return;
    }
    m_wet.begin(smoothingStep);
    m_dry.begin(smoothingStep);
    m_tronFeedback.begin(smoothingStep);
    const float goal = feedbackGoal(model);
    m_feedbackStep = (goal - m_feedbackNow) * smoothingStep;
    if (std::fabs(m_feedbackStep) < K7Ramp::SnapBelow) {
        m_feedbackNow = goal;
        m_feedbackStep = 0.0f;
    }
    if (model == Tron)
        render<true>(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, frames);
    else
        render<false>(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, frames);
    if (model == Tron) {
        // Tron does not use m_feedbackNow; parked at the setting, it is where the glide starts
        // once a four-stage model is chosen.
        m_feedbackNow = m_feedbackTarget.get();
    } else {
        m_tronFeedback.snap();
        m_feedbackLow[0] = m_feedbackLow[1] = 0.0f;
    }
}

// Each shape is 0 at phase 0, the sweep's top, and 1 at phases -1 and 1, the bottom, so the wrap
// from 1 to -1 causes no jump. The default shape is also flat at these points, which makes the
// sweep turn round softly.
void VintagePhaser::aim(int channel, double phase)
{
    const int model = m_model.get();
    const float p = float(phase);
    const float g = std::fabs(p);
    float shape, share;
    switch (model) {
    case Vibe:
        shape = g + 0.3f * (p * p - g);
        share = 0.03f;
        break;
    case Tron:
        shape = g + (p * p - g) * m_tronBend.get();
        share = 1.0f;
        break;
    default:
        shape = 2.0f * p * p - p * p * p * p;
        share = model == Stone ? 1.0f : 0.39f;
        break;
    }
    const float a = std::min(kVintagePhaserHighestSweep, std::exp(m_sweepBase.get() - m_sweepRange.get() * shape));
    const float step = 1.0f / float(UpdateInterval);
    // The slope starts from the coefficient now in use, so rounding in the glide does not build
    // up. For 1000 Hz at 48 kHz a is 0.131: the first coefficient heads for -0.869 and Ninety's
    // second for -0.949.
    m_dv[channel] = (a - 1.0f - m_v[channel]) * step;
    m_dw[channel] = (share * a - 1.0f - m_w[channel]) * step;
}

void VintagePhaser::update()
{
    const double increment = m_increment.get();
    m_phase += increment;
    if (m_phase > 1.0)
        m_phase -= 2.0;
    if (m_rateOffset.get()) {
        m_rightPhase += m_rightIncrement.get();
    } else {
        // The offset closes in by the LFO's own increment, so a faster Rate also makes it follow
        // faster.
        m_offset += (m_offsetTarget.get() - m_offset) * float(increment);
        m_rightPhase = m_phase + double(m_offset);
    }
    // Phase plus offset can reach 4, so one subtraction may not be enough.
    while (m_rightPhase > 1.0)
        m_rightPhase -= 2.0;
    aim(0, m_phase);
    aim(1, m_rightPhase);
}

template <bool tron>
void VintagePhaser::render(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float wet = m_wet.current, dry = m_dry.current, tronFeedback = m_tronFeedback.current;
    const float dWet = m_wet.increment, dDry = m_dry.increment, dTron = m_tronFeedback.increment;
    float feedback = m_feedbackNow;
    const float dFeedback = m_feedbackStep;
    const float lowCoefficient = m_lowCoefficient;
    const float* ins[2] = {inL, inR};
    float* outs[2] = {outL, outR};
    // The states in locals: as members, which the output stores might alias,
    // they went through memory every sample, on the recursion's path.
    float stages[2][MaxStages];
    std::memcpy(stages, m_stages, sizeof(stages));
    float feedbackSignal[2] = {m_feedbackSignal[0], m_feedbackSignal[1]};
    float feedbackLow[2] = {m_feedbackLow[0], m_feedbackLow[1]};
    for (int i = 0; i < frames;) {
        bool step;
        const int run = modRunToStep(m_countdown, UpdateInterval, frames - i, step);
        if (step)
            update();
        float v[2] = {m_v[0], m_v[1]}, w[2] = {m_w[0], m_w[1]};
        const float dv[2] = {m_dv[0], m_dv[1]}, dw[2] = {m_dw[0], m_dw[1]};
        for (const int end = i + run; i < end; ++i) {
            wet += dWet;
            dry += dDry;
            tronFeedback += dTron;
            feedback += dFeedback;
            for (int c = 0; c < 2; ++c) {
                v[c] += dv[c];
                w[c] += dw[c];
                float* st = stages[c];
                const float x = ins[c][i];
                if (tron) {
                    float s = x + k7DenormalGuard + feedbackSignal[c] * tronFeedback;
#pragma GCC unroll 6
                    for (int k = 0; k < MaxStages; ++k)
                        s = vintagePhaserStage(s, v[c], st[k]);
                    // The output less its one-pole low-pass is the high-passed feedback, which
                    // enters the chain's input one sample later.
                    feedbackSignal[c] = s - feedbackLow[c];
                    feedbackLow[c] += (s - feedbackLow[c]) * lowCoefficient;
                    outs[c][i] = dry * x + wet * s;
                } else {
                    const float a = x + k7DenormalGuard;
                    float s = vintagePhaserStage(a, v[c], st[0]);
                    s = vintagePhaserStage(s, w[c], st[1]);
                    // The previous sample's output enters between the second and third stages, not
                    // at the input as for Tron.
                    s += feedbackSignal[c] * feedback;
                    s = vintagePhaserStage(s, v[c], st[2]);
                    s = vintagePhaserStage(s, w[c], st[3]);
                    feedbackSignal[c] = s;
                    outs[c][i] = dry * a + wet * s;
                }
            }
        }
        // aim() works out its slopes from m_v and m_w, so they must be up to date before the next
        // step.
        for (int c = 0; c < 2; ++c) {
            m_v[c] = v[c];
            m_w[c] = w[c];
        }
    }
    std::memcpy(m_stages, stages, sizeof(stages));
    for (int c = 0; c < 2; ++c) {
        m_feedbackSignal[c] = feedbackSignal[c];
        m_feedbackLow[c] = feedbackLow[c];
    }
    m_wet.current = wet;
    m_dry.current = dry;
    m_tronFeedback.current = tronFeedback;
    m_feedbackNow = feedback;
}
