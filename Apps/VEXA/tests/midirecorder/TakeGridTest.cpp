// The arithmetic of a take without threads or states: notes merged from
// events through the quantise grid, the clean-up, and the bars a new clip
// gets at commit.

#include "MidiRecorder/TakeGrid.h"
#include "MidiRecorder/TakeMerger.h"

#include <gtest/gtest.h>

#include <cmath>

#include <vector>

namespace {

// Used both to turn beats into event frames and, as its reciprocal, as the pass's beats per
// sample. The two must agree, or the merger would read each beat back at a different place.
constexpr double kSamplesPerBeat = 24000.0; // 120 BPM at 48 kHz
constexpr uint8_t kLive = TakeMerger::kLiveSource;
// The source travels in the event's tag. It decides how a start is quantised: a live start goes to
// the nearest step of the chosen grid, a processor start moves only when it is already close to a
// grid position.
constexpr uint8_t kProcessor = 0;

SequencerEvent event(double beat, uint8_t status, uint8_t data1, uint8_t data2, uint8_t source)
{
    SequencerEvent e{};
    // Rounding instead of truncating keeps a product such as 1.13 * 24000 at frame 27120 even if
    // the floating-point result falls just below it. Beats before the take give negative frames:
    // -0.1 becomes -2400.
    e.frame = int32_t(std::lround(beat * kSamplesPerBeat));
    e.offset = SequencerEvent::SwingOffset;
    e.tag = source;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

SequencerEvent noteOn(double beat, int note, uint8_t source)
{
    return event(beat, uint8_t(MidiStatus::NoteOn), uint8_t(note), 100, source);
}

SequencerEvent noteOff(double beat, int note, uint8_t source)
{
    // A note-on with velocity 0 is MIDI's other form of note-off, so these tests release notes
    // through that form.
    return event(beat, uint8_t(MidiStatus::NoteOn), uint8_t(note), 0, source);
}

// The position is the song's place in beats, and it limits what a merge takes: events too close to
// it or after it stay queued. A test that wants all its events merged at once must pass a position
// well beyond the last of them.
TakeMerger::Pass passAt(double position)
{
    TakeMerger::Pass pass;
    pass.position = position;
    pass.beatsPerSample = 1.0 / kSamplesPerBeat;
    pass.clipLength = 16.0;
    pass.clipLoopLength = 16.0;
    return pass;
}

std::vector<ClipEvent> notesOf(const TakeMerger& merger)
{
    // The merger's records also hold controllers and pitch bends, so counting notes needs this
    // filter. The result is a copy and does not follow later merges.
    std::vector<ClipEvent> notes;
    for (const ClipEvent& e : merger.records())
        if (e.kind == ClipEvent::Note)
            notes.push_back(e);
    return notes;
}

// -- Quantising ------------------------------------------------------------------

struct QuantizeCase
{
    // Becomes the suffix of the generated test's name, so it must be unique within the table and
    // made of letters and digits.
    const char* name;
    takegrid::Grid grid;
    bool quantize;
    bool quantizeLengths;
    uint8_t source;
    double start;
    double end;
    double expectedStart;
    double expectedEnd;
};

class QuantizeTable : public ::testing::TestWithParam<QuantizeCase>
{
};

// Both events lie well before position 8.0, so a single merge opens and closes the note. The grid
// enumerator's value serves directly as the index into the grid tables.
TEST_P(QuantizeTable, NotePlayedAndReleasedBecomesTheExpectedRecord)
{
    const QuantizeCase& c = GetParam();
    TakeMerger merger;
    merger.startTake({});
    const SequencerEvent events[] = {noteOn(c.start, 60, c.source), noteOff(c.end, 60, c.source)};
    merger.append(events, 2);
    TakeMerger::Pass pass = passAt(8.0);
    pass.snap.gridIndex = int(c.grid);
    pass.snap.quantize = c.quantize;
    pass.quantizeLengths = c.quantizeLengths;
    bool inputArrived = false;
    EXPECT_TRUE(merger.merge(pass, inputArrived));
    EXPECT_TRUE(inputArrived);
    const std::vector<ClipEvent> notes = notesOf(merger);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NEAR(notes[0].time, c.expectedStart, 1e-6);
    EXPECT_NEAR(notes[0].endTime, c.expectedEnd, 1e-4);
    EXPECT_EQ(notes[0].note, 60);
    EXPECT_EQ(notes[0].velocity, 100);
}

// With quantised lengths the duration is rounded, not the end: 1.13 to 1.61 starts at 1.25, its
// 0.48 becomes 0.5, and it ends at 1.75, although 1.61 itself is nearest to 1.5. Without them the
// 0.48 is kept, giving 1.73. In the processor cases the end stays as played, and a start near 1/6
// snaps there even though sixteenths are chosen. For the shortest triplet note, 0.02 would round
// to nothing, so the minimum length of 1/6 applies.
INSTANTIATE_TEST_SUITE_P(
    Recording, QuantizeTable,
    ::testing::Values(
        QuantizeCase{"SixteenthsWithLengths", takegrid::Grid::Sixteenth, true, true, kLive, 1.13, 1.61, 1.25, 1.75},
        QuantizeCase{"SixteenthsKeepDuration", takegrid::Grid::Sixteenth, true, false, kLive, 1.13, 1.61, 1.25, 1.73},
        QuantizeCase{"QuantizeOffKeepsStart", takegrid::Grid::Sixteenth, false, true, kLive, 1.13, 1.61, 1.13, 1.61},
        QuantizeCase{"ProcessorNearEighth", takegrid::Grid::Sixteenth, true, true, kProcessor, 2.004, 2.5, 2.0, 2.5},
        QuantizeCase{"ProcessorOffGridStays", takegrid::Grid::Sixteenth, true, true, kProcessor, 2.04, 2.5, 2.04,
                     2.5},
        QuantizeCase{"ProcessorNearSixth", takegrid::Grid::Sixteenth, true, true, kProcessor, 1.0 / 6.0 + 0.005, 1.5,
                     1.0 / 6.0, 1.5},
        QuantizeCase{"EighthTripletStarts", takegrid::Grid::EighthTriplet, true, true, kLive, 0.36, 0.9, 1.0 / 3.0,
                     1.0},
        QuantizeCase{"EighthTripletShortestNote", takegrid::Grid::EighthTriplet, true, true, kLive, 0.34, 0.36,
                     1.0 / 3.0, 1.0 / 3.0 + 1.0 / 6.0},
        QuantizeCase{"EarlyNoteMovedToBeatZero", takegrid::Grid::Sixteenth, false, false, kLive, -0.1, 0.5, 0.0,
                     0.5}),
    [](const ::testing::TestParamInfo<QuantizeCase>& info) { return std::string(info.param.name); });

// Counterpart of the early note in the table above: a start at -0.1 is moved to beat zero, one at
// -0.3 is too early to keep. Its note-off must be consumed as well, which the check for no waiting
// events proves.
TEST(TakeMerger, NoteStartingWellBeforeTheTakeIsDropped)
{
    TakeMerger merger;
    merger.startTake({});
    const SequencerEvent events[] = {noteOn(-0.3, 60, kLive), noteOff(0.5, 60, kLive)};
    merger.append(events, 2);
    bool inputArrived = false;
    merger.merge(passAt(8.0), inputArrived);
    EXPECT_TRUE(notesOf(merger).empty());
    EXPECT_EQ(merger.waitingEvents(), 0u);
}

// An orphaned release must neither count as input nor stay queued, where it would be looked at
// again on each pass.
TEST(TakeMerger, NoteOffWithoutItsNoteOnIsDropped)
{
    TakeMerger merger;
    merger.startTake({});
    const SequencerEvent off = noteOff(1.0, 62, kLive);
    merger.append(&off, 1);
    bool inputArrived = false;
    EXPECT_FALSE(merger.merge(passAt(8.0), inputArrived));
    EXPECT_FALSE(inputArrived);
    EXPECT_TRUE(merger.records().empty());
    EXPECT_EQ(merger.waitingEvents(), 0u);
}

TEST(TakeMerger, HeldNoteGrowsWithTheSongAndReleaseFixesItsEnd)
{
    TakeMerger merger;
    merger.startTake({});
    TakeMerger::Pass pass = passAt(2.0);
    pass.snap.quantize = false;
    pass.quantizeLengths = false;
    const SequencerEvent on = noteOn(1.0, 64, kProcessor);
    merger.append(&on, 1);
    bool inputArrived = false;
    merger.merge(pass, inputArrived);
    ASSERT_EQ(notesOf(merger).size(), 1u);
    // While the key is held, the end trails the song position by 0.06 beat: 1.94 at position 2.0,
    // then 2.94 at position 3.0.
    EXPECT_NEAR(notesOf(merger)[0].endTime, 2.0 - 0.05 - 0.01, 1e-9);

    pass.position = 3.0;
    merger.merge(pass, inputArrived);
    EXPECT_NEAR(notesOf(merger)[0].endTime, 3.0 - 0.05 - 0.01, 1e-9);

    const SequencerEvent off = noteOff(3.5, 64, kProcessor);
    merger.append(&off, 1);
    pass.position = 4.0;
    merger.merge(pass, inputArrived);
    // A further pass after the release shows that the end stays at 3.5 and no longer follows the
    // position.
    pass.position = 5.0;
    merger.merge(pass, inputArrived);
    ASSERT_EQ(notesOf(merger).size(), 1u);
    EXPECT_NEAR(notesOf(merger)[0].time, 1.0, 1e-9);
    EXPECT_NEAR(notesOf(merger)[0].endTime, 3.5, 1e-9);
}

// While the take waits for its first note, earlier controllers are held back rather than lost. The
// pedal played at 0.5 must come out at time 0.0, neither at 0.5 nor at 1.0.
TEST(TakeMerger, ControllersBeforeTheFirstNoteAreWrittenAtItsStart)
{
    TakeMerger merger;
    merger.startTake({});
    TakeMerger::Pass pass = passAt(4.0);
    pass.waitForNote = true;
    const SequencerEvent events[] = {
        event(0.5, uint8_t(MidiStatus::ControlChange), 64, 127, kLive),
        event(0.6, uint8_t(MidiStatus::PitchBend), 0x11, 0x40, kLive),
        noteOn(1.0, 60, kLive),
        noteOff(1.5, 60, kLive),
    };
    merger.append(events, 4);
    bool inputArrived = false;
    merger.merge(pass, inputArrived);
    // Four events give three records, because the note-on and its note-off share one.
    ASSERT_EQ(merger.records().size(), 3u);
    int controllers = 0;
    int bends = 0;
    for (const ClipEvent& e : merger.records()) {
        if (e.kind == ClipEvent::ControlChange) {
            ++controllers;
            EXPECT_EQ(e.time, 0.0);
            EXPECT_EQ(e.controller(), 64);
            EXPECT_EQ(e.value(), 127);
        } else if (e.kind == ClipEvent::PitchBend) {
            ++bends;
            // The two bend bytes differ, so swapping them would fail here.
            EXPECT_EQ(e.bendLsb(), 0x11);
            EXPECT_EQ(e.bendMsb(), 0x40);
        }
    }
    EXPECT_EQ(controllers, 1);
    EXPECT_EQ(bends, 1);
}

// The note-on at 1.98 is before position 2.0 but too close to it to be taken, so both events
// remain queued and the merge reports no change. The pass at 3.0 then takes both.
TEST(TakeMerger, EventsAtTheSongPositionWaitForTheNextPass)
{
    TakeMerger merger;
    merger.startTake({});
    const SequencerEvent events[] = {noteOn(1.98, 60, kLive), noteOff(2.5, 60, kLive)};
    merger.append(events, 2);
    bool inputArrived = false;
    EXPECT_FALSE(merger.merge(passAt(2.0), inputArrived));
    EXPECT_EQ(merger.waitingEvents(), 2u);
    EXPECT_TRUE(merger.merge(passAt(3.0), inputArrived));
    EXPECT_EQ(notesOf(merger).size(), 1u);
}

// -- The clean-up --------------------------------------------------------------------

ClipEvent note(uint32_t id, double start, double end, int pitch = 60)
{
    ClipEvent e = ClipEvent::makeNote(start, end, pitch, 100);
    // The id shows which of two nearly equal notes survived; in the duplicate case the higher one
    // wins.
    e.recordId = id;
    return e;
}

struct CleanUpCase
{
    const char* name;
    std::vector<ClipEvent> input;
    bool liveInput;
    std::vector<ClipEvent> expected;
};

class CleanUpTable : public ::testing::TestWithParam<CleanUpCase>
{
};

TEST_P(CleanUpTable, LeavesTheExpectedNotes)
{
    const CleanUpCase& c = GetParam();
    std::vector<ClipEvent> records = c.input;
    const bool changed = takegrid::removeShortAndDuplicateNotes(records, 100000.0, c.liveInput);
    ASSERT_EQ(records.size(), c.expected.size());
    // The function's return value is checked against what really happened: a note removed or an
    // end moved. Starts are left out, since the expected records in the table keep the starts of
    // the input.
    bool differs = records.size() != c.input.size();
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].recordId, c.expected[i].recordId) << i;
        EXPECT_DOUBLE_EQ(records[i].time, c.expected[i].time) << i;
        EXPECT_DOUBLE_EQ(records[i].endTime, c.expected[i].endTime) << i;
        differs |= records[i].endTime != c.input[i].endTime;
    }
    EXPECT_EQ(changed, differs);
}

