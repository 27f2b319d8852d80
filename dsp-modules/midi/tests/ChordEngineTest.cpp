// The chord engine on its own: recognition of held keys, creation in a
// scale, correction into the scale, the voicing table and the choice of
// octave and inversion against the reference voicing.
#include "chord/ChordEngine.h"

#include "K7Engine/HeldNotes.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace chordenginetest {

using namespace chord;

HeldNotes held(const std::vector<int>& keys)
{
    HeldNotes h;
    for (int k : keys)
        h.add(k);
    return h;
}

std::vector<int> row(Layout layout, int type, int inversion)
{
    const int8_t* r = voicingRow(layout, type, inversion);
    std::vector<int> out;
    for (int i = 0; i < MaxVoices && r[i] != -1; ++i)
        out.push_back(r[i]);
    return out;
}

TEST(ChordRecognition, HeldKeysGiveTheirChord)
{
    struct Case
    {
        std::vector<int> keys;
        Chord expected;
    };
    const Case cases[] = {
        {{48, 52, 55}, {Major, 0}},
        // An inversion (E G C): the shape on E with the root a sixth up.
        {{52, 55, 60}, {Major, 0}},
        // Two keys a whole tone apart: a seventh on the upper key...
        {{48, 50}, {Seventh, 2}},
        // ...or minor when the lower key is black.
        {{49, 51}, {Minor, 3}},
        // A third apart: no shape has two tones, a major triad on the lowest.
        {{48, 52}, {Major, 0}},
        // C6 and Am7 share the keys: the one rooted on the lowest key wins.
        {{48, 52, 55, 57}, {Sixth, 0}},
        // The same keys from A: Am7.
        {{57, 60, 64, 67}, {Minor7, 9}},
        // Three keys within a whole tone of the highest: minor seventh on it.
        {{48, 49, 50}, {Minor7, 2}},
        {{50, 54, 57, 60}, {Seventh, 2}},
        {{48, 51, 54, 57}, {Diminished7, 0}},
        // Pattern keys below the chord keys do not count.
        {{40, 48, 51, 55}, {Minor, 0}},
    };
    for (const Case& c : cases) {
        const Chord got = recogniseKeys(held(c.keys), Chord{Sus4, 5});
        EXPECT_EQ(got, c.expected) << "keys " << ::testing::PrintToString(c.keys) << " gave " << rootName(got.root)
                                   << typeSuffix(got.type);
    }
    // Without a chord key the chord stays as it was.
    EXPECT_EQ(recogniseKeys(held({36, 40}), Chord{Sus4, 5}), (Chord{Sus4, 5}));
}

TEST(ChordRecognition, EveryInversionOfEveryTypeIsRecognised)
{
    // Each type played from each of its tones, on every root: recognised as
    // itself, or as a type with exactly the same pitch classes (C6 = Am7).
    for (int type = 0; type < TypeCount; ++type) {
        const uint8_t* t = tones(type);
        for (int root = 0; root < 12; ++root) {
            for (int lowest = 0; lowest < toneCount(type); ++lowest) {
                std::vector<int> keys;
                for (int i = 0; i < toneCount(type); ++i) {
                    const int pc = (root + t[(lowest + i) % toneCount(type)]) % 12;
                    int key = 48 + pc;
                    while (!keys.empty() && key <= keys.back())
                        key += 12;
                    keys.push_back(key);
                }
                const Chord got = recogniseKeys(held(keys), Chord{});
                std::set<int> want, have;
                for (int i = 0; i < toneCount(type); ++i)
                    want.insert((root + t[i]) % 12);
                for (int i = 0; i < toneCount(got.type); ++i)
                    have.insert((got.root + tones(got.type)[i]) % 12);
                EXPECT_EQ(have, want) << typeSuffix(type) << " on " << rootName(root) << " from tone " << lowest;
                if (lowest == 0) {
                    EXPECT_EQ(got, (Chord{type, root})) << "root position of " << rootName(root) << typeSuffix(type);
                }
            }
        }
    }
    // The inverted minor-major seventh (G B C Eb) is C, not an Eb chord.
    EXPECT_EQ(recogniseKeys(held({55, 59, 60, 63}), Chord{}), (Chord{MinorMajor7, 0}));
    // C7(b9) from E.
    EXPECT_EQ(recogniseKeys(held({52, 55, 58, 60, 61}), Chord{}), (Chord{SeventhFlat9, 0}));
}

