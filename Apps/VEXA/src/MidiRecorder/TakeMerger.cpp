/*
 * Turns the raw events of a take into clip records, pass by pass. append() queues events in
 * m_waiting, and each merge() works out how far the song has got, then moves the events behind
 * that point into m_records; those ahead of it stay queued. A note whose note-off has not come yet
 * is written with a provisional end and remembered by pitch in m_open, so that later passes can
 * lengthen it and its note-off can finish it. Controllers that cannot be placed yet wait in
 * m_pending and go to beat 0 with the next note. startTake() resets all of this between takes.
 */
#include "MidiRecorder/TakeMerger.h"
#include "MidiRecorder/TakeEvents.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
namespace mergerdetail {

constexpr uint8_t kControlChange = uint8_t(MidiStatus::ControlChange);
constexpr uint8_t kPitchBend = uint8_t(MidiStatus::PitchBend);

// The merge position trails the song by this much, so that a pass leaves
// the events of the block being played to the next one.
constexpr double kMergeLag = 0.05;
// A held note is shown this far behind the merge position.
constexpr double kHeldNoteLag = 0.01;
// A note up to this much before the take's beat 0 is moved onto it.
constexpr double kEarlyStart = 0.15;
// ...if it lasts past this.
constexpr double kEarlyMinimumEnd = 0.1;
// Shortest note while "QuantizeLengths" is off.
constexpr double kUnquantizedMinimumLength = 0.02;
// Also the floor for every other minimum, so a note's end stays after its start even where the
// grid gives 0.
constexpr double kNoMinimumLength = 0.000001;
// Status of an event taken out during a pass.
constexpr uint8_t kRemoved = 0;

// Only live notes snap to the chosen grid; any other tag counts as processor output and gets the
// free snap.
takegrid::SnapMode modeOf(uint8_t source)
{
    return source == TakeMerger::kLiveSource ? takegrid::SnapMode::Grid : takegrid::SnapMode::Free;
}

} // namespace mergerdetail
} // namespace

TakeMerger::TakeMerger() = default;

// Takes over the records already in the clip. Ids restart at 0 here, but merge() lifts the counter
// above every id in m_records before it hands one out.
void TakeMerger::startTake(std::vector<ClipEvent> existing)
{
    m_records = std::move(existing);
    m_waiting.clear();
    closeAllNotes();
    m_pending = Pending();
    m_nextId = 0;
    m_liveInput = true;
    m_hadOpenNotes = false;
    m_lastMergePosition = -1.0;
    m_addChanged = false;
    m_mergeCountdown = kCleanUpPasses;
}

// Open notes refer to records by id, so they are dropped along with the records. Queued events and
// pending controllers stay for the next pass.
void TakeMerger::clearRecords()
{
    m_records.clear();
    closeAllNotes();
}

// Forgets the held notes without touching their records, which keep the last end written. A
// note-off that comes later finds no open note and is discarded.
void TakeMerger::closeAllNotes()
{
    for (OpenNote& note : m_open)
        note = OpenNote();
}

void TakeMerger::append(const SequencerEvent* events, size_t count)
{
    m_waiting.insert(m_waiting.end(), events, events + count);
}

// Brings a position past the loop's end back by whole loops. With a loop of 4 and no offsets the
// bound is 4: 9.5 gives ceil(5.5 / 4) = 2 loops off, so 1.5, while exactly 4 stays 4. `slack`
// lowers the bound for note starts: with 0.25, a start at 3.95 becomes -0.05, an early hit on the
// next round's first beat rather than a sliver at the end.
double TakeMerger::fold(double t, const Pass& pass, double slack, bool withStartBeat)
{
    if (!folds(pass))
        return t;
    const double bound =
        pass.clipLoopLength - pass.clipAbsolutePosition - slack + (withStartBeat ? pass.clipStartBeat : 0.0);
    if (t > bound)
        t -= std::ceil((t - bound) / pass.clipLoopLength) * pass.clipLoopLength;
    return t;
}

// The final pass has no next one to leave events to, so it drops the lag.
double TakeMerger::mergePosition(const Pass& pass)
{
    const double lag = pass.finalPass ? 0.0 : mergerdetail::kMergeLag;
    return fold(pass.position - pass.origin + pass.clipStartBeat - lag, pass, 0.0, true);
}

