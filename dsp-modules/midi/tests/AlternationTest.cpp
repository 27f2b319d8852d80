// Alternation control (round-robin takes: which alternation each note
// plays, as a zone or as a part) and legato-interval control (which part
// plays the transition from the previous note).
#include "ProcessorTestSupport.h"

#include "processors/AlternationControl.h"
#include "processors/LegatoIntervalControl.h"

#include <string>

namespace alternationtest {

using namespace proctest;
using AC = AlternationControl;
using LIC = LegatoIntervalControl;

// 40 ms at 44.1 kHz: beyond the default minimum time (31.6 ms).
constexpr int k40ms = 1764;

// Each test here runs once for every size in blockSizes(), so a result that shifts with the block
// edges fails for at least one of them.
class AlternationTable : public ::testing::TestWithParam<int>
{
protected:
    int block() const { return GetParam(); }
    // The alternations written into the notes the capture received.
    static std::vector<int> alternations(const MidiRig& rig)
    {
        std::vector<int> out;
        for (const K7NoteHead& n : notesOf(rig.capture()))
            out.push_back(n.alternation);
        return out;
    }
};

TEST_P(AlternationTable, NotesApartStepThroughTheAlternationsAndASilenceStartsAgain)
{
    // The notes lie 1764 frames apart, above the minimum time of about 1394 frames (31.6 ms), so
    // each one steps on.
    MidiRig rig("AlternationControl");
    for (int i = 0; i < 4; ++i) {
        rig.noteOn(60);
        rig.run(k40ms, block());
    }
    rig.run(3 * 44100, block());
    rig.noteOn(60);
    EXPECT_EQ(alternations(rig), (std::vector<int>{1, 2, 3, 4, 1}));
    int length = 0;
    // The status answer counts from 0 while the number written into a note counts from 1, so 0
    // here goes with the last note's 1.
    EXPECT_EQ(*static_cast<const int32_t*>(rig.module().getData(AC::CurrentAlternationData, length)), 0);
    EXPECT_EQ(length, 4);
}

TEST_P(AlternationTable, ResetAfterWrapsToTheFirstAlternation)
{
    MidiRig rig("AlternationControl");
    setStep(rig.module(), AC::NumAlt, 4);
    // Steps count from 0, so step 1 is the row "2". Four alternations from there are 2, 3, 4, 5,
    // and the fifth note wraps to 2, not to 1.
    setStep(rig.module(), AC::FirstAlt, 1); // "2"
    for (int i = 0; i < 6; ++i) {
        rig.noteOn(60);
        rig.run(k40ms, block());
    }
    EXPECT_EQ(alternations(rig), (std::vector<int>{2, 3, 4, 5, 2, 3}));
}

TEST_P(AlternationTable, FastNotesAndNotesOutsideTheKeyRangeKeepTheAlternation)
{
    MidiRig rig("AlternationControl");
    setStep(rig.module(), AC::LoKey, 48);
    setStep(rig.module(), AC::HiKey, 72);
    rig.noteOn(60);
    rig.run(441, block()); // 10 ms: faster than the minimum time
    rig.noteOn(62);
    rig.run(k40ms, block());
    // Keys 40 and 80 come slowly enough but lie outside 48..72: they carry the current alternation
    // without moving it on, so key 64 is the first to get 2.
    rig.noteOn(40); // outside the range
    rig.run(k40ms, block());
    rig.noteOn(80);
    rig.run(k40ms, block());
    rig.noteOn(64);
    EXPECT_EQ(alternations(rig), (std::vector<int>{1, 1, 1, 1, 2}));
}

TEST_P(AlternationTable, PartsTakeTheNotesInTurn)
{
    MidiRig rig("AlternationControl");
    // Two captures beside the one the rig already has make three parts, so the fourth note, key
    // 63, is back on part 0.
    nestMore(rig, {"MidiCapture", "MidiCapture"});
    setStep(rig.module(), AC::Dest, 1);
    for (int i = 0; i < 4; ++i) {
        rig.noteOn(60 + i);
        rig.run(k40ms, block());
    }
    std::vector<std::vector<int>> keys(3);
    for (int part = 0; part < 3; ++part) {
        for (const K7NoteHead& n : notesOf(nestedCapture(rig, part)))
            keys[std::size_t(part)].push_back(n.key);
    }
    EXPECT_EQ(keys[0], (std::vector<int>{60, 63}));
    EXPECT_EQ(keys[1], (std::vector<int>{61}));
    EXPECT_EQ(keys[2], (std::vector<int>{62}));
    for (const Captured& c : nestedCapture(rig, 1).events())
        EXPECT_EQ(noteOf(c).alternation, 0) << "parts get the note as it came";
}

TEST_P(AlternationTable, ASyncedMinimumTimeIsANoteLength)
{
    MidiRig rig("AlternationControl");
    rig.module().setParameter(AC::SyncMinTime, 1.0f);
    setStep(rig.module(), AC::MinTime, 6); // "16": a quarter beat
    rig.run(block(), block());
    // A quarter beat is 0.25 x 22050 = 5512.5 frames, truncated.
    EXPECT_EQ(rig.as<AC>()->minimumSamples(), 5512) << "a 1/16 at 120 BPM";
}

INSTANTIATE_TEST_SUITE_P(Blocks, AlternationTable, ::testing::ValuesIn(blockSizes()));

TEST(AlternationControl, ARandomFirstAlternationIsOneOfTheEight)
{
    MidiRig rig("AlternationControl");
    std::vector<int> seen(AC::Alternations, 0);
    // The seeds are fixed, so the run repeats exactly. 200 draws over eight values average 25
    // each, which leaves no value out by mere chance.
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        rig.as<AC>()->seedRandom(seed * 7919u);
        setStep(rig.module(), AC::FirstAlt, AC::RandomFirst);
        rig.module().setParameter(AC::Reset, 1.0f);
        rig.process(64);
        const int alternation = rig.as<AC>()->alternation();
        ASSERT_GE(alternation, 0);
        ASSERT_LT(alternation, AC::Alternations) << "seed " << seed;
        ++seen[std::size_t(alternation)];
        // Reset goes back to 0 and a block runs, so that the next turn raises it from 0 to 1
        // again.
        rig.module().setParameter(AC::Reset, 0.0f);
        rig.process(64);
    }
    for (int a = 0; a < AC::Alternations; ++a)
        EXPECT_GT(seen[std::size_t(a)], 0) << "alternation " << a << " never chosen";
}

