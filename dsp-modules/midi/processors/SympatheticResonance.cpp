/*
 * Answers each new note with notes on the keys already held, wherever the two strings share a
 * partial. handleMidi looks up each held key's row in the table, finds the entry for its distance
 * from the new key, and sends a note on the held key with that entry's key offset and the gain
 * applyParameter stored for the interval. The new key joins the held list afterwards and is not
 * passed on itself.
 */
#include "processors/SympatheticResonance.h"

#include "processors/MidiProcessing.h"

#include <cstring>

namespace {

const qvParameterTypedB kSympatheticGainType(0.0f, "%+.1f", "-Inf", -100.0f, "dB");

#define SYMPATHETIC_ROW(i, id, label, def) \
    {SympatheticResonance::i, id, ParameterDescriptor::Ordinary, def, label, &kSympatheticGainType, nullptr, 0}

const ParameterDescriptor kSympatheticTable[] = {
    SYMPATHETIC_ROW(Minus24, "Minus24", "-24", 0.7f), SYMPATHETIC_ROW(Minus19, "Minus19", "-19", 0.82f),
    SYMPATHETIC_ROW(Minus12, "Minus12", "-12", 1.0f), SYMPATHETIC_ROW(Minus7, "Minus7", "-7", 0.57f),
    SYMPATHETIC_ROW(Minus5, "Minus5", "-5", 0.41f),   SYMPATHETIC_ROW(Dummy, "Dummy", "Dummy", 0.0f),
    SYMPATHETIC_ROW(Plus5, "Plus5", "+5", 0.41f),     SYMPATHETIC_ROW(Plus7, "Plus7", "+7", 0.57f),
    SYMPATHETIC_ROW(Plus12, "Plus12", "+12", 1.0f),   SYMPATHETIC_ROW(Plus19, "Plus19", "+19", 0.82f),
};
static_assert(sizeof(kSympatheticTable) / sizeof(kSympatheticTable[0]) == SympatheticResonance::ParameterCount,
              "one row per parameter");

#undef SYMPATHETIC_ROW

// The interval (new key - held key) of each parameter; 0 for the unused one.
constexpr int kSympatheticInterval[] = {-24, -19, -12, -7, -5, 0, 5, 7, 12, 19};

// Where a held key resonates: for each distance d = held - new key that
// meets a partial of the held string, the key offset of the partial that
// sounds (0 the fundamental, 12 the octave, 19 the twelfth, 24 two octaves).
// Lower strings have more partials that ring; above key 90 none does.
struct SympatheticEntry
{
    int distance;
    int keyOffset;
};
struct SympatheticRow
{
    // The row applies from this held key up to the next row's lowest key less one.
    int lowestHeldKey;
    // Entries in use; the rest of the array is zero-filled and must not be read, as it would look
    // like distance 0.
    int count;
    SympatheticEntry entries[9];
};
// Example: with 60 held and 67 struck the distance is -7, and offset 19 gives 79, which is also
// the octave of 67. Rows must stay in ascending order of lowestHeldKey, because the search keeps
// the last one that fits.
const SympatheticRow kSympatheticRows[] = {
    {0, 5, {{24, 0}, {19, 0}, {12, 0}, {7, 12}, {5, 19}}},
    {21, 9, {{24, 0}, {19, 0}, {12, 0}, {7, 12}, {5, 19}, {-5, 24}, {-7, 19}, {-12, 12}, {-19, 19}}},
    {70, 6, {{24, 0}, {19, 0}, {12, 0}, {7, 12}, {5, 19}, {-12, 12}}},
    {75, 4, {{12, 0}, {7, 12}, {5, 19}, {-12, 12}}},
    {82, 2, {{12, 0}, {-12, 12}}},
    {91, 0, {}},
};

const SympatheticRow& sympatheticRowFor(int heldKey)
{
    int row = 0;
    for (int i = 0; i < int(sizeof kSympatheticRows / sizeof kSympatheticRows[0]); ++i) {
        if (heldKey >= kSympatheticRows[i].lowestHeldKey)
            row = i;
    }
    return kSympatheticRows[row];
}

} // namespace

SympatheticResonance::SympatheticResonance(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(kSympatheticTable, ParameterCount, ParameterCount);
    // Fills the gains from the defaults at once; intervals without a parameter keep a gain of 0.
    for (int i = 0; i < ParameterCount; ++i)
        applyParameter(i, kSympatheticTable[i].defaultValue);
}

SympatheticResonance::~SympatheticResonance() = default;

float SympatheticResonance::intervalGain(int interval) const
{
    // Shifts -24..23 to the array's 0..47, so +7 reads entry 31; an interval outside gives
    // silence.
    const int i = interval - LowestInterval;
    return i >= 0 && i < Intervals ? m_gain[i] : 0.0f;
}

void SympatheticResonance::applyParameter(int index, float value)
{
    // Dummy's interval is 0, so letting it through would set a gain for the unison.
    if (index < 0 || index >= ParameterCount || index == Dummy)
        return;
    // Squaring makes the fader finer at low levels: 0.7 gives a gain of 0.49, about -6.2 dB.
    m_gain[kSympatheticInterval[index] - LowestInterval] = value * value;
}

void SympatheticResonance::onPrepare()
{
    m_held.clear();
}

bool SympatheticResonance::handleMidi(const uint8_t* event)
{
    const uint8_t kind = midibyte::kindOf(event);
    const bool engineNote = kind == uint8_t(K7MidiKind::Note) || kind == uint8_t(K7MidiKind::ParamNote);
    if (engineNote || (kind == midibyte::NoteOn && event[2] > 0)) {
        const int key = event[1];
        const int velocity = event[2];
        for (int i = 0; i < m_held.count; ++i) {
            const int h = m_held.notes[i];
            const SympatheticRow& row = sympatheticRowFor(h);
            for (int e = 0; e < row.count; ++e) {
                // Distances do not repeat within a row, so the first match is the only one.
                // Striking a held key again gives distance 0, which has no entry, and sounds
                // nothing.
                if (row.entries[e].distance != h - key)
                    continue;
                K7NoteHead note;
                // The held key with the new note's velocity: the later note-off of the held key,
                // passed on below, then carries the same key as its resonance.
                note.key = uint8_t(h);
                note.velocity = uint8_t(velocity);
                note.keyOffset = row.entries[e].keyOffset;
                note.gain = intervalGain(key - h);
                send(reinterpret_cast<const uint8_t*>(&note));
                break;
            }
        }
        m_held.add(key);
        return true;
    }
    if (midibyte::isNoteOff(event)) {
        m_held.remove(event[1]);
    } else if (kind == midibyte::Controller
               && (event[1] == midibyte::AllSoundOff || event[1] == midibyte::AllNotesOff)) {
        m_held.clear();
    }
    return send(event);
}
