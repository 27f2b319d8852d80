// The phrase pattern's own operations and the shaping of its notes, as
// tables: data rows read or refused, overlaps, quantising, triad fitting,
// copying to four bars, loop edits, key-and-scale correction, the groove
// curves and the velocity of a note.
#include "phrase/PhrasePattern.h"
#include "phrase/PhraseShaping.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace phrasepatterntest {

// The fields of a phrase event that the tables below compare. Velocity is left out, so no table
// row checks it.
struct Note
{
    float start;
    float length;
    int pitch;
    // Rows that omit the flags expect 0, so {15, 1, 7} in the overlap table also demands that the
    // unresolved mark is gone.
    int flags = 0;
};

// Builds a pattern holding exactly the listed notes, in list order and without sorting, because
// several tests name events by their index in that list.
PhrasePattern patternOf(const std::vector<Note>& notes, float loopStart = 0.0f, float loopEnd = 16.0f)
{
    PhrasePattern p;
    p.count = 0;
    p.loopStart = loopStart;
    p.loopEnd = loopEnd;
    for (const Note& n : notes) {
        const int i = phraseAppend(p, n.start, n.pitch, 0.8f, n.length);
        // phraseAppend takes no flags, so they are written afterwards through the index it
        // returns.
        p.events[i].flags = n.flags;
    }
    return p;
}

std::vector<Note> notesOf(const PhrasePattern& p)
{
    std::vector<Note> out;
    for (int i = 0; i < p.count; ++i)
        out.push_back({p.events[i].start, p.events[i].length, p.events[i].pitch, p.events[i].flags});
    return out;
}

// Compares times within 1e-5 beat, since computed starts and lengths need not be bit-exact; pitch
// and flags must match exactly. Vector comparison in EXPECT_EQ finds this through the namespace of
// Note, as it does the printer below.
bool operator==(const Note& a, const Note& b)
{
    return std::fabs(a.start - b.start) < 1e-5f && std::fabs(a.length - b.length) < 1e-5f && a.pitch == b.pitch
           && a.flags == b.flags;
}

std::ostream& operator<<(std::ostream& out, const Note& n)
{
    return out << "{" << n.start << "+" << n.length << " p" << n.pitch << " f" << n.flags << "}";
}

// Builds a data row: a 12-byte header of count, loop end and loop start, in that order, then 32
// bytes per event. The count written and the events really present are separate arguments, so a
// header can lie: rowOf(3, ..., 2) claims 108 bytes but holds 76. PhraseEvent must not grow beyond
// 32 bytes, or the last copy would run past the row.
std::vector<uint8_t> rowOf(int32_t count, float loopEnd, float loopStart, int events)
{
    std::vector<uint8_t> row(std::size_t(12 + 32 * events));
    std::memcpy(row.data(), &count, 4);
    std::memcpy(row.data() + 4, &loopEnd, 4);
    std::memcpy(row.data() + 8, &loopStart, 4);
    for (int i = 0; i < events; ++i) {
        PhraseEvent e;
        e.start = float(i);
        e.pitch = i;
        std::memcpy(row.data() + 12 + 32 * i, &e, sizeof e);
    }
    return row;
}

TEST(PhrasePattern, RowsAreReadOnlyWhenWholeAndSane)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* what;
        std::vector<uint8_t> row;
        bool taken;
    };
    std::vector<Case> cases = {
        {"two events", rowOf(2, 4.0f, 0.0f, 2), true},
        {"empty, header only", rowOf(0, 8.0f, 2.0f, 0), true},
        {"longer than its count", rowOf(1, 4.0f, 0.0f, 2), true},
        {"short by one event", rowOf(3, 4.0f, 0.0f, 2), false},
        {"shorter than a header", std::vector<uint8_t>(11, 0), false},
        {"count 1025", rowOf(1025, 4.0f, 0.0f, 2), false},
        {"negative count", rowOf(-1, 4.0f, 0.0f, 2), false},
        {"loop end before start", rowOf(2, 1.0f, 2.0f, 2), false},
        {"loop of no length", rowOf(2, 2.0f, 2.0f, 2), false},
        {"loop end not a number", rowOf(2, nan, 0.0f, 2), false},
        {"negative loop start", rowOf(2, 4.0f, -1.0f, 2), false},
    };
    // Leaves 75 of the 76 bytes that two events need.
    std::vector<uint8_t> shortByAByte = rowOf(2, 4.0f, 0.0f, 2);
    shortByAByte.pop_back();
    cases.push_back({"short by a byte", shortByAByte, false});
    std::vector<uint8_t> badEvent = rowOf(2, 4.0f, 0.0f, 2);
    // Byte 48 is 4 bytes into the second event, behind the 12-byte header and one 32-byte event.
    // The header and first event stay valid, so a reader that checked only those would wrongly
    // take the row.
    std::memcpy(badEvent.data() + 12 + 32 + 4, &nan, 4);
    cases.push_back({"an event length not a number", badEvent, false});

    for (const Case& c : cases) {
        // The target starts with one note of pitch 40 and a loop end of 8, values that no refused
        // row carries, so a row half written before its refusal would show up below.
        PhrasePattern p = patternOf({{5.0f, 1.0f, 40}}, 0.0f, 8.0f);
        const bool taken = phraseReadRow(c.row.data(), int(c.row.size()), p);
        EXPECT_EQ(taken, c.taken) << c.what;
        if (!taken) {
            EXPECT_EQ(p.count, 1) << c.what << ": changed";
            EXPECT_EQ(p.events[0].pitch, 40) << c.what;
            EXPECT_EQ(p.loopEnd, 8.0f) << c.what;
        }
    }
    PhrasePattern p;
    EXPECT_FALSE(phraseReadRow(nullptr, 100, p));
}

