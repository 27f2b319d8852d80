// The mono step sequencer: the default pattern to the frame at any block
// size, lanes on their own clocks (polymetric loops, ping-pong), chords,
// scales, swing, automation lanes, keys past the keyboard, and its rows.

#include "MidiTestRig.h"

#include "step/MonoStepPattern.h"
#include "step/MonoStepSequencer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace monostepseqtest {

using miditest::MidiRig;
using miditest::NoteAt;
using step::MonoStep;
using step::MonoStepLane;
using step::MonoStepPattern;
using MS = MonoStepSequencer;

// Slots count from the first pattern row, and slot 0 is the one these tests play. A failed
// assertion leaves this helper but not the calling test.
void load(MidiRig& rig, int slot, const MonoStepPattern& p)
{
    ASSERT_TRUE(rig.module().setData(MS::FirstPatternRow + slot, &p, int(sizeof p)));
}

// Lane `l` a note lane, every step of its loop on.
void fillLane(MonoStepPattern& p, int l, int loopEnd, int rate = 2)
{
    // Steps from the loop end onward and the fields not set here keep their defaults, so callers
    // add pitches and chords afterwards. Rate 2 is a sixteenth: twelve steps last three beats.
    MonoStepLane& lane = p.lanes[l];
    lane.active = 1;
    lane.type = MonoStepLane::Notes;
    lane.rate = rate;
    lane.loopEnd = loopEnd;
    for (int s = 0; s < loopEnd; ++s)
        lane.steps[s].flags = MonoStep::On;
}

// The message holds a pair of words per lane with the octave in the second, so lane 1's octave is
// word 3. Lanes without an entry get octave 0. There is room for at most eight octaves.
void setOctaves(MidiRig& rig, std::vector<int> octaves)
{
    int32_t outputs[16] = {};
    for (std::size_t l = 0; l < octaves.size(); ++l)
        outputs[2 * l + 1] = octaves[l];
    ASSERT_TRUE(rig.module().setData(MS::CurOutputs, outputs, int(sizeof outputs)));
}

std::vector<NoteAt> ons(const MidiRig& rig)
{
    std::vector<NoteAt> out;
    for (const NoteAt& n : rig.notes())
        if (n.on)
            out.push_back(n);
    return out;
}

