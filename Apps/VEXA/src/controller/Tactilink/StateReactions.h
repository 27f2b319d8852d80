#pragma once
// What a scripted controller follows of the program's state: the states it
// holds (taken in a fixed order when it is made, most of them observed),
// which of them a changed property is, and the readings it keeps of some
// (the view the user is in, the session being ready).
//
// The controller takes the states in StateRef order, the edited and the
// selected clip's instrument right after "SelectedClip"'s row; observing a
// state that has a value reports it at once, so the reactions already run,
// in this order, while the controller is being made. Reactions live in the
// controller (its stateChanged); this class only holds and matches.
//
// | state                                        | observed | the controller's reaction          |
// |----------------------------------------------|----------|------------------------------------|
// | "/Client/TactilinkLock..." (three)           | yes      | its dispatch table's lock flags    |
// | Arranger "RecordTrigger"                     | no       | (written by transport buttons)     |
// | Arranger "Record", "PlayCued"                | yes      | TempoSync's active                 |
// | Arranger "StopAll"                           | yes      | none (written by transport)        |
// | factory "CurrentTactilinkBankSize"           | no       | (read by the bank operations)      |
// | factory "CurrentTactilinkBankPosition"       | yes      | mixer groups re-bound              |
// | Arranger "EditClip", "SelectedClip"          | yes      | the clip instrument states follow  |
// | the preview instrument's "InstrumentXml"     | yes      | the audio-instrument flag          |
// | the edited clip's "InstrumentId"             | yes      | instrument groups re-bound         |
// | the selected clip's "InstrumentId"           | yes      | none                               |
// | factory "KnobParameters", "ReverbParameters" | yes      | effect groups re-bound             |
// | factory "AutomaticDrumPadMappingSupported"   | yes      | none (read by the dispatch)        |
// | "/Client/GUI/AutomaticDrumPadMapping"        | yes      | NoteSubstitution's active          |
// | GUI "ViewSpace", "Scripted/SoundComponent",  | yes      | the view area                      |
// |   "/Client/MIDIProcessor/Processor"          |          |                                    |
// | "/Client/MIDIProcessor/On"                   | yes      | the processors' switch (gating)    |
// | "/Client/Session/Busy"                       | yes      | session ready                      |
// | "/Client/Mixer/Channels"                     | yes      | everything re-bound, instruments   |
// |                                              |          |   of the channels watched          |
// | "/Client/BlockMidiNotesPitchModulation"      | no       | (written by the gating)            |
// | "/Client/Conductor/Tempo"                    | yes      | TempoSync's bpm, the clock         |
// | the controller's "ResetSoftTakeOver"         | yes      | soft takeover reset                |
//
// Besides these: the "/Instrument1" state of every mixer channel but
// "Preview" (watched; a change renames the group members on that
// channel).
//
// GUI thread (the state map's owner); no locks.

#include "StateMap/Property.h"

#include <array>
#include <vector>

class StateMap;

namespace qel::Tactilink {

/// The states a scripted controller holds, in the order it takes them.
enum class StateRef : int {
    LockControls,
    LockTransport,
    LockNavigation,
    RecordTrigger,
    Record,
    StopAll,
    PlayCued,
    BankSize,
    BankPosition,
    EditClip,
    SelectedClip,
    PreviewInstrumentXml,
    /// "/Client/Arranger/Clips/" + the edited clip + "/InstrumentId"; held
    /// by the controller's feedback, which names the current instrument.
    CurrentInstrument,
    /// The same for the selected clip.
    SelectedClipInstrument,
    KnobParameters,
    ReverbParameters,
    DrumPadMappingSupported,
    DrumPadMapping,
    ViewSpace,
    MidiProcessor,
    SoundComponent,
    MidiProcessorOn,
    SessionBusy,
    MixerChannels,
    BlockMidiNotes,
    Tempo,
    ResetSoftTakeOver,
};
inline constexpr int kStateRefCount = int(StateRef::ResetSoftTakeOver) + 1;

/// What a changed property is to the controller, in the order the
/// controller asks: a state it holds twice is what comes first here.
enum class StateRole {
    ChannelInstrument,
    EditClip,
    CurrentInstrument,
    PreviewInstrumentXml,
    SelectedClip,
    SelectedClipInstrument,
    MixerChannels,
    Record,
    PlayCued,
    StopAll,
    ViewSpace,
    MidiProcessor,
    SoundComponent,
    EffectParameters,
    DrumPadMapping,
    DrumPadMappingSupported,
    BankPosition,
    InstrumentDisplayName,
    Tempo,
    Lock,
    MidiProcessorOn,
    ResetSoftTakeOver,
    SessionBusy,
    /// None of the controller's.
    Other,
};

/// The views the user switches between ("/Client/GUI/ViewSpace") that
/// have areas of their own.
inline constexpr int kSoundViewSpace = 1;
inline constexpr int kPlayViewSpace = 2;

/// The area of the program in view for a personality's Display (its
/// ViewArea numbers): the on-screen keyboard's sound page with the
/// instrument (sound component 0) or the effects (1); the MIDI processors'
/// page with the chord player (processor 0), the phrase player (1) or the
/// arpeggiator (2); anything else the default area.
int viewAreaFor(int viewSpace, int soundComponent, int midiProcessor);

class ControllerStates
{
public:
    /// The path of a state taken from the map; null for the clip
    /// instruments and the controller's own state.
    static const char* path(StateRef ref);
    /// Whether the controller observes it.
    static bool isObserved(StateRef ref);

    Property* get(StateRef ref) const { return m_refs[size_t(ref)].get(); }
    /// The "/Instrument1" states of the channels, in channel order.
    std::vector<qel::refptr<Property>>& channelInstruments() { return m_channelInstruments; }
    const std::vector<qel::refptr<Property>>& channelInstruments() const { return m_channelInstruments; }

    /// What `property` is; the edited clip's instrument and its display name
    /// are held by the controller's feedback and given here (may be null).
    StateRole roleOf(const Property* property, const Property* currentInstrument,
                     const Property* displayName) const;
    /// The slot of `ref`, for registering it as one the controller keeps.
    const qel::refptr<Property>* slot(StateRef ref) const { return &m_refs[size_t(ref)]; }
    qel::refptr<Property>& slot(StateRef ref) { return m_refs[size_t(ref)]; }

    // Readings kept by the reactions; -1 = not read yet.
    int viewSpace = -1;
    int soundComponent = -1;
    int midiProcessor = -1;
    int channelCount = 0;
    bool sessionReady = false;

private:
    bool is(const Property* property, StateRef ref) const { return property == get(ref); }

    std::array<qel::refptr<Property>, kStateRefCount> m_refs;
    std::vector<qel::refptr<Property>> m_channelInstruments;
};

} // namespace qel::Tactilink
