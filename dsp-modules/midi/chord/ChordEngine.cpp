#include "chord/ChordEngine.h"

#include "K7Engine/HeldNotes.h"

#include <algorithm>
#include <cstdlib>

namespace chord {

namespace {

struct TypeInfo
{
    const char* suffix;
    uint8_t toneCount;
    uint8_t tones[5];
};

const TypeInfo kTypes[TypeCount] = {
    {"", 3, {0, 4, 7}},
    {"min", 3, {0, 3, 7}},
    {"7", 4, {0, 4, 7, 10}},
    {"min7", 4, {0, 3, 7, 10}},
    {"6", 4, {0, 4, 7, 9}},
    {"min6", 4, {0, 3, 7, 9}},
    {"maj7", 4, {0, 4, 7, 11}},
    {"min(maj7)", 4, {0, 3, 7, 11}},
    {"aug", 3, {0, 4, 8}},
    {"aug7", 4, {0, 4, 8, 10}},
    {"(b5)", 3, {0, 4, 6}},
    {"min7b5", 4, {0, 3, 6, 10}},
    {"maj7b5", 4, {0, 4, 6, 11}},
    {"dim", 3, {0, 3, 6}},
    {"dim7", 4, {0, 3, 6, 9}},
    {"sus4", 3, {0, 5, 7}},
    {"7sus4", 4, {0, 5, 7, 10}},
    {"sus2", 3, {0, 2, 7}},
    {"9", 5, {0, 2, 4, 7, 10}},
    {"min9", 5, {0, 2, 3, 7, 10}},
    {"(add9)", 4, {0, 2, 4, 7}},
    {"min(add9)", 4, {0, 2, 3, 7}},
    {"6/9", 5, {0, 2, 4, 7, 9}},
    {"min6/9", 5, {0, 2, 3, 7, 9}},
    {"maj9", 5, {0, 2, 4, 7, 11}},
    {"7(b9)", 5, {0, 1, 4, 7, 10}},
};

const char* const kRootNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Pitch classes of the black keys.
bool isBlackKey(int pitchClass)
{
    switch (pitchClass) {
    case 1: case 3: case 6: case 8: case 10: return true;
    default: return false;
    }
}

int mod12(int v)
{
    return ((v % 12) + 12) % 12;
}

// ---------------------------------------------------------------------------
// Recognition shapes: every inversion of every type, as the set of pitch
// classes above the lowest held one (a 12-bit mask) and the root's offset
// from it. A type's shapes begin on each of its tones in turn, lowest first,
// so the root position comes first.

struct Shape
{
    uint16_t mask;
    uint8_t type;
    uint8_t rootOffset;
};

struct ShapeTable
{
    Shape shapes[TypeCount * 5];
    int count = 0;

    ShapeTable()
    {
        for (int type = 0; type < TypeCount; ++type) {
            const TypeInfo& t = kTypes[type];
            for (int k = 0; k < t.toneCount; ++k) {
                uint16_t mask = 0;
                for (int i = 0; i < t.toneCount; ++i)
                    mask = uint16_t(mask | (1u << mod12(t.tones[i] - t.tones[k])));
                shapes[count++] = {mask, uint8_t(type), uint8_t(mod12(-t.tones[k]))};
            }
        }
    }
};

const ShapeTable& shapeTable()
{
    static const ShapeTable table;
    return table;
}

// ---------------------------------------------------------------------------
// Scales: for each degree above the scale root, 0 when it is in the scale,
// else the shift (in semitones) that reaches the scale.

const int kOutOfScale[2][12] = {
    {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0},
    {0, 1, 0, 0, -1, 0, 1, 0, 0, -1, 0, -1},
};

constexpr int kOutside = 1000000;

bool hasTone(int type, int semitones)
{
    const TypeInfo& t = kTypes[type];
    for (int i = 0; i < t.toneCount; ++i) {
        if (t.tones[i] == mod12(semitones))
            return true;
    }
    return false;
}

// What it costs to play `candidate` shifted by `shift` on degree `degree`
// in place of `given`: outside the scale is out of the question; a shift,
// another type, a tone more or less, and each given tone lost all count.
int correctionCost(int scale, int degree, int candidate, int shift, int given)
{
    const TypeInfo& c = kTypes[candidate];
    for (int i = 0; i < c.toneCount; ++i) {
        if (kOutOfScale[scale][mod12(c.tones[i] + degree + 12 + shift)] != 0)
            return kOutside;
    }
    const TypeInfo& o = kTypes[given];
    int cost = 0;
    if (shift != 0)
        cost += 20;
    if (candidate != given)
        cost += 1;
    if (o.toneCount < c.toneCount)
        cost += 100;
    if (o.toneCount > c.toneCount)
        cost += 50;
    for (int i = 0; i < o.toneCount; ++i) {
        if (!hasTone(candidate, o.tones[i] + shift))
            cost += 10;
    }
    return cost;
}

// The in-scale chord for every scale, degree and type: {root offset from
// the scale root (may be 12 or -1 before reduction), type}.
struct CorrectionTable
{
    struct Entry
    {
        int8_t rootOffset;
        uint8_t type;
    };
    Entry entries[2][12][TypeCount];