// A note of 0.005 beat is removed only when the input is live. Starts 0.00005 beat apart on one
// pitch count as duplicates, and id 7 stays although it is the shorter note. An overlap on the
// same pitch cuts the earlier note, so 1.0 to 3.0 ends at 2.0.
INSTANTIATE_TEST_SUITE_P(
    Recording, CleanUpTable,
    ::testing::Values(
        CleanUpCase{"ShortLiveNoteGoes", {note(1, 1.0, 1.005), note(2, 2.0, 2.5)}, true, {note(2, 2.0, 2.5)}},
        CleanUpCase{"ShortProcessorNoteStays",
                    {note(1, 1.0, 1.005), note(2, 2.0, 2.5)},
                    false,
                    {note(1, 1.0, 1.005), note(2, 2.0, 2.5)}},
        CleanUpCase{"DuplicateKeepsTheLaterRecorded",
                    {note(4, 1.0, 1.5), note(7, 1.00005, 1.4)},
                    true,
                    {note(7, 1.00005, 1.4)}},
        CleanUpCase{"OverlapEndsAtTheNextStart",
                    {note(1, 1.0, 3.0), note(2, 2.0, 2.5)},
                    true,
                    {note(1, 1.0, 2.0), note(2, 2.0, 2.5)}},
        CleanUpCase{"OtherPitchesDoNotOverlap",
                    {note(1, 1.0, 3.0), note(2, 2.0, 2.5, 62)},
                    true,
                    {note(1, 1.0, 3.0), note(2, 2.0, 2.5, 62)}}),
    [](const ::testing::TestParamInfo<CleanUpCase>& info) { return std::string(info.param.name); });

