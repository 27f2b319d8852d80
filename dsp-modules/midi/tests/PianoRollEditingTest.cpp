// Editing a piano-roll phrase: drawing into existing notes, resizing, the
// view page's values, triad snapping, inverting and the reset length.
#include "pianoroll/PianoRollEditing.h"
#include "pianoroll/PianoRollMidi.h"

#include "K7Midi/MidiTrackReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace pianorolleditingtest {

using namespace pianoroll;

// The cell length, in beats, that the drawing and resizing tests pass in. Their numbers hang on
// it: 0.25 is the shortest length those edits may leave, so the 0.125 offsets used below are half
// a cell and too short to keep.
constexpr float kGrid = 0.25f;

// Notes are appended in the order given, without sorting or a check against MaxNotes, so callers
// list them by rising start. Fields not set here keep the defaults of PianoRollNote, which the
// page-value test relies on.
PianoRollPhrase phraseOf(std::vector<std::pair<float, float>> notes, int pitch = 12)
{
    PianoRollPhrase p;
    p.end = 4.0f;
    for (const auto& [start, length] : notes) {
        PianoRollNote n;
        n.start = start;
        n.length = length;
        n.pitch = pitch;
        p.notes[p.count++] = n;
    }
    return p;
}

// Returns pairs so that whole phrases compare in one EXPECT_EQ. The comparison is exact, which
// holds because the values in use are binary fractions such as 0.25 and 0.125.
std::vector<std::pair<float, float>> spans(const PianoRollPhrase& p)
{
    std::vector<std::pair<float, float>> out;
    for (int i = 0; i < p.count; ++i)
        out.emplace_back(p.notes[i].start, p.notes[i].length);
    return out;
}

TEST(PianoRollEditing, DrawingResolvesOverlaps)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<float, float>> before;
        PianoRollNote drawn;
        std::vector<std::pair<float, float>> after;
        // Position of the drawn note once its neighbours have been cut or removed, which can
        // differ from the place it would have had before.
        int index;
    };
    // longAt1 covers beats 1 to 2, shortAt1 covers 1 to 1.25, and at0125 covers 0.125 to 0.375.
    // Each is copied from the one before, so a change to the first reaches the others.
    PianoRollNote longAt1;
    longAt1.start = 1.0f;
    longAt1.length = 1.0f;
    PianoRollNote shortAt1 = longAt1;
    shortAt1.length = kGrid;
    PianoRollNote at0125 = shortAt1;
    at0125.start = 0.125f;
    // A note reaching in is cut at the drawn start, and its tail is not kept: 0 to 2 becomes 0 to
    // 1, with nothing after 1.25. In the third case the cut would leave 0.125, under the grid of
    // 0.25, so the note goes and the drawn one lands at index 0. In the last case 0.75 + 0.25
    // equals the drawn start exactly, and touching does not count as overlapping.
    const std::vector<Case> cases = {
        {"deletes the notes starting inside", {{0.0f, 0.25f}, {1.25f, 0.25f}, {1.5f, 0.25f}, {3.0f, 0.5f}},
         longAt1, {{0.0f, 0.25f}, {1.0f, 1.0f}, {3.0f, 0.5f}}, 1},
        {"shortens the one reaching in", {{0.0f, 2.0f}}, shortAt1, {{0.0f, 1.0f}, {1.0f, 0.25f}}, 1},
        {"deletes what would be under a grid", {{0.0f, 1.0f}, {2.0f, 1.0f}}, at0125,
         {{0.125f, 0.25f}, {2.0f, 1.0f}}, 0},
        {"keeps notes that only touch", {{0.75f, 0.25f}, {2.0f, 0.5f}}, longAt1,
         {{0.75f, 0.25f}, {1.0f, 1.0f}, {2.0f, 0.5f}}, 1},
    };
    for (const Case& c : cases) {
        PianoRollPhrase p = phraseOf(c.before);
        EXPECT_EQ(insertNote(p, c.drawn, kGrid), c.index) << c.name;
        EXPECT_EQ(spans(p), c.after) << c.name;
    }
}

