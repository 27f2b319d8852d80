/*
 * Turns a pattern into MIDI file events and back. Export passes events through one filter, merges
 * their starts and ends by time and feeds them to a writer whose position moves forward. The
 * record list uses the same filter, so in a pattern sorted by start, record k belongs to note-on
 * k. Import goes over the events twice: the first pass fixes the loop end and counts note-ons, the
 * second builds the notes, and overlaps are resolved last.
 */
#include "phrase/PhraseMidiExchange.h"

#include "phrase/PhraseShaping.h"

#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/SequencerMidiExport.h"

#include "K7Base/K7MidiFileWriter.h"

#include <algorithm>
#include <cmath>

const char* const kPhraseExportTrack = "PhraseSequencer exported MIDI";

namespace {

bool inWindow(const PhrasePattern& p, const PhraseEvent& e)
{
    return e.start >= p.loopStart && e.start < p.loopEnd;
}

bool written(const PhrasePattern& p, const PhraseEvent& e)
{
    return !(e.flags & PhraseMuted) && inWindow(p, e);
}

int fileDataByte(float v)
{
    return std::clamp(int(v), 0, 127);
}

void advanceTo(K7MidiFileWriter& writer, double beats)
{
    // The writer is moved by distances from its current position, so an event at or before that
    // position goes out with no advance instead of a negative one.
    if (beats > writer.positionBeats)
        writer.advance(beats - writer.positionBeats);
}

void writeStart(K7MidiFileWriter& writer, const PhraseEvent& e)
{
    advanceTo(writer, e.start);
    switch (e.pitch) {
    case PhraseModulation:
        writer.addEvent(0xB0, 1, fileDataByte(e.velocity));
        break;
    case PhraseSustain:
        writer.addEvent(0xB0, 64, fileDataByte(e.velocity));
        break;
    case PhrasePitchBend:
        // Both bytes are held as whole values 0..127, so unlike a note's velocity they are not
        // scaled by 127.
        writer.addEvent(0xE0, fileDataByte(e.velocity), fileDataByte(e.pan));
        break;
    default:
        if (e.isController())
            break;
        // A note-on of velocity 0 would read as a note-off: the quietest
        // note is 1.
        writer.addEvent(0x90, e.pitch + phrase::PitchToKey, std::clamp(int(e.velocity * 127.0f), 1, 127));
        break;
    }
}

void writeEnd(K7MidiFileWriter& writer, const PhraseEvent& e)
{
    if (e.isController())
        return;
    advanceTo(writer, double(e.start) + e.length);
    writer.addEvent(0x80, e.pitch + phrase::PitchToKey, 0);
}

bool isNoteOn(const MidiFileEvent& e)
{
    return (e.status & 0xF0) == 0x90 && e.data2 > 0;
}

bool isNoteOff(const MidiFileEvent& e)
{
    return (e.status & 0xF0) == 0x80 || ((e.status & 0xF0) == 0x90 && e.data2 == 0);
}

} // namespace

const uint8_t* phraseExportMidi(const PhrasePattern& p, double tempo, K7MidiFileWriter& writer, int& length)
{
    length = 0;
    const int n = std::clamp(int(p.count), 0, PhrasePattern::MaxEvents);
    bool any = false;
    for (int i = 0; i < n && !any; ++i)
        any = written(p, p.events[i]);
    // The scan above comes first so that a pattern with nothing to write leaves the writer's
    // previous file in place.
    if (!any || !k7BeginSequencerExport(writer, tempo, kPhraseExportTrack))
        return nullptr;

    // Starts and ends merged in time order; on equal times the first found
    // scanning by index (a start before the same event's end).
    enum State : uint8_t { Waiting, Sounding, Done };
    // Each event goes Waiting, Sounding, Done, so an end becomes a candidate once its start has
    // been taken. Muted and outside events run through the states too and are filtered when
    // written.
    std::vector<uint8_t> state(std::size_t(n), Waiting);
    for (;;) {
        int best = -1;
        bool bestIsStart = false;
        double bestTime = 0.0;
        for (int i = 0; i < n; ++i) {
            const PhraseEvent& e = p.events[i];
            // The strict comparison lets the lower index win a tie: in a sorted pattern a note
            // from 0 to 1 gets its note-off before a repeat at beat 1 gets its note-on.
            if (state[std::size_t(i)] == Waiting && (best < 0 || e.start < bestTime)) {
                best = i;
                bestIsStart = true;
                bestTime = e.start;
            } else if (state[std::size_t(i)] == Sounding && (best < 0 || double(e.start) + e.length < bestTime)) {
                best = i;
                bestIsStart = false;
                bestTime = double(e.start) + e.length;
            }
        }
        if (best < 0)
            break;
        const PhraseEvent& e = p.events[best];
        if (bestIsStart) {
            state[std::size_t(best)] = Sounding;
            if (written(p, e))
                writeStart(writer, e);
        } else {
            state[std::size_t(best)] = Done;
            if (written(p, e))
                writeEnd(writer, e);
        }
    }
    return writer.finish(&length);
}