TEST(TakeCleanUp, LeavesControllersAlone)
{
    ClipEvent cc = ClipEvent::makeControlChange(1.0, 64, 127);
    cc.recordId = 3;
    // The same controller twice, with equal time and id: as notes, such a pair would be
    // duplicates.
    std::vector<ClipEvent> records{cc, cc};
    EXPECT_FALSE(takegrid::removeShortAndDuplicateNotes(records, 100000.0, true));
    EXPECT_EQ(records.size(), 2u);
}

// -- Bars at commit --------------------------------------------------------------------

struct BarsCase
{
    const char* name;
    std::vector<ClipEvent> notes;
    // Bar length and played time are both in beats, so a 6/8 bar is 3.0.
    double barLength;
    double played;
    int expectedBars;
};

class CommitBarsTable : public ::testing::TestWithParam<BarsCase>
{
};

TEST_P(CommitBarsTable, GivesTheExpectedBars)
{
    const BarsCase& c = GetParam();
    EXPECT_EQ(takegrid::commitBars(c.notes, c.barLength, c.played), c.expectedBars);
}

// Notes within the first four bars of 4/4.
const std::vector<ClipEvent> kFourBars{note(1, 0.0, 1.0), note(2, 8.0, 9.0), note(3, 14.0, 15.5)};