TEST(PianoRollEditing, AFullPhraseRefusesAnotherNote)
{
    PianoRollPhrase p;
    for (int i = 0; i < MaxNotes; ++i)
        p.notes[p.count++].start = float(i) * 0.25f;
    const PianoRollPhrase before = p;
    EXPECT_EQ(insertNote(p, PianoRollNote{}, kGrid), -1);
    // The bytes compared include the note slots and the count, so a refusal that had already
    // shifted or trimmed something would show.
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
}

TEST(PianoRollEditing, ResizeStopsAt16AndRefusesUnderAGrid)
{
    PianoRollPhrase p = phraseOf({{15.0f, 0.25f}});
    // The third argument is the new end in beats, not a length. An end of 20 is held at 16, which
    // leaves 16 - 15 = 1 beat.
    EXPECT_TRUE(resizeNote(p, 0, 20.0f, kGrid));
    EXPECT_FLOAT_EQ(p.notes[0].length, 1.0f);
    // 15.125 - 15 is half a cell. The edit is refused rather than raised to one cell, so the
    // length from the previous call stays.
    EXPECT_FALSE(resizeNote(p, 0, 15.125f, kGrid));
    EXPECT_FLOAT_EQ(p.notes[0].length, 1.0f);
    // The phrase has one note, so 3 lies past the count although it is still a slot of the array.
    EXPECT_FALSE(resizeNote(p, 3, 15.5f, kGrid));
    EXPECT_FALSE(resizeNote(p, -1, 15.5f, kGrid));
}

TEST(PianoRollEditing, PageValuesAreClampedPercentages)
{
    struct Case
    {
        ViewPage page;
        int percent;
        // Expected values of the whole note, not just of the page being set, so that a write to
        // the wrong field is caught.
        float velocity, filter, decay, pan;
        bool glide;
    };
    // Velocity has a floor of 0.08, so 3 percent does not reach 0.03. Pan runs from -1 to 1 with
    // its centre at 50: 25 / 50 - 1 = -0.5. Glide is a switch that turns on above 50, so 50 itself
    // is still off.
    const std::vector<Case> cases = {
        {ViewPage::Velocity, 3, 0.08f, 1.0f, 1.0f, 0.0f, false},
        {ViewPage::Velocity, 150, 1.0f, 1.0f, 1.0f, 0.0f, false},
        {ViewPage::Filter, 40, 1.0f, 0.4f, 1.0f, 0.0f, false},
        {ViewPage::Decay, 60, 1.0f, 1.0f, 0.6f, 0.0f, false},
        {ViewPage::Pan, 25, 1.0f, 1.0f, 1.0f, -0.5f, false},
        {ViewPage::Glide, 51, 1.0f, 1.0f, 1.0f, 0.0f, true},
        {ViewPage::Glide, 50, 1.0f, 1.0f, 1.0f, 0.0f, false},
    };
    for (const Case& c : cases) {
        PianoRollPhrase p = phraseOf({{0.0f, 0.25f}});
        ASSERT_TRUE(setPageValue(p, 0, c.page, c.percent));
        const PianoRollNote& n = p.notes[0];
        EXPECT_FLOAT_EQ(n.velocity, c.velocity) << c.percent;
        EXPECT_FLOAT_EQ(n.filter, c.filter) << c.percent;
        EXPECT_FLOAT_EQ(n.decay, c.decay) << c.percent;
        // Most rows expect a pan of 0, where the relative tolerance of EXPECT_FLOAT_EQ shrinks to
        // almost nothing, so an absolute one is used.
        EXPECT_NEAR(n.pan, c.pan, 1e-6f) << c.percent;
        EXPECT_EQ((n.flags & PianoRollNote::Glide) != 0, c.glide) << c.percent;
    }
    PianoRollPhrase p = phraseOf({{0.0f, 0.25f}});
    const PianoRollPhrase before = p;
    EXPECT_FALSE(setPageValue(p, 1, ViewPage::Velocity, 50));
    EXPECT_FALSE(setPageValue(p, -1, ViewPage::Velocity, 50));
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
}