TEST(PhrasePattern, OverlapsOfOnePitchResolveAroundTheKeptEvent)
{
    struct Case
    {
        const char* what;
        std::vector<Note> before;
        // Index in the list before of the event that wins its overlaps, or -1 for none.
        int keep;
        std::vector<Note> after;
        // Where that event sits afterwards. Removing an earlier event moves it: in the first case
        // index 1 becomes 0.
        int kept;
    };
    // Which note gives way depends on which is kept. With 0..4 and a kept note at 2, the long one
    // is cut to length 2; with the long one kept, the note at 2 is removed. In the beat 16 case,
    // 15 + 3 would end at 18, so the length becomes 1.
    const std::vector<Case> cases = {
        {"a new note at the same start replaces the old one", {{1, 1, 5}, {1, 0.5f, 5}}, 1, {{1, 0.5f, 5}}, 0},
        {"a new note inside a longer one shortens it", {{0, 4, 5}, {2, 0.25f, 5}}, 1, {{0, 2, 5}, {2, 0.25f, 5}}, 1},
        {"a later note inside a kept one goes", {{0, 4, 5}, {2, 0.25f, 5}}, 0, {{0, 4, 5}}, 0},
        {"other pitches are left alone", {{0, 4, 5}, {2, 1, 6}}, 1, {{0, 4, 5}, {2, 1, 6}}, 1},
        {"a recorded note is protected like the kept one",
         {{0, 4, 5}, {2, 0.25f, 5, PhraseRecorded}},
         -1,
         {{0, 2, 5}, {2, 0.25f, 5, PhraseRecorded}},
         -1},
        {"notes end at beat 16 and lose their unresolved mark",
         {{15, 3, 7, PhraseUnresolved}},
         -1,
         {{15, 1, 7}},
         -1},
        {"touching notes stay", {{0, 1, 5}, {1, 1, 5}}, -1, {{0, 1, 5}, {1, 1, 5}}, -1},
    };
    for (const Case& c : cases) {
        PhrasePattern p = patternOf(c.before);
        EXPECT_EQ(phraseResolveOverlaps(p, c.keep), c.kept) << c.what;
        EXPECT_EQ(notesOf(p), c.after) << c.what;
    }
}

TEST(PhrasePattern, SortingFollowsTheTrackedEvent)
{
    // The tracked event, index 0, starts at beat 3 and so ends up last, at index 3. An index of -1
    // tracks nothing and comes back unchanged.
    PhrasePattern p = patternOf({{3, 1, 1}, {1, 1, 2}, {2, 1, 3}, {0, 1, 4}});
    EXPECT_EQ(phraseSort(p, 0), 3);
    EXPECT_EQ(notesOf(p), (std::vector<Note>{{0, 1, 4}, {1, 1, 2}, {2, 1, 3}, {3, 1, 1}}));
    EXPECT_EQ(phraseSort(p, -1), -1);
}

TEST(PhrasePattern, QuantisingMovesStartsAndEndsOntoTheGrid)
{
    PhrasePattern p = patternOf({{0.3f, 0.6f, 1}, {1.1f, 0.3f, 2}, {2.0f, 0.2f, 3}});
    phraseQuantise(p, 0.25f);
    // Start and end are rounded separately and the length is what lies between. The first note
    // runs 0.3 to 0.9, which becomes 0.25 to 1.0, a length of 0.75; rounding its length of 0.6 by
    // itself would give 0.5.
    EXPECT_EQ(notesOf(p), (std::vector<Note>{{0.25f, 0.75f, 1}, {1.0f, 0.5f, 2}, {2.0f, 0.25f, 3}}));
}