    CorrectionTable()
    {
        for (int scale = 0; scale < 2; ++scale) {
            for (int degree = 0; degree < 12; ++degree) {
                const int shift = kOutOfScale[scale][degree];
                for (int given = 0; given < TypeCount; ++given) {
                    Entry entry{int8_t(degree), uint8_t(given)};
                    if (correctionCost(scale, degree, given, 0, given) > 0) {
                        int best = kOutside;
                        for (int candidate = 0; candidate < TypeCount; ++candidate) {
                            const int plain = correctionCost(scale, degree, candidate, 0, given);
                            if (plain < best) {
                                best = plain;
                                entry = {int8_t(degree), uint8_t(candidate)};
                            }
                            if (shift == 0)
                                continue;
                            const int shifted = correctionCost(scale, degree, candidate, shift, given);
                            if (shifted < best) {
                                best = shifted;
                                entry = {int8_t(degree + shift), uint8_t(candidate)};
                            }
                        }
                    }
                    entries[scale][degree][given] = entry;
                }
            }
        }
    }
};

const CorrectionTable& correctionTable()
{
    static const CorrectionTable table;
    return table;
}

// ---------------------------------------------------------------------------
// Create: the type for each scale, degree and column (Add 7th/6th entry x 4
// + Add 9th entry).

enum : uint8_t {
    Mj = Major, Mn = Minor, S7 = Seventh, M7 = Minor7, J7 = Major7, Au = Augmented, Di = Diminished,
    D7 = Diminished7, N9 = Ninth, M9 = Minor9, A9 = Add9, MA9 = MinorAdd9, J9 = Major9,
};

// Rows by degree; each row holds 16 columns (four Add 7th/6th entries of
// four Add 9th entries).
#define K7_SAME4(x) x, x, x, x
const uint8_t kCreateMajor[12][16] = {
    /* 0 */ {Mj, Mj, A9, A9, Mj, Mj, A9, A9, Mj, Mj, A9, A9, J7, J7, J9, J9},
    /* 1 */ {K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(D7), K7_SAME4(D7)},
    /* 2 */ {Mn, Mn, MA9, MA9, Mn, Mn, MA9, MA9, M7, M7, M9, M9, M7, M7, M9, M9},
    /* 3 */ {K7_SAME4(Au), K7_SAME4(Au), K7_SAME4(Au), K7_SAME4(Au)},
    /* 4 */ {K7_SAME4(Mn), K7_SAME4(Mn), K7_SAME4(M7), K7_SAME4(M7)},
    /* 5 */ {Mj, Mj, A9, A9, Mj, Mj, A9, A9, Mj, Mj, A9, A9, J7, J7, J9, J9},
    /* 6 */ {K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(Di)},
    /* 7 */ {Mj, Mj, A9, A9, S7, N9, N9, N9, S7, N9, N9, N9, J7, J7, J9, J9},
    /* 8 */ {K7_SAME4(Au), K7_SAME4(Au), K7_SAME4(Au), K7_SAME4(Au)},
    /* 9 */ {Mn, Mn, MA9, MA9, Mn, Mn, MA9, MA9, M7, M7, M9, M9, M7, M7, M9, M9},
    /* 10 */ {Mj, Mj, A9, A9, Mj, Mj, A9, A9, Mj, Mj, A9, A9, J7, J7, J9, J9},
    /* 11 */ {K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(D7), K7_SAME4(D7)},
};
const uint8_t kCreateMinor[12][16] = {
    /* 0 */ {Mn, Mn, MA9, MA9, Mn, Mn, MA9, MA9, M7, M7, M9, M9, M7, M7, M9, M9},
    /* 1 */ {Mj, Mj, A9, A9, Mj, Mj, A9, A9, Mj, Mj, A9, A9, J7, J7, J9, J9},
    /* 2 */ {K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(D7), K7_SAME4(D7)},
    /* 3 */ {Mj, Mj, A9, A9, Mj, A9, A9, A9, Mj, Mj, A9, A9, J7, J7, J9, J9},
    /* 4 */ {K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(D7), K7_SAME4(D7)},
    /* 5 */ {Mn, Mn, MA9, MA9, Mn, Mn, MA9, MA9, M7, M7, M9, M9, M7, M7, M9, M9},
    /* 6 */ {K7_SAME4(Au), K7_SAME4(Au), K7_SAME4(Au), K7_SAME4(Au)},
    /* 7 */ {K7_SAME4(Mn), K7_SAME4(M7), K7_SAME4(M7), K7_SAME4(M7)},
    /* 8 */ {Mj, Mj, A9, A9, Mj, Mj, A9, A9, Mj, Mj, A9, A9, J7, J7, J9, J9},
    /* 9 */ {K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(Di)},
    /* 10 */ {Mj, Mj, A9, A9, Mj, A9, A9, A9, S7, S7, N9, N9, J7, J7, J9, J9},
    /* 11 */ {K7_SAME4(Di), K7_SAME4(Di), K7_SAME4(D7), K7_SAME4(D7)},
};
#undef K7_SAME4

// ---------------------------------------------------------------------------
// Voicing. Each layout's inversions are rows of voice slots; a slot plays one
// role of the chord at a base octave (a key for root C). Types fill the
// roles with their own tones, so the layouts keep their shape across types.

enum class Role : uint8_t {
    /// The end of the row.
    End,
    /// A voice that never plays.
    Unused,
    Root,
    /// The third, or the suspended tone of a sus chord.
    Third,
    Fifth,
    /// The seventh or sixth; unused when the type has none.
    Seventh,
    /// The ninth; unused when the type has none.
    Ninth,
    /// The seventh or sixth, else the root an octave above the base.
    SeventhElseRoot,
    /// The ninth, else the third.
    NinthElseThird,
    /// The ninth, else the root.
    NinthElseRoot,
    /// The ninth, else the fifth.
    NinthElseFifth,
    /// The seventh or sixth, else the fifth.
    SeventhElseFifth,
    /// The suspended tone of a sus chord, else the fifth.
    SuspensionElseFifth,
};

struct Slot
{
    Role role;
    int8_t base;
};

struct RoleTones
{
    int third;
    int fifth;
    /// -1 for none.
    int seventh;
    int ninth;
    bool suspended;
};

RoleTones roleTones(int type)
{
    const bool suspended = type == Sus4 || type == SeventhSus4 || type == Sus2;
    RoleTones r{-1, -1, -1, -1, suspended};
    const TypeInfo& t = kTypes[type];
    for (int i = 1; i < t.toneCount; ++i) {
        const int tone = t.tones[i];
        if (tone >= 9)
            r.seventh = tone;
        else if (tone >= 6)
            r.fifth = tone;
        else if (tone >= 3 || suspended)
            r.third = tone;
        else
            r.ninth = tone;
    }
    return r;
}

int slotKey(const Slot& slot, const RoleTones& r)
{
    const int base = slot.base;
    switch (slot.role) {
    case Role::End: return -1;
    case Role::Unused: return 0;
    case Role::Root: return base;
    case Role::Third: return base + r.third;
    case Role::Fifth: return base + r.fifth;
    case Role::Seventh: return r.seventh < 0 ? 0 : base + r.seventh;
    case Role::Ninth: return r.ninth < 0 ? 0 : base + r.ninth;
    case Role::SeventhElseRoot: return base + (r.seventh < 0 ? 12 : r.seventh);
    case Role::NinthElseThird: return base + (r.ninth < 0 ? r.third : r.ninth);
    case Role::NinthElseRoot: return base + (r.ninth < 0 ? 0 : r.ninth);
    case Role::NinthElseFifth: return base + (r.ninth < 0 ? r.fifth : r.ninth);
    case Role::SeventhElseFifth: return base + (r.seventh < 0 ? r.fifth : r.seventh);
    case Role::SuspensionElseFifth: return base + (r.suspended ? r.third : r.fifth);
    }
    return 0;
}

using Row = Slot[MaxVoices];
// Slots for the tables below: a role at a base key (for root C).
constexpr Slot root(int base) { return {Role::Root, int8_t(base)}; }
constexpr Slot third(int base) { return {Role::Third, int8_t(base)}; }
constexpr Slot fifth(int base) { return {Role::Fifth, int8_t(base)}; }
constexpr Slot seventh(int base) { return {Role::Seventh, int8_t(base)}; }
constexpr Slot ninth(int base) { return {Role::Ninth, int8_t(base)}; }
constexpr Slot seventhElseRoot(int base) { return {Role::SeventhElseRoot, int8_t(base)}; }
constexpr Slot ninthElseThird(int base) { return {Role::NinthElseThird, int8_t(base)}; }
constexpr Slot ninthElseRoot(int base) { return {Role::NinthElseRoot, int8_t(base)}; }
constexpr Slot ninthElseFifth(int base) { return {Role::NinthElseFifth, int8_t(base)}; }
constexpr Slot seventhElseFifth(int base) { return {Role::SeventhElseFifth, int8_t(base)}; }
constexpr Slot suspensionElseFifth(int base) { return {Role::SuspensionElseFifth, int8_t(base)}; }
constexpr Slot kUnused{Role::Unused, 0};
constexpr Slot kEnd{Role::End, 0};
#define K7_NO_INVERSION {kEnd, kEnd, kEnd, kEnd, kEnd, kEnd, kEnd, kEnd, kEnd, kEnd}

// Layout rows, inversions 0..2; unlisted slots end the row. Wide has a
// second set for the types with a ninth, which spread over all ten voices.
const Row kWide[3] = {
    {root(36), fifth(36), third(48), root(60), fifth(60), third(72), seventhElseRoot(72), kEnd},
    {root(36), fifth(36), third(48), third(60), seventhElseRoot(60), fifth(72), third(84), kEnd},
    {root(36), fifth(36), third(48), fifth(60), third(72), seventhElseRoot(72), fifth(84), kEnd},
};
const Row kWideNinth[3] = {
    {root(36), fifth(36), third(48), root(60), ninth(60), fifth(60), seventh(60), third(72), fifth(72), ninth(84)},
    {root(36), fifth(36), third(48), third(60), seventh(60), root(72), ninth(72), fifth(72), third(84), ninth(84)},
    {root(36), fifth(36), third(48), fifth(60), seventh(60), third(72), ninth(72), root(84), fifth(84), ninth(96)},
};
const Row kPiano[3] = {
    {root(36), fifth(36), third(48), fifth(48), seventh(48), root(60), ninthElseThird(60), kEnd},
    {root(36), fifth(36), third(48), ninthElseThird(60), fifth(60), seventh(60), root(72), kEnd},
    {root(36), fifth(36), third(48), seventh(48), root(60), ninthElseThird(60), fifth(60), kEnd},
};
const Row kGuitar[3] = {
    {root(36), fifth(36), seventhElseRoot(36), third(48), fifth(48), ninthElseRoot(60), kEnd},
    {kUnused, root(48), fifth(48), seventhElseRoot(48), third(60), ninthElseFifth(60), kEnd},
    K7_NO_INVERSION,
};
const Row kStrings[3] = {
    {root(36), fifth(36), seventh(36), ninth(48), third(48), kEnd},
    {fifth(36), seventh(36), third(48), ninth(48), root(60), kEnd},
    {third(48), root(60), seventh(60), fifth(60), ninth(72), kEnd},
};
const Row kBrass[3] = {
    {fifth(36), seventh(36), root(48), ninth(48), third(48), kEnd},
    K7_NO_INVERSION,
    K7_NO_INVERSION,
};
const Row kThreeNote[3] = {
    {root(36), seventhElseFifth(48), third(60), kEnd},
    K7_NO_INVERSION,
    K7_NO_INVERSION,
};
const Row kTwoNote[3] = {
    {root(36), suspensionElseFifth(36), kEnd},
    K7_NO_INVERSION,
    K7_NO_INVERSION,
};
const Row kOctaves[3] = {
    {root(36), root(48), root(60), kEnd},
    K7_NO_INVERSION,
    K7_NO_INVERSION,
};
#undef K7_NO_INVERSION

struct VoicingTable
{
    int8_t rows[LayoutCount][TypeCount][InversionCount][MaxVoices];
    /// Per layout and type: whether voice i differs between inversion 0 and
    /// another inversion (the voices the distance weighs).
    bool moving[LayoutCount][TypeCount][MaxVoices];

