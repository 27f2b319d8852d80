/*
 * Grows new phrases from the notes of a pattern and varies their values, leaving controller events
 * aside. The notes are split into chord layers and single-line voices, and each is regenerated on
 * its own: its density, length, range and movement pick one-bar templates, which are mutated,
 * moved to its register, repeated and mixed back into it. The voices then give the rhythm, the
 * chord notes are laid on it, and all pitches are snapped to a key. The loop bounds, root and
 * scale are kept in members, so randomizePattern must set the loop and detectKey must run before
 * the steps that read them.
 */
#include "phrase/PolyPhraseRandomize.h"
#include "phrase/PhraseTemplates.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using Notes = std::vector<PhraseEvent>;

constexpr float kPhraseBeats = 16.0f;
/// Starts closer than this count as starting together.
constexpr float kTogether = 0.0001f;
/// Notes of one chord start within this of each other.
constexpr float kChordSpread = 0.05f;

/// Members of each scale, as a bit per pitch class.
constexpr uint16_t bits(std::initializer_list<int> pcs)
{
    uint16_t b = 0;
    for (int pc : pcs)
        b = uint16_t(b | (1u << pc));
    return b;
}
// Bit p stands for p semitones above the root. The order matters: the index is also the row and
// the entry value of kScaleRemap, and detectKey settles ties in favour of the lower index.
const uint16_t kScales[PolyPhraseRandomize::Scales] = {
    bits({0}),
    bits({0, 7}),
    bits({0, 4, 7}),
    bits({0, 4, 5, 7}),
    bits({0, 3, 7}),
    bits({0, 3, 5, 7}),
    bits({0, 4, 5, 7, 11}),
    bits({0, 3, 5, 7, 10}),
    bits({0, 4, 5, 7, 10}),
    bits({0, 2, 4, 5, 7, 9, 11}),
    bits({0, 2, 3, 5, 7, 8, 10}),
    bits({0, 2, 4, 5, 7, 9, 10}),
    bits({0, 1, 3, 4, 5, 7, 9, 11}),
    0x0FFF,
};

/// The scale a detected one becomes, by how far the depth reaches.
const uint8_t kScaleRemap[14][14] = {
    {0, 1, 3, 4, 2, 5, 7, 6, 8, 9, 10, 11, 12, 13},   {1, 3, 4, 0, 2, 5, 7, 6, 8, 9, 10, 11, 12, 13},
    {2, 3, 6, 8, 9, 10, 9, 0, 1, 8, 9, 11, 12, 13},   {3, 2, 6, 8, 9, 10, 9, 0, 1, 11, 9, 9, 11, 13},
    {4, 5, 7, 1, 2, 10, 5, 0, 10, 10, 10, 10, 13, 13}, {5, 4, 7, 1, 2, 10, 5, 0, 10, 10, 10, 10, 12, 13},
    {6, 2, 3, 8, 9, 10, 9, 0, 1, 11, 10, 10, 11, 13}, {7, 4, 5, 1, 2, 10, 5, 0, 10, 10, 10, 10, 12, 13},
    {8, 2, 3, 6, 9, 10, 9, 0, 1, 11, 10, 10, 11, 13}, {9, 2, 3, 6, 11, 10, 9, 0, 1, 11, 10, 10, 11, 13},
    {10, 4, 5, 1, 2, 7, 5, 0, 10, 10, 10, 10, 12, 13}, {11, 8, 3, 6, 9, 10, 9, 0, 1, 2, 10, 10, 11, 13},
    {12, 12, 12, 13, 13, 13, 1, 2, 3, 4, 5, 6, 7, 8}, {13, 12, 11, 1, 10, 2, 9, 3, 8, 4, 7, 5, 6, 0},
};

bool isNote(const PhraseEvent& e)
{
    return !e.isController();
}

// The sort is stable because removeOverlaps lets the earlier-listed of two clashing notes win, so
// equal starts must keep their order.
void sortNotes(Notes& n)
{
    std::stable_sort(n.begin(), n.end(), [](const PhraseEvent& a, const PhraseEvent& b) { return a.start < b.start; });
}