TEST(ChordCreation, TheDegreeOfTheKeyPicksTheType)
{
    ChordSettings s;
    s.mode = ChordMode::Create;
    s.scale = ScaleType::Minor;
    s.scaleRoot = 0;
    s.createColumn = 0; // Add 7th/6th and Add 9th: Never
    ChordEngine engine;
    engine.create(held({55}), false, s);
    EXPECT_EQ(engine.chord(), (Chord{Minor, 7}));
    engine.create(held({55, 51}), false, s);
    EXPECT_EQ(engine.chord(), (Chord{Major, 3}));
    // Not a chord key: the last created chord again.
    engine.create(held({55, 51, 40}), false, s);
    EXPECT_EQ(engine.chord(), (Chord{Major, 3}));
    EXPECT_EQ(engine.lastCreatedKey(), 40);
    // Again, from the key created last.
    engine.create(held({}), true, s);
    EXPECT_EQ(engine.chord(), (Chord{Major, 3}));

    struct Case
    {
        ScaleType scale;
        int root;
        int key;
        int add76;
        int add9;
        int type;
    };
    const Case cases[] = {
        {ScaleType::Minor, 0, 60, 2, 2, Minor9},
        {ScaleType::Minor, 0, 67, 1, 0, Minor7},
        {ScaleType::Minor, 0, 70, 2, 0, Seventh},
        {ScaleType::Minor, 0, 63, 1, 1, Add9},
        {ScaleType::Major, 0, 67, 1, 1, Ninth},
        {ScaleType::Major, 0, 67, 3, 3, Major9},
        {ScaleType::Major, 0, 71, 2, 0, Diminished7},
        {ScaleType::Major, 2, 50, 0, 0, Major},
        {ScaleType::Major, 2, 52, 3, 2, Minor9},
    };
    for (const Case& c : cases) {
        ChordSettings cs = s;
        cs.scale = c.scale;
        cs.scaleRoot = c.root;
        cs.createColumn = c.add9 + 4 * c.add76;
        ChordEngine e;
        e.create(held({c.key}), false, cs);
        EXPECT_EQ(e.chord(), (Chord{c.type, c.key % 12})) << "key " << c.key << " column " << cs.createColumn;
    }
}

TEST(ChordCorrection, ChordsLeavingTheScaleBecomeTheCheapestInside)
{
    // D major in C major: F# is outside; D minor moves one tone.
    EXPECT_EQ(correctToScale(Chord{Major, 2}, ScaleType::Major, 0), (Chord{Minor, 2}));
    // In-scale chords stay.
    EXPECT_EQ(correctToScale(Chord{Major, 7}, ScaleType::Major, 0), (Chord{Major, 7}));
    EXPECT_EQ(correctToScale(Chord{Minor7, 9}, ScaleType::Major, 0), (Chord{Minor7, 9}));
    EXPECT_EQ(correctToScale(Chord{Minor, 4}, ScaleType::Major, 7), (Chord{Minor, 4}));

    // Every result lies in its scale, for every scale, root, degree and type.
    const int major[12] = {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1};
    const int minor[12] = {1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0};
    for (int scale = 0; scale < 2; ++scale) {
        for (int scaleRoot = 0; scaleRoot < 12; scaleRoot += 5) {
            for (int root = 0; root < 12; ++root) {
                for (int type = 0; type < TypeCount; ++type) {
                    const Chord c = correctToScale(Chord{type, root}, ScaleType(scale), scaleRoot);
                    for (int i = 0; i < toneCount(c.type); ++i) {
                        const int degree = ((c.root + tones(c.type)[i] - scaleRoot) % 12 + 12) % 12;
                        EXPECT_TRUE((scale ? minor : major)[degree])
                            << typeSuffix(type) << " on " << root << " in scale " << scale << "/" << scaleRoot;
                    }
                }
            }
        }
    }
}

TEST(ChordEngine, DetectCorrectCorrectsWhatItRecognises)
{
    ChordSettings s;
    s.mode = ChordMode::DetectCorrect;
    s.scale = ScaleType::Major;
    s.scaleRoot = 0;
    ChordEngine engine;
    engine.recognise(held({50, 54, 57}), s);
    EXPECT_EQ(engine.chord(), (Chord{Minor, 2}));
    s.mode = ChordMode::Detect;
    engine.recognise(held({50, 54, 57}), s);
    EXPECT_EQ(engine.chord(), (Chord{Major, 2}));
}

