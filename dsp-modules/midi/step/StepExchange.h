#pragma once
// The poly step sequencer's patterns to and from outside material: hits
// placed on the nearest step, Standard MIDI Files both ways (with 44-byte
// side records for what a MIDI note cannot carry), a REX loop's slices,
// and groove files of drum variations.
//
// Every import builds a whole new pattern and answers whether it could;
// the caller replaces its pattern only on success, so a file that cannot
// be read changes nothing.
//
// Groove files. A chunk file: chunks of a four-character id and a 32-bit
// little-endian size, then that many bytes. The chunk "Qvoo" holds a 32-bit
// byte-order word (non-zero: every 32-bit word after it is big-endian) and
// the payload: magic 0x01321AF0 or 0x01321836, twelve lane-category bytes at
// payload byte 20592, twelve 32-bit lane offsets at 21456, and at each
// offset the lane's 36 variations back to back (a 96-byte header, then its
// 64-byte events). Every offset, count and length is checked against the
// payload before anything is used.

#include "step/StepPattern.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class K7MidiFileWriter;
class MidiTrackReader;

namespace step {

/// What a MIDI note of an export cannot carry, one per exported note.
struct SideRecord
{
    float tuning = 0.0f;
    float decay = 1.0f;
    float filter = 1.0f;
    float one = 1.0f;
    float pan = 0.0f;
    float zero0 = 0.0f;
    float zero1 = 0.0f;
    uint32_t word = 0;
    float stepLength = StepLane::Straight;
    float zero2 = 0.0f;
    float zero3 = 0.0f;
};
static_assert(sizeof(SideRecord) == 44 && offsetof(SideRecord, pan) == 16 && offsetof(SideRecord, stepLength) == 32,
              "side record layout");

/// The name of the note track of an export.
extern const char* const kExportTrackName;
/// The first key of the lanes in MIDI files.
constexpr int kFirstLaneKey = 48;
/// Patterns imported from files are at most this long.
constexpr float kMaxImportBeats = 16.0f;

/// -1 for a position nearer the 1/8-beat grid, +1 nearer the triplet grid,
/// 0 on the eighth-note grid (no vote).
int gridVote(double beats);
/// Places a hit at `beats` on the nearest step of the lane (its loop fields
/// set): the step turns on with `velocity` and the distance as timing; an
/// odd step sets oddSteps. A hit within half a step of the loop's end
/// belongs to its start; one further out, or before the start, is dropped
/// (false).
bool placeHit(StepLane& lane, double beats, int velocity, int* placedStep = nullptr);
/// The lane a hit of drum class flags goes to (bit 1: 1, else bit 0: 0;
/// bit 3: 3, else bit 2: 2), as a mask of lanes; none: lane 0.
uint32_t lanesOfDrumFlags(int32_t flags);

/// The notes of a pattern as a MIDI file (type 1, the tempo track then the
/// notes on keys 48 + lane), in the writer's buffer. Null, length 0, when
/// the file does not fit the writer.
const uint8_t* exportPatternMidi(const StepSeqPattern& pattern, double tempo, K7MidiFileWriter& writer, int& length);
/// One side record per note the export writes, in the same order.
std::vector<SideRecord> sideRecords(const StepSeqPattern& pattern);

/// A pattern from a MIDI file's notes; `records` (may be empty) restore the
/// values when there is one per note. False when the file has no track.
bool importMidiPattern(MidiTrackReader& file, const std::vector<SideRecord>& records, StepSeqPattern& out,
                       float& lengthBeats);

/// One slice of a loop: its position in beats and its drum class flags.
struct SliceHit
{
    double beats = 0.0;
    int32_t flags = 0;
};
constexpr int kMaxImportSlices = 128;
/// A pattern from 1..128 slices of a loop with bars of `beatsPerBar`.
bool patternFromSlices(const SliceHit* slices, int count, double beatsPerBar, StepSeqPattern& out,
                       float& lengthBeats);

/// A groove file, read and checked.
struct GrooveFile
{
    static constexpr int Lanes = 12;
    static constexpr int Variations = 36;
    struct Event
    {
        float position = 0.0f;
        float offset = 0.0f;
        float velocity = 0.0f;
    };
    struct Variation
    {
        bool triplet = false;
        float lengthBeats = 0.0f;
        std::vector<Event> events;
    };
    uint8_t category[Lanes] = {};
    Variation variations[Lanes][Variations];
};
/// Parses a groove file's bytes; false (and `out` unusable) for anything
/// but a whole, sane file.
bool readGrooveFile(const uint8_t* bytes, std::size_t size, GrooveFile& out);
/// The pattern slot `slot` (0..11) takes from the file.
void grooveSlotPattern(const GrooveFile& file, int slot, StepSeqPattern& out, float& lengthBeats);

/// readGrooveFile on the file at `path` (through k7OpenFile).
bool readGrooveFile(const char* path, GrooveFile& out);

} // namespace step