// Both runs have to give the same events at the same frames, so timing cannot depend on where
// blocks end. Eighths are 11025 frames apart, and the ninth would fall on frame 88200, just after
// the run.
TEST(MonoStepSequencer, TheDefaultPatternPlaysEighthsWithGatesFromEachNotesFrame)
{
    std::vector<std::vector<NoteAt>> runs;
    for (int block : {64, 1024}) {
        MidiRig rig("MonoStepSequencer");
        rig.noteOn(36);
        rig.run(4 * 22050, block);
        runs.push_back(rig.notes());
        std::vector<NoteAt> starts = ons(rig);
        ASSERT_EQ(starts.size(), 8u) << block;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            EXPECT_EQ(starts[k].key, 24);
            EXPECT_EQ(starts[k].velocity, 100);
            EXPECT_EQ(starts[k].frame, int64_t(k) * 11025) << block;
        }
        bool released = false;
        // The second note is the one checked: its gate counts from frame 11025, not from the start
        // of the run or of a block, and so ends at 16537.
        for (const NoteAt& n : rig.notes())
            released = released || (!n.on && n.key == 24 && n.frame == 11025 + 5512);
        EXPECT_TRUE(released) << "a 1/16 gate ends 5512 frames after its own note, blocks of " << block;
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(MonoStepSequencer, LanesOfTwelveAndSixteenStepsRealignEveryThreeBeats)
{
    MidiRig rig("MonoStepSequencer");
    MonoStepPattern p;
    fillLane(p, 0, 12);
    fillLane(p, 1, 16);
    // The first step of each lane gets a pitch that no other step has, so its key marks every new
    // pass of the loop. With the octaves below, these keys are 24 + 12 - 1 = 35 and 24 + 24 - 2 =
    // 46, while the other steps play 36 and 48.
    p.lanes[0].steps[0].pitch = -1;
    p.lanes[1].steps[0].pitch = -2;
    load(rig, 0, p);
    setOctaves(rig, {1, 2});
    rig.noteOn(36);
    // Twelve beats is the first time that loops of three and four beats start together again, so
    // the run covers the full cycle once.
    rig.run(12 * 22050, 512);
    std::vector<int64_t> laneA;
    std::vector<int64_t> laneB;
    for (const NoteAt& n : ons(rig)) {
        if (n.key == 35)
            laneA.push_back(n.frame);
        if (n.key == 46)
            laneB.push_back(n.frame);
    }
    EXPECT_EQ(laneA, (std::vector<int64_t>{0, 3 * 22050, 6 * 22050, 9 * 22050}));
    EXPECT_EQ(laneB, (std::vector<int64_t>{0, 4 * 22050, 8 * 22050}));
}

TEST(MonoStepSequencer, APingPongLanePlaysItsEndsTwice)
{
    for (int block : {64, 1000}) {
        MidiRig rig("MonoStepSequencer");
        MonoStepPattern p;
        fillLane(p, 0, 4);
        p.lanes[0].pingPong = 1;
        for (int s = 0; s < 4; ++s)
            p.lanes[0].steps[s].pitch = s;
        load(rig, 0, p);
        rig.noteOn(36);
        rig.run(10 * 5512 + 100, block);
        std::vector<int> steps;
        std::vector<int64_t> frames;
        for (const NoteAt& n : ons(rig)) {
            steps.push_back(n.key - 24);
            frames.push_back(n.frame);
        }
        // The run goes on to frame 55220 and the eleventh step starts at 55125, so an extra note
        // is cut off here. The min keeps a list that is too short from being padded with zeros.
        steps.resize(std::min<std::size_t>(steps.size(), 10));
        EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 3, 2, 1, 0, 0, 1})) << block;
        // A step lasts 5512.5 frames, and each start is rounded down from the exact position: 0,
        // 5512, 11025, 16537. Adding up rounded steps would already be a frame early at the third.
        for (std::size_t k = 0; k < std::min<std::size_t>(frames.size(), 10); ++k)
            EXPECT_EQ(frames[k], int64_t(std::floor(k * 5512.5 + 1e-3))) << block << " step " << k;
    }
}

TEST(MonoStepSequencer, ChordsAndScaleCorrections)
{
    // Chord 1 adds 7, 12, 16, 19 and 24 to the base key 24. The minor rows expect a scale on C: 24
    // + 4 = 28 is lowered to 27, while 36 and 26 belong to the scale and stay.
    struct Row
    {
        int pitch;
        int chord;
        float scaleType;
        std::vector<int> keys;
    };
    const float minor = 3.0f / 5.0f;
    const Row rows[] = {
        {0, 1, 0.0f, {24, 31, 36, 40, 43, 48}},
        {4, 0, minor, {27}},
        {12, 0, minor, {36}},
        {2, 0, minor, {26}},
    };
    for (const Row& r : rows) {
        MidiRig rig("MonoStepSequencer");
        MonoStepPattern p;
        fillLane(p, 0, 1);
        p.lanes[0].steps[0].pitch = r.pitch;
        p.lanes[0].steps[0].chord = r.chord;
        load(rig, 0, p);
        rig.module().setParameter(MS::ScaleType, r.scaleType);
        rig.module().setParameter(MS::ScaleRoot, 4.0f / 12.0f);
        // A block runs before the key is held, so the pattern and scale are in place when the
        // first step plays. The next 64 frames are far shorter than a step, so the one-step loop
        // sounds once.
        rig.process(64);
        rig.noteOn(36);
        rig.process(64);
        std::vector<int> keys;
        for (const NoteAt& n : ons(rig))
            keys.push_back(n.key);
        EXPECT_EQ(keys, r.keys) << "pitch " << r.pitch << " chord " << r.chord;
    }
}

TEST(MonoStepSequencer, KeysPastTheKeyboardAreDropped)
{
    MidiRig rig("MonoStepSequencer");
    MonoStepPattern p;
    fillLane(p, 0, 1);
    // The highest pitch and the highest octave together: 24 + 5 * 12 + 24 = 108. The chord's top
    // note would be 108 + 24 = 132 and is left out, while 127 is the last key that still plays.
    p.lanes[0].steps[0].pitch = 24;
    p.lanes[0].steps[0].chord = 1;
    load(rig, 0, p);
    setOctaves(rig, {5});
    rig.noteOn(36);
    rig.process(64);
    std::vector<int> keys;
    for (const NoteAt& n : ons(rig))
        keys.push_back(n.key);
    EXPECT_EQ(keys, (std::vector<int>{108, 115, 120, 124, 127})) << "132 has no key";
}

