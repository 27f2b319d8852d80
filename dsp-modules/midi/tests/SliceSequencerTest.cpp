// The slice sequencer: variation keys and key modes, steps to the frame at
// any tempo and block size with swing and quantise, what each step sends,
// its rows and bad rows, its answers to the patch, the slice player's
// "dels", and answers asked from two threads at once.

#include "MidiTestRig.h"
#include "SliceTestPatterns.h"

#include "slice/SlicePattern.h"
#include "slice/SliceSequencer.h"

#include "K7Midi/K7MidiEvents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

namespace sliceseqtest {

using miditest::Captured;
using miditest::MidiRig;
using miditest::NoteAt;
using slice::SliceSeqPattern;
using SS = SliceSequencer;

using slicetest::sixteenths;

// The bytes have the form setData takes for a variation row and, as the round-trip test checks,
// the form getData gives back.
std::vector<uint8_t> rowOf(const SliceSeqPattern& p)
{
    std::vector<uint8_t> bytes(std::size_t(slice::packedSize(p)));
    slice::packPattern(p, bytes.data());
    return bytes;
}

// The ASSERT_TRUE ends just this helper: after a refused row the test counts as failed, but the
// caller runs on with what the variation held before.
void load(MidiRig& rig, int variation, const SliceSeqPattern& p)
{
    const std::vector<uint8_t> row = rowOf(p);
    ASSERT_TRUE(rig.module().setData(SS::FirstVariationRow + variation, row.data(), int(row.size())));
}

// The pointers lead into the rig's capture, so they hold good until it is cleared or takes more
// events.
std::vector<const Captured*> paramNotes(const MidiRig& rig)
{
    std::vector<const Captured*> out;
    for (const Captured& c : rig.capture().events())
        if (c.kind() == uint8_t(K7MidiKind::ParamNote))
            out.push_back(&c);
    return out;
}

// Copied because the capture holds raw bytes, which need not be aligned for the struct. The event
// has to be a ParamNote, as paramNotes picks them.
K7ParamNoteEvent valuesOf(const Captured& c)
{
    K7ParamNoteEvent e;
    std::memcpy(&e, c.bytes, sizeof e);
    return e;
}

// -99 means no answer, or one under four bytes. It differs from the -1 of a stopped sequencer, so
// a missing answer cannot pass for a stopped one.
float floatAnswer(MidiRig& rig, int id)
{
    int n = 0;
    const void* data = rig.module().getData(id, n);
    float f = -99.0f;
    if (data && n >= 4)
        std::memcpy(&f, data, 4);
    return f;
}

int32_t intAnswer(MidiRig& rig, int id)
{
    int n = 0;
    const void* data = rig.module().getData(id, n);
    int32_t v = -99;
    if (data && n >= 4)
        std::memcpy(&v, data, 4);
    return v;
}

TEST(SliceSequencer, VariationKeysPickTheirVariationAndEachStepSendsItsSlice)
{
    MidiRig rig("SliceSequencer");
    EXPECT_EQ(intAnswer(rig, int(qvFourCC("trig"))), 36);
    EXPECT_EQ(floatAnswer(rig, SS::PositionData), -1.0f) << "stopped";
    SliceSeqPattern twelfth = sixteenths(4);
    // Slices 10 to 13 sound as keys 58 to 61, which tells variation 11 from variation 0 with its
    // keys 48 to 51.
    for (auto& s : twelfth.steps)
        s.slice += 10;
    load(rig, 0, sixteenths(4));
    load(rig, 11, twelfth);

    rig.noteOn(36);
    // 22050 frames are one beat at the rig's starting tempo: room for the sixteenths at 0, 0.25,
    // 0.5 and 0.75 beats, but not for the four-beat loop to come round.
    rig.run(22050, 256);
    EXPECT_EQ(rig.as<SS>()->playVariation(), 0);
    EXPECT_EQ(floatAnswer(rig, SS::PositionData), float(rig.as<SS>()->position() + 8.0));
    std::vector<const Captured*> first = paramNotes(rig);
    ASSERT_EQ(first.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(first[std::size_t(i)]->key(), 48 + i);

    rig.noteOff(36);
    rig.process(64);
    EXPECT_FALSE(rig.as<SS>()->running()) << "the release stops it at the next block";
    // Drops variation 0's notes, so that the first note found below belongs to variation 11 (key
    // 47 = 36 + 11). The pointers in `first` are stale from here.
    rig.capture().clear();
    rig.noteOn(47);
    // In bar sync the variation comes in at the next bar.
    rig.run(4 * 22050, 256);
    EXPECT_EQ(rig.as<SS>()->playVariation(), 11);
    ASSERT_FALSE(paramNotes(rig).empty());
    EXPECT_EQ(paramNotes(rig)[0]->key(), 58);
}

TEST(SliceSequencer, StepsFallOnTheirFramesSwungAtAnyTempoAndBlockSize)
{
    for (double bpm : {120.0, 97.0}) {
        std::vector<std::vector<int64_t>> runs;
        for (int block : {64, 1024}) {
            MidiRig rig("SliceSequencer");
            rig.info().setTempo(bpm);
            rig.patch().streamInfoChanged(0x20, 0.0);
            SliceSeqPattern p;
            p.count = 1;
            p.steps[0].slice = 0;
            // Every sixteenth plays slice 0; a step on the loop end never does.
            p = sixteenths(16);
            for (auto& s : p.steps)
                s.slice = 0;
            // The seventeenth step starts at beat 4, exactly on loopEnd, the same moment as step 0
            // of the next pass. Its slice 5 would sound as key 53 and fail the check for key 48.
            p.count = 17;
            p.steps[16].start = 4.0f;
            p.steps[16].slice = 5;
            load(rig, 0, p);
            rig.module().setParameter(SS::GrooveMode, 2.0f / 7.0f);
            rig.module().setParameter(SS::GrooveDepth, 1.0f);
            rig.noteOn(36);
            // Ten beats hold 40 sixteenths, two and a half passes. Stopping one frame short keeps
            // out the step due at beat 10, frame 220500 at 120 BPM.
            rig.run(int64_t(10.0 * 44100.0 * 60.0 / bpm) - 1, block);
            std::vector<int64_t> frames;
            for (const NoteAt& n : rig.notes())
                if (n.on) {
                    EXPECT_EQ(n.key, 48) << "the step on the loop end never plays";
                    frames.push_back(n.frame);
                }
            runs.push_back(frames);
        }
        const double samplesPerBeat = 44100.0 * 60.0 / bpm;
        std::vector<int64_t> expected;
        for (int k = 0; k < 40; ++k) {
            // The 1/16 swing at full depth moves the off-sixteenths by a
            // third of a sixteenth: 1/12 beat.
            const double swing = (k % 2) ? 0.25 / 3.0 : 0.0;
            // The 1e-3 guards the floor against rounding error: at 120 BPM step 1 falls on 1/3
            // beat, frame 7350, and a product a hair below would give 7349.
            expected.push_back(int64_t(std::floor((k * 0.25 + swing) * samplesPerBeat + 1e-3)));
        }
        ASSERT_EQ(runs[0].size(), expected.size()) << bpm;
        for (std::size_t k = 0; k < expected.size(); ++k)
            EXPECT_NEAR(double(runs[0][k]), double(expected[k]), 1.0) << bpm << " BPM, step " << k;
        // One frame of slack is allowed against the computed frames, but none between block sizes.
        EXPECT_EQ(runs[1], runs[0]) << bpm << " BPM: blocks of 64 and 1024 agree";
    }
}

TEST(SliceSequencer, QuantiseMovesStepsOntoTheGrid)
{
    MidiRig rig("SliceSequencer");
    SliceSeqPattern p = sixteenths(2);
    // Beat 0.3 would fall on frame 6615. At full depth it moves back to beat 0.25, which is 5512.5
    // frames, floored to 5512.
    p.steps[1].start = 0.3f;
    load(rig, 0, p);
    rig.module().setParameter(SS::HQDepth, 1.0f);
    rig.noteOn(36);
    rig.run(22050, 128);
    std::vector<int64_t> frames;
    for (const NoteAt& n : rig.notes())
        if (n.on)
            frames.push_back(n.frame);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], int64_t(std::floor(0.25 * 22050 + 1e-3))) << "0.3 beat lands on the 1/16 grid";
}