double TakeMerger::beatsOf(const SequencerEvent& event, const Pass& pass, bool note) const
{
    // Live notes are stamped with the block they arrived in and heard one
    // block later.
    const int64_t frame = int64_t(event.frame) - (note && event.tag == kLiveSource ? pass.maxBlockSize : 0);
    return double(frame) * pass.beatsPerSample - pass.origin;
}

// Looks up by id because m_records grows and is re-sorted on each pass. The pointer holds only
// until the next insertion or sort.
ClipEvent* TakeMerger::findRecord(uint32_t id)
{
    for (ClipEvent& e : m_records)
        if (e.kind == ClipEvent::Note && e.recordId == id)
            return &e;
    return nullptr;
}

// Writes the held controller values at beat 0, ahead of the note that triggers the call. A
// negative field means no value, and a bend needs both its bytes. Emptying m_pending makes
// repeated calls harmless.
bool TakeMerger::writePending(bool& inputArrived)
{
    bool wrote = false;
    const auto add = [&](ClipEvent e) {
        e.recordId = newId();
        m_records.push_back(e);
        wrote = true;
    };
    if (m_pending.sustain >= 0)
        add(ClipEvent::makeControlChange(0.0, takeevents::kSustain, m_pending.sustain));
    if (m_pending.modulation >= 0)
        add(ClipEvent::makeControlChange(0.0, takeevents::kModulation, m_pending.modulation));
    if (m_pending.bendLsb >= 0 && m_pending.bendMsb >= 0)
        add(ClipEvent::makePitchBend(0.0, uint8_t(m_pending.bendLsb), uint8_t(m_pending.bendMsb)));
    m_pending = Pending();
    inputArrived = true;
    return wrote;
}

bool TakeMerger::merge(const Pass& pass, bool& inputArrived)
{
    const double m = mergePosition(pass);
    m_lastMergePosition = m;
    const double minLength = pass.quantizeLengths ? (pass.snap.quantize ? takegrid::minimumLength(pass.snap.gridIndex)
                                                                        : mergerdetail::kNoMinimumLength)
                                                  : mergerdetail::kUnquantizedMinimumLength;
    const double minimum = std::max(minLength, mergerdetail::kNoMinimumLength);
    // New ids must exceed those of existing records: open notes are found by id, and the clean-up
    // keeps the larger id of two duplicates.
    for (const ClipEvent& e : m_records)
        if (e.recordId + 1 > m_nextId)
            m_nextId = e.recordId + 1;

    bool changed = false;
    // The order matters: a waiting note-off must close the earlier note of its pitch before
    // mergeStarts() opens a new one in the same m_open slot.
    growOpenNotes(pass, minimum, changed);
    changed |= mergeCompleted(pass, minimum, inputArrived);
    changed |= mergeStarts(pass, minimum, inputArrived);

    if (pass.recording && pass.mode == Mode::Add) {
        // The first change in Add mode starts the countdown, which then runs on every pass,
        // changed or not.
        if (changed)
            m_addChanged = true;
        if (m_addChanged && m_mergeCountdown > 0)
            --m_mergeCountdown;
    }
    // Clean-up waits while a note was held at the start of the pass, since a provisional end could
    // get the note removed as too short. The countdown stays at 0 meanwhile, so it runs on the
    // first pass without one.
    if (!m_hadOpenNotes && pass.recording && m_mergeCountdown == 0) {
        takegrid::sortByTime(m_records);
        changed |= takegrid::removeShortAndDuplicateNotes(m_records, kCleanUpStartLimit, m_liveInput);
        m_addChanged = false;
        m_mergeCountdown = kCleanUpPasses;
    } else {
        takegrid::sortByTime(m_records);
    }
    return changed;
}

void TakeMerger::growOpenNotes(const Pass& pass, double, bool& changed)
{
    m_hadOpenNotes = false;
    const double clipEnd = pass.clipLength + pass.clipStartBeat;
    for (OpenNote& open : m_open) {
        if (!open.open)
            continue;
        m_hadOpenNotes = true;
        ClipEvent* record = findRecord(open.id);
        if (!record)
            continue;
        // The time held so far, measured from the unsnapped start, is added to the snapped one.
        // Raw start 1.03, record at 1.0, merge position 1.54: 0.5 held, so the end is 1.5.
        double e = (m_lastMergePosition - mergerdetail::kHeldNoteLag - open.rawStart) + record->time;
        e = takegrid::snapEnd(e, mergerdetail::modeOf(open.source), pass.snap);
        if (folds(pass)) {
            e = fold(e, pass, 0.0, true);
            if (e < record->time || e > clipEnd)
                e = clipEnd;
        }
        // Snapping can round the end up beyond the merge position (1.4 to 1.5 while at 1.44); the
        // old end then stays until the song has passed the new one.
        if (e < m_lastMergePosition && e != record->endTime) {
            record->endTime = e;
            changed = true;
        }
    }
}