TEST(ChordVoicing, LayoutsKeepTheirShapeAcrossTypes)
{
    using V = std::vector<int>;
    // The major triad in every layout.
    EXPECT_EQ(row(Layout::Wide, Major, 0), (V{36, 43, 52, 60, 67, 76, 84}));
    EXPECT_EQ(row(Layout::Wide, Major, 1), (V{36, 43, 52, 64, 72, 79, 88}));
    EXPECT_EQ(row(Layout::Wide, Major, 2), (V{36, 43, 52, 67, 76, 84, 91}));
    EXPECT_EQ(row(Layout::Piano, Major, 0), (V{36, 43, 52, 55, 0, 60, 64}));
    EXPECT_EQ(row(Layout::Piano, Major, 1), (V{36, 43, 52, 64, 67, 0, 72}));
    EXPECT_EQ(row(Layout::Piano, Major, 2), (V{36, 43, 52, 0, 60, 64, 67}));
    EXPECT_EQ(row(Layout::Guitar, Major, 0), (V{36, 43, 48, 52, 55, 60}));
    EXPECT_EQ(row(Layout::Guitar, Major, 1), (V{0, 48, 55, 60, 64, 67}));
    EXPECT_EQ(row(Layout::Guitar, Major, 2), V{});
    EXPECT_EQ(row(Layout::Strings, Major, 0), (V{36, 43, 0, 0, 52}));
    EXPECT_EQ(row(Layout::Strings, Major, 1), (V{43, 0, 52, 0, 60}));
    EXPECT_EQ(row(Layout::Strings, Major, 2), (V{52, 60, 0, 67, 0}));
    EXPECT_EQ(row(Layout::Brass, Major, 0), (V{43, 0, 48, 0, 52}));
    EXPECT_EQ(row(Layout::ThreeNote, Major, 0), (V{36, 55, 64}));
    EXPECT_EQ(row(Layout::TwoNote, Major, 0), (V{36, 43}));
    for (Layout l : {Layout::Brass, Layout::ThreeNote, Layout::TwoNote, Layout::Octaves}) {
        EXPECT_EQ(row(l, Major, 1), V{});
        EXPECT_EQ(row(l, Major, 2), V{});
    }
    // Other types put their tones in the same places.
    EXPECT_EQ(row(Layout::Wide, Seventh, 0), (V{36, 43, 52, 60, 67, 76, 82}));
    EXPECT_EQ(row(Layout::Piano, Minor7, 0), (V{36, 43, 51, 55, 58, 60, 63}));
    EXPECT_EQ(row(Layout::Piano, Ninth, 0), (V{36, 43, 52, 55, 58, 60, 62}));
    for (int type : {Ninth, Minor9, SixNine, MinorSixNine, Major9, SeventhFlat9}) {
        EXPECT_EQ(row(Layout::Piano, type, 1), V{}) << typeSuffix(type);
        EXPECT_EQ(row(Layout::Piano, type, 2), V{}) << typeSuffix(type);
    }
    EXPECT_EQ(row(Layout::TwoNote, Sus4, 0), (V{36, 41}));
    for (int type = 0; type < TypeCount; ++type)
        EXPECT_EQ(row(Layout::Octaves, type, 0), (V{36, 48, 60})) << typeSuffix(type);
    // The richest chords fill all ten voices of the widest layout.
    EXPECT_EQ(row(Layout::Wide, Major9, 0), (V{36, 43, 52, 60, 62, 67, 71, 76, 79, 86}));
}

TEST(ChordVoicing, TheVoicingMovesLeastFromTheReferenceAboveTheBassLimit)
{
    ChordSettings s;
    s.layout = Layout::Wide;
    s.bassLimit = 36;
    s.automaticInversion = true;
    ChordEngine engine;
    engine.create(held({48}), false, s);
    // Without a reference: octave 0, inversion 0.
    int voices[MaxVoices];
    engine.voice(s, voices);
    EXPECT_EQ(voices[0], 36);
    engine.setReference(voices);

    // An octave down would put the bass at 24 + root: below C2.
    s.createColumn = 0;
    s.scale = ScaleType::Major;
    engine.create(held({55}), false, s);
    EXPECT_EQ(engine.distance(s, -1, 0), 1000);
    EXPECT_LT(engine.distance(s, 0, 0), 1000);
    engine.voice(s, voices);
    EXPECT_EQ(voices[0], 43);
    // With the limit lower, G a fifth below the reference's C is nearer.
    s.bassLimit = 24;
    engine.voice(s, voices);
    EXPECT_EQ(voices[0], 31);

    // Two notes have no inversions: those candidates lose.
    s.layout = Layout::TwoNote;
    EXPECT_EQ(engine.distance(s, 0, 1), 1000);
    EXPECT_EQ(engine.distance(s, 0, 2), 1000);
    engine.voice(s, voices);
    EXPECT_GT(voices[1], 0);
    EXPECT_EQ(voices[2], 0);
}

} // namespace chordenginetest
