// Editing a piano-roll phrase: drawing into existing notes, resizing, the
// view page's values, triad snapping, inverting and the reset length.
#include "pianoroll/PianoRollEditing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace pianorolleditingtest {

using namespace pianoroll;

constexpr float kGrid = 0.25f;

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
        int index;
    };
    PianoRollNote longAt1;
    longAt1.start = 1.0f;
    longAt1.length = 1.0f;
    PianoRollNote shortAt1 = longAt1;
    shortAt1.length = kGrid;
    PianoRollNote at0125 = shortAt1;
    at0125.start = 0.125f;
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
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
}

TEST(PianoRollEditing, ResizeStopsAt16AndRefusesUnderAGrid)
{
    PianoRollPhrase p = phraseOf({{15.0f, 0.25f}});
    EXPECT_TRUE(resizeNote(p, 0, 20.0f, kGrid));
    EXPECT_FLOAT_EQ(p.notes[0].length, 1.0f);
    EXPECT_FALSE(resizeNote(p, 0, 15.125f, kGrid));
    EXPECT_FLOAT_EQ(p.notes[0].length, 1.0f);
    EXPECT_FALSE(resizeNote(p, 3, 15.5f, kGrid));
    EXPECT_FALSE(resizeNote(p, -1, 15.5f, kGrid));
}

TEST(PianoRollEditing, PageValuesAreClampedPercentages)
{
    struct Case
    {
        ViewPage page;
        int percent;
        float velocity, filter, decay, pan;
        bool glide;
    };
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
    const int pitches[] = {12, 14, 18, 16, 23};
    for (int i = 0; i < 5; ++i)
        p.notes[i].pitch = pitches[i];
    snapToTriad(p, 4);
    const int major[] = {12, 12, 19, 16, 24};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p.notes[i].pitch, major[i]) << i;
    p.notes[3].pitch = 16;
    snapToTriad(p, 3);
    EXPECT_EQ(p.notes[3].pitch, 15);
}

TEST(PianoRollEditing, InvertKeepsVelocityAudible)
{
    PianoRollPhrase p = phraseOf({{0.0f, 0.25f}});
    p.notes[0].velocity = 0.95f;
    p.notes[0].pan = 0.5f;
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
    transpose(p, 12);
    EXPECT_EQ(p.notes[1].pitch, 127);
    transpose(p, -12);
    transpose(p, -12);
    EXPECT_EQ(p.notes[0].pitch, 0);
}

TEST(PianoRollEditing, ResetLengthRoundsToBars)
{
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

} // namespace pianorolleditingtest