/// Insert keeping the order of starts (after equal starts).
void insertSorted(Notes& n, const PhraseEvent& e)
{
    const auto at = std::upper_bound(n.begin(), n.end(), e.start,
                                     [](float start, const PhraseEvent& x) { return start < x.start; });
    n.insert(at, e);
}

/// Notes of one pitch that start with, or inside, an earlier-listed one go;
/// then no note reaches past beat 16.
void removeOverlaps(Notes& n)
{
    for (std::size_t b = 0; b < n.size(); ++b) {
        std::size_t s = 0;
        while (s < n.size()) {
            if (s == b || n[s].pitch != n[b].pitch) {
                ++s;
                continue;
            }
            // The end of a note is outside it: after a note at 0 of length 1, one of the same
            // pitch at 0.5 goes and one at 1.0 stays.
            const bool together = std::fabs(n[s].start - n[b].start) < kTogether;
            const bool inside = n[b].start <= n[s].start && n[s].start < n[b].start + n[b].length;
            if (!together && !inside) {
                ++s;
                continue;
            }
            n.erase(n.begin() + std::ptrdiff_t(s));
            // Erasing an entry before b moves note b down one place, so the index follows it. s
            // stays put, as the next note has moved into its slot.
            if (s < b)
                --b;
        }
    }
    for (PhraseEvent& e : n) {
        if (e.start + e.length > kPhraseBeats)
            e.length = kPhraseBeats - e.start;
    }
}

void tidyNotes(Notes& n)
{
    sortNotes(n);
    removeOverlaps(n);
}

int lowestPitch(const Notes& n)
{
    int low = 127;
    for (const PhraseEvent& e : n)
        low = std::min(low, int(e.pitch));
    return low;
}

/// The most frequent pitch class (the lowest of equals).
int commonPitchClass(const Notes& n)
{
    int counts[12] = {};
    for (const PhraseEvent& e : n)
        ++counts[((e.pitch % 12) + 12) % 12];
    return int(std::max_element(std::begin(counts), std::end(counts)) - std::begin(counts));
}

/// Ranks `count` distances nearest first by a selection sort that swaps
/// whenever a later one is strictly smaller; answers the index at `rank`.
int ranked(const float* distance, int count, int rank)
{
    // The arrays hold PitchTemplates entries, so count may not exceed that, and it must be at
    // least 1 for the clamp below.
    int order[PolyPhraseRandomize::PitchTemplates];
    float d[PolyPhraseRandomize::PitchTemplates];
    for (int i = 0; i < count; ++i) {
        order[i] = i;
        d[i] = distance[i];
    }
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (d[j] < d[i]) {
                std::swap(d[i], d[j]);
                std::swap(order[i], order[j]);
            }
        }
    }
    return order[std::clamp(rank, 0, count - 1)];
}

/// The pool note nearest `time` (its start moved by 0, 4 or 8 beats, the
/// first offset that comes within 4 beats), or none beyond 8 beats.
bool lookUp(const Notes& pool, float time, PhraseEvent& out)
{
    // The best match is carried from one offset to the next. With a single pool note at 1, time
    // 6.5 is 5.5 away at first, then 1.5 with offset 4, so the note comes back starting at 5. For
    // time 15 the distances are 14, 10 and 6, and the last is accepted, giving a start of 9.
    const PhraseEvent* best = nullptr;
    float bestDistance = 0.0f;
    float bestOffset = 0.0f;
    for (const float offset : {0.0f, 4.0f, 8.0f}) {
        for (const PhraseEvent& q : pool) {
            const float d = std::fabs(q.start + offset - time);
            if (!best || d < bestDistance) {
                best = &q;
                bestDistance = d;
                bestOffset = offset;
            }
        }
        if (best && bestDistance <= 4.0f)
            break;
    }
    if (!best || bestDistance > 8.0f)
        return false;
    out = *best;
    out.start += bestOffset;
    return true;
}

/// Drops the notes from `from` on and repeats the rest there, when some
/// note starts before it.
void repeatFrom(Notes& n, float from)
{
    if (n.empty() || !(n.front().start < from))
        return;
    n.erase(std::remove_if(n.begin(), n.end(), [&](const PhraseEvent& e) { return e.start >= from; }), n.end());
    // The count is fixed before the copies are added, so that the loop does not copy its own
    // copies. Each note is copied by value first because push_back may move the storage.
    const std::size_t kept = n.size();
    for (std::size_t i = 0; i < kept; ++i) {
        PhraseEvent copy = n[i];
        copy.start += from;
        n.push_back(copy);
    }
    sortNotes(n);
}