// Both the notes and the time played limit the count. Notes reaching 15.5 need four bars, but
// stopping at 10.4 beats leaves two, although 10.4 / 4 is 2.6 and would round to three; 11.6 gives
// three. In a 40-beat take a note ending at 0.6 needs one bar, while one starting at 12.0 needs
// the fourth. A negative played time gives no bars.
INSTANTIATE_TEST_SUITE_P(
    Recording, CommitBarsTable,
    ::testing::Values(BarsCase{"FourBarsAndAFewBeats", kFourBars, 4.0, 16.3, 4},
                      BarsCase{"StoppedAfterTenBeats", kFourBars, 4.0, 10.4, 2},
                      BarsCase{"StoppedAfterElevenBeats", kFourBars, 4.0, 11.6, 3},
                      BarsCase{"ShortNoteLongTake", {note(1, 0.5, 0.6)}, 4.0, 40.0, 1},
                      BarsCase{"OddCountRaisedForALateStart", {note(1, 12.0, 12.5)}, 4.0, 40.0, 4},
                      BarsCase{"SixEightBars", {note(1, 4.0, 5.0)}, 3.0, 9.2, 2},
                      BarsCase{"NothingPlayedYet", {note(1, 0.5, 0.6)}, 4.0, -1.0, 0}),
    [](const ::testing::TestParamInfo<BarsCase>& info) { return std::string(info.param.name); });

