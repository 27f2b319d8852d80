/*
 * Edits a phrase's notes in place: adding, moving, resizing, pasting, and changing pitches and
 * page values. The notes stay sorted by start, which insertNote relies on when it looks for a new
 * note's place. Insertions, and through them moves and pastes, end in resolveOverlaps, where the
 * edited note wins and its neighbours are shortened or removed. That can shift indices, so callers
 * must go on with the index returned, where -1 means the edit was refused. The value functions
 * leave order and timing alone.
 */
#include "pianoroll/PianoRollEditing.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pianoroll {

namespace {

/// Start comparisons allow for float rounding of grid positions.
constexpr float kSlack = 0.001f;
// The latest end in beats that resizeNote allows, equal to the longest length resetLength gives.
constexpr float kLongestEnd = 16.0f;
/// The quietest velocity the editor sets.
constexpr float kLowestVelocity = 0.08f;

} // namespace

// Closes the gap and resets the freed last slot. Notes above j move down by one, so loops that
// delete run from the top.
bool deleteNote(PianoRollPhrase& p, int j)
{
    if (j < 0 || j >= p.count)
        return false;
    std::copy(p.notes + j + 1, p.notes + p.count, p.notes + j);
    --p.count;
    p.notes[p.count] = PianoRollNote{};
    return true;
}

// Makes room for note j and returns its index afterwards. With a 0.25 grid and note j from 1 to 2,
// a note from 0.5 to 1.5 is cut to end at 1, one from 0.875 to 1.5 would keep only 0.125 and is
// removed, and one from 0 to 4 keeps just its first beat.
int resolveOverlaps(PianoRollPhrase& p, int j, float grid)
{
    if (j < 0 || j >= p.count)
        return -1;
    const float a = p.notes[j].start;
    const float b = a + p.notes[j].length;
    for (int i = p.count - 1; i >= 0; --i) {
        if (i == j)
            continue;
        PianoRollNote& other = p.notes[i];
        const float c = other.start;
        const float e = c + other.length;
        bool remove = false;
        if (c >= a && b > c + kSlack) {
            remove = true;
        } else if ((a + kSlack <= e && b >= e) || (b > c && a + kSlack < e)) {
            if (a - c >= grid - 1e-5f)
                other.length = a - c;
            else
                remove = true;
        }
        if (remove) {
            deleteNote(p, i);
            // A removal below j moves the kept note down one place.
            if (i < j)
                --j;
        }
    }
    return j;
}

// Refuses a full phrase before changing anything. Otherwise the note is appended and swapped down
// past later starts; among equal starts it lands last, and resolveOverlaps then settles which
// notes remain.
int insertNote(PianoRollPhrase& p, const PianoRollNote& note, float grid)
{
    if (p.count >= MaxNotes)
        return -1;
    int at = p.count;
    p.notes[at] = note;
    ++p.count;
    while (at > 0 && p.notes[at - 1].start > p.notes[at].start) {
        std::swap(p.notes[at - 1], p.notes[at]);
        --at;
    }
    return resolveOverlaps(p, at, grid);
}

int moveNote(PianoRollPhrase& p, int j, float start, int pitch, float grid)
{
    if (j < 0 || j >= p.count)
        return -1;
    // Copied before deleteNote shifts the array. Removing it first frees a slot, so the insertion
    // cannot fail for lack of room, and the note cannot collide with its old self.
    PianoRollNote n = p.notes[j];
    n.start = start;
    n.pitch = pitch;
    deleteNote(p, j);
    return insertNote(p, n, grid);
}

bool resizeNote(PianoRollPhrase& p, int j, float end, float grid)
{
    if (j < 0 || j >= p.count || !std::isfinite(end))
        return false;
    // The cap comes before the length test: a note at 1 asked to end at 20 ends at 16, while with
    // a 0.25 grid an end of 1.2 is refused and the note stays as it was.
    end = std::min(end, kLongestEnd);
    const float length = end - p.notes[j].start;
    if (length < grid - 1e-5f)
        return false;
    p.notes[j].length = length;
    resolveOverlaps(p, j, grid);
    return true;
}

