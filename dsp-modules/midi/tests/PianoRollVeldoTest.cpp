// The piano roll's phrase regeneration: each template is the one a phrase
// of its own shape picks at no spread, the key fit puts a generated phrase
// on the phrase's centre and colour, and a seeded run repeats while every
// result stays a playable monophonic phrase.
#include "MidiTestRig.h"

#include "pianoroll/MonoPianoRoll.h"
#include "pianoroll/PianoRollVeldo.h"
#include "phrase/PhraseTemplates.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pianorollveldotest {

using namespace pianoroll;
using PR = MonoPianoRoll;

// Gives all notes one length and sets a pitch for each. Notes must come in start order and fit in
// MaxNotes, as neither is checked.
PianoRollPhrase phraseOf(const std::vector<std::pair<float, int>>& notes, float length = 0.25f, float end = 4.0f)
{
    PianoRollPhrase p;
    p.end = end;
    for (const auto& [start, pitch] : notes) {
        PianoRollNote& n = p.notes[p.count++];
        n.start = start;
        n.length = length;
        n.pitch = pitch;
    }
    return p;
}

std::vector<int> pitches(const PianoRollPhrase& p)
{
    std::vector<int> out;
    for (int i = 0; i < p.count; ++i)
        out.push_back(p.notes[i].pitch);
    return out;
}

TEST(PianoRollVeldo, EveryTemplateIsTheOneAPhraseOfItsShapePicksAtNoSpread)
{
    // A phrase of a template's shape picks it, or the first template of
    // exactly its features.
    k7SeedRandom(3);
    for (int r = 0; r < RhythmTemplates; ++r) {
        const PianoRollPhrase p = templatePhrase(r, 3, false, 1.0f, 0.125f);
        // Rank 0 is the nearest template. Templates with equal features tie, and the lowest index
        // wins, so the result may come before r but not after it. The feature comparisons then
        // confirm that such an earlier one really is a tie.
        const int nearest = rhythmAt(p, 0);
        EXPECT_LE(nearest, r);
        EXPECT_FLOAT_EQ(phrase::templateFeatures(nearest).density, phrase::templateFeatures(r).density) << r;
        EXPECT_FLOAT_EQ(phrase::templateFeatures(nearest).meanLength, phrase::templateFeatures(r).meanLength) << r;
        // With a spread of 0 the choice must fall on rank 0, whatever the random numbers are.
        EXPECT_EQ(chooseRhythm(p, 0.0f), nearest);
    }
    // Sixteen sixteenths sing every offset of a melody.
    for (int m = 0; m < MelodyTemplates; ++m) {
        // Rhythm 0 has a note on each sixteenth of the bar, so no step of the melody is skipped
        // and its range and movement can be measured in full.
        const PianoRollPhrase p = templatePhrase(0, m, false, 1.0f, 0.125f);
        ASSERT_EQ(p.count, 16);
        const int nearest = melodyAt(p, 0);
        EXPECT_LE(nearest, m);
        EXPECT_FLOAT_EQ(phrase::templateFeatures(nearest).range, phrase::templateFeatures(m).range) << m;
        EXPECT_FLOAT_EQ(phrase::templateFeatures(nearest).movement, phrase::templateFeatures(m).movement) << m;
        EXPECT_EQ(chooseMelody(p, 0.0f), nearest);
    }
    // Further down the ordering, further away.
    const PianoRollPhrase sixteenths = templatePhrase(0, 0, false, 1.0f, 0.125f);
    EXPECT_EQ(rhythmAt(sixteenths, 0), 0);
    EXPECT_NE(rhythmAt(sixteenths, 21), 0);
    // The shapes the rhythm table is known by.
    const PianoRollPhrase offBeats = templatePhrase(4, 3, false, 1.0f, 0.125f);
    // The off-beats fall on sixteenths 2, 6, 10 and 14, and this melody has a 0 at each of them.
    EXPECT_EQ(pitches(offBeats), (std::vector<int>{0, 0, 0, 0}));
    std::vector<float> starts;
    for (int i = 0; i < offBeats.count; ++i)
        starts.push_back(offBeats.notes[i].start);
    EXPECT_EQ(starts, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(pitches(templatePhrase(1, 2, false, 1.0f, 0.125f)), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}))
        << "eighths land on the even sixteenths of 0, 3, 0, 7";
    EXPECT_EQ(pitches(templatePhrase(2, 1, false, 1.0f, 0.125f)), (std::vector<int>{0, 0, 0, 0}));
    // A template may go below 0, as it is relative to a centre. Such a phrase is not yet playable
    // and needs the key fit to lift it.
    EXPECT_EQ(pitches(templatePhrase(14, 30, false, 1.0f, 0.125f)).front(), -5);
}