    VoicingTable()
    {
        for (int layout = 0; layout < LayoutCount; ++layout) {
            for (int type = 0; type < TypeCount; ++type) {
                const RoleTones r = roleTones(type);
                const Row* source = layoutRows(Layout(layout), type, r);
                for (int v = 0; v < InversionCount; ++v) {
                    bool ended = false;
                    for (int i = 0; i < MaxVoices; ++i) {
                        const int key = ended ? -1 : slotKey(source[v][i], r);
                        ended = key < 0;
                        rows[layout][type][v][i] = int8_t(key);
                    }
                }
                // The richest chords fill the piano's one inversion.
                if (Layout(layout) == Layout::Piano && kTypes[type].toneCount == 5) {
                    for (int v = 1; v < InversionCount; ++v)
                        std::fill(rows[layout][type][v], rows[layout][type][v] + MaxVoices, int8_t(-1));
                }
                for (int i = 0; i < MaxVoices; ++i) {
                    const int8_t* inv = rows[layout][type][0];
                    moving[layout][type][i] =
                        inv[i] != rows[layout][type][1][i] || inv[i] != rows[layout][type][2][i];
                }
            }
        }
    }

    static const Row* layoutRows(Layout layout, int type, const RoleTones& r)
    {
        switch (layout) {
        case Layout::Wide: return r.ninth >= 0 ? kWideNinth : kWide;
        case Layout::Piano: return kPiano;
        case Layout::Guitar: return kGuitar;
        case Layout::Strings: return kStrings;
        case Layout::Brass: return kBrass;
        case Layout::ThreeNote: return kThreeNote;
        case Layout::TwoNote: return kTwoNote;
        case Layout::Octaves: return kOctaves;
        }
        (void)type;
        return kOctaves;
    }
};

const VoicingTable& voicingTable()
{
    static const VoicingTable table;
    return table;
}

int clampType(int type)
{
    return std::clamp(type, 0, TypeCount - 1);
}

} // namespace

// ---------------------------------------------------------------------------

const char* typeSuffix(int type)
{
    return kTypes[clampType(type)].suffix;
}

const char* rootName(int root)
{
    return kRootNames[mod12(root)];
}

int toneCount(int type)
{
    return kTypes[clampType(type)].toneCount;
}

const uint8_t* tones(int type)
{
    return kTypes[clampType(type)].tones;
}

const int8_t* voicingRow(Layout layout, int type, int inversion)
{
    return voicingTable().rows[std::clamp(int(layout), 0, LayoutCount - 1)][clampType(type)]
                              [std::clamp(inversion, 0, InversionCount - 1)];
}

Chord recogniseKeys(const HeldNotes& held, Chord current, const RecognitionRules& rules)
{
    // The chord keys, lowest and highest, and their pitch classes above the
    // lowest one's.
    int lowest = 128;
    int highest = -1;
    int count = 0;
    for (int i = 0; i < held.count; ++i) {
        const int key = held.notes[i];
        if (key < rules.lowestChordKey)
            continue;
        ++count;
        lowest = std::min(lowest, key);
        highest = std::max(highest, key);
    }
    if (count == 0)
        return current;
    const int base = lowest % 12;
    uint16_t mask = 0;
    for (int i = 0; i < held.count; ++i) {
        if (held.notes[i] >= rules.lowestChordKey)
            mask = uint16_t(mask | (1u << mod12(held.notes[i] - base)));
    }

    // Every matching shape, in table order; the one rooted on the lowest
    // key wins, else the first.
    const ShapeTable& table = shapeTable();
    const Shape* first = nullptr;
    for (int i = 0; i < table.count; ++i) {
        const Shape& shape = table.shapes[i];
        if (shape.mask != mask || kTypes[shape.type].toneCount > count)
            continue;
        if (!first)
            first = &shape;
        if (mod12(shape.rootOffset + base) == base)
            return {shape.type, base};
    }
    if (first)
        return {first->type, mod12(first->rootOffset + base)};

    // Not a known chord: a major triad on the lowest key, unless two keys
    // lie close (minor on a black key, else a seventh, rooted on the upper
    // key) or three keys cluster within a whole tone of the highest (a
    // minor seventh on it).
    Chord chord{Major, base};
    if (count == 2 && highest - lowest <= rules.closePairSpan) {
        chord = {isBlackKey(base) ? Minor : Seventh, highest % 12};
    } else if (count == 3) {
        bool close = true;
        for (int i = 0; i < 3 && i < held.count; ++i)
            close = close && held.notes[i] >= highest - 2;
        if (close)
            chord = {Minor7, highest % 12};
    }
    return chord;
}

Chord correctToScale(Chord chord, ScaleType scale, int scaleRoot)
{
    const int degree = mod12(chord.root - scaleRoot);
    const CorrectionTable::Entry& e = correctionTable().entries[int(scale)][degree][clampType(chord.type)];
    return {e.type, mod12(e.rootOffset + scaleRoot)};
}

int createdType(ScaleType scale, int scaleRoot, int root, int createColumn)
{
    const int degree = mod12(root - scaleRoot);
    const int column = std::clamp(createColumn, 0, 15);
    return scale == ScaleType::Major ? kCreateMajor[degree][column] : kCreateMinor[degree][column];
}

// ---------------------------------------------------------------------------

ChordEngine::ChordEngine()
{
    forgetReference();
}

void ChordEngine::recognise(const HeldNotes& held, const ChordSettings& settings)
{
    bool anyChordKey = false;
    for (int i = 0; i < held.count && !anyChordKey; ++i)
        anyChordKey = held.notes[i] >= FirstChordKey;
    if (!anyChordKey)
        return;
    m_chord = recogniseKeys(held, m_chord);
    if (settings.mode == ChordMode::DetectCorrect)
        m_chord = correctToScale(m_chord, settings.scale, settings.scaleRoot);
}

void ChordEngine::create(const HeldNotes& held, bool again, const ChordSettings& settings)
{
    const int key = again ? m_lastCreatedKey : held.lastNote();
    m_lastCreatedKey = key;
    if (key != NoKey && key >= FirstChordKey) {
        const int root = key % 12;
        m_chord = {createdType(settings.scale, settings.scaleRoot, root, settings.createColumn), root};
        m_lastCreated = m_chord;
    } else {
        m_chord = m_lastCreated;
    }
}

void ChordEngine::setReference(const int voices[MaxVoices])
{
    std::copy(voices, voices + MaxVoices, m_reference);
}

void ChordEngine::forgetReference()
{
    std::fill(m_reference, m_reference + MaxVoices, -1);
}

int ChordEngine::distance(const ChordSettings& settings, int octave, int inversion) const
{
    constexpr int kRejected = 1000;
    const VoicingTable& table = voicingTable();
    const int layout = std::clamp(int(settings.layout), 0, LayoutCount - 1);
    const int type = clampType(m_chord.type);
    const int8_t* row = table.rows[layout][type][inversion];
    if (row[0] == -1)
        return kRejected;
    const int shift = m_chord.root + 12 * octave;
    const int bass = shift + (row[0] != 0 ? row[0] : row[1]);
    if (bass < settings.bassLimit)
        return kRejected;

    int candidate[MaxVoices];
    int reference[MaxVoices];
    int candidateVoices = 0;
    int referenceVoices = 0;
    for (int i = 0; i < MaxVoices; ++i) {
        candidate[i] = row[i] < 1 ? row[i] : shift + row[i];
        reference[i] = m_reference[i];
        candidateVoices += candidate[i] > 0;
        referenceVoices += reference[i] > 0;
    }
    if (candidateVoices == referenceVoices) {
        // The same number of voices: compare them in order, gaps closed
        // (the moving flags stay with their table positions).
        const auto compact = [](int* voices) {
            int kept = 0;
            for (int i = 0; i < MaxVoices && voices[i] >= 0; ++i) {
                if (voices[i] != 0)
                    voices[kept++] = voices[i];
            }
            std::fill(voices + kept, voices + MaxVoices, -1);
        };
        compact(candidate);
        compact(reference);
    }
    const bool* moving = table.moving[layout][type];
    int sum = 0;
    for (int i = 0; i < MaxVoices && candidate[i] >= 0; ++i) {
        if (moving[i] && candidate[i] != 0 && reference[i] > 0)
            sum += candidate[i] - reference[i];
    }
    return std::abs(sum);
}

void ChordEngine::voice(const ChordSettings& settings, int voices[MaxVoices]) const
{
    int octave = 0;
    int inversion = 0;
    if (hasReference()) {
        int best = 100000;
        const int inversions = settings.automaticInversion ? InversionCount : 1;
        for (int o = -1; o <= 0; ++o) {
            for (int v = 0; v < inversions; ++v) {
                const int d = distance(settings, o, v);
                if (d < best) {
                    best = d;
                    octave = o;
                    inversion = v;
                }
            }
        }
    }
    const int8_t* row = voicingRow(settings.layout, m_chord.type, inversion);
    for (int i = 0; i < MaxVoices; ++i)
        voices[i] = row[i] < 1 ? 0 : 12 * octave + m_chord.root + row[i];
}

} // namespace chord