TEST(PhrasePattern, FittingToATriadMovesNotesToTheNearestChordTone)
{
    struct Case
    {
        int third;
        int pitch;
        int fitted;
    };
    // Over a lowest note of 0 (C): C E G major, C Eb G minor.
    const Case cases[] = {
        {4, 1, 0}, {4, 3, 4}, {4, 6, 7}, {4, 10, 12}, {4, 4, 4}, {4, 7, 7}, {4, 11, 12}, {4, 2, 0},
        {3, 3, 3}, {3, 4, 3}, {3, 5, 3}, {3, 2, 3}, {3, 8, 7},
    };
    // The first event, pitch 0, is the lowest note that anchors the chord, so it must not move. A
    // tie goes to the lower tone: pitch 2 is two semitones from both 0 and 4 and becomes 0.
    for (const Case& c : cases) {
        PhrasePattern p = patternOf({{0, 1, 0}, {1, 1, c.pitch}});
        phraseFitToTriad(p, c.third);
        EXPECT_EQ(p.events[1].pitch, c.fitted) << "third " << c.third << ", pitch " << c.pitch;
        EXPECT_EQ(p.events[0].pitch, 0);
    }
    // Folded into 0..79; controller events stay what they are.
    PhrasePattern high = patternOf({{0, 1, 68}, {1, 1, 79}, {2, 1, PhraseModulation}});
    // Over 68, pitch 79 is nearest to the octave at 80. That is outside the range, so it drops
    // twelve semitones to 68.
    phraseFitToTriad(high, 4);
    EXPECT_EQ(high.events[1].pitch, 68);
    EXPECT_EQ(high.events[2].pitch, PhraseModulation);
}

TEST(PhrasePattern, CopyingToFourBarsRepeatsTheLoopWindow)
{
    // A two-beat window at 4..6 fills 0..16 with copies every two beats.
    PhrasePattern p = patternOf({{1, 1, 9}, {4, 0.5f, 1}, {5, 0.5f, 2}, {6, 1, 9}}, 4.0f, 6.0f);
    ASSERT_TRUE(phraseCopyToFourBars(p));
    EXPECT_EQ(p.loopStart, 0.0f);
    EXPECT_EQ(p.loopEnd, 16.0f);
    // Eight copies of the two events inside the window. The event at beat 6 is left out because
    // the window's end is exclusive. This is an ASSERT because the loop below indexes 16 events.
    ASSERT_EQ(p.count, 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(p.events[i].start, float(i)) << i;
        EXPECT_EQ(p.events[i].pitch, 1 + i % 2) << i;
    }

    // Three beats count as two; a window of 5 or more as eight.
    PhrasePattern three = patternOf({{0, 1, 1}}, 0.0f, 3.0f);
    ASSERT_TRUE(phraseCopyToFourBars(three));
    EXPECT_EQ(three.count, 8);
    PhrasePattern six = patternOf({{0, 1, 1}}, 0.0f, 6.0f);
    ASSERT_TRUE(phraseCopyToFourBars(six));
    EXPECT_EQ(six.count, 2);

    // More than 1024 events would come of it: nothing changes.
    PhrasePattern full = patternOf({}, 0.0f, 1.0f);
    // 65 events in a one-beat window would need 16 * 65 = 1040 places; 64 events would fit
    // exactly.
    for (int i = 0; i < 65; ++i)
        phraseAppend(full, 0.01f * i, i % 80, 0.5f, 0.01f);
    EXPECT_FALSE(phraseCopyToFourBars(full));
    EXPECT_EQ(full.count, 65);
    EXPECT_EQ(full.loopEnd, 1.0f);
}

// The edits take a fraction of 16 beats and land on whole beats: 0.27 is 4.32, so 4. Each call
// starts from the window the previous one left. An end of 0.1 would fall before the start and is
// held at 4 + 1 = 5, a start of 1.0 is held at 5 - 1 = 4, and an end of 2.0 stops at 16.
TEST(PhrasePattern, LoopEditsKeepAWindowOfAtLeastOneBeat)
{
    PhrasePattern p = patternOf({}, 0.0f, 8.0f);
    phraseSetLoopStart(p, 0.27f);
    EXPECT_EQ(p.loopStart, 4.0f);
    phraseSetLoopEnd(p, 0.1f);
    EXPECT_EQ(p.loopEnd, 5.0f);
    phraseSetLoopStart(p, 1.0f);
    EXPECT_EQ(p.loopStart, 4.0f);
    phraseSetLoopEnd(p, 2.0f);
    EXPECT_EQ(p.loopEnd, 16.0f);
}

