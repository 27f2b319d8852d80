#include "spectral/FrequencyShifter.h"

#include "spectral/SpectralParameterTypes.h"

#include "K7Dsp/FloatQuad.h"

#include <cmath>
#include <cstring>

namespace {

constexpr ParameterDescriptor kFrequencyShifterParameters[] = {
    {0, "Mode", 0, 0.0f, "Mode", &spcShiftModeType, nullptr, 0},
    {1, "Freq", 0, 0.25f, "Freq", &spcShiftFreqType, nullptr, 0},
    {2, "Feedback", 0, 0.0f, "Feedback", &spcPercentType, nullptr, 0},
    {3, "Mix", 0, 1.0f, "Mix", &spcPercentType, nullptr, 0},
};
static_assert(sizeof(kFrequencyShifterParameters) / sizeof(kFrequencyShifterParameters[0])
                  == FrequencyShifter::ParameterCount,
              "one row per parameter");

// The allpass coefficients of the two chains: with sections
// y = a (x + y[n-2]) - x[n-2] and chain B one sample later, their phase
// responses stay 90 degrees apart from about 50 Hz to 20 kHz at 48 kHz.
// (With the delayed terms' signs the other way round, a (x - y[n-2]) +
// x[n-2], the chains stay in phase and no sideband is removed.)
constexpr float kChainA[FrequencyShifter::HilbertNetwork::Sections] = {0.063836f, 0.422101f, 0.73875f,
                                                                       0.898276f, 0.96341f,  0.989318f};
constexpr float kChainB[FrequencyShifter::HilbertNetwork::Sections] = {0.225622f, 0.600833f, 0.83503f,
                                                                       0.938383f, 0.979095f, 0.996724f};
constexpr float kShiftNetworkBias = -1e-10f;
// Most of the feedback that reaches the network (at Feedback 100 %).
constexpr float kShiftFeedbackScale = 0.95f;
// The DC tracker's coefficient is this over the rate.
constexpr float kShiftDcHz = 250.0f;
// A mode change waits for the output to fade under this share of wet.
constexpr float kModeSwitchMix = 0.01f;
// The oscillator's frequency (twice the frequency over the rate) and
// its increment at the top of its range.
constexpr float kOscillatorMinimum = 2e-6f;
constexpr float kOscillatorMaximum = 0.996f;
constexpr uint32_t kOscillatorTopIncrement = 2138893696u;
// Ring modulation loses this much of its level per unit of feedback.
constexpr float kRingFeedbackLoss = 0.7f;

float allpassChain(FrequencyShifter::HilbertNetwork::Section* sections, const float* coefficients, float x)
{
    for (int i = 0; i < FrequencyShifter::HilbertNetwork::Sections; ++i) {
        FrequencyShifter::HilbertNetwork::Section& s = sections[i];
        const float y = coefficients[i] * (x + s.y2) - s.x2;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        x = y;
    }
    return x;
}

// Both channels' networks as four lanes (left A, left B, right A, right B):
// the shifter's loop is a chain of dependent section updates, and the four
// chains share it, so one register per state serves all four. Each lane
// does the scalar section's operations in the same order (same samples).
struct HilbertLanes
{
    using Network = FrequencyShifter::HilbertNetwork;
    static constexpr int Sections = Network::Sections;
    K7FloatQuad c[Sections], x1[Sections], x2[Sections], y1[Sections], y2[Sections];

    HilbertLanes(const Network& left, const Network& right)
    {
        for (int i = 0; i < Sections; ++i) {
            c[i] = K7FloatQuad{kChainA[i], kChainB[i], kChainA[i], kChainB[i]};
            const Network::Section* s[4] = {&left.a[i], &left.b[i], &right.a[i], &right.b[i]};
            for (int k = 0; k < 4; ++k) {
                x1[i][k] = s[k]->x1;
                x2[i][k] = s[k]->x2;
                y1[i][k] = s[k]->y1;
                y2[i][k] = s[k]->y2;
            }
        }
    }
    void storeTo(Network& left, Network& right) const
    {
        for (int i = 0; i < Sections; ++i) {
            Network::Section* s[4] = {&left.a[i], &left.b[i], &right.a[i], &right.b[i]};
            for (int k = 0; k < 4; ++k)
                *s[k] = Network::Section{x1[i][k], x2[i][k], y1[i][k], y2[i][k]};
        }
    }
    K7FloatQuad step(K7FloatQuad x)
    {
        for (int i = 0; i < Sections; ++i) {
            const K7FloatQuad y = c[i] * (x + y2[i]) - x2[i];
            x2[i] = x1[i];
            x1[i] = x;
            y2[i] = y1[i];
            y1[i] = y;
            x = y;
        }
        return x;
    }
};

// sin(pi b / 2) for b in -1 ... 1.
float halfSine(float b)
{
    const float b2 = b * b;
    return b * (1.5707948f + b2 * (-0.645921f + b2 * (0.07948767f - 0.004362476f * b2)));
}

float phaseToUnit(uint32_t phase)
{
    return float(int32_t(phase)) * (1.0f / 2147483648.0f);
}

} // namespace