TEST(SliceSequencer, StepValuesMutedStepsAndSilentLevels)
{
    MidiRig rig("SliceSequencer");
    SliceSeqPattern p = sixteenths(4);
    p.steps[0].level = 0.5f;
    p.steps[0].pitch = 0.5f;
    p.steps[0].pan = -1.0f;
    p.steps[0].filter = 0.25f;
    p.steps[0].decay = 0.75f;
    p.steps[0].flags = slice::SliceSeqStep::Reversed;
    // Although muted, step 1 still ends the reversed step before it: the lateness expected below
    // is 0.25, the distance to step 1, not the 0.5 to step 2.
    p.steps[1].flags = slice::SliceSeqStep::Muted;
    p.steps[2].level = 0.0f;
    load(rig, 0, p);
    rig.noteOn(36);
    rig.run(22050, 256);
    const std::vector<const Captured*> notes = paramNotes(rig);
    ASSERT_EQ(notes.size(), 2u) << "the muted and the silent step send no note";
    const K7ParamNoteEvent first = valuesOf(*notes[0]);
    EXPECT_EQ(first.note.key, 48);
    // Values are converted on the way out: level 0.5 is 63.5 of 127, cut to 63; pitch 0.5 becomes
    // 12 semitones; pan -1 becomes 0.
    EXPECT_EQ(first.note.velocity, 63);
    EXPECT_FLOAT_EQ(first.note.pitchOffset, 12.0f);
    EXPECT_FLOAT_EQ(first.pan, 0.0f);
    EXPECT_FLOAT_EQ(first.filter, 0.25f);
    EXPECT_FLOAT_EQ(first.decay, 0.75f);
    EXPECT_FLOAT_EQ(first.lateness, 0.25f) << "reversed over the time to the next step";
    EXPECT_EQ(valuesOf(*notes[1]).note.key, 51);
    EXPECT_FLOAT_EQ(valuesOf(*notes[1]).lateness, 0.0f);
    // Step 2 has key 48 + 2 = 50. Velocity 0x80 lies outside MIDI's 0 to 127, so this message
    // cannot be taken for an ordinary note-off.
    bool silentOff = false;
    for (const Captured& c : rig.capture().events())
        silentOff = silentOff || (c.bytes[0] == 0x80 && c.bytes[1] == 50 && c.bytes[2] == 0x80);
    EXPECT_TRUE(silentOff) << "level 0 sends 0x80 key 0x80";
}

