#pragma once
// Turns what a MIDI processor's module emits (reported by the tracker part
// nested under it, with the frame where each event passed) into the timed
// events the played instrument receives, and keeps the notes that sound on
// the output so that they can be ended.
//
// Every note number is moved by noteOffset (-24): the modules emit two
// octaves above what the instrument is to play. An all-notes-off or
// all-sound-off controller becomes one note-off per held note at its frame
// and is not passed on itself.
//
// Threads: one writer and reader at a time, the audio side. The tracker's
// reports, the block's delivery and the releases run in the audio thread's
// block step; the control thread touches a collector only while it holds
// the processor control's processing gate (no block inside). So the list
// needs no lock: it is a vector reserved at construction that never grows;
// events past its capacity are dropped and counted.

#include "dsp/SequencerEvent.h"

#include "K7Engine/HeldNotes.h"

#include <cstdint>
#include <vector>

class K7MidiPartEventCollector
{
public:
    /// Events one block can collect; far beyond what a processor emits.
    static constexpr int Capacity = 2048;
    /// Added to every note number the tracker reports.
    static constexpr int NoteOffset = -24;

    K7MidiPartEventCollector();

    /// The tracker's callback target (`user` is the collector).
    static void trackerCallback(void* user, const uint8_t* event, int frameOffset);
    /// One engine event record that passed the tracker at `frameOffset`.
    void receiveEvent(const uint8_t* event, int frameOffset);
    /// A note-off at `frameOffset` for every held note, in held order; the
    /// held list is cleared at the next clearEvents(true).
    void releaseHeldNotes(int frameOffset);
    /// Empties the collected events; with clearHeld, also forgets held notes
    /// released before.
    void clearEvents(bool clearHeld);

    const SequencerEvent* events() const { return m_events.data(); }
    int count() const { return int(m_events.size()); }
    const HeldNotes& heldNotes() const { return m_heldNotes; }
    /// Events dropped because the list was full.
    long dropped() const { return m_dropped; }

private:
    void append(MidiStatus status, int data1, int data2, int frameOffset);

    std::vector<SequencerEvent> m_events;
    HeldNotes m_heldNotes;
    bool m_heldNotesStale = false;
    long m_dropped = 0;
};