/// v moved toward 1 (u > 0) or 0 (u < 0) by |u| x d of the way.
float vary(float v, float u, float d)
{
    // With v = 0.5 and d = 0.5, u = 1 gives 0.75 and u = -1 gives 0.25. A value in 0..1 stays
    // there as long as u x d is within -1..1.
    return u >= 0.0f ? v + u * d * (1.0f - v) : v * (u * d + 1.0f);
}

// Moves by whole octaves, so the pitch class, and with it the place in the scale, is kept.
int foldIntoRange(int pitch)
{
    while (pitch > PolyPhraseRandomize::HighestPitch)
        pitch -= 12;
    while (pitch < 0)
        pitch += 12;
    return pitch;
}

} // namespace

PolyPhraseRandomize::PolyPhraseRandomize()
{
    m_options[Phrase] = true;
    for (int k = 0; k < PitchTemplates; ++k) {
        const phrase::TemplateFeatures& t = phrase::templateFeatures(k);
        m_features[k] = {t.density, t.meanLength, t.movement, t.range};
    }
    // Template notes are copies of this one with start, length and pitch replaced, so they begin
    // at full velocity, cutoff and decay and in the centre.
    m_defaultNote.start = 0.0f;
    m_defaultNote.length = 0.25f;
    m_defaultNote.pitch = 0;
    m_defaultNote.velocity = 1.0f;
    m_defaultNote.pan = 0.5f;
    m_defaultNote.cutoff = 1.0f;
    m_defaultNote.decay = 1.0f;
    m_defaultNote.flags = 0;
}

bool PolyPhraseRandomize::inScale(int scale, int pc)
{
    return scale >= 0 && scale < Scales && ((kScales[scale] >> (((pc % 12) + 12) % 12)) & 1) != 0;
}

// Searches outwards a semitone at a time and tries the upper neighbour first, so with root 0 and
// scale 9 pitch 61 becomes 62, not 60. Pitches below 0 are not tried. A scale index out of range
// matches nothing and leaves the pitch merely folded.
int PolyPhraseRandomize::snapPitch(int pitch, int root, int scale)
{
    if (inScale(scale, pitch - root))
        return foldIntoRange(pitch);
    for (int d = 1; d < 12; ++d) {
        if (inScale(scale, pitch + d - root))
            return foldIntoRange(pitch + d);
        if (pitch - d >= 0 && inScale(scale, pitch - d - root))
            return foldIntoRange(pitch - d);
    }
    return foldIntoRange(pitch);
}

// Counts the notes outside each pairing of scale and root and keeps the lowest count. Only a
// strictly lower count replaces the best, so a small scale listed early beats a larger one that
// fits equally well: notes on C and G alone give scale 1 with root 0. No notes give scale 0, root
// 0.
void PolyPhraseRandomize::detectKey(const std::vector<PhraseEvent>& notes, int& root, int& scale)
{
    int best = -1;
    for (int n = 0; n < Scales; ++n) {
        for (int i = 0; i < 12; ++i) {
            int off = 0;
            for (const PhraseEvent& e : notes)
                off += !inScale(n, e.pitch - i);
            if (best < 0 || off < best) {
                best = off;
                scale = n;
                root = i;
            }
        }
    }
}

// The factors put a voice on the same footing as the template features: 8 notes before a loop end
// at beat 4 give 8 / 4 x 0.25 = 0.5, as a template with 8 of 16 entries has. Movement compares
// neighbours in the list, so the notes should be in order of start.
PolyPhraseRandomize::Features PolyPhraseRandomize::measure(const Notes& notes, float loopEnd) const
{
    Features f;
    int before = 0;
    float lengths = 0.0f;
    int low = 1000;
    int high = -1000;
    for (const PhraseEvent& e : notes) {
        before += e.start < loopEnd;
        lengths += e.length;
        low = std::min(low, int(e.pitch));
        high = std::max(high, int(e.pitch));
    }
    f.density = loopEnd > 0.0f ? float(before) / loopEnd * 0.25f : 0.0f;
    f.meanLength = notes.empty() ? 1.0f : lengths / float(notes.size()) * 0.5f;
    f.range = notes.empty() ? 0.0f : float(high - low) / 15.0f;
    if (notes.size() < 2) {
        f.movement = 1.0f;
    } else {
        float moves = 0.0f;
        for (std::size_t i = 1; i < notes.size(); ++i)
            moves += float(std::abs(notes[i].pitch - notes[i - 1].pitch));
        f.movement = moves / float(notes.size() - 1) / 12.0f;
    }
    return f;
}

