#include "dynamics/Gate.h"

#include "dynamics/DynamicsParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kGateParameters[] = {
    {0, "Thresh", 0, 0.5f, "Threshold", &dynThreshold60Type, nullptr, 0},
    {1, "Attack", 0, 0.0f, "Attack", &dynAttack1Type, nullptr, 0},
    {2, "Hold", 0, 0.5f, "Hold", &dynTime10Type, nullptr, 0},
    {3, "Release", 0, 0.25f, "Release", &dynTime10Type, nullptr, 0},
    {4, "Range", 0, 1.0f, "Range", &dynKneeType, nullptr, 0},
    {5, "Highpass", 0, 0.0f, "Highpass", &dynGateHighpassType, nullptr, 0},
    {6, "Lowpass", 0, 1.0f, "Lowpass", &dynGateLowpassType, nullptr, 0},
    {7, "KeyFilter", 0, 0.0f, "Key Filter", &dynGateKeyFilterType, nullptr, 0},
};
static_assert(sizeof(kGateParameters) / sizeof(kGateParameters[0]) == Gate::ParameterCount,
              "one row per parameter");

// The quietest level the gate closes (or ducks) to: -160 dB, never 0, so
// the gain stays a normal number.
constexpr float kGateFloor = 1e-8f;

} // namespace

Gate::Gate(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kGateParameters, ParameterCount, ParameterCount);
    Gate::prepare(streamInfo);
}

Gate::~Gate() = default;

bool Gate::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (KeyChannel& k : m_key) {
        k.band = k.low = 0.0f;
        k.crossover.reset();
    }
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_rampFlag.clear();
    m_open.snap();
    m_closed.snap();
    m_listen.snap();
    // The gate starts closed, at its closed level: silent for a gate, at
    // full level for a ducker, which would otherwise fade in after every
    // prepare.
    m_gain = m_closed.current;
    m_holdCounter = 0;
    m_state.store(Closed, std::memory_order_relaxed);
    m_crossoverCurrent = -1.0f; // tunes the key crossovers at the next block
    return true;
}

void Gate::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Gate::apply(int index)
{
    const float x = getParameter(index);
    const float fs = sampleRate;
    switch (index) {
    case Thresh: m_threshold = std::pow(10.0f, dynThreshold60Type.toValue(x) / 20.0f); break;
    case Attack:
        m_attackCoefficient = x < 0.001f ? 1.0f : 1.0f - std::exp(-1.0f / (dynAttack1Type.toValue(x) * fs));
        break;
    case Release: m_releaseCoefficient = 1.0f - std::exp(-1.0f / (dynTime10Type.toValue(x) * fs)); break;
    case Hold: m_holdLength = int(dynTime10Type.toValue(x) * fs); break;
    case Range: applyRange(); break;
    case Highpass: m_crossoverTarget = 2.0f * dynGateHighpassType.toValue(x) / fs; break;
    case Lowpass:
        // At the top the key low-pass is open: the key passes unchanged.
        m_lowpassCoefficient = x > 0.999f ? 1.0f : k7ShapeParameter(dynGateLowpassType.toValue(x) / fs);
        break;
    case KeyFilter: {
        const int mode = std::min(std::max(dynGateKeyFilterType.toStep(x), int(KeyOut)), int(KeyListen));
        m_keyMode = mode;
        m_listen.target = mode == KeyListen ? 1.0f : 0.0f;
        m_rampFlag.raise();
        break;
    }
    default: break;
    }
}

void Gate::applyRange()
{
    // c = 2x - 1: above 0 the closed level falls to (1 - c)^2 (a gate),
    // below 0 the open level falls to (1 + c)^2 (a ducker).
    const float c = 2.0f * getParameter(Range) - 1.0f;
    if (c > 0.0f) {
        m_open.target = 1.0f;
        m_closed.target = std::max((1.0f - c) * (1.0f - c), kGateFloor);
    } else {
        m_closed.target = 1.0f;
        m_open.target = std::max((1.0f + c) * (1.0f + c), kGateFloor);
    }
    m_rampFlag.raise();
}

void Gate::rest(int frames)
{
    // Silence with the tail spent: the levels land on their targets, and
    // the gain goes where the hold and the release would have taken it.
    m_open.snap();
    m_closed.snap();
    m_listen.snap();
    const float closed = m_closed.current;
    if (m_holdCounter > frames) {
        m_holdCounter -= frames;
    } else {
        const int n = frames - m_holdCounter;
        m_holdCounter = 0;
        if (m_gain != closed) {
            const float k = closed > m_gain ? m_attackCoefficient.get() : m_releaseCoefficient.get();
            m_gain = closed + std::pow(1.0f - k, float(n)) * (m_gain - closed);
            if (m_gain - closed < kGateFloor)
                m_gain = closed;
        }
    }
    m_state.store(m_holdCounter > 0 ? Holding : Closed, std::memory_order_relaxed);
}