TEST(SliceSequencer, KeyModesTransposeTheLoopOrPassSliceKeysOn)
{
    {
        MidiRig rig("SliceSequencer");
        load(rig, 0, sixteenths(4));
        rig.module().setParameter(SS::NoteRange, 0.5f);
        rig.process(64);
        // S is the trigger key 36, so transposition counts from key 60 and 63 raises the loop by 3
        // semitones.
        rig.noteOn(63);
        rig.run(22050, 256);
        ASSERT_FALSE(paramNotes(rig).empty()) << "a key from 48 starts the loop";
        EXPECT_FLOAT_EQ(valuesOf(*paramNotes(rig)[0]).note.pitchOffset, 3.0f) << "key 63 = S + 24 + 3";
    }
    {
        MidiRig rig("SliceSequencer");
        load(rig, 0, sixteenths(4));
        rig.module().setParameter(SS::NoteRange, 1.0f);
        rig.process(64);
        rig.noteOn(50, 90);
        EXPECT_FALSE(rig.as<SS>()->running());
        ASSERT_EQ(rig.capture().events().size(), 1u);
        EXPECT_TRUE(rig.capture().events()[0].isNoteOn());
        EXPECT_EQ(rig.capture().events()[0].key(), 50) << "Play Slices passes the key on";
    }
}

TEST(SliceSequencer, RowsRoundTripAndBadRowsChangeNothing)
{
    MidiRig rig("SliceSequencer");
    SliceSeqPattern p = sixteenths(5, 2.0f);
    p.loopStart = 0.5f;
    p.steps[3].tag = 7;
    const std::vector<uint8_t> row = rowOf(p);
    ASSERT_TRUE(rig.module().setData(SS::FirstVariationRow + 2, row.data(), int(row.size())));
    EXPECT_EQ(miditest::dataOf(rig.module(), SS::FirstVariationRow + 2), row);

    // Larger than a full row of 208 steps, so that the refusal is about the count of 209 in the
    // first four bytes.
    std::vector<uint8_t> over(std::size_t(slice::packedSize(sixteenths(208))) + 48, 0);
    const int32_t tooMany = 209;
    std::memcpy(over.data(), &tooMany, 4);
    EXPECT_FALSE(rig.module().setData(SS::FirstVariationRow + 2, over.data(), int(over.size())));
    std::vector<uint8_t> shortRow = row;
    shortRow.resize(row.size() - 4);
    EXPECT_FALSE(rig.module().setData(SS::FirstVariationRow + 2, shortRow.data(), int(shortRow.size())));
    SliceSeqPattern nan = p;
    // Comparisons with NaN are false, so a check for an end before the start would let it through.
    nan.loopEnd = std::nanf("");
    const std::vector<uint8_t> nanRow = rowOf(nan);
    EXPECT_FALSE(rig.module().setData(SS::FirstVariationRow + 2, nanRow.data(), int(nanRow.size())));
    EXPECT_EQ(miditest::dataOf(rig.module(), SS::FirstVariationRow + 2), row) << "the data is kept";
}