TEST(PianoRollEditing, TriadSnapPrefersRootThenThirdThenFifth)
{
    // Over C: D is as near the root as the major third and goes to C; F#
    // is nearest the fifth; E stays; B goes up to C.
    PianoRollPhrase p = phraseOf({{0.0f, 0.25f}, {0.25f, 0.25f}, {0.5f, 0.25f}, {0.75f, 0.25f}, {1.0f, 0.25f}});
    // Pitch 12 is a C. 14 is two away from both 12 and 16, and the tie goes to the root; 18 is one
    // from 19 but two from 16; 23 is one from 24, the root of the next octave.
    const int pitches[] = {12, 14, 18, 16, 23};
    for (int i = 0; i < 5; ++i)
        p.notes[i].pitch = pitches[i];
    // The second argument is the size of the third in semitones: 4 gives a major triad, 3 a minor
    // one.
    snapToTriad(p, 4);
    const int major[] = {12, 12, 19, 16, 24};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p.notes[i].pitch, major[i]) << i;
    p.notes[3].pitch = 16;
    // With a third of 3 the E at 16 is no longer a chord tone, and 15 is its nearest one.
    snapToTriad(p, 3);
    EXPECT_EQ(p.notes[3].pitch, 15);
}

TEST(PianoRollEditing, InvertKeepsVelocityAudible)
{
    PianoRollPhrase p = phraseOf({{0.0f, 0.25f}});
    p.notes[0].velocity = 0.95f;
    p.notes[0].pan = 0.5f;
    // 1 - 0.95 would be 0.05, which is raised to the same floor of 0.08 that setting a velocity
    // has.
    invertPage(p, ViewPage::Velocity);
    EXPECT_FLOAT_EQ(p.notes[0].velocity, 0.08f);
    invertPage(p, ViewPage::Pan);
    EXPECT_FLOAT_EQ(p.notes[0].pan, -0.5f);
    invertPage(p, ViewPage::Glide);
    EXPECT_TRUE(p.notes[0].flags & PianoRollNote::Glide);
}

TEST(PianoRollEditing, TransposeClampsToTheKeyRange)
{
    PianoRollPhrase p = phraseOf({{0.0f, 0.25f}, {1.0f, 0.25f}});
    p.notes[0].pitch = 5;
    p.notes[1].pitch = 120;
    // 120 + 12 is held at 127, while the other note goes from 5 to 17. Two steps down then take
    // that note through 5 to -7, which is held at 0. The clamp loses the distance, so transposing
    // back does not restore a clamped note.
    transpose(p, 12);
    EXPECT_EQ(p.notes[1].pitch, 127);
    transpose(p, -12);
    transpose(p, -12);
    EXPECT_EQ(p.notes[0].pitch, 0);
}

TEST(PianoRollEditing, ResetLengthRoundsToBars)
{
    // This is not rounding to the nearest bar, which would turn 4.6 into 4. The results fit
    // rounding to a whole beat first, 4.6 to 5 and 4.4 to 4, and then going up to a multiple of 4,
    // held between 4 and 16.
    const std::vector<std::pair<float, float>> cases = {
        {4.6f, 8.0f}, {4.4f, 4.0f}, {30.0f, 16.0f}, {0.0f, 4.0f}, {-3.0f, 4.0f}, {12.0f, 12.0f}};
    for (const auto& [beats, length] : cases)
        EXPECT_FLOAT_EQ(resetLength(beats), length) << beats;
    const PianoRollPhrase p = resetPhrase(8.0f);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.notes[0].pitch + PitchToKey, 60);
    EXPECT_FLOAT_EQ(p.notes[0].length, 8.0f);
    EXPECT_FLOAT_EQ(p.end, 8.0f);
}

// Time is in beats. The status byte carries the channel in its low four bits, so 0x91 is a note-on
// for the second channel.
MidiFileEvent midiEvent(double time, uint8_t status, uint8_t key, uint8_t velocity)
{
    MidiFileEvent e;
    e.time = time;
    e.status = status;
    e.data1 = key;
    e.data2 = velocity;
    return e;
}

struct ImportCase
{
    const char* what;
    std::vector<MidiFileEvent> events;
    float end;
    /// Start, length and pitch of each note.
    std::vector<std::vector<float>> notes;
};