void Gate::tuneKeyFilter()
{
    const float target = m_crossoverTarget;
    if (target == m_crossoverCurrent)
        return;
    m_crossoverCurrent = target;
    for (KeyChannel& k : m_key)
        k.crossover.setFrequency(target);
}

void Gate::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        rest(frames);
        return;
    }
    m_holdCounter = std::min(m_holdCounter, m_holdLength.get());
    tuneKeyFilter();
    if (m_rampFlag.take()) {
        // Every ramp begins, whatever the one before answered.
        bool moving = m_open.begin(smoothingStep);
        moving |= m_closed.begin(smoothingStep);
        moving |= m_listen.begin(smoothingStep);
        if (moving)
            m_rampFlag.raise();
    }

    bool triggered;
    const int mode = m_keyMode;
    if (m_listen.increment != 0.0f) {
        // Fading to or from the key: the key filter runs in every mode.
        triggered = mode == KeyOut ? render<KeyOut, true>(in, out, frames, offset)
                                   : render<KeyIn, true>(in, out, frames, offset);
    } else if (mode == KeyListen) {
        triggered = render<KeyListen, false>(in, out, frames, offset);
    } else if (mode == KeyIn) {
        triggered = render<KeyIn, false>(in, out, frames, offset);
    } else {
        triggered = render<KeyOut, false>(in, out, frames, offset);
        // The key filter waits, emptied, for the next time it is used.
        for (KeyChannel& k : m_key) {
            k.band = k.low = 0.0f;
            k.crossover.step(0.0);
        }
    }
    m_state.store(triggered ? Triggered : m_holdCounter > 0 ? Holding : Closed, std::memory_order_relaxed);
}

// mode: where the detector's key comes from (the input, or the key filter)
// and, without a fade, what is played; fading: the key filter runs and the
// output fades between the gated input and the key.
template <int mode, bool fading>
bool Gate::render(float** in, float** out, int frames, int offset)
{
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    const float threshold = m_threshold;
    const float attackKeep = 1.0f - m_attackCoefficient;
    const float releaseKeep = 1.0f - m_releaseCoefficient;
    const int holdLength = m_holdLength;
    const float lowpass = m_lowpassCoefficient;
    float open = m_open.current, closed = m_closed.current, listen = m_listen.current;
    const float openStep = m_open.increment, closedStep = m_closed.increment;
    const float listenStep = m_listen.increment;
    float e = m_gain;
    int hold = m_holdCounter;
    bool triggered = false;
    KeyChannel& kL = m_key[0];
    KeyChannel& kR = m_key[1];
    for (int i = 0; i < frames; ++i) {
        const float l = inL[i];
        const float r = inR[i];
        float keyL = l, keyR = r;
        if (mode != KeyOut || fading) {
            // A state-variable low-pass (damping 1), then the crossover's
            // high band: the key is the band between Highpass and Lowpass.
            kL.band += lowpass * (l + k7DenormalGuard - kL.band - kL.low);
            kL.low += lowpass * kL.band;
            kR.band += lowpass * (r + k7DenormalGuard - kR.band - kR.low);
            kR.low += lowpass * kR.band;
            keyL = float(kL.crossover.step(kL.low).high);
            keyR = float(kR.crossover.step(kR.low).high);
        }
        const float detected = mode == KeyOut ? std::max(std::fabs(l), std::fabs(r))
                                              : std::max(std::fabs(keyL), std::fabs(keyR));
        // e moves (1 - k) of the way closer to its level: written from the
        // level, so that a coefficient of 1 lands on it exactly.
        if (detected > threshold) {
            e = open + attackKeep * (e - open);
            hold = holdLength;
            triggered = true;
        } else if (hold != 0) {
            --hold;
            e = open + attackKeep * (e - open);
        } else {
            e = closed + releaseKeep * (e - closed);
        }
        open += openStep;
        closed += closedStep;
        if (fading) {
            listen += listenStep;
            outL[i] = l * e + listen * (keyL - l * e);
            outR[i] = r * e + listen * (keyR - r * e);
        } else if (mode == KeyListen) {
            outL[i] = keyL;
            outR[i] = keyR;
        } else {
            outL[i] = l * e;
            outR[i] = r * e;
        }
    }
    m_open.current = open;
    m_closed.current = closed;
    m_listen.current = listen;
    m_gain = e;
    m_holdCounter = hold;
    return triggered;
}

const void* Gate::getData(int id, int& length)
{
    if (id == StateData) {
        m_stateAnswer = m_state.load(std::memory_order_relaxed);
        length = int(sizeof m_stateAnswer);
        return &m_stateAnswer;
    }
    return K7Effect::getData(id, length);
}
