/*
 * Finds the first note inside a phrase's loop and checks a raw data row before it becomes a
 * phrase.
 */
#include "pianoroll/PianoRollPhrase.h"

#include <cmath>
#include <cstring>

namespace pianoroll {

int PianoRollPhrase::firstNoteIndex() const
{
    for (int i = 0; i < count; ++i) {
        // Notes ascend by start, so the first one found decides: with an end of 4, a note at 3.97
        // gives -1.
        if (notes[i].start >= start)
            return notes[i].start < end - 0.05f ? i : -1;
    }
    return -1;
}

bool readPhraseRow(const void* data, int length, PianoRollPhrase& phrase)
{
    if (!data || length < PianoRollPhrase::HeaderBytes || length > int(sizeof(PianoRollPhrase)))
        return false;
    int32_t count = 0;
    std::memcpy(&count, data, 4);
    // Two notes, for example, need 12 + 2 * 36 = 84 bytes.
    if (count < 0 || count > MaxNotes || length < PianoRollPhrase::HeaderBytes + count * int(sizeof(PianoRollNote)))
        return false;
    PianoRollPhrase read;
    // The row may hold more bytes than its count covers, which is why the remaining notes are
    // reset below.
    std::memcpy(&read, data, std::size_t(length));
    if (!std::isfinite(read.start) || !std::isfinite(read.end))
        return false;
    for (int i = 0; i < count; ++i) {
        const PianoRollNote& n = read.notes[i];
        if (!std::isfinite(n.start) || !std::isfinite(n.length) || !std::isfinite(n.velocity))
            return false;
    }
    // What lies past the notes given is empty.
    for (int i = count; i < MaxNotes; ++i)
        read.notes[i] = PianoRollNote{};
    phrase = read;
    return true;
}

} // namespace pianoroll
