#include "pianoroll/PianoRollVeldo.h"
#include "pianoroll/PianoRollEditing.h"

#include "phrase/PhraseTemplates.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace pianoroll {

namespace {

static_assert(RhythmTemplates == phrase::RhythmTemplates && MelodyTemplates == phrase::PitchTemplates,
              "the shared template tables");
constexpr int kSlots = phrase::TemplateSteps;
constexpr float kBar = 4.0f;
constexpr float kLongest = 16.0f;

/// Two features of a phrase or a template, compared by squared distance.
struct Features
{
    float a;
    float b;
};

float squaredDistance(Features x, Features y)
{
    return (x.a - y.a) * (x.a - y.a) + (x.b - y.b) * (x.b - y.b);
}

template <int N>
std::array<Features, N> templateTable(Features (*of)(const phrase::TemplateFeatures&))
{
    std::array<Features, N> t{};
    for (int k = 0; k < N; ++k)
        t[std::size_t(k)] = of(phrase::templateFeatures(k));
    return t;
}

/// Density and mean length of each rhythm template.
const std::array<Features, RhythmTemplates>& rhythmFeatures()
{
    static const auto table = templateTable<RhythmTemplates>(
        [](const phrase::TemplateFeatures& f) { return Features{f.density, f.meanLength}; });
    return table;
}

/// Range and mean step of each melody template.
const std::array<Features, MelodyTemplates>& melodyFeatures()
{
    static const auto table = templateTable<MelodyTemplates>(
        [](const phrase::TemplateFeatures& f) { return Features{f.range, f.movement}; });
    return table;
}

Features rhythmOf(const PianoRollPhrase& p)
{
    int n = 0;
    float sum = 0.0f;
    for (int i = 0; i < p.count; ++i) {
        if (p.notes[i].start < p.end) {
            ++n;
            sum += p.notes[i].length;
        }
    }
    const float density = p.end > 0.0f ? float(n) / p.end * 0.25f : 0.0f;
    return {density, n > 0 ? sum / float(n) * 0.5f : 1.0f};
}

Features melodyOf(const PianoRollPhrase& p)
{
    if (p.count == 0)
        return {0.0f, 1.0f};
    int low = p.notes[0].pitch;
    int high = low;
    int steps = 0;
    for (int i = 1; i < p.count; ++i) {
        low = std::min(low, p.notes[i].pitch);
        high = std::max(high, p.notes[i].pitch);
        steps += std::abs(p.notes[i].pitch - p.notes[i - 1].pitch);
    }
    const float step = p.count < 2 ? 1.0f : float(steps) / float(p.count - 1) / 12.0f;
    return {float(high - low) / 15.0f, step};
}

/// The template at `position` of those ordered by distance to `of` (a tie
/// keeps the lower index).
template <std::size_t N>
int nearestAt(const std::array<Features, N>& table, Features of, int position)
{
    std::array<int, N> order{};
    for (std::size_t i = 0; i < N; ++i)
        order[i] = int(i);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return squaredDistance(table[std::size_t(x)], of) < squaredDistance(table[std::size_t(y)], of);
    });
    return order[std::size_t(std::clamp(position, 0, int(N) - 1))];
}

int positionOf(float spread, int count)
{
    if (!std::isfinite(spread))
        return 0;
    return std::clamp(int(spread * float(count)), 0, count - 1);
}

int lowestPitch(const PianoRollPhrase& p)
{
    int low = p.notes[0].pitch;
    for (int i = 1; i < p.count; ++i)
        low = std::min(low, p.notes[i].pitch);
    return low;
}

int pitchClass(int semitones)
{
    return ((semitones % 12) + 12) % 12;
}

/// The pitch class (above the lowest pitch) most notes have; the lowest on a tie.
int centreClass(const PianoRollPhrase& p, int lowest)
{
    int counts[12] = {};
    for (int i = 0; i < p.count; ++i)
        ++counts[pitchClass(p.notes[i].pitch - lowest)];
    return int(std::max_element(counts, counts + 12) - counts);
}

/// Mostly straight or mostly triplet: the notes off the 1/8-beat grid
/// outnumber those on it.
bool mostlyTriplets(const PianoRollPhrase& p)
{
    int off = 0;
    for (int i = 0; i < p.count; ++i) {
        const float eighths = p.notes[i].start * 8.0f;
        off += std::fabs(eighths - std::round(eighths)) > 0.02f ? 1 : -1;
    }
    return off > 0;
}

float toTriplets(float v)
{
    return std::floor((v + 0.16667f) * 3.0f) / 3.0f;
}

/// Takes, for each note of `own` in order, either that note or (with
/// probability `chance`) the next note of `other`, cycling through `other`
/// a bar later each time round; notes from the end on are dropped.
PianoRollPhrase mixPhrases(const PianoRollPhrase& own, const PianoRollPhrase& other, float chance, float grid)
{
    PianoRollPhrase out;
    out.start = own.start;
    out.end = own.end;
    int taken = 0;
    for (int i = 0; i < own.count; ++i) {
        PianoRollNote n = own.notes[i];
        if (k7Random() < chance && other.count > 0) {
            n = other.notes[taken % other.count];
            n.start += kBar * float(taken / other.count);
            ++taken;
        }
        if (n.start < out.end && n.start < kLongest)
            insertNote(out, n, grid);
    }
    return out;
}

} // namespace