TEST(PianoRollVeldo, TripletsSnapTheTemplateAndNoNoteVanishes)
{
    const PianoRollPhrase p = templatePhrase(0, 0, true, 0.5f, 1.0f / 6.0f);
    // Keeps the loop from passing without having checked a single note.
    ASSERT_GT(p.count, 0);
    for (int i = 0; i < p.count; ++i) {
        // A start on the triplet grid is a whole number of thirds of a beat, so three times it is
        // an integer. Four sixteenths share the three places of a beat, and the strict order below
        // rules out two notes on one place.
        EXPECT_NEAR(p.notes[i].start * 3.0f, std::round(p.notes[i].start * 3.0f), 1e-4f);
        EXPECT_GE(p.notes[i].length, 1.0f / 3.0f - 1e-5f);
        EXPECT_FLOAT_EQ(p.notes[i].velocity, 0.5f);
        if (i > 0)
            EXPECT_GT(p.notes[i].start, p.notes[i - 1].start);
    }
}

TEST(PianoRollVeldo, TheKeyFitPutsTheGeneratedCentreOnTheSourcesAndFollowsItsThird)
{
    struct Case
    {
        const char* what;
        std::vector<int> source;
        std::vector<int> expected;
    };
    // The generated bar sings 0, 3, 0, 7: centre 0, a minor third.
    const std::vector<Case> cases = {
        {"D minor (D F A)", {14, 17, 14, 21}, {14, 17, 14, 21}},
        {"D major (D F# A)", {14, 18, 14, 21}, {14, 18, 14, 21}},
        {"centre above the lowest: A over E (E A C)", {4, 9, 9, 12}, {9, 12, 9, 16}},
        {"low C minor: stays in the low octave", {0, 3, 0, 7}, {0, 3, 0, 7}},
        {"G major high", {67, 71, 74, 67}, {67, 71, 67, 74}},
    };
    for (const Case& c : cases) {
        k7SeedRandom(5);
        PianoRollPhrase source;
        source.end = 4.0f;
        // Puts one pitch on each beat, so all notes weigh the same in length and spacing.
        for (int i = 0; i < int(c.source.size()); ++i)
            source.notes[source.count++] = phraseOf({{float(i), c.source[std::size_t(i)]}}).notes[0];
        PianoRollPhrase generated = phraseOf({{0.0f, 0}, {1.0f, 3}, {2.0f, 0}, {3.0f, 7}});
        fitKey(source, generated);
        EXPECT_EQ(pitches(generated), c.expected) << c.what;
    }
    // Negative results climb by octaves.
    PianoRollPhrase source = phraseOf({{0.0f, 2}, {1.0f, 2}});
    PianoRollPhrase generated = phraseOf({{0.0f, 7}, {1.0f, 12}, {2.0f, 12}});
    // The generated centre 12 moves to 2, a shift of -10. That takes 7 to -3, which goes up an
    // octave to 9, while the notes already at 0 or above stay.
    fitKey(source, generated);
    EXPECT_EQ(pitches(generated), (std::vector<int>{9, 2, 2}));
}

TEST(PianoRollVeldo, ARepeatCutsTheNoteCrossingItAndDoublesTheRest)
{
    PianoRollPhrase p = phraseOf({{0.0f, 1}, {0.75f, 2}, {1.5f, 3}}, 0.5f);
    // Repeats the first beat. The note from 0.75 to 1.25 is cut to 0.25, the one at 1.5 is
    // dropped, and the two that remain are copied one beat later, to 1.0 and 1.75. The end shrinks
    // from 4 to 2.
    repeatPhrase(p, 1.0f, 0.25f);
    ASSERT_EQ(p.count, 4);
    EXPECT_FLOAT_EQ(p.end, 2.0f);
    EXPECT_FLOAT_EQ(p.notes[1].length, 0.25f);
    EXPECT_FLOAT_EQ(p.notes[2].start, 1.0f);
    EXPECT_FLOAT_EQ(p.notes[3].start, 1.75f);
    EXPECT_EQ(pitches(p), (std::vector<int>{1, 2, 1, 2}));
}

/// A phrase a player can play: in start order, one note at a time, inside
/// its end, no more notes than a phrase holds.
void expectPlayable(const PianoRollPhrase& p, float end, const char* what)
{
    // A failed ASSERT returns from this helper only. It guards the loop against reading past the
    // note array, and the calling test goes on.
    ASSERT_LE(p.count, MaxNotes) << what;
    EXPECT_FLOAT_EQ(p.end, end) << what;
    for (int i = 0; i < p.count; ++i) {
        const PianoRollNote& n = p.notes[i];
        EXPECT_LT(n.start, p.end) << what;
        EXPECT_GE(n.start, 0.0f) << what;
        EXPECT_GT(n.length, 0.0f) << what;
        EXPECT_GE(n.pitch, 0) << what;
        EXPECT_LE(n.pitch, 127) << what;
        // The last note has no successor to run into. The margin of 0.002 beats allows for
        // rounding in starts and lengths that are not binary fractions.
        if (i + 1 < p.count)
            EXPECT_LE(n.start + n.length, p.notes[i + 1].start + 0.002f) << what << " note " << i;
    }
}