void PolyPhraseRandomize::randomizePattern(PhrasePattern& pattern)
{
    // The count bounds every access to the fixed event array below, so it is brought into range
    // first.
    pattern.count = std::clamp<int32_t>(pattern.count, 0, PhrasePattern::MaxEvents);
    m_loopStart = pattern.loopStart;
    m_loopEnd = pattern.loopEnd;
    Notes notes;
    Notes controllers;
    for (int i = 0; i < pattern.count; ++i)
        (isNote(pattern.events[i]) ? notes : controllers).push_back(pattern.events[i]);
    if (m_options[Phrase])
        generate(notes);
    // Runs after generate so that new notes are varied too; with the phrase option off it works on
    // the notes as they came.
    perNotePass(notes);
    // Controllers stay as they were; the notes take what room is left.
    notes.insert(notes.begin(), controllers.begin(), controllers.end());
    // The controllers were put in front and the sort is stable, so at an equal start a controller
    // comes before the note.
    sortNotes(notes);
    const int n = std::min<int>(int(notes.size()), PhrasePattern::MaxEvents);
    std::copy(notes.begin(), notes.begin() + n, pattern.events);
    pattern.count = n;
}

void PolyPhraseRandomize::generate(Notes& notes)
{
    if (notes.empty())
        return;
    sortNotes(notes);
    detectKey(notes, m_root, m_scale);

    // Chords: notes starting together, a layer at a time.
    Notes w = notes;
    std::vector<Notes> layers;
    // Each pass takes at most one note from every chord, and the passes end when no two notes
    // start together. A chord of three gives two layers and leaves one note in w.
    for (;;) {
        Notes layer;
        std::size_t i = 0;
        float b = -1.0f;
        while (i < w.size()) {
            const float c = w[i].start;
            if (c > b + kChordSpread) {
                std::size_t found = w.size();
                for (std::size_t j = 0; j < w.size(); ++j) {
                    if (j != i && std::fabs(w[j].start - c) < kChordSpread) {
                        found = j;
                        break;
                    }
                }
                // Remembering this start keeps the rest of the same chord for later passes. The
                // scan can then go back to index 1 after the erase, since starts already handled
                // fail the test against b.
                b = c;
                if (found < w.size()) {
                    insertSorted(layer, w[found]);
                    w.erase(w.begin() + std::ptrdiff_t(found));
                    i = 1;
                    continue;
                }
            }
            ++i;
        }
        if (layer.empty())
            break;
        layers.push_back(std::move(layer));
    }

    // Voices: lines of notes that do not touch, lowest notes first.
    std::vector<Notes> voices;
    while (!w.empty()) {
        std::vector<std::size_t> byPitch(w.size());
        for (std::size_t i = 0; i < w.size(); ++i)
            byPitch[i] = i;
        std::stable_sort(byPitch.begin(), byPitch.end(),
                         [&](std::size_t a, std::size_t b) { return w[a].pitch < w[b].pitch; });
        Notes voice;
        std::vector<bool> taken(w.size(), false);
        for (const std::size_t i : byPitch) {
            const PhraseEvent& e = w[i];
            const bool meets = std::any_of(voice.begin(), voice.end(), [&](const PhraseEvent& v) {
                // Both comparisons include the ends, so notes that merely touch count as meeting:
                // of three notes at 0, 1 and 2, each one beat long and equal in pitch, the first
                // and third share a voice and the second gets another. An empty voice accepts its
                // first note, so every round shrinks w.
                return e.start <= v.start + v.length && v.start <= e.start + e.length;
            });
            if (!meets) {
                insertSorted(voice, e);
                taken[i] = true;
            }
        }
        Notes rest;
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (!taken[i])
                rest.push_back(w[i]);
        }
        w.swap(rest);
        voices.push_back(std::move(voice));
    }

    for (Notes& v : voices)
        regenerate(v);
    for (Notes& l : layers)
        regenerate(l);

    Notes merged;
    for (const Notes& v : voices)
        merged.insert(merged.end(), v.begin(), v.end());
    tidyNotes(merged);

    // The chord notes go back onto the new rhythm.
    const Notes rhythm = merged;
    for (const Notes& l : layers) {
        for (PhraseEvent e : l) {
            const PhraseEvent* nearestNote = nullptr;
            for (const PhraseEvent& m : rhythm) {
                if (!nearestNote || std::fabs(m.start - e.start) < std::fabs(nearestNote->start - e.start))
                    nearestNote = &m;
            }
            if (!nearestNote)
                continue;
            e.start = nearestNote->start;
            e.length = nearestNote->length;
            merged.push_back(e);
        }
    }
    sortNotes(merged);

    // Into the key, which the depth may change.
    const float x = k7Random() * m_depthStep;
    // Column 0 of each row is the scale itself, so a small x keeps it. Scale 9 with x = 0.3 reads
    // column 4 and becomes scale 11. The root does not change.
    const int target = kScaleRemap[m_scale][std::min(int(x * 14.0f), 13)];
    for (PhraseEvent& e : merged)
        e.pitch = snapPitch(e.pitch, m_root, target);

    // Snapping can put two neighbouring pitches on one key, so overlaps are removed once more.
    tidyNotes(merged);
    notes.swap(merged);
}