void FrequencyShifter::HilbertNetwork::reset()
{
    std::memset(a, 0, sizeof(a));
    std::memset(b, 0, sizeof(b));
    quadratureDelay = 0.0f;
    bias = kShiftNetworkBias;
}

void FrequencyShifter::HilbertNetwork::step(float x, float& inPhase, float& quadrature)
{
    x += bias;
    inPhase = allpassChain(a, kChainA, x);
    // Chain A leads chain B by 90 degrees: negated, B's output lags A's by
    // 90 degrees, which puts Up above the input.
    quadrature = -quadratureDelay;
    quadratureDelay = allpassChain(b, kChainB, x);
}

void FrequencyShifter::QuadratureOscillator::setFrequency(float f)
{
    const float m = std::fabs(f);
    if (!(m >= kOscillatorMinimum))
        increment = 0;
    else if (m > kOscillatorMaximum)
        increment = kOscillatorTopIncrement;
    else
        increment = uint32_t(double(m) * 2147483648.0);
}

void FrequencyShifter::QuadratureOscillator::step(float& cosine, float& sine)
{
    phase += increment;
    const float s = halfSine(phaseToUnit(phase));
    const float t = halfSine(phaseToUnit(phase + 0x40000000u));
    cosine = 2.0f * s * s - 1.0f;
    sine = 2.0f * t * t - 1.0f;
}

FrequencyShifter::FrequencyShifter(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kFrequencyShifterParameters, ParameterCount, ParameterCount);
    FrequencyShifter::prepare(streamInfo);
}

FrequencyShifter::~FrequencyShifter() = default;

void FrequencyShifter::clearStates()
{
    m_network[0].reset();
    m_network[1].reset();
    m_previous[0] = m_previous[1] = 0.0f;
    m_dc[0] = m_dc[1] = 0.0f;
}

bool FrequencyShifter::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    clearStates();
    m_oscillator = QuadratureOscillator();
    m_dcCoefficient = kShiftDcHz * sampleRateReciprocal;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_modeInUse = ShiftMode(m_modeTarget.get());
    m_feedback.snap();
    m_mix.snap();
    return true;
}

void FrequencyShifter::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void FrequencyShifter::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Mode: m_modeTarget = spcShiftModeType.toStep(x) - spcShiftModeType.stepOffset(); break;
    case Freq: {
        QuadratureOscillator o;
        o.setFrequency(2.0f * spcShiftFreqType.toValue(x) * sampleRateReciprocal);
        m_oscillatorIncrement = o.increment;
        break;
    }
    case Feedback: m_feedback.target = kShiftFeedbackScale * x; break;
    case Mix: m_mix.target = x; break;
    default: break;
    }
}

void FrequencyShifter::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    m_oscillator.increment = m_oscillatorIncrement.get();
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        m_feedback.snap();
        m_mix.snap();
        if (m_modeInUse != ShiftMode(m_modeTarget.get())) {
            m_modeInUse = ShiftMode(m_modeTarget.get());
            clearStates();
        }
        return;
    }
    const ShiftMode wanted = ShiftMode(m_modeTarget.get());
    if (wanted != m_modeInUse && m_mix.current < kModeSwitchMix) {
        m_modeInUse = wanted;
        clearStates();
    }
    m_feedback.begin(smoothingStep);
    // While a mode change waits, the wet share fades out instead.
    const float mixGoal = wanted != m_modeInUse ? 0.0f : m_mix.target.get();
    m_mix.increment = (mixGoal - m_mix.current) * smoothingStep;
    if (std::fabs(m_mix.increment) < K7Ramp::SnapBelow) {
        m_mix.current = mixGoal;
        m_mix.increment = 0.0f;
    }
    m_network[0].bias = -m_network[0].bias;
    m_network[1].bias = -m_network[1].bias;

    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    if (m_modeInUse == ShiftMode::UpAndDown)
        renderRing(inL, inR, outL, outR, frames);
    else
        renderShift(inL, inR, outL, outR, frames);
}