// Handles note-offs and controllers. Entries are only marked as removed inside the loop, because
// `i` and `match` are indexes into m_waiting; the erase at the end keeps the order of the rest.
bool TakeMerger::mergeCompleted(const Pass& pass, double L, bool& inputArrived)
{
    bool changed = false;
    const double m = m_lastMergePosition;
    const double clipEnd = pass.clipLength + pass.clipStartBeat;
    const bool quantizeEnds = pass.quantizeLengths && pass.snap.quantize;
    for (size_t i = 0; i < m_waiting.size(); ++i) {
        SequencerEvent& event = m_waiting[i];
        if (event.status == mergerdetail::kRemoved)
            continue;
        if (takeevents::isNoteOff(event)) {
            const uint8_t note = event.data1 & 0x7F;
            // The note-on of this note closest in time before it (of equally
            // close ones, the nearer in the list).
            size_t match = i;
            // `match` equal to `i` means nothing found, as the search only visits smaller indexes.
            int64_t best = 0;
            for (size_t j = i; j-- > 0;) {
                const SequencerEvent& on = m_waiting[j];
                if (on.status == mergerdetail::kRemoved || !takeevents::isNoteOn(on) || (on.data1 & 0x7F) != note)
                    continue;
                const int64_t distance = std::llabs(int64_t(event.frame) - int64_t(on.frame));
                if (match == i || distance < best) {
                    match = j;
                    best = distance;
                }
            }
            OpenNote& open = m_open[note];
            if (match == i) {
                // The note-off of a note merged in an earlier pass.
                ClipEvent* record = open.open ? findRecord(open.id) : nullptr;
                if (record) {
                    double e = beatsOf(event, pass, true);
                    if (folds(pass)) {
                        e = fold(e, pass, 0.0, true);
                        if (e < record->time || e > clipEnd)
                            e = clipEnd;
                    }
                    // Shifts the end by as much as snapping moved the start, keeping the played
                    // length: raw start 1.03, record at 1.0, note-off at 1.77 gives 1.74, which a
                    // 0.25 grid makes 1.75.
                    e = e - open.rawStart + record->time;
                    if (quantizeEnds)
                        e = takegrid::snapEnd(e, mergerdetail::modeOf(event.tag), pass.snap);
                    e = std::max(e, record->time + L);
                    // The shift, the snap or the minimum length may have pushed the end over the
                    // loop's end again.
                    if (folds(pass)) {
                        e = fold(e, pass, 0.0, true);
                        if (e < record->time)
                            e = clipEnd;
                    }
                    record->endTime = e;
                    changed = true;
                }
                // Cleared even when no record was found, so a stray note-off is simply used up.
                open = OpenNote();
                event.status = mergerdetail::kRemoved;
                continue;
            }
            SequencerEvent& on = m_waiting[match];
            changed |= writePending(inputArrived);
            double s = beatsOf(on, pass, true);
            double e = beatsOf(event, pass, true);
            if (folds(pass)) {
                s = fold(s, pass, L, true);
                // A start beyond the clip's end gets -1, which fails the early-start test below
                // and drops the note.
                if (s > clipEnd)
                    s = -1.0;
                e = fold(e, pass, 0.0, true);
                if (e < s)
                    e = clipEnd;
            }
            // The length is taken before the start snaps, so the note moves as a whole. On a 0.25
            // grid, 1.03 to 1.08 becomes 1.0 to 1.05, its end snaps to 1.0, and the minimum length
            // makes it 1.25.
            const double d = e - s;
            s = takegrid::snapStart(s, mergerdetail::modeOf(on.tag), pass.snap);
            e = s + d;
            if (quantizeEnds)
                e = takegrid::snapEnd(e, mergerdetail::modeOf(on.tag), pass.snap);
            e = std::max(e, s + L);
            const bool kept = s >= 0.0 || (s > -mergerdetail::kEarlyStart && e > mergerdetail::kEarlyMinimumEnd);
            if (!kept) {
                open = OpenNote();
                on.status = mergerdetail::kRemoved;
                event.status = mergerdetail::kRemoved;
                continue;
            }
            s = std::max(s, 0.0);
            // Both events stay queued, so the next pass finds the same pair again.
            if (s >= m && pass.recording)
                continue;
            ClipEvent record = ClipEvent::makeNote(s, e, note, on.data2);
            record.recordId = newId();
            m_records.push_back(record);
            m_liveInput = on.tag == kLiveSource;
            open = OpenNote();
            on.status = mergerdetail::kRemoved;
            event.status = mergerdetail::kRemoved;
            changed = true;
            continue;
        }
        if (event.status == mergerdetail::kPitchBend || event.status == mergerdetail::kControlChange) {
            const bool bend = event.status == mergerdetail::kPitchBend;
            if (!bend && event.data1 != takeevents::kModulation && event.data1 != takeevents::kSustain) {
                event.status = mergerdetail::kRemoved;
                continue;
            }
            double t = beatsOf(event, pass, false);
            // Controllers fold without the start beat and are never snapped.
            t = fold(t, pass, 0.0, false);
            // Not placeable, so only the latest value of each kind is kept: sustain 100 and then
            // 90 before beat 0 leaves a single 90.
            if (t < 0.0 || (folds(pass) && t > pass.clipLength) || (pass.waitForNote && !inputArrived)) {
                if (bend) {
                    m_pending.bendMsb = event.data2;
                    m_pending.bendLsb = event.data1;
                } else if (event.data1 == takeevents::kSustain) {
                    m_pending.sustain = event.data2;
                } else {
                    m_pending.modulation = event.data2;
                }
                event.status = mergerdetail::kRemoved;
                continue;
            }
            if (t >= m)
                continue;
            ClipEvent record = bend ? ClipEvent::makePitchBend(t, event.data1, event.data2)
                                    : ClipEvent::makeControlChange(t, event.data1, event.data2);
            record.recordId = newId();
            m_records.push_back(record);
            event.status = mergerdetail::kRemoved;
            changed = true;
            continue;
        }
        // Note-ons remain for mergeStarts(); other kinds have no place in a take.
        if (!takeevents::isNoteOn(event))
            event.status = mergerdetail::kRemoved;
    }
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const SequencerEvent& e) { return e.status == mergerdetail::kRemoved; }),
                    m_waiting.end());
    return changed;
}