bool setPageValue(PianoRollPhrase& p, int j, ViewPage page, int percent)
{
    if (j < 0 || j >= p.count)
        return false;
    const int v = std::clamp(percent, 8, 100);
    PianoRollNote& n = p.notes[j];
    switch (page) {
    case ViewPage::Velocity: n.velocity = float(v) * 0.01f; break;
    case ViewPage::Filter: n.filter = float(v) * 0.01f; break;
    case ViewPage::Decay: n.decay = float(v) * 0.01f; break;
    // Maps 50 to the centre (0) and 100 to 1, the reverse of pageValue.
    case ViewPage::Pan: n.pan = float(v) * 0.02f - 1.0f; break;
    case ViewPage::Glide:
        n.flags = v >= 51 ? (n.flags | PianoRollNote::Glide) : (n.flags & ~PianoRollNote::Glide);
        break;
    }
    return true;
}

void invertPage(PianoRollPhrase& p, ViewPage page)
{
    for (int i = 0; i < p.count; ++i) {
        PianoRollNote& n = p.notes[i];
        switch (page) {
        // The floor makes this inexact to undo: 1.0 becomes 0.08, and inverting again gives 0.92.
        case ViewPage::Velocity: n.velocity = std::max(kLowestVelocity, 1.0f - n.velocity); break;
        case ViewPage::Filter: n.filter = 1.0f - n.filter; break;
        case ViewPage::Decay: n.decay = 1.0f - n.decay; break;
        case ViewPage::Pan: n.pan = -n.pan; break;
        case ViewPage::Glide: n.flags ^= PianoRollNote::Glide; break;
        }
    }
}

// Moves each note to the nearest root, third or fifth, taking the lowest pitch as root and third
// as its distance in semitones. Ties go to the root, then the third, as the comparisons are
// strict. With third 4, an offset of 2 falls to 0, 3 rises to 4, and 9 falls to 7.
void snapToTriad(PianoRollPhrase& p, int third)
{
    if (p.count == 0)
        return;
    int lowest = p.notes[0].pitch;
    for (int i = 1; i < p.count; ++i)
        lowest = std::min(lowest, p.notes[i].pitch);
    const auto wrapShift = [](int shift) { return shift < -6 ? shift + 12 : shift; };
    for (int i = 0; i < p.count; ++i) {
        const int d = ((p.notes[i].pitch - lowest) % 12 + 12) % 12;
        int best = std::min(d, 12 - d);
        // An offset of 11 gives -11, which wraps to +1, the root an octave up.
        int shift = wrapShift(-d);
        const int toThird = std::abs(third - d);
        if (toThird < best) {
            best = toThird;
            shift = wrapShift(third - d);
        }
        const int toFifth = std::abs(7 - d);
        if (toFifth < best)
            shift = wrapShift(d > 0 ? 7 - d : -5);
        p.notes[i].pitch = std::clamp(p.notes[i].pitch + shift, 0, 127);
    }
}

void transpose(PianoRollPhrase& p, int semitones)
{
    // Clamping loses intervals at the limits: 125 up 5 is 127, and back down 5 is 122.
    for (int i = 0; i < p.count; ++i)
        p.notes[i].pitch = std::clamp(p.notes[i].pitch + semitones, 0, 127);
}

PianoRollPhrase copyBars(const PianoRollPhrase& p, float offset)
{
    PianoRollPhrase out = p;
    out.count = 0;
    for (int i = 0; i < p.count; ++i) {
        // Chosen by start alone, so a note may last beyond the eight beats. Starts become relative
        // to offset: 9.5 with offset 8 is stored as 1.5.
        if (p.notes[i].start >= offset && p.notes[i].start < offset + 8.0f) {
            out.notes[out.count] = p.notes[i];
            out.notes[out.count++].start -= offset;
        }
    }
    return out;
}

void pasteBars(PianoRollPhrase& p, const PianoRollPhrase& clipboard, float offset, float grid)
{
    // The target bars are emptied even when the clipboard is empty. Notes reaching in from outside
    // are trimmed only where a pasted note meets them.
    for (int i = p.count - 1; i >= 0; --i) {
        if (p.notes[i].start >= offset && p.notes[i].start < offset + 8.0f)
            deleteNote(p, i);
    }
    for (int i = 0; i < clipboard.count; ++i) {
        PianoRollNote n = clipboard.notes[i];
        n.start += offset;
        insertNote(p, n, grid);
    }
}