int PolyPhraseRandomize::nearestTemplate(const Notes& voice, float Features::*first, float Features::*second,
                                         int count, float reach) const
{
    const Features f = measure(voice, m_loopEnd);
    float distance[PitchTemplates];
    for (int k = 0; k < count; ++k) {
        const float a = f.*first - m_features[k].*first;
        const float b = f.*second - m_features[k].*second;
        distance[k] = a * a + b * b;
    }
    // reach is the share of the ranking that may be passed over: 0 picks the nearest, and 0.25 of
    // 22 templates gives rank 5, the sixth nearest. A negative reach ends at the nearest through
    // the clamp in ranked.
    return ranked(distance, count, std::min(int(reach * float(count)), count - 1));
}

int PolyPhraseRandomize::rhythmChoice(const Notes& voice, float x) const
{
    return nearestTemplate(voice, &Features::density, &Features::meanLength, RhythmTemplates,
                           k7RandomGaussian(0.6f) * x);
}

int PolyPhraseRandomize::pitchChoice(const Notes& voice, float x) const
{
    return nearestTemplate(voice, &Features::range, &Features::movement, PitchTemplates, k7Random() * x);
}

PolyPhraseRandomize::Notes PolyPhraseRandomize::templatePhrase(int rhythm, int pitch) const
{
    Notes t;
    for (const phrase::RhythmEntry& entry : phrase::rhythmTemplates[rhythm]) {
        if (entry.start < 0.0f)
            break;
        PhraseEvent e = m_defaultNote;
        e.start = entry.start;
        e.length = entry.length;
        // The contour is read at the sixteenth where the note starts, wrapped to one bar: start
        // 1.5 reads step 6.
        e.pitch = phrase::pitchTemplates[pitch][int(std::fmod(entry.start, 4.0f) * 4.0f) & 15];
        t.push_back(e);
    }
    return t;
}

// Each source note is swapped, with chance x, for the pool note lookUp finds near it, and is
// dropped if there is none. Extra pool notes are then appended: a pool of 16, x = 0.5 and a draw
// of 0.5 add 4. They are not put in order and may repeat a note; generate sorts and removes
// overlaps later.
PolyPhraseRandomize::Notes PolyPhraseRandomize::mutate(const Notes& source, const Notes& pool, float x) const
{
    Notes out;
    for (const PhraseEvent& e : source) {
        if (k7Random() < x) {
            PhraseEvent found;
            if (lookUp(pool, e.start, found))
                insertSorted(out, found);
        } else {
            insertSorted(out, e);
        }
    }
    const int extra = int(k7Random() * x * float(pool.size()));
    for (int i = 0; i < extra; ++i) {
        PhraseEvent found;
        if (lookUp(pool, m_loopStart + k7Random() * (m_loopEnd - m_loopStart), found))
            out.push_back(found);
    }
    return out;
}

