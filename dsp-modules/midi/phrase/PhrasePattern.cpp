/*
 * Checks, orders and reshapes patterns in place. Rows are validated completely before anything is
 * copied out. Sorting and overlap resolution are the shared steps: both can move events to other
 * indices, so each takes the index of one event of interest and returns where it ended up. An edit
 * that disturbs the order or stacks equal pitches needs these steps afterwards, sorting first.
 */
#include "phrase/PhrasePattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Starts this close count as one.
constexpr float kSameStart = 0.0001f;
// The shortest loop a pattern may hold: a shorter one would leave the
// player wrapping its position forever.
constexpr float kShortestLoop = 0.01f;

bool finite(float v)
{
    return std::isfinite(v);
}

/// Within the longest pattern: times far out would overflow the frame
/// counts the player turns them into.
bool withinPattern(float beats)
{
    return beats >= 0.0f && beats <= PhrasePattern::MaxBeats;
}

bool validEvent(const PhraseEvent& e)
{
    return finite(e.start) && finite(e.length) && finite(e.velocity) && finite(e.pan) && finite(e.cutoff)
           && finite(e.decay) && withinPattern(e.start) && withinPattern(e.length);
}

} // namespace

bool phraseReadRow(const void* data, int length, PhrasePattern& out)
{
    if (!data || length < PhrasePattern::HeaderBytes)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    int32_t count = 0;
    float loopEnd = 0.0f;
    float loopStart = 0.0f;
    std::memcpy(&count, bytes, 4);
    std::memcpy(&loopEnd, bytes + 4, 4);
    std::memcpy(&loopStart, bytes + 8, 4);
    if (count < 0 || count > PhrasePattern::MaxEvents)
        return false;
    // The count is already bounded here, so the product cannot overflow; three events need 12 + 3
    // * 32 = 108 bytes.
    if (length < PhrasePattern::HeaderBytes + int(sizeof(PhraseEvent)) * count)
        return false;
    // A NaN loop start would slip through the comparisons, since each of them is false for NaN,
    // hence the finite test.
    if (!finite(loopEnd) || !finite(loopStart) || loopStart < 0.0f || loopEnd - loopStart < kShortestLoop
        || !withinPattern(loopEnd))
        return false;
    for (int i = 0; i < count; ++i) {
        PhraseEvent e;
        std::memcpy(&e, bytes + PhrasePattern::HeaderBytes + i * int(sizeof(PhraseEvent)), sizeof e);
        if (!validEvent(e))
            return false;
    }
    out.count = count;
    out.loopEnd = loopEnd;
    out.loopStart = loopStart;
    std::memcpy(out.events, bytes + PhrasePattern::HeaderBytes, sizeof(PhraseEvent) * std::size_t(count));
    return true;
}

int phraseFirstInLoop(const PhrasePattern& p)
{
    for (int i = 0; i < p.count; ++i) {
        // Relies on sorted starts: the first one at or past the loop start decides the result.
        // With a loop end of 8, a first start of 7.96 gives -1.
        if (p.events[i].start >= p.loopStart)
            return p.events[i].start < p.loopEnd - 0.05f ? i : -1;
    }
    return -1;
}

int phraseSort(PhrasePattern& p, int tracked)
{
    for (int i = 0; i < p.count; ++i) {
        for (int j = i + 1; j < p.count; ++j) {
            // Exchanging can reorder equal starts: A at 2, B at 2, C at 1 becomes C, B, A.
            if (p.events[j].start < p.events[i].start) {
                std::swap(p.events[i], p.events[j]);
                if (tracked == i)
                    tracked = j;
                else if (tracked == j)
                    tracked = i;
            }
        }
    }
    return tracked;
}

void phraseRemove(PhrasePattern& p, int index)
{
    if (index < 0 || index >= p.count)
        return;
    std::memmove(&p.events[index], &p.events[index + 1], sizeof(PhraseEvent) * std::size_t(p.count - index - 1));
    --p.count;
}

int phraseResolveOverlaps(PhrasePattern& p, int keep)
{
    // Removing an event moves the later ones down: the indices held here
    // follow.
    const auto removed = [&](int index, int& i, int& j) {
        phraseRemove(p, index);
        if (keep == index)
            keep = -1;
        else if (keep > index)
            --keep;
        if (i > index)
            --i;
        // Stepping j back also when it equals the index makes the loop's increment land on the
        // event that moved into the gap.
        if (j >= index)
            --j;
    };
    for (int i = 0; i < p.count; ++i) {
        // Taken before any trimming: an event from 0 to 4, cut to length 1 by a kept one at 1,
        // still removes an unprotected one of its pitch at 2.
        const float lengthAtTurn = p.events[i].length;
        for (int j = 0; j < p.count; ++j) {
            if (j == i || p.events[j].pitch != p.events[i].pitch)
                continue;
            const PhraseEvent& a = p.events[i];
            const PhraseEvent& b = p.events[j];
            const bool together = std::fabs(b.start - a.start) < kSameStart;
            const bool inside = !together && a.start <= b.start && b.start < a.start + lengthAtTurn;
            const bool protectedB = j == keep || (b.flags & (PhraseRecorded | PhraseUnresolved));
            if (protectedB) {
                if (inside) {
                    p.events[i].length = b.start - a.start;
                } else if (together) {
                    int gone = i;
                    removed(gone, i, j);
                    // The event now at i had not had its turn yet.
                    j = p.count;
                    --i;
                }
            } else if (inside || together) {
                removed(j, i, j);
            }
        }
    }
    for (int i = 0; i < p.count; ++i) {
        PhraseEvent& e = p.events[i];
        if (e.start + e.length > PhrasePattern::MaxBeats)
            e.length = PhrasePattern::MaxBeats - e.start;
        // PhraseRecorded stays set, so a held note is still protected in later passes.
        e.flags &= ~PhraseUnresolved;
    }
    return keep;
}

