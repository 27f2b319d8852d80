/*
 * Fans each engine note out into one changed copy per chord note that is switched on, and lets
 * other events through as they came. applyParameter decodes the rows into m_notes, which
 * handleMidi reads for every note, so a changed setting applies from the next note on.
 */
#include "processors/MidiChord.h"

#include "processors/MidiProcessing.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>

namespace {

const qvParameterTypeInt kChordSemiType(-24, 24, nullptr, nullptr);
const qvParameterTypeFloat kChordCentType(-100.0f, 100.0f, nullptr, "%+.0f");
const qvParameterTypeInt kChordVelType(-64, 64, nullptr, nullptr);

// n counts from 1, the ids from 0. The order of the four rows must follow the Row enum, because
// applyParameter splits an index by division: 9 is note 9 / 4 = 2 (the third) and row 9 % 4 = 1,
// Semi.
#define CHORD_ROWS(n, on, semi)                                                                            \
    {4 * (n - 1), "On" #n, ParameterDescriptor::Ordinary, on, "Note " #n, &k7types::onOff, nullptr, 0},   \
        {4 * (n - 1) + 1, "Semi" #n, ParameterDescriptor::Ordinary, semi, "Note " #n " Semi", &kChordSemiType, \
         nullptr, 0},                                                                                      \
        {4 * (n - 1) + 2, "Cent" #n, ParameterDescriptor::Ordinary, 0.5f, "Note " #n " Cents", &kChordCentType, \
         nullptr, 0},                                                                                      \
        {4 * (n - 1) + 3, "Vel" #n, ParameterDescriptor::Ordinary, 0.5f, "Note " #n " Vel", &kChordVelType,    \
         nullptr, 0}

// A minor triad: the root, +3 and +7.
const ParameterDescriptor kMidiChordTable[] = {
    CHORD_ROWS(1, 1.0f, 0.5f), CHORD_ROWS(2, 1.0f, 0.56f), CHORD_ROWS(3, 1.0f, 0.65f),
    CHORD_ROWS(4, 0.0f, 0.5f), CHORD_ROWS(5, 0.0f, 0.5f),  CHORD_ROWS(6, 0.0f, 0.5f),
};
static_assert(sizeof(kMidiChordTable) / sizeof(kMidiChordTable[0]) == MidiChord::ParameterCount,
              "one row per parameter");

#undef CHORD_ROWS

} // namespace

MidiChord::MidiChord(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(kMidiChordTable, ParameterCount, ParameterCount);
}

MidiChord::~MidiChord() = default;

void MidiChord::applyParameter(int index, float value)
{
    if (index < 0 || index >= ParameterCount)
        return;
    ChordNote& n = m_notes[index / RowsPerNote];
    switch (Row(index % RowsPerNote)) {
    case On:
        n.on = value > 0.5f;
        break;
    case Semi:
        n.semitones = kChordSemiType.toStep(value);
        break;
    case Cent:
        // Kept in semitones although the row shows cents: 0.75 gives 0.5, which is +50 cents.
        n.pitchOffset = value * 2.0f - 1.0f;
        break;
    case Vel:
        n.velocityChange = kChordVelType.toStep(value);
        break;
    default:
        break;
    }
}

bool MidiChord::handleMidi(const uint8_t* event)
{
    if (event[0] != uint8_t(K7MidiKind::Note))
        return send(event);
    MidiEventCopy copy(event);
    const K7NoteHead played = copy.note();
    for (const ChordNote& n : m_notes) {
        if (!n.on)
            continue;
        // Each chord note starts from the played one, so changes do not add up from copy to copy.
        // The clamp stops the byte from wrapping: velocity 20 with a change of -64 gives 1. With
        // all chord notes off, the note is swallowed.
        K7NoteHead note = played;
        note.keyOffset += n.semitones;
        note.pitchOffset += n.pitchOffset;
        note.velocity = uint8_t(std::clamp(int(played.velocity) + n.velocityChange, 1, 127));
        copy.setNote(note);
        send(copy.bytes);
    }
    return true;
}
