// What a chord pattern's step keys play of a chord: the notes, their order,
// the pointer walks, strum spacing, step velocity and the notes each step
// key has sounding.
#include "chord/ChordSteps.h"

#include <gtest/gtest.h>

#include <vector>

namespace chordstepstest {

using namespace chord;

// Drives the chord step-key logic directly, without a patch or audio. A ChordArpeggio turns a step
// key, strum and chord size into chord positions, and carries a pointer from one call to the next,
// so the tests start from a fresh, reset object wherever the walk matters. Strum delays and step
// velocities are checked as separate functions, and SoundingSteps as the store that remembers
// which notes a step key must end. Random generators have fixed seeds, so runs repeat. The helper
// here copies only the first count entries of a result, the part that is filled in.
std::vector<int> positions(const StepNotes& s)
{
    return std::vector<int>(s.position, s.position + s.count);
}

// Strum 1 lists positions upwards and strum 2 reverses them: key 5 on four notes gives 1, 2, 3 and
// then 3, 2, 1. Key 75 leaves out the lowest note, but falls back to it when the chord has only
// one.
TEST(ChordSteps, StepKeysPlayTheirNotes)
{
    using V = std::vector<int>;
    struct Case
    {
        int key;
        int strum;
        int notes;
        V expected;
        bool strummed;
    };
    const Case cases[] = {
        {5, 1, 4, {1, 2, 3}, true},
        {5, 2, 4, {3, 2, 1}, true},
        {0, 0, 1, {}, true},
        {8, 0, 4, {0}, false},
        {14, 1, 4, {0, 1, 2, 3}, true},
        {22, 3, 3, {2, 1, 0}, true},
        {74, 0, 3, {0, 1, 2}, false},
        {75, 0, 3, {1, 2}, false},
        {75, 0, 1, {0}, false},
        {84, 0, 3, {0}, false},
        {86, 0, 3, {2}, false},
        {87, 0, 3, {}, false},
        {60, 0, 3, {0}, false},
        {62, 0, 3, {0, 1}, false},
        {72, 0, 3, {0, 2}, false},
        {54, 0, 3, {}, false},
        {102, 0, 3, {}, false},
    };
    K7Rand15 random(7);
    for (const Case& c : cases) {
        ChordArpeggio a;
        // Resetting a new object for each row keeps the pointer left by one key from changing what
        // the next one plays.
        a.reset();
        const StepNotes s = a.play(c.key, c.strum, c.notes, random);
        EXPECT_EQ(positions(s), c.expected) << "key " << c.key;
        // An empty result has nothing to strum, so its flag is left unchecked; the strummed value
        // in those rows has no effect.
        if (s.count > 0) {
            EXPECT_EQ(s.strum, c.strummed) << "key " << c.key;
        }
    }
}

// The pointer is read after each play, so the first expected value already includes one move. Up
// by two round five starts from 0 and gives 2, 4, then 6 - 5 = 1, 3 and 0; down by one round three
// wraps from 0 straight to 2.
TEST(ChordSteps, PointerWalks)
{
    struct Case
    {
        const char* what;
        int key;
        int notes;
        std::vector<int> pointers;
    };
    const Case cases[] = {
        {"ping-pong over three", 58, 3, {1, 2, 1, 0, 1, 2}},
        {"order A, first column, four notes", 48, 4, {0, 0, 0, 0}},
        {"order A, third column, four notes", 50, 4, {1, 2, 1, 2}},
        {"order A, first column, nine notes", 48, 9, {0, 1, 2, 1, 0}},
        {"order B, first column, ten notes", 10, 10, {2, 3, 4, 5, 2}},
        {"up by two round five", 41, 5, {2, 4, 1, 3, 0}},
        {"down by one round three", 42, 3, {2, 1, 0, 2}},
        {"up, never the lowest", 44, 3, {1, 2, 1, 2}},
        {"down, never the lowest", 46, 3, {2, 1, 2, 1}},
        {"second note of one", 37, 1, {0}},
        {"next to top of one", 39, 1, {0}},
    };
    K7Rand15 random(3);
    for (const Case& c : cases) {
        ChordArpeggio a;
        a.reset();
        std::vector<int> got;
        for (std::size_t i = 0; i < c.pointers.size(); ++i) {
            a.play(c.key, 0, c.notes, random);
            got.push_back(a.pointer());
        }
        EXPECT_EQ(got, c.pointers) << c.what;
    }
    // Random pointers stay inside the chord; key 53 never picks the lowest.
    ChordArpeggio a;
    // Both keys move the same pointer in turn, so key 53 also starts from the lowest note that key
    // 52 may have picked.
    for (int i = 0; i < 200; ++i) {
        a.play(52, 0, 4, random);
        EXPECT_GE(a.pointer(), 0);
        EXPECT_LE(a.pointer(), 3);
        a.play(53, 0, 4, random);
        EXPECT_GE(a.pointer(), 1);
        EXPECT_LE(a.pointer(), 3);
    }
}

TEST(ChordSteps, AnEmptyChordPlaysNothingAndKeepsThePointer)
{
    K7Rand15 random(5);
    ChordArpeggio a;
    a.reset();
    // Key 38 puts the pointer on the top of four notes, position 3. A non-zero start is needed to
    // tell a kept pointer from one set back to 0.
    a.play(38, 0, 4, random);
    ASSERT_EQ(a.pointer(), 3);
    for (int key = 0; key < 128; ++key) {
        const StepNotes s = a.play(key, 0, 0, random);
        EXPECT_EQ(s.count, 0) << "key " << key;
        EXPECT_EQ(a.pointer(), 3) << "key " << key;
    }
    // A pointer left from a larger chord plays the top of a smaller one.
    const StepNotes s = a.play(60, 0, 2, random);
    EXPECT_EQ(positions(s), (std::vector<int>{1}));
}

TEST(ChordSteps, StrumsSpaceTheirNotes)
{
    K7Rand15 random(11);
    const int keys[4] = {48, 52, 55, 60};
    int delays[4];
    // Chord time 0.01 s on the dial: 0.002 s between notes.
    strumDelays(keys, 4, 1, 0, 44100.0, 0.01 * 0.2, random, delays);
    EXPECT_EQ(std::vector<int>(delays, delays + 4), (std::vector<int>{0, 88, 176, 264}));
    // Random spacing: rising delays of up to half the chord time each,
    // starting again at the first note on the root.
    const int fromThird[4] = {52, 55, 60, 64};
    for (int round = 0; round < 20; ++round) {
        strumDelays(fromThird, 4, 0, 0, 44100.0, 0.02, random, delays);
        EXPECT_GE(delays[0], 0);
        // Half of 0.02 s is 0.01 s, or 441 frames. The second delay adds to the first, so it is
        // only required not to fall below it; the fourth is bounded again because key 60 restarted
        // the count.
        EXPECT_LE(delays[0], 441);
        EXPECT_GE(delays[1], delays[0]);
        EXPECT_EQ(delays[2], 0) << "the root restarts the strum";
        EXPECT_LE(delays[3], 441);
    }
}

// The rows fit played x step / 90, held to 1..127: 64 x 45 / 90 = 32, 127 x 127 / 90 is cut to
// 127, and 2 x 10 / 90 is lifted to 1, which keeps a note-on from having velocity 0.
TEST(ChordSteps, StepVelocityScalesThePlayedVelocity)
{
    K7Rand15 random(2);
    struct Case
    {
        int played;
        int step;
        int expected;
    };
    const Case cases[] = {{90, 100, 100}, {127, 127, 127}, {100, 90, 100}, {64, 45, 32}, {2, 10, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(stepVelocity(c.played, c.step, 0.0f, random), c.expected) << c.played << " x " << c.step;
    for (int i = 0; i < 100; ++i) {
        const int v = stepVelocity(100, 90, 1.0f, random);
        EXPECT_GE(v, 1);
        EXPECT_LE(v, 127);
    }
}

TEST(SoundingSteps, AFullStepKeyEndsTheNoteWhosePlaceItTakes)
{
    SoundingSteps s;
    // The last argument is the key that release hands back later. A result of -1 means that no
    // note was displaced.
    for (int i = 0; i < SoundingSteps::PerStepKey; ++i)
        EXPECT_EQ(s.record(14, 40 + i, 64 + i), -1);
    // The eleventh takes the tenth's place: its key must end first.
    EXPECT_EQ(s.record(14, 60, 84), 64 + SoundingSteps::PerStepKey - 1);
    std::vector<int> ended;
    s.release(14, [&](const SoundingSteps::Note& n) { ended.push_back(n.key); });
    EXPECT_EQ(ended, (std::vector<int>{64, 65, 66, 67, 68, 69, 70, 71, 72, 84}));
    // A release also empties the step key, so a second one must report nothing; otherwise notes
    // would be ended twice.
    ended.clear();
    s.release(14, [&](const SoundingSteps::Note& n) { ended.push_back(n.key); });
    EXPECT_TRUE(ended.empty());
    // Step keys outside 0..127 have no place.
    EXPECT_EQ(s.record(128, 60, 60), -1);
    EXPECT_EQ(s.record(-1, 60, 60), -1);
    s.release(200, [&](const SoundingSteps::Note& n) { ended.push_back(n.key); });
    EXPECT_TRUE(ended.empty());
}

} // namespace chordstepstest