std::vector<PhraseNoteRecord> phraseNoteRecords(const PhrasePattern& p, float grid)
{
    std::vector<PhraseNoteRecord> records;
    for (int i = 0; i < p.count; ++i) {
        const PhraseEvent& e = p.events[i];
        if (!written(p, e) || e.isController())
            continue;
        PhraseNoteRecord r;
        r.decay = e.decay;
        r.cutoff = e.cutoff;
        r.pan = e.pan;
        r.grid = grid;
        records.push_back(r);
    }
    return records;
}

void phraseImportMidi(const MidiFileEvent* events, int count, float grid,
                      const std::vector<PhraseNoteRecord>& records, PhrasePattern& out)
{
    int noteOns = 0;
    // Without a usable note-off this stays -1, which gives a loop end of 0 below and then the
    // one-beat minimum.
    double lastEnd = -1.0;
    for (int i = 0; i < count; ++i) {
        const MidiFileEvent& e = events[i];
        if (isNoteOn(e))
            ++noteOns;
        else if (isNoteOff(e) && e.time <= PhrasePattern::MaxBeats)
            lastEnd = std::max(lastEnd, e.time);
    }
    // The loop ends on the bar after the last note-off (a note-off at most
    // half a beat into a bar ends in the bar before).
    double loopEnd = 4.0 * std::trunc(lastEnd / 4.0);
    // A last note-off at 8.3 keeps the end at 8; one at 7.9 goes from 4 up to 8.
    if (std::fmod(lastEnd, 4.0) > 0.5)
        loopEnd += 4.0;
    if (loopEnd <= 0.0)
        loopEnd = 1.0;
    loopEnd = std::min(loopEnd, double(PhrasePattern::MaxBeats));
    // Records are paired with note-ons by position, so one too many or too few would shift the
    // pairing; unequal counts discard them all.
    const bool useRecords = noteOns > 0 && int(records.size()) == noteOns;

    out.count = 0;
    out.loopStart = 0.0f;
    out.loopEnd = float(loopEnd);
    struct Remembered
    {
        int index = -1;
        double start = 0.0;
    };
    Remembered byKey[128];
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        const MidiFileEvent& e = events[i];
        double t = e.time;
        const int key = e.data1 & 0x7F;
        if (isNoteOn(e)) {
            if (t >= loopEnd || out.count >= PhrasePattern::MaxEvents)
                continue;
            // Counted before the key test, so a note too low for the pattern still uses up its
            // record and the following notes keep theirs.
            const int ordinal = taken++;
            if (key < phrase::PitchToKey)
                continue;
            const int index = phraseAppend(out, float(t), key - phrase::PitchToKey, float(e.data2) / 127.0f, grid);
            PhraseEvent& made = out.events[index];
            if (useRecords) {
                const PhraseNoteRecord& r = records[std::size_t(ordinal)];
                made.decay = r.decay;
                made.cutoff = r.cutoff;
                made.pan = r.pan;
            }
            // The latest note-on of a key owns its note-offs: on at 1.0 and off at 1.75 replaces
            // the grid length with 0.75.
            byKey[key] = {index, t};
        } else if (isNoteOff(e)) {
            // A note-off just after the loop end ends its note at the end.
            if (t >= loopEnd && t <= loopEnd + 0.01 && e.data2 == 0)
                t = loopEnd - 0.001;
            if (t <= loopEnd && byKey[key].index >= 0)
                out.events[byKey[key].index].length = float(t - byKey[key].start);
        }
    }
    phraseResolveOverlaps(out, -1);
}
