#include "MetronomeVexaDSP.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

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
const float kMetronomeInitialValues[] = {0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.2f};

} // namespace

MetronomeVexaDSP::MetronomeVexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                                   qvStreamInfo* info)
    : ZadarudovoDSP(parent, name, map, typeName, info, Input::Ignored), m_algo(info), m_inbox(kMetronomeInitialValues)
{
    static_assert(sizeof(kPercentStates) / sizeof(kPercentStates[0]) == ParameterCount - 1, "one row per setting");
    static_assert(sizeof(kMetronomeInitialValues) / sizeof(kMetronomeInitialValues[0]) == ParameterCount, "one value per parameter");
    m_states[On] = addState("On", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Observe | Listed);
    for (int i = Level; i < ParameterCount; ++i) {
        const PercentState& s = kPercentStates[i - Level];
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
    if (!property)
        return;
    for (int i = 0; i < ParameterCount; ++i) {
        if (property == m_states[i].get()) {
            m_inbox.post(i, controllerValue(property, kMetronomeInitialValues[i]));
            return;
        }
    }
}

bool MetronomeVexaDSP::prepareStream(qvStreamInfo* info)
{
    if (!m_algo.prepare(info))
        return false;
    float values[ParameterCount];
    m_inbox.takeAll(values);
    apply(values);
    return true;
}

void MetronomeVexaDSP::render(float**, float** out, int frames, unsigned& flags, int offset)
{
    float values[ParameterCount];
    if (m_inbox.take(values))
        apply(values);
    m_algo.process(out, frames, flags, offset);
}

void MetronomeVexaDSP::apply(const float (&values)[ParameterCount])
{
    // In the order of the states: the accent's period derives from the
    // normal one.
    m_algo.setOn(values[On] >= 0.5f);
    m_algo.setLevel(values[Level]);
    m_algo.setDecay(values[Decay]);
    m_algo.setPitch(values[Pitch]);
    m_algo.setAccentPitch(values[AccentPitch]);
    m_algo.setAccent(values[Accent]);
}