void FrequencyShifter::renderShift(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    // Sign of the in-phase product per channel: the sideband kept.
    const float signL = m_modeInUse == ShiftMode::Up ? 1.0f : -1.0f;
    const float signR = m_modeInUse == ShiftMode::Down ? -1.0f : 1.0f;
    float fb = m_feedback.current;
    float mix = m_mix.current;
    const float fbStep = m_feedback.increment;
    const float mixStep = m_mix.increment;
    // The feedback, DC and oscillator states in locals: as members, which the
    // output stores might alias, they went through memory every sample.
    float previous[2] = {m_previous[0], m_previous[1]};
    float dc[2] = {m_dc[0], m_dc[1]};
    QuadratureOscillator oscillator = m_oscillator;
    HilbertLanes lanes(m_network[0], m_network[1]);
    const float biasL = m_network[0].bias;
    const float biasR = m_network[1].bias;
    float delayedL = m_network[0].quadratureDelay;
    float delayedR = m_network[1].quadratureDelay;
    // Sample i from the input (with its guard), the network's in-phase and
    // quadrature outputs and the oscillator's: shifted, freed of DC and mixed.
    auto shift = [&](int i, float xL, float xR, float pL, float qL, float pR, float qR, float c, float s) {
        const float yL = signL * s * pL + c * qL - dc[0];
        const float yR = signR * s * pR + c * qR - dc[1];
        dc[0] += yL * m_dcCoefficient;
        dc[1] += yR * m_dcCoefficient;
        previous[0] = yL;
        previous[1] = yR;
        outL[i] = xL + mix * (yL - xL);
        outR[i] = xR + mix * (yR - xR);
        mix += mixStep;
    };
    if (fb == 0.0f && fbStep == 0.0f) {
        // No feedback in this block: the network's input is the input alone
        // (fb times the last output adds a zero), so the network runs over
        // a stretch first, free of the output's recursion, and the shifting
        // follows.
        constexpr int kRun = 128;
        float p[2][kRun], q[2][kRun], cosine[kRun], sine[kRun];
        for (int start = 0; start < frames; start += kRun) {
            const int run = std::min(kRun, frames - start);
            for (int t = 0; t < run; ++t) {
                const float netL = (inL[start + t] + k7DenormalGuard) + biasL;
                const float netR = (inR[start + t] + k7DenormalGuard) + biasR;
                const K7FloatQuad y = lanes.step(K7FloatQuad{netL, netL, netR, netR});
                p[0][t] = y[0];
                q[0][t] = -delayedL;
                p[1][t] = y[2];
                q[1][t] = -delayedR;
                delayedL = y[1];
                delayedR = y[3];
            }
            // The oscillator depends on nothing but its phase: a loop of its own.
            for (int t = 0; t < run; ++t)
                oscillator.step(cosine[t], sine[t]);
            for (int t = 0; t < run; ++t)
                shift(start + t, inL[start + t] + k7DenormalGuard, inR[start + t] + k7DenormalGuard, p[0][t], q[0][t],
                      p[1][t], q[1][t], cosine[t], sine[t]);
        }
    } else {
        for (int i = 0; i < frames; ++i) {
            const float xL = inL[i] + k7DenormalGuard;
            const float xR = inR[i] + k7DenormalGuard;
            // As HilbertNetwork::step, both channels at once.
            const float netL = xL + fb * previous[0] + biasL;
            const float netR = xR + fb * previous[1] + biasR;
            const K7FloatQuad y = lanes.step(K7FloatQuad{netL, netL, netR, netR});
            const float qL = -delayedL;
            const float qR = -delayedR;
            delayedL = y[1];
            delayedR = y[3];
            float c, s;
            oscillator.step(c, s);
            shift(i, xL, xR, y[0], qL, y[2], qR, c, s);
            fb += fbStep;
        }
    }
    lanes.storeTo(m_network[0], m_network[1]);
    m_network[0].quadratureDelay = delayedL;
    m_network[1].quadratureDelay = delayedR;
    m_feedback.current = fb;
    m_mix.current = mix;
    m_previous[0] = previous[0];
    m_previous[1] = previous[1];
    m_dc[0] = dc[0];
    m_dc[1] = dc[1];
    m_oscillator = oscillator;
}

void FrequencyShifter::renderRing(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float fb = m_feedback.current;
    float mix = m_mix.current;
    const float fbStep = m_feedback.increment;
    const float mixStep = m_mix.increment;
    // The feedback, DC and oscillator states in locals: as members, which the
    // output stores might alias, they went through memory every sample.
    float previous[2] = {m_previous[0], m_previous[1]};
    float dc[2] = {m_dc[0], m_dc[1]};
    QuadratureOscillator oscillator = m_oscillator;
    for (int i = 0; i < frames; ++i) {
        const float xL = inL[i] + k7DenormalGuard;
        const float xR = inR[i] + k7DenormalGuard;
        float c, s;
        oscillator.step(c, s);
        const float yL = c * (fb * previous[0] + 2.0f * xL) - dc[0];
        const float yR = c * (fb * previous[1] + 2.0f * xR) - dc[1];
        dc[0] += yL * m_dcCoefficient;
        dc[1] += yR * m_dcCoefficient;
        previous[0] = yL;
        previous[1] = yR;
        const float level = 1.0f - kRingFeedbackLoss * fb;
        outL[i] = xL + mix * (level * yL - xL);
        outR[i] = xR + mix * (level * yR - xR);
        fb += fbStep;
        mix += mixStep;
    }
    m_feedback.current = fb;
    m_mix.current = mix;
    m_previous[0] = previous[0];
    m_previous[1] = previous[1];
    m_dc[0] = dc[0];
    m_dc[1] = dc[1];
    m_oscillator = oscillator;
    // The networks are kept moving so that a return to shifting starts from
    // a settled state.
    float p, q;
    m_network[0].step(0.0f, p, q);
    m_network[1].step(0.0f, p, q);
}