int phraseAppend(PhrasePattern& p, float start, int pitch, float velocity, float length)
{
    if (p.count >= PhrasePattern::MaxEvents || p.count < 0)
        return -1;
    PhraseEvent e;
    e.start = start;
    e.pitch = pitch;
    e.velocity = velocity;
    e.length = length;
    p.events[p.count] = e;
    return p.count++;
}

void phraseQuantise(PhrasePattern& p, float grid)
{
    if (!(grid > 0.0f))
        return;
    const double g = grid;
    for (int i = 0; i < p.count; ++i) {
        PhraseEvent& e = p.events[i];
        // Start and end are rounded separately, and the length follows: with grid 0.25, a note
        // from 0.3 to 0.6 becomes 0.25 to 0.5. Rounding does not reverse the order of starts, so
        // sorted events stay sorted.
        const double start = std::floor((double(e.start) + g / 2) / g) * g;
        const double end = std::floor((double(e.start) + e.length + g / 2) / g) * g;
        e.start = float(start);
        e.length = float(end - start);
    }
}

void phraseFitToTriad(PhrasePattern& p, int third)
{
    int lowest = 127;
    for (int i = 0; i < p.count; ++i) {
        if (!p.events[i].isController())
            lowest = std::min(lowest, int(p.events[i].pitch));
    }
    // The shorter way round to a chord tone from the distance d above the
    // lowest note, and the shift that goes there (-6..6).
    const auto toward = [](int tone, int d, int& shift) {
        shift = tone - d;
        while (shift > 6)
            shift -= 12;
        while (shift < -6)
            shift += 12;
        return std::abs(shift);
    };
    for (int i = 0; i < p.count; ++i) {
        PhraseEvent& e = p.events[i];
        if (e.isController())
            continue;
        const int d = ((e.pitch - lowest) % 12 + 12) % 12;
        // Begins with the way to the root; another tone must be strictly nearer to replace it.
        // With a major third, distance 9 first gives +3, then the fifth gives -2; distance 2 is a
        // tie and goes down to the root.
        int shift = d >= 7 ? 12 - d : -d;
        int distance = std::min(d, 12 - d);
        for (int tone : {third, 7}) {
            int candidate = 0;
            const int to = toward(tone, d, candidate);
            if (to < distance) {
                distance = to;
                shift = candidate;
            }
        }
        int pitch = e.pitch + shift;
        if (pitch < 0)
            pitch += 12;
        // Folding by an octave keeps the chord tone: over lowest note 5 with a minor third, 79
        // moves to 80 and lands on 68.
        if (pitch > 79)
            pitch -= 12;
        e.pitch = pitch;
    }
}

void phraseShiftNotes(PhrasePattern& p, int semitones)
{
    for (int i = 0; i < p.count; ++i) {
        PhraseEvent& e = p.events[i];
        const int pitch = e.pitch + semitones;
        if (!e.isController() && pitch >= 0 && pitch <= 79)
            e.pitch = pitch;
    }
}

bool phraseCopyToFourBars(PhrasePattern& p)
{
    // The 0.01 absorbs rounding before truncation, so 3.995 counts as 4. The cases below turn the
    // window into a divisor of 16.
    int window = int(p.loopEnd - p.loopStart + 0.01f);
    if (window <= 0)
        window = 1;
    else if (window == 3)
        window = 2;
    else if (window >= 5)
        window = 8;
    // Checked before anything changes and with the events outside the loop still counted, so the
    // bound is on the high side.
    if ((16 / window) * p.count > PhrasePattern::MaxEvents)
        return false;
    // Backwards, because a removal moves down events that have already been checked.
    for (int i = p.count - 1; i >= 0; --i) {
        if (p.events[i].start < p.loopStart || p.events[i].start >= p.loopEnd)
            phraseRemove(p, i);
    }
    if (p.loopStart >= 1.0f) {
        for (int i = 0; i < p.count; ++i)
            p.events[i].start -= p.loopStart;
        p.loopEnd -= p.loopStart;
    }
    const int originals = p.count;
    for (int offset = window; offset < 16; offset += window) {
        for (int i = 0; i < originals; ++i) {
            PhraseEvent copy = p.events[i];
            copy.start += float(offset);
            p.events[p.count++] = copy;
        }
    }
    p.loopStart = 0.0f;
    p.loopEnd = PhrasePattern::MaxBeats;
    phraseSort(p, -1);
    phraseResolveOverlaps(p, -1);
    return true;
}

void phraseSetLoopStart(PhrasePattern& p, float fraction)
{
    const float v = std::clamp(fraction, 0.0f, 1.0f);
    p.loopStart = std::max(0.0f, std::floor(v * 16.0f + 0.5f));
    // The edge being edited gives way, not the other one: a start of 8 against an end of 8 becomes
    // 7.
    if (p.loopEnd - p.loopStart < 1.0f)
        p.loopStart = p.loopEnd - 1.0f;
}

void phraseSetLoopEnd(PhrasePattern& p, float fraction)
{
    const float v = std::clamp(fraction, 0.0f, 1.0f);
    p.loopEnd = std::floor(v * 16.0f + 0.5f);
    if (p.loopEnd - p.loopStart < 1.0f)
        p.loopEnd = p.loopStart + 1.0f;
}
