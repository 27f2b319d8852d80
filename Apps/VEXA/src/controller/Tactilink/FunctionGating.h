#pragma once
// Whether a control group's function may act on a device value at all: an
// audio instrument has no knob parameters and plays no MIDI, and the MIDI
// processors' knobs mean nothing while the processors are off.
//
// | groupFunction                               | available when                  |
// | InstrumentParameters                        | not an audio instrument         |
// | Arpeggiator, ChordPlayer, PhrasePlayer      | that, and the processors are on |
// | SmartKnobs, keyboard area                   | as InstrumentParameters         |
// | SmartKnobs, a processor area                | as Arpeggiator                  |
// | SmartKnobs in another area; every other one | always                          |
//
// FunctionGating keeps what the test reads: the current instrument's
// audio flag (from its "DSPType"; the flag is also written to
// "/Client/BlockMidiNotesPitchModulation", which keeps notes from an audio
// instrument), the processors' "On" switch and the view area, which the
// controller's state reactions set.
//
// GUI thread (the state map's owner).

#include "StateMap/Property.h"

#include <QString>

class StateMap;

namespace qel::Tactilink {

/// The numbering of a Display's ViewArea.
enum class ViewArea : int {
    Default = 0,
    OnScreenKeyboard = 1,
    Effects = 2,
    ChordPlayer = 3,
    Arpeggiator = 4,
    PhrasePlayer = 5,
};

class FunctionGating : private Property::Observer
{
public:
    /// Watches the processors' switch and the preview instrument in `map`
    /// (may be null: nothing is watched).
    explicit FunctionGating(StateMap* map);
    ~FunctionGating() override;

    /// `groupFunction`: a ControlGroup::GroupFunction value.
    bool isGroupFunctionAvailable(int groupFunction) const;

    bool isAudioInstrument() const { return m_audioInstrument; }
    bool midiProcessorOn() const { return m_midiProcessorOn; }
    ViewArea viewArea() const { return m_viewArea; }
    /// Set by the controller's state reactions.
    void setViewArea(ViewArea area) { m_viewArea = area; }

    /// The audio flag from the "DSPType" of instrument `id`; an empty id,
    /// or a type without a value, leaves it as it is.
    void updateAudioInstrumentFlag(const QString& id);
    /// The preview instrument's file changed: the flag follows the preview
    /// while one is shown, else the edited clip's instrument.
    void onPreviewInstrumentChanged();

private:
    void translatorChanged(Property* property, Translator* translator) override;
    void stateChanged(Property* property) override;
    /// The instrument id of the edited clip; empty when there is none.
    QString editedInstrumentId() const;

    StateMap* m_map;
    qel::refptr<Property> m_midiProcessorSwitch;
    qel::refptr<Property> m_previewXml;
    qel::refptr<Property> m_blockMidiNotes;
    QString m_lastPreviewXml;
    bool m_audioInstrument = false;
    bool m_midiProcessorOn = false;
    ViewArea m_viewArea = ViewArea::OnScreenKeyboard;
};

} // namespace qel::Tactilink
