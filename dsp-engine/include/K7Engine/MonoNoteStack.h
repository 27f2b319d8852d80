#pragma once
// The held notes of a monophonic instrument, with the rule that picks which
// of them sounds: the last, the first, the lowest or the highest. Each entry
// is a copy of the 32-byte engine note event that brought the note (its key
// byte is the note number), so that the note that sounds again after a
// release starts exactly as it was played. At most 16 notes; a 17th drops
// the oldest.
//
// Threads: one owner (the audio thread of the instrument); plain data,
// nothing allocates.

#include <cstdint>

class MonoNoteStack
{
public:
    static constexpr int Capacity = 16;
    static constexpr int EventSize = 32;

    /// Which held note sounds.
    enum Mode : int32_t { Last = 0, First = 1, Lowest = 2, Highest = 3 };

    /// Mode Last, nothing held.
    MonoNoteStack() = default;

    /// Any other value behaves like Last. Held notes stay.
    void setMode(int mode) { m_mode = mode; }
    int mode() const { return m_mode; }
    void clear() { m_count = 0; }
    int count() const { return m_count; }

    /// Holds the note of a 32-byte event: a note already held moves to the
    /// newest place; with 16 held the oldest goes. True when the pushed note
    /// is the one to sound now: always for Last, only when it is the only
    /// note for First, when no other held note is lower for Lowest, or
    /// higher for Highest.
    bool push(const uint8_t* event);
    /// Lets go of a note; answers the event of the note that should sound
    /// next (the newest, the oldest, the lowest or the highest held, the
    /// first in arrival order among equals), or null when none is held.
    /// Valid until the next change of the stack.
    const uint8_t* release(int note);
    /// Removes the oldest entry of the note, closing the gap.
    void remove(int note);

    /// The i-th held event, oldest first; null outside.
    const uint8_t* entry(int i) const { return i >= 0 && i < m_count ? m_notes[i] : nullptr; }

private:
    int32_t m_mode = Last;
    uint8_t m_notes[Capacity][EventSize] = {};
    int32_t m_count = 0;
};
