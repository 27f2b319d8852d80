/*
 * Keeps the held notes in the order they were added, without duplicates, and counts changes in
 * changeCounter so that a reader can notice them.
 */
#include "K7Engine/HeldNotes.h"

#include <cstring>

int HeldNotes::indexOf(int note) const
{
    for (int i = 0; i < count; ++i) {
        if (notes[i] == note)
            return i;
    }
    return -1;
}

int HeldNotes::add(int note)
{
    if (note < 0 || note >= MaxNotes)
        return -1;
    const int existing = indexOf(note);
    // A repeated note keeps its old place and does not count as a change.
    if (existing >= 0)
        return existing;
    // 128 distinct notes fit, so a valid note always finds room.
    notes[count] = uint8_t(note);
    ++changeCounter;
    return count++;
}

void HeldNotes::remove(int note)
{
    const int i = indexOf(note);
    if (i < 0)
        return;
    // Closes the gap so the order survives: removing 64 from 60, 64, 67 moves one byte.
    std::memmove(notes + i, notes + i + 1, std::size_t(count - i - 1));
    --count;
    ++changeCounter;
}

void HeldNotes::clear()
{
    count = 0;
    ++changeCounter;
}

int HeldNotes::highestNote() const
{
    int highest = -1;
    for (int i = 0; i < count; ++i) {
        if (notes[i] > highest)
            highest = notes[i];
    }
    return highest < 0 ? NoNote : highest;
}

int HeldNotes::lowestNote() const
{
    // NoNote must be above every valid note for this comparison to work; it is also the result
    // when nothing is held.
    int lowest = NoNote;
    for (int i = 0; i < count; ++i) {
        if (notes[i] < lowest)
            lowest = notes[i];
    }
    return lowest;
}
