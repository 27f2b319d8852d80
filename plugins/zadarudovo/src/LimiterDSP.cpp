#include "LimiterDSP.h"

#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

/// A normalised parameter state: its initial value and what the text shows
/// (minimum + value x (maximum - minimum)).
struct LevelState
{
    const char* name;
    float initial;
    float minimum;
    float maximum;
    const char* format;
};

// Threshold -1.5 dB, knee 0.8 dB, no make-up, release 30 ms.
const LevelState kLevelStates[] = {
    {"Threshold", 0.9625f, -40.0f, 0.0f, "%.1f dB"},
    {"SoftKnee", 0.037f, 0.1f, 20.1f, "%.1f dB"},
    {"MakeUpGain", 0.0f, 0.0f, 40.0f, "%.1f dB"},
    {"Release", 0.15f, 0.001f, 199.999f, "%.0f ms"},
};
const float kLimiterInitialValues[] = {0.9625f, 0.037f, 0.0f, 0.15f, 1.0f};

// The meter shows the reduction up to 8 dB and falls by 0.08 per idle pass
// (the mixer's 40 ms tick: from full scale to nothing in half a second).
constexpr float kMeterFullScaleDb = 8.0f;
constexpr float kMeterFall = 0.08f;

} // namespace

QEL_PAUSE_HOOK_DEFINE(LimiterPausePoint);

LimiterDSP::LimiterDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                       qvStreamInfo* info)
    : ParameterDSP(parent, name, map, typeName, info, Input::Read, kLimiterInitialValues),
      m_algo(info, MasterLimiterAlgo::Settings())
{
    static_assert(std::size(kLevelStates) == limiter::Activation, "one row per level parameter");
    static_assert(std::size(kLimiterInitialValues) == limiter::ParameterCount, "one value per parameter");
    for (int i = 0; i < limiter::Activation; ++i) {
        const LevelState& s = kLevelStates[i];
        m_states[i] = addState(s.name,
                               NormalizedFloatTranslator::createInitialState(s.initial, s.initial, s.minimum, s.maximum,
                                                                             0.0f, s.format, NormalizedCurve::Linear),
                               Observe | Listed);
    }
    m_states[limiter::Activation] =
        addState("Activation", TwoStateTranslator::createInitialState(true, true, "Off", "On"), Observe | Listed);
    m_gainReduction = addState("GainReduction", MeterTranslator::createInitialState(), 0);
    // Values a restored session holds reach the algorithm as well.
    notifyStates(false);
}

LimiterDSP::~LimiterDSP() = default;

void LimiterDSP::stateChanged(Property* property)
{
    float value = 0.0f;
    if (post(property, &value) != limiter::Activation)
        return;
    // After the value: the audio thread that sees the request sees it too.
    const bool on = value >= 0.5f;
    if (on && !m_activeShown)
        m_restartsRequested.fetch_add(1, std::memory_order_release);
    m_activeShown = on;
}

void LimiterDSP::idle()
{
    const float reading =
        std::clamp(-MasterLimiterAlgo::toDb(m_reduction.load(std::memory_order_relaxed)) / kMeterFullScaleDb, 0.0f,
                   1.0f);
    m_meterLevel = reading >= m_meterLevel ? reading : std::max(0.0f, m_meterLevel - kMeterFall);
    auto* meter = m_gainReduction ? qobject_cast<MeterTranslator*>(m_gainReduction->translator()) : nullptr;
    // The meter holds a byte: only a change of it is written.
    if (meter && std::lround(meter->value() * 255.0f) != std::lround(m_meterLevel * 255.0f))
        meter->setValue(m_meterLevel, 0, 0);
}

bool LimiterDSP::prepareStream(qvStreamInfo* info)
{
    if (!m_algo.prepare(info))
        return false;
    applyAll();
    return true;
}

void LimiterDSP::render(float** in, float** out, int frames, unsigned& flags, int)
{
    // The request first: the value posted before it is then in this take.
    const unsigned restarts = m_restartsRequested.load(std::memory_order_acquire);
    applyPosted();
    if (restarts != m_restartsDone) {
        m_restartsDone = restarts;
        m_algo.restart();
    }
    Pause::pass(LimiterPausePoint::RequestsTaken, this);
    m_algo.process(in, out, frames, flags);
    m_reduction.store(m_algo.gainReduction(), std::memory_order_relaxed);
}

void LimiterDSP::renderUnprepared(float** in, float** out, int frames)
{
    // Without an input there is nothing to pass on, and an unprepared DSP
    // writes nothing of its own.
    if (!in)
        return;
    const float ceiling = m_algo.ceiling();
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < frames; ++i) {
            const float v = in[c][i];
            out[c][i] = v == v ? std::clamp(v, -ceiling, ceiling) : 0.0f;
        }
    }
}

void LimiterDSP::apply(const float (&values)[limiter::ParameterCount])
{
    m_algo.setThreshold(40.0f * values[limiter::Threshold] - 40.0f);
    m_algo.setKnee(20.0f * values[limiter::SoftKnee] + 0.1f);
    m_algo.setMakeup(40.0f * values[limiter::MakeUpGain]);
    m_algo.setRelease(199.999f * values[limiter::Release] + 0.001f);
    m_algo.setActive(values[limiter::Activation] >= 0.5f);
}