TEST(PhrasePattern, TheFirstEventInTheLoopIsFoundOnlyWellBeforeItsEnd)
{
    EXPECT_EQ(phraseFirstInLoop(patternOf({{0, 1, 1}, {2, 1, 1}, {5, 1, 1}}, 1.0f, 4.0f)), 1);
    // Beat 3.97 is inside the window but only 0.03 beat before its end, so it does not count.
    EXPECT_EQ(phraseFirstInLoop(patternOf({{0, 1, 1}, {3.97f, 1, 1}}, 1.0f, 4.0f)), -1);
    EXPECT_EQ(phraseFirstInLoop(patternOf({}, 0.0f, 4.0f)), -1);
}

TEST(PhraseShaping, KeysOffTheScaleMoveToANeighbourOnIt)
{
    using phrase::ScaleMode;
    struct Case
    {
        ScaleMode mode;
        int root;
        int transposition;
        int key;
        int sounds;
    };
    // The correction depends on more than the transposed key: 48 + 1 and 49 + 0 both reach 49, yet
    // sound as 48 and 50. Nor does distance from the root settle it: three semitones above the
    // root goes up in C major (51 to 52) but down in D major (65 to 64).
    const Case cases[] = {
        {ScaleMode::Off, 0, 1, 48, 49},
        {ScaleMode::Major, 0, 1, 48, 48},  // C up to C#, corrected down
        {ScaleMode::Major, 0, 1, 49, 50},  // C# up to D
        {ScaleMode::Major, 0, 0, 49, 50},
        {ScaleMode::Major, 0, 0, 51, 52},
        {ScaleMode::Major, 0, 0, 54, 55},
        {ScaleMode::Major, 0, 0, 60, 60},
        {ScaleMode::Major, 2, 0, 62, 62},  // D major: D stays
        {ScaleMode::Major, 2, 0, 65, 64},  // D major: F down to E
        {ScaleMode::Minor, 0, 0, 52, 51},  // E to Eb in C minor
        {ScaleMode::Minor, 0, 0, 57, 56},  // A to Ab
        {ScaleMode::Minor, 0, 0, 59, 58},  // B to Bb
        {ScaleMode::Minor, 0, 0, 51, 51},
        {ScaleMode::Minor, 0, 0, 49, 50},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(phrase::scaleKey(c.key, c.transposition, {c.mode, c.root}), c.sounds)
            << int(c.mode) << " root " << c.root << " t " << c.transposition << " key " << c.key;
    }
    EXPECT_EQ(phrase::scaleOfStep(0).mode, ScaleMode::Off);
    EXPECT_EQ(phrase::scaleOfStep(6).mode, ScaleMode::Minor);
    EXPECT_EQ(phrase::scaleOfStep(6).root, 2);
    // Step 0 is off, and the other values here fit 1 + 2 * root, plus one for minor: 1 + 4 + 1 = 6
    // for D minor, 1 + 22 = 23 for B major.
    EXPECT_EQ(phrase::stepOfScale(true, 2), 6);
    EXPECT_EQ(phrase::stepOfScale(false, 11), 23);
}

TEST(PhraseShaping, NoteVelocities)
{
    struct Case
    {
        int stored;
        int trigger;
        float intensity;
        int velocity;
    };
    // At intensity 0 the results fit stored * trigger / 90, cut to a whole number and limited to
    // 127: 100 * 60 / 90 gives 66. Trigger 0 leaves the stored value unscaled. Positive intensity
    // moves towards 127 (100 + 0.5 * 27 gives 113), negative towards 0 (101 * 0.67 gives 67), but
    // the result stays at least 1, since a note-on of velocity 0 means release in MIDI.
    const Case cases[] = {
        {127, 90, 0.0f, 127}, {127, 0, 0.0f, 127}, {100, 60, 0.0f, 66},  {127, 127, 0.0f, 127},
        {50, 0, -1.0f, 1},    {50, 0, 1.0f, 127},  {100, 0, 0.5f, 113}, {101, 0, -0.33f, 67},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(phrase::noteVelocity(c.stored, c.trigger, c.intensity), c.velocity)
            << c.stored << " " << c.trigger << " " << c.intensity;
    }
    EXPECT_STREQ(phrase::keyName(0), "C");
    // Keys wrap by octave in both directions. A plain % 12 leaves -1 negative in C++, so negative
    // keys need their own handling to reach B.
    EXPECT_STREQ(phrase::keyName(-1), "B");
    EXPECT_STREQ(phrase::keyName(13), "C#");
}

} // namespace phrasepatterntest