TEST(PianoRollVeldo, ASeededRunRepeatsAndEveryResultPlays)
{
    const PianoRollPhrase straight = templatePhrase(7, 2, false, 1.0f, 0.125f);
    PianoRollPhrase triplets = phraseOf({{0.0f, 12}, {1.0f / 3.0f, 15}, {2.0f / 3.0f, 19}, {1.0f, 12}, {4.0f / 3.0f, 15}},
                                        1.0f / 3.0f, 8.0f);
    // The cast gives both pointers the same type, which the braced list needs to be deduced.
    for (const PianoRollPhrase* source : {&straight, static_cast<const PianoRollPhrase*>(&triplets)}) {
        for (float depth : {0.1f, 0.5f, 1.0f}) {
            for (uint32_t seed = 1; seed <= 40; ++seed) {
                // Regeneration works in place, so each run takes a fresh copy of the source.
                PianoRollPhrase once = *source;
                k7SeedRandom(seed);
                regeneratePhrase(once, depth, 0.75f, 1.0f / 6.0f);
                expectPlayable(once, source->end, "regenerated");
                PianoRollPhrase again = *source;
                k7SeedRandom(seed);
                regeneratePhrase(again, depth, 0.75f, 1.0f / 6.0f);
                // Both runs start from equal bytes and the same seed, so any state carried over
                // from one call to the next would show as a difference.
                ASSERT_EQ(std::memcmp(&once, &again, sizeof once), 0) << "seed " << seed << " depth " << depth;
            }
        }
    }
    // At full depth every note comes from the generated phrase, in the
    // source's key and on its triplet grid.
    PianoRollPhrase full = triplets;
    k7SeedRandom(9);
    regeneratePhrase(full, 1.0f, 0.75f, 1.0f / 6.0f);
    ASSERT_GT(full.count, 0);
    for (int i = 0; i < full.count; ++i) {
        // The velocity is the 0.75 passed in, while the source notes have the default, so no
        // source note has survived.
        EXPECT_FLOAT_EQ(full.notes[i].velocity, 0.75f);
        EXPECT_NEAR(full.notes[i].start * 3.0f, std::round(full.notes[i].start * 3.0f), 1e-4f);
    }
    PianoRollPhrase empty;
    empty.end = 4.0f;
    regeneratePhrase(empty, 1.0f, 1.0f, 0.25f);
    // A phrase without notes stays empty even at full depth.
    EXPECT_EQ(empty.count, 0);
}

TEST(PianoRollVeldo, TheEditorsRandomisationRegeneratesFromTheSamePhraseEachTime)
{
    miditest::MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    PianoRollPhrase source = templatePhrase(1, 2, false, 1.0f, 0.25f);
    // Raises the template by an octave, so the source's centre is pitch 12 rather than 0.
    for (int i = 0; i < source.count; ++i)
        source.notes[i].pitch += 12;
    ASSERT_TRUE(roll.setData(PR::FirstPhraseRow, &source, source.usedBytes()));
    const std::vector<uint8_t> stored = miditest::dataOf(roll, PR::FirstPhraseRow);
    roll.setParameter(PR::VeldoDepth, 1.0f);
    const auto randomise = [&](uint32_t seed) {
        k7SeedRandom(seed);
        const int32_t record[5] = {18, 0, 0, 0, 0};
        // EXPECT rather than ASSERT, because the lambda returns a value and a failing ASSERT needs
        // a void function.
        EXPECT_TRUE(roll.setData(PR::EditCommandData, record, int(sizeof record)));
        return miditest::dataOf(roll, PR::FirstPhraseRow);
    };
    const std::vector<uint8_t> first = randomise(21);
    const std::vector<uint8_t> other = randomise(22);
    // The row now holds the result of seed 22. Getting the bytes of the first run again is only
    // possible if that result is not the starting point.
    EXPECT_EQ(randomise(21), first) << "each randomisation starts from the phrase before the run";
    EXPECT_NE(other, first);
    EXPECT_NE(first, stored);
    expectPlayable(roll.phrase(0), 4.0f, "through the editor");

    // Off, the notes stay as they are.
    roll.setParameter(PR::VeldoPhrase, 0.0f);
    ASSERT_TRUE(roll.setData(PR::FirstPhraseRow, &source, source.usedBytes()));
    // Draws a note at step 15. It makes the row differ from the phrase of the earlier runs, so a
    // randomisation that fell back to an older copy would lose the note and fail the comparison.
    const int32_t draw[5] = {0, 15, 14, 0, 0};
    ASSERT_TRUE(roll.setData(PR::EditCommandData, draw, int(sizeof draw)));
    const std::vector<uint8_t> drawn = miditest::dataOf(roll, PR::FirstPhraseRow);
    // The command is still accepted while the regeneration is off. It just leaves the bytes of the
    // row alone.
    EXPECT_EQ(randomise(21), drawn);
}

} // namespace pianorollveldotest
