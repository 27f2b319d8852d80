/*
 * Converts between a piano-roll phrase and the events of a MIDI file, with a side list of records
 * for what the file cannot carry. Both export functions walk the notes in the same order through
 * the same filter, so a record and a note-on belong together by position alone. The import reads
 * the events twice: first to find the offset, length and grid from the note-ons, then to build
 * quantised notes, which are cleaned up once every event is read.
 */
#include "pianoroll/PianoRollMidi.h"
#include "pianoroll/PianoRollEditing.h"

#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/SequencerMidiExport.h"

#include "K7Base/K7MidiFileWriter.h"

#include <algorithm>
#include <cmath>

namespace pianoroll {

namespace {

bool isNoteOn(const MidiFileEvent& e)
{
    // The low four bits are the channel, so notes of all channels count alike.
    return (e.status & 0xF0) == 0x90;
}

bool isNoteOff(const MidiFileEvent& e)
{
    return (e.status & 0xF0) == 0x80 || (isNoteOn(e) && e.data2 == 0);
}

/// +1 when `t` sits nearer the triplet grid, -1 when nearer the 1/8-beat
/// grid, 0 on (or near) a half beat, which both grids hold.
int tripletVote(double t)
{
    // A time near a half beat says nothing about the grid. Otherwise 1/3 lies on the triplet grid
    // and votes 1, while 0.25 lies on the eighth grid and votes -1.
    if (std::abs(t - std::round(2.0 * t) / 2.0) < 0.1)
        return 0;
    const double triplet = std::abs(t - std::round(3.0 * t) / 3.0);
    const double eighth = std::abs(t - std::round(8.0 * t) / 8.0);
    return triplet < eighth ? 1 : -1;
}

// The range is half open: a note starting exactly at the end is left out.
bool isWritten(const PianoRollPhrase& p, const PianoRollNote& n)
{
    return !(n.flags & PianoRollNote::Muted) && n.start >= p.start && n.start < p.end;
}

float finiteIn(float v, float low, float high, float fallback)
{
    // The test comes first because std::clamp would let a NaN through.
    return std::isfinite(v) ? std::clamp(v, low, high) : fallback;
}

/// A record's values on a note; values out of range are clamped, values
/// that are not numbers left at the note's default.
void applyRecord(const PhraseNoteRecord& r, PianoRollNote& n)
{
    n.decay = finiteIn(r.decay, 0.0f, 1.0f, n.decay);
    n.filter = finiteIn(r.cutoff, 0.0f, 1.0f, n.filter);
    n.pan = finiteIn(r.pan, -1.0f, 1.0f, n.pan);
    if (r.glide > 0.5f)
        n.flags |= PianoRollNote::Glide;
}

} // namespace

int exportRecords(const PianoRollPhrase& p, float grid, PhraseNoteRecord* out)
{
    int written = 0;
    const int count = std::clamp(int(p.count), 0, MaxNotes);
    for (int i = 0; i < count; ++i) {
        const PianoRollNote& n = p.notes[i];
        if (!isWritten(p, n))
            continue;
        PhraseNoteRecord& r = out[written++];
        r = PhraseNoteRecord{};
        r.decay = n.decay;
        r.cutoff = n.filter;
        r.pan = n.pan;
        r.grid = grid;
        r.glide = (n.flags & PianoRollNote::Glide) ? 1.0f : 0.0f;
    }
    return written;
}

void importMidiEvents(const MidiFileEvent* events, int count, float barBeats, const PhraseNoteRecord* records,
                      int recordCount, PianoRollPhrase& out)
{
    double first = 0.0, last = 0.0;
    int notes = 0, votes = 0;
    for (int i = 0; i < count; ++i) {
        const MidiFileEvent& e = events[i];
        if (!isNoteOn(e))
            continue;
        first = notes == 0 ? e.time : std::min(first, e.time);
        last = notes == 0 ? e.time : std::max(last, e.time);
        ++notes;
        votes += tripletVote(e.time);
    }
    // Records of this very file keep the notes where they were exported.
    const bool matched = records && recordCount == notes && notes > 0;
    double offset = 0.0;
    // Whole bars before the first note are removed: with 4-beat bars and a first note at 9, the
    // offset is 8 and the note lands on beat 1.
    if (!matched && notes > 0 && first < 1000.0 && barBeats > 0.0f)
        offset = first - std::fmod(first, double(barBeats));
    // The length follows the last note's start, not its end.
    const float end = resetLength(float(last - offset));
    // A tie goes to the straight grid.
    double grid = votes < 1 ? 1.0 / 8.0 : 1.0 / 6.0;
    if (matched && std::isfinite(records[0].grid) && records[0].grid >= 1.0f / 64.0f && records[0].grid <= 1.0f)
        grid = records[0].grid;

    PianoRollPhrase p;
    p.end = end;
    p.start = 0.0f;
    int open[128];
    std::fill(std::begin(open), std::end(open), -1);
    int struck = 0;
    for (int i = 0; i < count; ++i) {
        const MidiFileEvent& e = events[i];
        const int key = e.data1 & 0x7F;
        // Rounds to the nearest step: 0.3 on a grid of 1/8 becomes 0.25.
        const double at = std::floor((e.time - offset + grid / 2.0) / grid) * grid;
        // Tested before isNoteOn, which also holds for a note-on of velocity 0.
        if (isNoteOff(e)) {
            if (at <= end && open[key] >= 0)
                p.notes[open[key]].length = float(at) - p.notes[open[key]].start;
            open[key] = -1;
        } else if (isNoteOn(e)) {
            // Counted before a note can be dropped, so that later notes still find their own
            // record.
            const int record = struck++;
            if (at >= end || p.count >= MaxNotes)
                continue;
            PianoRollNote n;
            n.start = float(at);
            // One step stands until the note-off sets the real length.
            n.length = float(grid);
            n.pitch = key - PitchToKey;
            n.velocity = float(e.data2) / 127.0f;
            if (matched)
                applyRecord(records[record], n);
            open[key] = p.count;
            p.notes[p.count++] = n;
        }
    }
    // A note whose on and off fall on the same step has length 0 and goes here. Deleting earlier
    // would shift the indexes held in open.
    for (int j = p.count - 1; j >= 0; --j) {
        if (p.notes[j].length < float(grid) / 2.0f)
            deleteNote(p, j);
    }
    for (int j = p.count - 1; j >= 0; --j) {
        // Resolving can delete several notes, which may leave j past the new count.
        if (j < p.count)
            resolveOverlaps(p, j, float(grid));
    }
    out = p;
}

const uint8_t* exportPhraseMidi(const PianoRollPhrase& p, double tempo, K7MidiFileWriter& writer, int& length)
{
    length = 0;
    const auto written = [&](const PianoRollNote& n) { return isWritten(p, n); };
    const int count = std::clamp(int(p.count), 0, MaxNotes);
    if (std::none_of(p.notes, p.notes + count, written)
        || !k7BeginSequencerExport(writer, tempo > 0.0 ? tempo : 120.0, "PhraseSequencer exported MIDI"))
        return nullptr;
    double previousEnd = 0.0;
    for (int i = 0; i < count; ++i) {
        const PianoRollNote& n = p.notes[i];
        if (!written(n))
            continue;
        const int key = std::clamp(n.pitch + PitchToKey, 0, 127);
        // The writer takes time as steps from the last event, so only the gap since the previous
        // note's end is passed.
        writer.advance(std::max(0.0, double(n.start) - previousEnd));
        // A velocity of 0 would read back as a note-off.
        writer.addEvent(0x90, key, std::clamp(int(n.velocity * 127.0f), 1, 127));
        writer.advance(std::max(0.0f, n.length));
        writer.addEvent(0x80, key, 0);
        previousEnd = std::max(double(n.start), double(n.start) + n.length);
    }
    return writer.finish(&length);
}

} // namespace pianoroll
