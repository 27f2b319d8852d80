#pragma once
// Keeps the factory's two lists that the effect knobs read
// ("/Client/TactilinkFactory/KnobParameters" for the FX functions,
// "ReverbParameters" for the reverb places) following the current channel
// ("/Client/Mixer/CurrentStandardMixerChannelID", the channel of the
// instrument being edited, or the preview channel):
//   KnobParameters    every parameter of the channel's insert effects, slot
//                     by slot (Instrument2 to Instrument7), each effect's in
//                     the order its DSP lists them;
//   ReverbParameters  the channel's send levels to the auxiliary (reverb)
//                     channels, "AUX1-1", "AUX1-2", "AUX2-1", ...
// A parameter is a state of the effect's "DSP" node that a knob can drive
// (a normalised float, a switch, a list or a DSP parameter; the patch name
// is not one). A channel with no effects, or no current channel, gives
// empty lists.
//
// It watches the current channel, that channel's effect slots and each
// effect's list of DSP states, and writes a list only when it changed
// (each write re-binds the effect knobs of every controller).
//
// GUI thread (the state map's owner).

#include "StateMap/Property.h"

#include <QStringList>

#include <string>
#include <vector>

class StateMap;

namespace qel::Tactilink {

class EffectParameterLists : public Property::Observer
{
public:
    /// Fills `knobs` and `reverbs` (the factory's states) from `map`.
    EffectParameterLists(StateMap* map, Property* knobs, Property* reverbs);
    ~EffectParameterLists() override;
    EffectParameterLists(const EffectParameterLists&) = delete;
    EffectParameterLists& operator=(const EffectParameterLists&) = delete;

    void translatorChanged(Property* property, Translator* translator) override;
    void stateChanged(Property* property) override;

    /// Both lists afresh from the states now.
    void refresh();

    /// The lists for `channel` as they stand, without writing them.
    QStringList knobParameters(const QString& channel);
    QStringList reverbParameters(const QString& channel);

private:
    /// The state at `path`, observed from now on.
    void watch(const std::string& path, std::vector<qel::refptr<Property>>& watched);

    StateMap* m_map;
    qel::refptr<Property> m_knobs;
    qel::refptr<Property> m_reverbs;
    qel::refptr<Property> m_currentChannel;
    /// The slots of the current channel and its effects' lists of states.
    std::vector<qel::refptr<Property>> m_watched;
    bool m_refreshing = false;
};

} // namespace qel::Tactilink
