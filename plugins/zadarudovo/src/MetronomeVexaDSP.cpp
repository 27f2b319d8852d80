/*
 * Turns the metronome's six states into the settings of its click. A state change is posted on the
 * GUI thread; the next render takes what was posted, passes all six values to the algorithm
 * through apply, and only then produces its segment. A new stream prepares the algorithm first and
 * then applies every value again.
 */
#include "MetronomeVexaDSP.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <iterator>

namespace {

/// The settings after "On", normalised, shown as 0 .. 100 %.
struct PercentState
{
    const char* name;
    float initial;
};
const PercentState kPercentStates[] = {
    {"Level", 0.5f}, {"Decay", 0.5f}, {"Pitch", 0.5f}, {"AccentPitch", 0.5f}, {"Accent", 0.2f},
};
// Indexed by metronome::Parameter, so the order must match the enum and the values must agree with
// the rows above. The base class keeps a reference to this array, which therefore has to outlive
// every instance.
const float kMetronomeInitialValues[] = {0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.2f};

} // namespace

MetronomeVexaDSP::MetronomeVexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                                   qvStreamInfo* info)
    : ParameterDSP(parent, name, map, typeName, info, Input::Ignored, kMetronomeInitialValues), m_algo(info)
{
    static_assert(std::size(kPercentStates) == metronome::ParameterCount - 1, "one row per setting");
    static_assert(std::size(kMetronomeInitialValues) == metronome::ParameterCount, "one value per parameter");
    m_states[metronome::On] =
        addState("On", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Observe | Listed);
    for (int i = metronome::Level; i < metronome::ParameterCount; ++i) {
        const PercentState& s = kPercentStates[i - metronome::Level];
        m_states[i] = addState(s.name,
                               NormalizedFloatTranslator::createInitialState(s.initial, s.initial, 0.0f, 100.0f, 0.0f,
                                                                             "%.2f %%", NormalizedCurve::Linear),
                               Observe | Listed);
    }
    // Values a restored session holds reach the click as well.
    notifyStates(false);
}

MetronomeVexaDSP::~MetronomeVexaDSP() = default;

void MetronomeVexaDSP::stateChanged(Property* property)
{
    post(property);
}

bool MetronomeVexaDSP::prepareStream(qvStreamInfo* info)
{
    // Must precede applyAll, since the decay and click periods are computed from the sample rate.
    // A refused stream leaves the settings as they were.
    if (!m_algo.prepare(info))
        return false;
    applyAll();
    return true;
}

void MetronomeVexaDSP::render(float**, float** out, int frames, unsigned& flags, int offset)
{
    applyPosted();
    m_algo.process(out, frames, flags, offset);
}

void MetronomeVexaDSP::apply(const float (&values)[metronome::ParameterCount])
{
    // In the order of the states: the accent's period derives from the
    // normal one.
    m_algo.setOn(values[metronome::On] >= 0.5f);
    // Replaces the gain setOn has just derived from the previous level: 0.5 gives 0.25 when on, 0
    // when off.
    m_algo.setLevel(values[metronome::Level]);
    m_algo.setDecay(values[metronome::Decay]);
    m_algo.setPitch(values[metronome::Pitch]);
    m_algo.setAccentPitch(values[metronome::AccentPitch]);
    m_algo.setAccent(values[metronome::Accent]);
}
