/*
 * Keeps the held notes of a monophonic voice in the order they were pressed, oldest first, and
 * picks the one to sound by m_mode. push and release both go through remove, so a note number is
 * in the list at most once.
 */
#include "K7Engine/MonoNoteStack.h"

#include <cstring>

namespace {

int noteOf(const uint8_t* event)
{
    return event[1];
}

} // namespace

void MonoNoteStack::remove(int note)
{
    for (int i = 0; i < m_count; ++i) {
        if (noteOf(m_notes[i]) != note)
            continue;
        std::memmove(m_notes[i], m_notes[i + 1], std::size_t(m_count - i - 1) * EventSize);
        --m_count;
        return;
    }
}

// Returns whether the new note should take over the voice. In Lowest mode, with 60 held, 55 does
// and 64 does not, but 64 is still stored for later.
bool MonoNoteStack::push(const uint8_t* event)
{
    const int note = noteOf(event);
    remove(note);
    if (m_count == Capacity) {
        // When full, the oldest note makes room.
        std::memmove(m_notes[0], m_notes[1], std::size_t(Capacity - 1) * EventSize);
        m_count = Capacity - 1;
    }
    std::memcpy(m_notes[m_count], event, EventSize);
    ++m_count;
    switch (m_mode) {
    case First:
        return m_count == 1;
    case Lowest:
        for (int i = 0; i + 1 < m_count; ++i) {
            if (noteOf(m_notes[i]) < note)
                return false;
        }
        return true;
    case Highest:
        for (int i = 0; i + 1 < m_count; ++i) {
            if (noteOf(m_notes[i]) > note)
                return false;
        }
        return true;
    default:
        return true;
    }
}

// Returns the event to sound next, or null when no note is left. The pointer leads into the list,
// so a later push or release may change what it shows.
const uint8_t* MonoNoteStack::release(int note)
{
    remove(note);
    if (m_count == 0)
        return nullptr;
    int chosen = m_count - 1;
    switch (m_mode) {
    case First:
        chosen = 0;
        break;
    case Lowest:
    case Highest:
        chosen = 0;
        for (int i = 1; i < m_count; ++i) {
            const int n = noteOf(m_notes[i]);
            const int best = noteOf(m_notes[chosen]);
            if (m_mode == Lowest ? n < best : n > best)
                chosen = i;
        }
        break;
    default:
        break;
    }
    return m_notes[chosen];
}