TEST(PianoRollImport, NotesMoveToTheFirstBarOnTheGridTheirNoteOnsSitNearer)
{
    // Whole bars before the first note are dropped: 8 and 10 become 0 and 2. A note-on with
    // velocity 0 ends a note, and its length of 0.51 snaps to 0.5. Key 60 is stored as pitch 12.
    // The phrase holds one voice, so key 60 is cut at 0.5, where key 64 begins.
    const std::vector<ImportCase> cases = {
        {"notes in the third bar", {midiEvent(8.0, 0x90, 60, 127), midiEvent(9.0, 0x80, 60, 0),
                                    midiEvent(10.0, 0x90, 62, 127), midiEvent(10.51, 0x90, 62, 0)},
         4.0f, {{0.0f, 1.0f, 12}, {2.0f, 0.5f, 14}}},
        {"triplets", {midiEvent(1.0 / 3.0, 0x90, 50, 127), midiEvent(2.0 / 3.0, 0x80, 50, 0),
                      midiEvent(4.0 / 3.0, 0x90, 52, 127), midiEvent(5.0 / 3.0, 0x80, 52, 0)},
         4.0f, {{1.0f / 3.0f, 1.0f / 3.0f, 2}, {4.0f / 3.0f, 1.0f / 3.0f, 4}}},
        {"a note shorter than half a grid step goes", {midiEvent(0.0, 0x90, 60, 127), midiEvent(0.02, 0x80, 60, 0),
                                                      midiEvent(1.0, 0x91, 61, 127), midiEvent(1.25, 0x81, 61, 0)},
         4.0f, {{1.0f, 0.25f, 13}}},
        {"an overlapped note is cut", {midiEvent(0.0, 0x90, 60, 127), midiEvent(0.5, 0x90, 64, 127),
                                       midiEvent(1.0, 0x80, 60, 0), midiEvent(1.0, 0x80, 64, 0)},
         4.0f, {{0.0f, 0.5f, 12}, {0.5f, 0.5f, 16}}},
        {"a span of 9 beats rounds up to 12", {midiEvent(0.0, 0x90, 60, 127), midiEvent(0.5, 0x80, 60, 0),
                                               midiEvent(9.0, 0x90, 60, 127), midiEvent(9.5, 0x80, 60, 0)},
         12.0f, {{0.0f, 0.5f, 12}, {9.0f, 0.5f, 12}}},
    };
    for (const ImportCase& c : cases) {
        PianoRollPhrase p;
        importMidiEvents(c.events.data(), int(c.events.size()), 4.0f, nullptr, 0, p);
        EXPECT_FLOAT_EQ(p.end, c.end) << c.what;
        // Stops the test on a wrong count, since the loop below would otherwise index past the
        // expected notes.
        ASSERT_EQ(p.count, int(c.notes.size())) << c.what;
        for (int i = 0; i < p.count; ++i) {
            EXPECT_NEAR(p.notes[i].start, c.notes[i][0], 1e-5) << c.what;
            EXPECT_NEAR(p.notes[i].length, c.notes[i][1], 1e-5) << c.what;
            EXPECT_EQ(p.notes[i].pitch, int(c.notes[i][2])) << c.what;
        }
    }
}

TEST(PianoRollImport, AFileOfMoreNotesThanAPhraseHoldsStopsAtTheLastThatFits)
{
    std::vector<MidiFileEvent> events;
    // Each note ends at the very time the next begins, so none overlaps another and only the
    // capacity of the phrase limits the count. The last of the 100 starts at 99 * 0.125 = 12.375.
    for (int i = 0; i < 100; ++i) {
        events.push_back(midiEvent(i * 0.125, 0x90, uint8_t(48 + i % 24), 100));
        events.push_back(midiEvent(i * 0.125 + 0.125, 0x80, uint8_t(48 + i % 24), 0));
    }
    PianoRollPhrase p;
    importMidiEvents(events.data(), int(events.size()), 4.0f, nullptr, 0, p);
    ASSERT_EQ(p.count, MaxNotes);
    EXPECT_FLOAT_EQ(p.notes[MaxNotes - 1].start, (MaxNotes - 1) * 0.125f);
    EXPECT_EQ(p.notes[MaxNotes - 1].pitch, (MaxNotes - 1) % 24);
    EXPECT_FLOAT_EQ(p.end, 12.0f) << "the last note-on, at 12.375, rounds down";
}

} // namespace pianorolleditingtest