TEST(AlternationControl, EachInstanceShowsItsOwnTimeRows)
{
    MidiRig synced("AlternationControl");
    MidiRig free("AlternationControl");
    // Syncing one instance must change the rows of that instance alone: step 6 of 18 reads as a
    // note length there, while the other still shows milliseconds. Hence the two descriptors must
    // be separate objects.
    synced.module().setParameter(AC::SyncMinTime, 1.0f);
    char text[qvParameterType::TextSize];
    synced.module().getParameterDescriptor(AC::MinTime)->type->format(text, 6.0f / 18.0f);
    EXPECT_STREQ(text, "16");
    free.module().getParameterDescriptor(AC::MinTime)->type->formatWithUnit(text, 0.5f);
    EXPECT_STREQ(text, "31.6 ms");
    EXPECT_NE(synced.module().getParameterDescriptor(AC::MinTime), free.module().getParameterDescriptor(AC::MinTime));
}

// ---------------------------------------------------------------------------
// Legato-interval control: thirteen parts with the defaults (down -5, up
// +5, both extra parts).

struct Legato
{
    // The rig brings one capture, so parts - 1 are added. The block lets the control take in the
    // new layout before a test plays its first note.
    explicit Legato(int parts, int block) : block(block)
    {
        std::vector<const char*> more(std::size_t(parts - 1), "MidiCapture");
        nestMore(rig, more);
        rig.process(block);
    }
    // The keys each part received as note starts.
    std::vector<int> startsOn(int part)
    {
        std::vector<int> keys;
        for (const K7NoteHead& n : notesOf(nestedCapture(rig, part)))
            keys.push_back(n.key);
        return keys;
    }
    std::vector<int> endsOn(int part)
    {
        std::vector<int> keys;
        for (const Captured& c : nestedCapture(rig, part).events()) {
            if (c.isNoteOff())
                keys.push_back(c.key());
        }
        return keys;
    }
    void clear(int parts)
    {
        for (int p = 0; p < parts; ++p)
            nestedCapture(rig, p).clear();
    }
    LIC& lic() { return *rig.as<LIC>(); }

    MidiRig rig{"LegatoIntervalControl"};
    int block;
};

class LegatoTable : public ::testing::TestWithParam<int>
{
};

TEST_P(LegatoTable, TheDefaultsNeedThirteenPartsOtherwiseEveryNotePlaysNormal)
{
    // The parts are laid out as 0 Normal, 1 extra down, 2 to 6 for -5 to -1, 7 to 11 for +1 to +5,
    // and 12 extra up. From 60 to 64 is +4, so part 10. One part short, the layout is invalid and
    // part 0 takes every note.
    for (int parts : {13, 12}) {
        Legato l(parts, GetParam());
        EXPECT_EQ(l.lic().layoutValid(), parts == 13);
        int length = 0;
        EXPECT_EQ(*static_cast<const uint8_t*>(l.rig.module().getData(LIC::LayoutValidData, length)), parts == 13);
        l.rig.noteOn(60);
        l.rig.noteOn(64);
        l.rig.process(GetParam());
        if (parts == 12)
            EXPECT_EQ(l.startsOn(0), (std::vector<int>{60, 64}));
        else
            EXPECT_EQ(l.startsOn(10), std::vector<int>{64});
    }
}

