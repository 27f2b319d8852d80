/*
 * Turns MIDI file bytes into a chord pattern and a chord pattern back into MIDI file bytes. Import
 * runs the reader's merged events through a list of steps that is shortened, sorted and trimmed,
 * and writes the result to the caller's pattern at the very end, so a failed import leaves it
 * alone. Export replays the steps through the arpeggio, velocity and strum helpers that live
 * playback uses, gathers note records, settles overlaps and hands time-sorted marks to the writer.
 * It draws from the caller's random generator, whose state therefore shapes the file and moves on.
 */
#include "chord/ChordPatternFile.h"

#include "chord/ChordSteps.h"

#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/SequencerMidiExport.h"

#include "K7Base/K7MidiFileWriter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace chord {

namespace {

// One range covers note-offs (0x80 to 0x8F) and note-ons (0x90 to 0x9F) on all sixteen channels.
bool isNoteEvent(const MidiFileEvent& e)
{
    return e.status >= 0x80 && e.status <= 0x9F;
}

// Keeps the first steps whole (each start with its end) while they fit in
// one pattern; ends without a start go.
std::vector<ChordStep> firstWholeSteps(const std::vector<ChordStep>& steps)
{
    // Flags by index let an end be chosen together with its start while the output keeps the input
    // order.
    std::vector<bool> keep(steps.size(), false);
    int used = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].isStart())
            continue;
        // The list size stands for "no end found".
        std::size_t end = steps.size();
        for (std::size_t j = i + 1; j < steps.size(); ++j) {
            if (steps[j].isEnd() && steps[j].key == steps[i].key) {
                end = j;
                break;
            }
        }
        // Two starts of one key can share the first end after them. With starts at 0 and 1 and an
        // end at 2, the first needs two places and the second one, three in all.
        const bool endNew = end < steps.size() && !keep[end];
        const int need = 1 + (endNew ? 1 : 0);
        // Stops at the first start that does not fit; a smaller one further on is not tried, so
        // what is kept is an unbroken beginning.
        if (used + need > ChordPattern::MaxSteps)
            break;
        keep[i] = true;
        if (endNew)
            keep[end] = true;
        used += need;
    }
    std::vector<ChordStep> kept;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (keep[i])
            kept.push_back(steps[i]);
    }
    return kept;
}

// A note of the export in beats from the loop's start. Dropped notes are flagged rather than
// erased, because the marks refer to records by index.
struct NoteRecord
{
    int key;
    int velocity;
    double start;
    double length;
    bool removed = false;
};

// Notes of the same key that overlap: one starting well inside another cuts
// it short; two starting together leave the one that ends first.
void resolveOverlaps(std::vector<NoteRecord>& records)
{
    constexpr double kTogether = 0.05;
    constexpr double kGap = 0.0001;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The flag is tested on every round, since the body can remove record i itself.
        for (std::size_t j = i + 1; j < records.size() && !records[i].removed; ++j) {
            NoteRecord& a = records[i];
            NoteRecord& b = records[j];
            if (b.removed || a.key != b.key)
                continue;
            // Strum delays can put records out of time order, so the pair is ordered here.
            NoteRecord& earlier = a.start <= b.start ? a : b;
            NoteRecord& later = a.start <= b.start ? b : a;
            // Notes that merely touch are left alone: one from 0 to 1 and another starting at 1.
            if (later.start >= earlier.start + earlier.length)
                continue;
            if (later.start - earlier.start > kTogether) {
                // A note from 0 to 2 with another starting at 1 gets the length 0.9999, so its off
                // comes before the new on.
                earlier.length = later.start - kGap - earlier.start;
            } else {
                // With starts 0 and 0.03 and ends 1.0 and 0.5, the first is removed and the one
                // ending at 0.5 stays.
                const double endEarlier = earlier.start + earlier.length;
                const double endLater = later.start + later.length;
                (endLater > endEarlier ? later : earlier).removed = true;
            }
        }
    }
}

} // namespace