void PolyPhraseRandomize::regenerate(Notes& voice) const
{
    if (voice.empty())
        return;
    const float d = m_depthStep;
    const float r1 = k7Random();
    const int rhythmA = rhythmChoice(voice, r1 * d);
    const float r2 = k7Random();
    // This contour may come from further down the ranking than pitchB, because its reach keeps a
    // base of 0.5 even at depth 0.
    const int pitchA = pitchChoice(voice, r2 * d * 0.5f + 0.5f);
    const Notes a = templatePhrase(rhythmA, pitchA);
    const float r3 = k7Random();
    const int rhythmB = rhythmChoice(voice, r3 * d);
    const float r4 = k7Random();
    const int pitchB = pitchChoice(voice, r4 * d);
    const Notes b = templatePhrase(rhythmB, pitchB);
    Notes q = mutate(a, b, k7Random() * d);

    // Into the voice's register and key colour.
    if (!q.empty()) {
        const int home = commonPitchClass(voice);
        bool major = k7Random() > 0.7f;
        for (const PhraseEvent& e : voice) {
            const int interval = (((e.pitch - home) % 12) + 12) % 12;
            if (interval == 3 || interval == 8)
                major = false;
            else if (interval == 4 || interval == 9)
                major = true;
        }
        // The template pitches still count from 0 here, so 3 and 8 are the minor third and sixth.
        // This has to come before the shift, which moves them to the voice's home pitch class.
        if (major) {
            for (PhraseEvent& e : q) {
                const int pc = ((e.pitch % 12) + 12) % 12;
                if (pc == 3 || pc == 8)
                    e.pitch += 1;
            }
        }
        // Whole octaves bring q near the voice's lowest note, and the rest puts q's most common
        // pitch class on home. With a voice from 38 up, home 2, and q from -5 up with common class
        // 0, the shift is 2 + 36 - 0 = 38.
        const int shift = home + (lowestPitch(voice) - lowestPitch(q)) / 12 * 12 - commonPitchClass(q);
        for (PhraseEvent& e : q) {
            e.pitch += shift;
            if (e.pitch < 0)
                e.pitch += 12;
        }
    }

    // Repetition.
    const float r6 = k7Random();
    if (r6 > 0.8f)
        repeatFrom(q, 1.0f);
    else if (r6 > 0.6f)
        repeatFrom(q, 2.0f);
    // The repeats go from short to long, each copying what the earlier ones built: a motif in the
    // first beat, repeated at 1, then also sounds at 4 and 5, and at 8, 9, 12 and 13.
    repeatFrom(q, 4.0f);
    repeatFrom(q, 8.0f);

    // The depth is the least chance of replacement, and the draw raises it towards 1: d = 0.5 and
    // a draw of 0.4 give 0.7. Repeats can run past the loop, so notes from its end on are removed
    // afterwards.
    Notes mixed = mutate(voice, q, d + k7Random() * (1.0f - d));
    mixed.erase(std::remove_if(mixed.begin(), mixed.end(), [&](const PhraseEvent& e) { return e.start >= m_loopEnd; }),
                mixed.end());
    voice.swap(mixed);
}

void PolyPhraseRandomize::perNotePass(Notes& notes) const
{
    // Each value of each note gets its own draw, so neighbouring notes drift apart. This pass
    // reads m_depth, while the phrase steps read m_depthStep.
    const float d = m_depth;
    for (PhraseEvent& e : notes) {
        if (m_options[Level])
            e.velocity = vary(e.velocity, k7RandomBipolar(), d);
        if (m_options[Cutoff])
            e.cutoff = vary(e.cutoff, k7RandomBipolar(), d);
        if (m_options[Decay])
            e.decay = vary(e.decay, k7RandomBipolar(), d);
        // Pan is stored 0..1 (0.5 the centre): varied as it is, so that it
        // stays in its range.
        if (m_options[Pan])
            e.pan = vary(e.pan, k7RandomBipolar(), d);
    }
}
