#pragma once
// The notes held at an input, in order of arrival. Patches keep one for the
// notes held at their input (getData 133 hands out the record itself), and
// modules keep their own.
//
// Threads: one thread owns a list (the audio thread for a patch's) and alone
// reads and changes it; other threads get whole copies (the patch publishes
// its list through a sequence lock and hands out a copy with getData 133).

#include <cstdint>

class HeldNotes
{
public:
    static constexpr int MaxNotes = 128;
    /// Answer of the note queries on an empty list.
    static constexpr int NoNote = 255;

    /// The index of the note in the list. A note already held keeps its
    /// index and changes nothing; a new one is appended, the count and the
    /// change counter rise. -1, with nothing changed, for a note outside 0..127.
    int add(int note);
    /// Removes the note and closes the gap; the change counter rises. A note
    /// that is not held changes nothing.
    void remove(int note);
    /// Empties the list; the change counter rises.
    void clear();

    int lastNote() const { return count > 0 ? notes[count - 1] : NoNote; }
    int highestNote() const;
    int lowestNote() const;
    bool isHeld(int note) const { return indexOf(note) >= 0; }
    int indexOf(int note) const;

    int32_t changeCounter = 0;
    int32_t count = 0;
    uint8_t notes[MaxNotes] = {};
};