TEST_P(LegatoTable, ALegatoThirdPlaysOnItsIntervalPartAndReleasesTheOldNoteAfterTheWait)
{
    // No wait: the old note ends at the next block's first frame.
    for (const auto& [ms, frames] : std::vector<std::pair<int, int>>{{10, 441}, {0, 0}}) {
        Legato l(13, GetParam());
        setStep(l.rig.module(), LIC::NoteChokeTime, ms);
        // A block runs first so that the new choke time is in force when the notes come.
        l.rig.process(GetParam());
        l.rig.noteOn(60);
        EXPECT_EQ(l.startsOn(0), std::vector<int>{60}) << "after a silence: Normal";
        const int64_t legatoAt = l.rig.now();
        l.rig.noteOn(64);
        EXPECT_EQ(l.startsOn(10), std::vector<int>{64}) << "+4: part 10";
        int length = 0;
        EXPECT_STREQ(static_cast<const char*>(l.rig.module().getData(LIC::CurrentPartNameData, length)),
                     "Interval +4");
        EXPECT_EQ(length, LIC::NameLength);
        // The old note is still sounding here even with a wait of 0, since its end comes only with
        // the next block.
        EXPECT_TRUE(l.endsOn(0).empty());
        // 2048 frames are well past the 441 of the longer wait, so the note-off has arrived in
        // both rows.
        l.rig.run(2048, GetParam());
        ASSERT_EQ(l.endsOn(0), std::vector<int>{60}) << ms << " ms";
        for (const Captured& c : nestedCapture(l.rig, 0).events()) {
            if (c.isNoteOff()) {
                EXPECT_EQ(c.frame, legatoAt + frames) << "C4 ends after " << ms << " ms, to the frame";
            }
        }
    }
}

TEST_P(LegatoTable, WideIntervalsGoToTheExtraPartsOrToNormalWithoutThem)
{
    {
        Legato l(13, GetParam());
        l.rig.noteOn(60);
        l.rig.noteOn(67);
        // The interval is taken from the note before, 67, not from the first one: 52 - 67 = -15.
        l.rig.noteOn(52);
        EXPECT_EQ(l.startsOn(12), std::vector<int>{67}) << "+7: the extra up part";
        EXPECT_EQ(l.startsOn(1), std::vector<int>{52}) << "-15: the extra down part";
    }
    {
        // Without the extra up part twelve parts are the right number, so the layout is valid and
        // +7 falls back to part 0.
        Legato l(12, GetParam());
        l.rig.module().setParameter(LIC::HasExtraHighPart, 0.0f);
        l.rig.process(GetParam());
        EXPECT_TRUE(l.lic().layoutValid());
        l.rig.noteOn(60);
        l.rig.noteOn(67);
        EXPECT_EQ(l.startsOn(0), (std::vector<int>{60, 67}));
    }
}

TEST_P(LegatoTable, ReleasingTheTopNoteGoesBackToTheHeldOne)
{
    Legato l(13, GetParam());
    l.rig.noteOn(60);
    l.rig.noteOn(64);
    l.rig.process(GetParam());
    // The starts of both keys are dropped, leaving only what the release of 64 causes.
    l.clear(13);
    l.rig.noteOff(64);
    EXPECT_EQ(l.startsOn(3), std::vector<int>{60}) << "C4 again, on the -4 part";
    for (int part = 0; part < 13; ++part)
        EXPECT_EQ(l.endsOn(part), std::vector<int>{64}) << "part " << part << " hears the release at once";
    // The release itself went to all thirteen parts within the call. The end of the E4 that the
    // returning C4 replaces waits for the block, so part 10 sees 64 twice.
    l.rig.process(GetParam());
    EXPECT_EQ(l.endsOn(10), (std::vector<int>{64, 64})) << "and E4's pending note-off on its own part";
}

TEST_P(LegatoTable, KeysBeyondTheTablesAreDroppedAndTheTopKeyIsKept)
{
    Legato l(13, GetParam());
    // 120 with 10 gives 130 and 5 with -9 gives -4, past either end of 0..127.
    const K7EngineEvent above = engineNote(120, 100, 10);
    const K7EngineEvent below = engineNote(5, 100, -9);
    l.rig.module().receiveMidi(above.bytes);
    l.rig.module().receiveMidi(below.bytes);
    for (int part = 0; part < 13; ++part)
        EXPECT_TRUE(l.startsOn(part).empty()) << part;
    EXPECT_EQ(l.lic().currentPart(), -1);
    // Key 127 plays on Normal, as after a silence: the dropped keys did not count as a previous
    // note, or an interval part would have been chosen.
    l.rig.noteOn(127);
    EXPECT_EQ(l.startsOn(0), std::vector<int>{127});
    l.rig.noteOn(125);
    EXPECT_EQ(l.startsOn(5), std::vector<int>{125}) << "-2";
    // Going back needs 127 to be remembered as held, so this covers the last entry of the key
    // range: 127 - 125 = +2, part 8.
    l.rig.noteOff(125);
    EXPECT_EQ(l.startsOn(8), std::vector<int>{127}) << "+2, back to the top key";
}

INSTANTIATE_TEST_SUITE_P(Blocks, LegatoTable, ::testing::ValuesIn(blockSizes()));

} // namespace alternationtest
