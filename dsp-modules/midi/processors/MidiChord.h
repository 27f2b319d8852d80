#pragma once
// "MidiChord": turns each note into up to six notes, each with its own
// semitone and cent offsets and velocity change. The chord notes keep the
// played key byte, so one note-off ends them all.
//
// Threads: MIDI on the audio thread, which owns the settings.

#include "K7Midi/K7MidiPart.h"

class MidiChord : public K7MidiPart
{
public:
    static constexpr int ChordNotes = 6;
    /// Four rows per chord note n (0-based): On, Semi, Cent, Vel.
    enum Row { On, Semi, Cent, Vel, RowsPerNote };
    static constexpr int ParameterCount = ChordNotes * RowsPerNote;
    static constexpr int parameterOf(int note, Row row) { return note * RowsPerNote + row; }

    MidiChord(qel::INode* parent, qvStreamInfo* info);
    ~MidiChord() override;

protected:
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;

private:
    struct ChordNote
    {
        bool on = false;
        int semitones = 0;
        /// Semitones (+-1 for +-100 cents).
        float pitchOffset = 0.0f;
        int velocityChange = 0;
    };
    ChordNote m_notes[ChordNotes];
};