TEST(SliceSequencer, ALoopTooShortToPlayStopsInsteadOfHanging)
{
    MidiRig rig("SliceSequencer");
    SliceSeqPattern p = sixteenths(3);
    // Start and end on the same beat make a loop of length zero. Going round it moves no time on,
    // so a search for the next step could run forever; getting past run() is part of the test.
    p.loopStart = 1.0f;
    p.loopEnd = 1.0f;
    load(rig, 0, p);
    rig.noteOn(36);
    rig.run(4096, 256);
    EXPECT_FALSE(rig.as<SS>()->running());
    EXPECT_TRUE(paramNotes(rig).empty());
}

TEST(SliceSequencer, AnswersThePatchWithPositionLoopFramesAndGroove)
{
    MidiRig rig("SliceSequencer");
    EXPECT_EQ(miditest::dataOf(rig.module(), int(qvFourCC("curp"))).size(), 0u) << "nothing while stopped";
    load(rig, 0, sixteenths(16));
    rig.module().setParameter(SS::GrooveMode, 2.0f / 7.0f);
    rig.noteOn(36);
    // 25 blocks of 441 frames make exactly half a beat, so the loop has 3.5 of its 4 beats left,
    // 77175 frames.
    rig.run(11025, 441);
    EXPECT_NEAR(floatAnswer(rig, int(qvFourCC("curp"))), 0.5f, 1e-4);
    EXPECT_EQ(intAnswer(rig, int(qvFourCC("lpfr"))), int32_t(3.5 * 22050));
    int n = 0;
    const auto* groove = static_cast<const float*>(rig.module().getData(int(qvFourCC("grve")), n));
    // The length is in bytes: 64 is 16 floats. Entry 1 is 1/12 beat, the same shift the frame test
    // adds to its off-sixteenths.
    ASSERT_EQ(n, 64);
    EXPECT_FLOAT_EQ(groove[0], 0.0f);
    EXPECT_NEAR(groove[1], 0.0833333f, 1e-5) << "1/16 swing at full depth";
}

TEST(SliceSequencer, DeletingASliceRenumbersEveryVariation)
{
    MidiRig rig("SliceSequencer");
    for (int v : {0, 5})
        load(rig, v, sixteenths(8));
    const int32_t slice = 2;
    // Deleting slice 2 removes the step that plays it and moves slices 3 to 7 down to 2 to 6, so 8
    // steps become 7 and each slice equals its step index again.
    ASSERT_TRUE(rig.module().setData(int(qvFourCC("dels")), &slice, 4));
    for (int v : {0, 5}) {
        const SliceSeqPattern& p = rig.as<SS>()->pattern(v).image;
        ASSERT_EQ(p.count, 7) << v;
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(p.steps[i].slice, i) << v;
    }
    EXPECT_FALSE(rig.module().setData(int(qvFourCC("dels")), &slice, 2)) << "a short command";
}

TEST(SliceSequencer, HostTriggersActAtTheNextBlock)
{
    MidiRig rig("SliceSequencer");
    load(rig, 3, sixteenths(4));
    const int32_t variation = 3;
    // setData leaves a request that process() carries out, so running() is checked on both sides
    // of the block, for the start and for the stop.
    ASSERT_TRUE(rig.module().setData(int(qvFourCC("patt")), &variation, 4));
    EXPECT_FALSE(rig.as<SS>()->running()) << "nothing happens on the caller's thread";
    rig.process(256);
    EXPECT_TRUE(rig.as<SS>()->running());
    EXPECT_EQ(rig.as<SS>()->playVariation(), 3);
    ASSERT_TRUE(rig.module().setData(SS::StopData, nullptr, 0));
    EXPECT_TRUE(rig.as<SS>()->running());
    rig.process(256);
    EXPECT_FALSE(rig.as<SS>()->running());
}

// No block runs during the two loops, so position and groove stand still. A wrong value would come
// from the two getData calls disturbing each other, for example through a shared answer buffer.
TEST(SliceSequencer, AnswersAskedFromTwoThreadsAtOnceStayWhole)
{
    MidiRig rig("SliceSequencer");
    load(rig, 0, sixteenths(16));
    rig.module().setParameter(SS::GrooveMode, 2.0f / 7.0f);
    rig.noteOn(36);
    rig.process(256);
    std::atomic<bool> torn{false};
    std::thread editor([&] {
        for (int i = 0; i < 2000; ++i) {
            int n = 0;
            const auto* g = static_cast<const float*>(rig.module().getData(int(qvFourCC("grve")), n));
            if (!g || n != 64 || g[0] != 0.0f || std::fabs(g[1] - 0.0833333f) > 1e-5f)
                torn = true;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        int n = 0;
        const auto* c = static_cast<const float*>(rig.module().getData(int(qvFourCC("curp")), n));
        if (!c || n != 4 || *c < 0.0f || *c > 4.0f)
            torn = true;
    }
    editor.join();
    EXPECT_FALSE(torn.load());
}

} // namespace sliceseqtest