TEST(MonoStepSequencer, SwingDelaysTheOffSixteenthsAndAutomationLanesKeepTimeSilently)
{
    MidiRig rig("MonoStepSequencer");
    MonoStepPattern p;
    fillLane(p, 0, 2);
    fillLane(p, 1, 3);
    p.lanes[1].type = MonoStepLane::Automation;
    load(rig, 0, p);
    rig.module().setParameter(MS::GrooveMode, 1.0f / 5.0f);
    rig.module().setParameter(MS::GrooveDepth, 1.0f);
    rig.process(64);
    // The settings get a block of their own first, so frames are measured from here and not from
    // zero.
    const int64_t from = rig.now();
    rig.noteOn(36);
    rig.run(22050, 256);
    std::vector<int64_t> frames;
    for (const NoteAt& n : ons(rig))
        frames.push_back(n.frame - from);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0], 0);
    // The second sixteenth moves from 0.25 to about 0.3333 beat. With the six-digit factor the sum
    // rounds down to frame 7349.
    EXPECT_EQ(frames[1], int64_t(std::floor((0.25 + 0.25 * 0.333333) * 22050 + 1e-3))) << "1/12 beat late";
    EXPECT_EQ(frames.size(), 4u) << "only lane 0 sounds";
    const double automation = rig.as<MS>()->lanePosition(1);
    EXPECT_NE(automation, rig.as<MS>()->lanePosition(0)) << "each lane wraps by its own loop";
    // Three sixteenths make a loop of 0.75 beat, which bounds the position on both sides.
    EXPECT_GT(automation, -0.75);
    EXPECT_LT(automation, 0.75);
}

// The good row uses the highest rate, gate and chord that are accepted (5, 24 and 26), and the bad
// rows go one past them, so both sides of each limit are covered.
TEST(MonoStepSequencer, RowsRoundTripAndOutOfTableRowsAreRefused)
{
    MidiRig rig("MonoStepSequencer");
    MonoStepPattern p;
    fillLane(p, 3, 12, 5);
    p.lanes[3].steps[7].chord = 26;
    p.lanes[3].steps[7].gate = 24;
    p.lanes[3].steps[7].value = -0.5f;
    load(rig, 4, p);
    const std::vector<uint8_t> row = miditest::dataOf(rig.module(), MS::FirstPatternRow + 4);
    ASSERT_EQ(row.size(), 12480u);
    EXPECT_EQ(std::memcmp(row.data(), &p, sizeof p), 0);

    // Each entry spoils a fresh copy of the good row in one place, so a refusal can be traced to
    // that field. The lambdas capture nothing, which lets them convert to plain function pointers.
    struct Bad
    {
        const char* what;
        void (*spoil)(MonoStepPattern&);
    };
    const Bad bad[] = {
        {"rate 6", [](MonoStepPattern& q) { q.lanes[2].rate = 6; }},
        {"gate 25", [](MonoStepPattern& q) { q.lanes[0].steps[3].gate = 25; }},
        {"chord 27", [](MonoStepPattern& q) { q.lanes[7].steps[63].chord = 27; }},
        {"loop end 65", [](MonoStepPattern& q) { q.lanes[1].loopEnd = 65; }},
        {"empty loop", [](MonoStepPattern& q) { q.lanes[1].loopStart = q.lanes[1].loopEnd = 8; }},
    };
    for (const Bad& b : bad) {
        MonoStepPattern q = p;
        b.spoil(q);
        EXPECT_FALSE(rig.module().setData(MS::FirstPatternRow + 4, &q, int(sizeof q))) << b.what;
    }
    EXPECT_FALSE(rig.module().setData(MS::FirstPatternRow + 4, &p, 100)) << "a short row";
    // Compared after all the refusals, so a row that was partly written before being turned down
    // would show here.
    EXPECT_EQ(miditest::dataOf(rig.module(), MS::FirstPatternRow + 4), row) << "the data is kept";
}

} // namespace monostepseqtest