// Reads the events twice: the first pass finds the time of the last note event and whether low
// keys occur, and the second needs both to decide which ends to drop.
bool importPattern(const void* image, int length, double barBeats, ChordPattern& out)
{
    if (!image || length <= 0)
        return false;
    MidiTrackReader reader(image, length);
    if (reader.trackCount() == 0)
        return false;
    reader.mergeTracks();
    const MidiFileEvent* events = reader.events(0);
    const int count = reader.eventCount(0);

    // Negative means no note event yet; a single note at time 0 still counts.
    double last = -1.0;
    bool drumKeys = false;
    for (int i = 0; i < count; ++i) {
        if (!isNoteEvent(events[i]))
            continue;
        last = events[i].time;
        drumKeys = drumKeys || (events[i].data1 & 0x7F) <= 13;
    }
    if (last < 0.0)
        return false;

    std::vector<ChordStep> steps;
    for (int i = 0; i < count; ++i) {
        const MidiFileEvent& e = events[i];
        // Written as a negation so that a time that is not a number is dropped too.
        if (!isNoteEvent(e) || !(e.time <= double(ChordPattern::MaxBeats)))
            continue;
        ChordStep step;
        step.key = uint8_t(e.data1 & 0x7F);
        step.time = float(e.time);
        const int velocity = e.data2 & 0x7F;
        // In MIDI a note-on with velocity 0 is a note-off, so it becomes an end.
        if ((e.status & 0xF0) == 0x90 && velocity > 0) {
            step.status = ChordStep::Start;
            step.velocity = uint8_t(velocity);
        } else {
            // The last ends of the lowest keys, in a file that uses them,
            // would cut the loop's last steps short: they go.
            if (drumKeys && step.key <= 13 && e.time >= last)
                continue;
            step.status = ChordStep::End;
            step.velocity = uint8_t(velocity);
        }
        steps.push_back(step);
    }
    // Short strum steps: a start directly followed by its end sounds for
    // 0.03 beat at a third of its velocity.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        ChordStep& start = steps[i];
        ChordStep& end = steps[i + 1];
        const bool shortKey = start.key == 6 || start.key == 7 || start.key == 19 || start.key == 20;
        if (start.isStart() && shortKey && end.isEnd() && end.key == start.key) {
            end.time = start.time + 0.03f;
            start.velocity = uint8_t(start.velocity / 3);
        }
    }
    // Moving ends to 0.03 beat can break the time order, which the trimming below and playback
    // rely on. The stable sort leaves steps of equal time in file order.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const ChordStep& a, const ChordStep& b) { return a.time < b.time; });
    if (steps.size() > std::size_t(ChordPattern::MaxSteps)) {
        steps = firstWholeSteps(steps);
        // The loop end must follow the steps that were kept, not the notes cut away.
        last = steps.empty() ? 0.0 : double(steps.back().time);
    }

    const double bar = barBeats > 0.0 ? barBeats : 4.0;
    out.count = int(steps.size());
    std::copy(steps.begin(), steps.end(), out.steps);
    out.loopStart = 0.0f;
    // With a bar of 4, a last event at 4.0 gives trunc(3.99 / 4) + 1 = 1 bar, and one at 4.5 gives
    // 2 bars. The 0.01 keeps an end right on the bar line from adding a bar.
    out.loopEnd = std::min(ChordPattern::MaxBeats, float(bar * (std::trunc((last - 0.01) / bar) + 1.0)));
    return true;
}

const uint8_t* exportPattern(const ChordPattern& pattern, const ExportChord& chord, K7Rand15& random,
                             K7MidiFileWriter& writer, int* length)
{
    // What one pass of the loop plays, step by step as playback plays it.
    std::vector<NoteRecord> records;
    // A walk of its own, started afresh, so an export does not move the arpeggio that is playing.
    ChordArpeggio arpeggio;
    arpeggio.reset();
    const int n = std::clamp(chord.count, 0, MaxVoices);
    const int steps = std::clamp<int>(pattern.count, 0, ChordPattern::MaxSteps);
    for (int i = 0; i < steps; ++i) {
        const ChordStep& step = pattern.steps[i];
        // Steps before the loop are skipped, while the first one at or past its end stops the
        // walk, which relies on steps being in time order.
        if (!step.playable() || step.muted() || step.time < pattern.loopStart)
            continue;
        if (step.time >= pattern.loopEnd)
            break;
        const int end = pattern.endOf(i);
        // A start without an end lasts until the loop's end.
        const double stepLength = double(end >= 0 ? pattern.steps[end].time : pattern.loopEnd) - step.time;
        const int velocity = stepVelocity(chord.playedVelocity, step.velocity, chord.velocityHumanize, random);
        const StepNotes notes = arpeggio.play(step.key, step.strum, n, random);
        int keys[MaxVoices];
        int delays[MaxVoices] = {};
        for (int j = 0; j < notes.count; ++j)
            keys[j] = chord.notes[notes.position[j]];
        if (notes.strum)
            strumDelays(keys, notes.count, step.strum, chord.rootPitchClass, chord.sampleRate, chord.chordTime,
                        random, delays);
        for (int j = 0; j < notes.count; ++j) {
            const int key = keys[j] + chord.transposition;
            // Frames to beats: 2205 frames at 22050 per beat are 0.1 beat.
            const double delay = chord.samplesPerBeat > 0.0 ? delays[j] / chord.samplesPerBeat : 0.0;
            // A delayed note still ends with its step, so the delay comes off its length.
            const double noteLength = stepLength - delay;
            // A strum note due after its step ended never sounds.
            if (key < 0 || key > 127 || noteLength <= 0.0)
                continue;
            records.push_back({key, velocity, double(step.time) + delay - pattern.loopStart, noteLength});
        }
    }
    resolveOverlaps(records);

    struct Mark
    {
        double time;
        int record;
        bool on;
    };
    std::vector<Mark> marks;
    constexpr double kLatest = 10000.0;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const NoteRecord& note = records[r];
        // The negated test also drops times that are not numbers, which would upset the sort.
        if (note.removed || !(note.start + note.length < kLatest))
            continue;
        marks.push_back({note.start, int(r), true});
        marks.push_back({note.start + note.length, int(r), false});
    }
    // Record number and then on before off settle equal times, so no two marks tie and the
    // unstable sort gives one definite order.
    std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
        if (a.time != b.time)
            return a.time < b.time;
        if (a.record != b.record)
            return a.record < b.record;
        return a.on && !b.on;
    });

    if (!k7BeginSequencerExport(writer, chord.tempo, "Chord-Sequencer exported MIDI"))
        return nullptr;
    double written = 0.0;
    for (const Mark& mark : marks) {
        // The writer takes the distance from the previous event; marks at the same time need no
        // advance.
        if (mark.time > written) {
            writer.advance(mark.time - written);
            written = mark.time;
        }
        const NoteRecord& note = records[std::size_t(mark.record)];
        if (mark.on)
            writer.addEvent(0x90, note.key, note.velocity);
        else
            writer.addEvent(0x80, note.key, 0);
    }
    return writer.finish(length);
}

} // namespace chord
