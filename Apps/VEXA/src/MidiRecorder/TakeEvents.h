#pragma once
// What the recorder and the take merger both read in the events of a take:
// the note kinds and the controllers a take keeps besides notes and pitch
// bend.

#include "dsp/SequencerEvent.h"

#include <cstdint>

namespace takeevents {

constexpr int32_t kModulation = 1;
constexpr int32_t kSustain = 64;

/// A note-on with a velocity.
inline bool isNoteOn(const SequencerEvent& e)
{
    return e.status == uint8_t(MidiStatus::NoteOn) && e.data2 > 0;
}

/// A note-off, or a note-on with velocity 0.
inline bool isNoteOff(const SequencerEvent& e)
{
    return e.status == uint8_t(MidiStatus::NoteOff) || (e.status == uint8_t(MidiStatus::NoteOn) && e.data2 == 0);
}

} // namespace takeevents