// Opens the notes that are still held, after mergeCompleted() has taken out the finished pairs.
bool TakeMerger::mergeStarts(const Pass& pass, double L, bool& inputArrived)
{
    bool changed = false;
    const double m = m_lastMergePosition;
    const double clipEnd = pass.clipLength + pass.clipStartBeat;
    for (SequencerEvent& event : m_waiting) {
        if (!takeevents::isNoteOn(event))
            continue;
        const uint8_t note = event.data1 & 0x7F;
        double s = fold(beatsOf(event, pass, true), pass, L, true);
        if (folds(pass) && s > clipEnd)
            s = -1.0;
        // Kept in the open note as the point from which its length is measured.
        const double raw = s;
        // Folded again because snapping can cross the bound: with a loop of 4 and a minimum of
        // 0.02, 3.9 snaps to 4.0 on a 0.25 grid and becomes 0.
        s = fold(takegrid::snapStart(s, mergerdetail::modeOf(event.tag), pass.snap), pass, L, true);
        if (!(s >= 0.0 || s > -mergerdetail::kEarlyStart)) {
            // With no open note left, the later note-off is discarded too.
            m_open[note] = OpenNote();
            event.status = mergerdetail::kRemoved;
            continue;
        }
        s = std::max(s, 0.0);
        // Waits until the provisional end, 0.01 behind the merge position, lies after the start.
        if ((s >= m && pass.recording) || s >= m - mergerdetail::kHeldNoteLag)
            continue;
        changed |= writePending(inputArrived);
        ClipEvent record = ClipEvent::makeNote(s, m - mergerdetail::kHeldNoteLag, note, event.data2);
        record.recordId = newId();
        m_records.push_back(record);
        m_open[note] = OpenNote{true, record.recordId, event.tag, raw};
        m_liveInput = event.tag == kLiveSource;
        inputArrived = true;
        event.status = mergerdetail::kRemoved;
        changed = true;
    }
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const SequencerEvent& e) { return e.status == mergerdetail::kRemoved; }),
                    m_waiting.end());
    return changed;
}