int rhythmAt(const PianoRollPhrase& p, int position)
{
    return nearestAt(rhythmFeatures(), rhythmOf(p), position);
}

int melodyAt(const PianoRollPhrase& p, int position)
{
    return nearestAt(melodyFeatures(), melodyOf(p), position);
}

int chooseRhythm(const PianoRollPhrase& p, float x)
{
    const float g = k7RandomGaussian(0.6f);
    return rhythmAt(p, positionOf(g * x, RhythmTemplates));
}

int chooseMelody(const PianoRollPhrase& p, float x)
{
    const float r = k7Random();
    return melodyAt(p, positionOf(r * x, MelodyTemplates));
}

PianoRollPhrase templatePhrase(int rhythm, int melody, bool triplets, float velocity, float grid)
{
    PianoRollPhrase p;
    p.start = 0.0f;
    p.end = kBar;
    const phrase::RhythmEntry* hits = phrase::rhythmTemplates[std::clamp(rhythm, 0, RhythmTemplates - 1)];
    const int8_t* offsets = phrase::pitchTemplates[std::clamp(melody, 0, MelodyTemplates - 1)];
    for (int i = 0; i < kSlots && hits[i].start >= 0.0f; ++i) {
        PianoRollNote n;
        n.start = hits[i].start;
        n.length = hits[i].length;
        n.velocity = velocity;
        if (triplets) {
            n.start = toTriplets(n.start);
            // A short note never snaps to nothing.
            n.length = std::max(toTriplets(n.length), 1.0f / 3.0f);
        }
        n.pitch = offsets[std::clamp(int(std::fmod(n.start, kBar) * 4.0f), 0, kSlots - 1)];
        insertNote(p, n, grid);
    }
    return p;
}

void fitKey(const PianoRollPhrase& source, PianoRollPhrase& generated)
{
    if (source.count == 0 || generated.count == 0)
        return;
    const int sourceLowest = lowestPitch(source);
    const int key = centreClass(source, sourceLowest);
    bool major = k7Random() > 0.7f;
    for (int i = 0; i < source.count; ++i) {
        const int interval = pitchClass(source.notes[i].pitch - sourceLowest - key);
        if (interval == 3 || interval == 8)
            major = false;
        else if (interval == 4 || interval == 9)
            major = true;
    }
    const int generatedLowest = lowestPitch(generated);
    const int centre = generatedLowest + centreClass(generated, generatedLowest);
    if (major) {
        for (int i = 0; i < generated.count; ++i) {
            const int c = pitchClass(generated.notes[i].pitch - centre);
            if (c == 3 || c == 8)
                ++generated.notes[i].pitch;
        }
    }
    // The centre lands on the source's centre pitch, which puts the
    // generated phrase within an octave of the source's lowest note.
    const int shift = sourceLowest + key - centre;
    for (int i = 0; i < generated.count; ++i) {
        int pitch = generated.notes[i].pitch + shift;
        while (pitch < 0)
            pitch += 12;
        while (pitch > 127)
            pitch -= 12;
        generated.notes[i].pitch = pitch;
    }
}

void repeatPhrase(PianoRollPhrase& p, float x, float grid)
{
    for (int i = p.count - 1; i >= 0; --i) {
        PianoRollNote& n = p.notes[i];
        if (n.start >= x)
            deleteNote(p, i);
        else if (n.start + n.length > x)
            n.length = x - n.start;
    }
    const int kept = p.count;
    for (int i = 0; i < kept; ++i) {
        PianoRollNote n = p.notes[i];
        n.start += x;
        insertNote(p, n, grid);
    }
    p.end = 2.0f * x;
}

void regeneratePhrase(PianoRollPhrase& p, float depth, float velocity, float grid)
{
    if (p.count == 0)
        return;
    const float d = depth;
    const bool triplets = mostlyTriplets(p);
    // Draws in a fixed order, so that a seeded run repeats.
    // One phrase reaches for melodies at least halfway down the ordering,
    // the other stays near the source's.
    const auto build = [&](bool far) {
        const int rhythm = chooseRhythm(p, k7Random() * d);
        const float r = k7Random();
        const int melody = chooseMelody(p, far ? r * d * 0.5f + 0.5f : r * d);
        return templatePhrase(rhythm, melody, triplets, velocity, grid);
    };
    const PianoRollPhrase a = build(true);
    const PianoRollPhrase b = build(false);
    PianoRollPhrase mixed = mixPhrases(a, b, k7Random() * d, grid);
    fitKey(p, mixed);
    const float u = k7Random();
    if (u > 0.8f)
        repeatPhrase(mixed, 1.0f, grid);
    if (u > 0.6f)
        repeatPhrase(mixed, 2.0f, grid);
    repeatPhrase(mixed, 4.0f, grid);
    repeatPhrase(mixed, 8.0f, grid);
    p = mixPhrases(p, mixed, d + k7Random() * (1.0f - d), grid);
}

} // namespace pianoroll
