#pragma once
// What a scripted controller's MIDI dispatch reads, frozen: the enabled
// groups and controls of the personality with their numbers and suppress
// flags, the navigation and transport numbers, the note-map rules, and the
// switches that gate them (the three locks, whether pads are remapped).
//
// Why a copy: the controller's copy of the personality's objects
// (PersonalityMirror) belongs to the GUI thread, and a personality may
// rewrite a cc list or its note map at any time (the copy follows: a write
// replaces the list's storage) while its device sends; reading the objects
// on the MIDI input thread would read freed memory. So the controller
// builds a new table on the GUI thread whenever any of this changes and
// hands it over as the engine's lists are handed to the audio thread
// (PublishedCopy: published with an atomic exchange, adopted by the MIDI
// thread at the start of a batch, freed on the GUI thread only once the
// MIDI thread has adopted a later one). A published table never changes.
//
// The tables point at the copy's objects only to name them to the
// controller's DeviceValueMailbox (which hands their values on to
// valueChangedFromDevice on the GUI thread), to emit the transport's
// buttonPressed and buttonReleased, and to press and release navigation
// buttons, whose flags are atomics. The objects outlive every table: the
// controller owns the copy, and the client frees a controller only after
// the MIDI thread has left it. Signals emitted on the MIDI thread reach the
// personality's host queued, from the GUI thread.
//
// Built on the GUI thread; the handlers run on the MIDI input thread and
// neither lock nor allocate.

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceValueMailbox.h"
#include "controller/Tactilink/NumberList.h"
#include "controller/Tactilink/PersonalityParts.h"

#include <cstdint>
#include <vector>

class qelMidiInDevice;
class qelMidiMessage;

namespace qel::Tactilink::Scripted {

struct DispatchTable
{
    using ValueKind = DeviceValueMailbox::Kind;
    struct GroupEntry
    {
        ControlGroup* object = nullptr;
        NumberList cc;
        bool suppress = false;
        ValueKind kind = ValueKind::Absolute;
    };
    struct ControlEntry
    {
        Control* object = nullptr;
        uint8_t cc = 0;
        bool suppress = false;
        ValueKind kind = ValueKind::Absolute;
    };

    /// Enabled ones only, in the personality's order.
    std::vector<GroupEntry> groups;
    std::vector<ControlEntry> controls;
    Navigation* navigation = nullptr;
    Navigation::Numbers navigationNumbers{};
    Transport* transport = nullptr;
    Transport::Numbers transportNumbers{};
    /// The NoteMap entries of the note map, in order.
    std::vector<NoteMap::Rule> noteRules;
    /// A NoteSubstitution is there and pads are remapped (the factory's
    /// AutomaticDrumPadMappingSupported and the user's
    /// AutomaticDrumPadMapping both on).
    bool substitutes = false;
    /// The input whose notes are remapped, as the device that delivers its
    /// batches; null: every input.
    const qelMidiInDevice* substitutionPort = nullptr;
    bool controlsLocked = false;
    bool transportLocked = false;
    bool navigationLocked = false;

    // MIDI input thread. Each takes a control change of at least three
    // bytes and answers whether it handled it.

    /// The first group that holds the number gets the value for the
    /// member of that index, through `values`; a suppressing group empties
    /// the message.
    bool handleControlGroupMessage(qelMidiMessage& message, DeviceValueMailbox& values) const;
    /// The same over the single controls.
    bool handleControlMessage(qelMidiMessage& message, DeviceValueMailbox& values) const;
    /// A navigation button: a value above 0 presses it, 0 releases it.
    bool handleNavigationMessage(const qelMidiMessage& message) const;
    /// A transport button: 127 presses, 0 releases, anything else is
    /// taken silently.
    bool handleTransportMessage(const qelMidiMessage& message) const;
    /// Rewrites a note message of at least three bytes by the first rule
    /// that takes it; no rule, no change.
    void substituteNote(uint8_t& status, uint8_t& note, uint8_t& velocity) const;
};

} // namespace qel::Tactilink::Scripted
