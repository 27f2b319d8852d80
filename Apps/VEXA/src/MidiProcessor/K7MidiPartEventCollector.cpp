/*
 * Translates engine event records into timed sequencer events while tracking which notes are held.
 * Each record is sorted by its kind byte; notes are shifted and range-checked, then both appended
 * to the list and entered in or taken from the held notes. Releasing happens in two steps:
 * note-offs are appended and the held list is only marked stale, and a later clearEvents(true)
 * empties it.
 */
#include "MidiProcessor/K7MidiPartEventCollector.h"

namespace {

// Kind bytes of the engine event records the tracker reports.
constexpr uint8_t kEngineNote = 0x10;
constexpr uint8_t kEngineNoteAlt = 0x60;
constexpr uint8_t kNoteOff = 0x80;
// In these records 0x90 ends a note, unlike in MIDI, where it is the note-on status.
constexpr uint8_t kNoteOffAlt = 0x90;
constexpr uint8_t kController = 0xB0;
constexpr uint8_t kPitchBend = 0xE0;
constexpr int kAllSoundOff = 120;
constexpr int kAllNotesOff = 123;

} // namespace

K7MidiPartEventCollector::K7MidiPartEventCollector()
{
    m_events.reserve(Capacity);
}

void K7MidiPartEventCollector::trackerCallback(void* user, const uint8_t* event, int frameOffset)
{
    static_cast<K7MidiPartEventCollector*>(user)->receiveEvent(event, frameOffset);
}

void K7MidiPartEventCollector::append(MidiStatus status, int data1, int data2, int frameOffset)
{
    if (int(m_events.size()) >= Capacity) {
        ++m_dropped;
        return;
    }
    m_events.push_back(SequencerEvent{frameOffset, SequencerEvent::SwingOffset, 0, uint8_t(status), uint8_t(data1),
                                      uint8_t(data2)});
}

void K7MidiPartEventCollector::receiveEvent(const uint8_t* event, int frameOffset)
{
    if (!event)
        return;
    switch (event[0]) {
    case kEngineNote:
    case kEngineNoteAlt: {
        const int note = event[1] + NoteOffset;
        // Record note 60 becomes 36, while 20 would become -4 and is dropped without touching the
        // held notes.
        if (note < 0 || note > 127)
            return;
        append(MidiStatus::NoteOn, note, event[2], frameOffset);
        m_heldNotes.add(note);
        return;
    }
    case kNoteOff:
    case kNoteOffAlt: {
        const int note = event[1] + NoteOffset;
        if (note < 0 || note > 127)
            return;
        append(MidiStatus::NoteOff, note, 0, frameOffset);
        m_heldNotes.remove(note);
        return;
    }
    case kController:
        if (event[1] == kAllNotesOff || event[1] == kAllSoundOff)
            releaseHeldNotes(frameOffset);
        else
            append(MidiStatus::ControlChange, event[1], event[2], frameOffset);
        return;
    case kPitchBend: append(MidiStatus::PitchBend, event[1], event[2], frameOffset); return;
    default: return;
    }
}

void K7MidiPartEventCollector::releaseHeldNotes(int frameOffset)
{
    for (int i = 0; i < m_heldNotes.count; ++i)
        append(MidiStatus::NoteOff, m_heldNotes.notes[i], 0, frameOffset);
    m_heldNotesStale = true;
}

void K7MidiPartEventCollector::clearEvents(bool clearHeld)
{
    // Without a release before, held notes outlive the clearing, so a note begun in one block can
    // still be ended in a later one.
    if (clearHeld && m_heldNotesStale) {
        m_heldNotes.clear();
        m_heldNotesStale = false;
    }
    m_events.clear();
}