TEST(TakeGrid, TablesByIndex)
{
    // Both arrays are indexed up to the grid count, so a new grid needs an entry in each. The
    // three triplet grids differ in step but share a minimum length of 1/6.
    const double steps[] = {1.0, 0.5, 0.25, 0.125, 0.0, 2.0 / 3.0, 1.0 / 3.0, 1.0 / 6.0};
    const double lengths[] = {1.0, 0.5, 0.25, 0.125, 0.0, 1.0 / 6.0, 1.0 / 6.0, 1.0 / 6.0};
    for (int i = 0; i < takegrid::kGridCount; ++i) {
        EXPECT_DOUBLE_EQ(takegrid::snapStep(i), steps[i]) << i;
        EXPECT_DOUBLE_EQ(takegrid::minimumLength(i), lengths[i]) << i;
    }
    // An index just outside either end of the table yields a step of zero, the same as the
    // divider's.
    EXPECT_EQ(takegrid::snapStep(-1), 0.0);
    EXPECT_EQ(takegrid::snapStep(takegrid::kGridCount), 0.0);
    // The divider snaps nothing.
    EXPECT_DOUBLE_EQ(takegrid::snapStart(1.13, takegrid::SnapMode::Grid, {int(takegrid::Grid::Separator), true}),
                     1.13);
}

} // namespace