float pageValue(const PianoRollNote& n, ViewPage page)
{
    switch (page) {
    case ViewPage::Velocity: return n.velocity;
    case ViewPage::Filter: return n.filter;
    case ViewPage::Decay: return n.decay;
    case ViewPage::Pan: return (n.pan + 1.0f) * 0.5f;
    case ViewPage::Glide: return (n.flags & PianoRollNote::Glide) ? 1.0f : 0.0f;
    }
    return 0.0f;
}

void resetPageValue(PianoRollNote& n, ViewPage page, float defaultVelocity)
{
    switch (page) {
    case ViewPage::Velocity: n.velocity = defaultVelocity; break;
    case ViewPage::Filter: n.filter = 1.0f; break;
    case ViewPage::Decay: n.decay = 1.0f; break;
    case ViewPage::Pan: n.pan = 0.0f; break;
    case ViewPage::Glide: n.flags &= ~PianoRollNote::Glide; break;
    }
}

bool shiftPageValue(PianoRollPhrase& p, int j, ViewPage page, float delta, float value)
{
    // Refused because std::clamp would let a NaN through into the note.
    if (j < 0 || j >= p.count || !std::isfinite(delta))
        return false;
    PianoRollNote& n = p.notes[j];
    switch (page) {
    case ViewPage::Velocity: n.velocity = std::clamp(n.velocity + delta, 0.008f, 1.0f); break;
    case ViewPage::Filter: n.filter = std::clamp(n.filter + delta, 0.0f, 1.0f); break;
    case ViewPage::Decay: n.decay = std::clamp(n.decay + delta, 0.0f, 1.0f); break;
    // The step is applied on the 0 to 1 scale: a centred pan with delta 0.25 goes to 0.75, stored
    // as 0.5.
    case ViewPage::Pan: n.pan = std::clamp((n.pan + 1.0f) * 0.5f + delta, 0.0f, 1.0f) * 2.0f - 1.0f; break;
    case ViewPage::Glide:
        n.flags = value > 0.5f ? (n.flags | PianoRollNote::Glide) : (n.flags & ~PianoRollNote::Glide);
        break;
    }
    return true;
}

namespace {

/// Upward moves scale the room above the value, downward ones the value.
float randomised(float v, float depth)
{
    const float u = k7RandomBipolar();
    // For v and depth within 0 to 1 and u within -1 to 1, the result stays within 0 to 1. With v
    // 0.8 and depth 0.5, u of 0.5 gives 0.85 and u of -0.5 gives 0.6.
    return u >= 0.0f ? v + u * depth * (1.0f - v) : v * (u * depth + 1.0f);
}

} // namespace

void randomiseValues(PianoRollPhrase& p, RandomisedValues which, float depth)
{
    for (int i = 0; i < p.count; ++i) {
        PianoRollNote& n = p.notes[i];
        if (which.level)
            n.velocity = randomised(n.velocity, depth);
        if (which.cutoff)
            n.filter = randomised(n.filter, depth);
        if (which.decay)
            n.decay = randomised(n.decay, depth);
        if (which.pan)
            n.pan = randomised((n.pan + 1.0f) * 0.5f, depth) * 2.0f - 1.0f;
        if (which.glide) {
            // Drawn afresh for each note whatever its flag was, so existing glides can be cleared;
            // a greater depth lowers the threshold.
            const bool on = k7RandomBipolar() > 1.0f - depth;
            n.flags = on ? (n.flags | PianoRollNote::Glide) : (n.flags & ~PianoRollNote::Glide);
        }
    }
}

float resetLength(float beats)
{
    if (!std::isfinite(beats))
        return 4.0f;
    // Up to half a beat over a bar is dropped, more rounds up: 4.5 gives 4, 5 gives 8.
    const float bars = std::fmod(beats, 4.0f) > 0.5f ? std::ceil(beats / 4.0f) : std::floor(beats / 4.0f);
    return std::clamp(bars * 4.0f, 4.0f, 16.0f);
}

PianoRollPhrase resetPhrase(float length)
{
    PianoRollPhrase p;
    p.count = 1;
    p.end = length;
    p.start = 0.0f;
    p.notes[0].start = 0.0f;
    p.notes[0].length = length;
    // Stored relative to PitchToKey, so the single note filling the phrase stands for key 60.
    p.notes[0].pitch = 60 - PitchToKey;
    p.notes[0].velocity = 1.0f;
    return p;
}

} // namespace pianoroll
