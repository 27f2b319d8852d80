// The slice sequencer's editing: gestures on the edit variation with their
// undo steps, the slice boundaries of a re-sliced loop, the loop doubling,
// the V.E.L.D.O randomisation and its variation history, recording, the
// REX import through the fake library, and the MIDI import and export
// (read back by our reader and by mido).

#include "ContentPatchTest.h"
#include "MidiTestRig.h"
#include "PauseGate.h"
#include "SliceTestPatterns.h"

#include "slice/SliceEditing.h"
#include "slice/SlicePausePoint.h"
#include "slice/SlicePattern.h"
#include "slice/SliceSequencer.h"

#include "K7Base/k7Random.h"
#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7Patch.h"
#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/K7MidiModules.h"
#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/PatternModels.h"
#include "platform/rex/FakeRexLibrary.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace sliceeditingtest {

using miditest::MidiRig;
using miditest::PauseGate;
using slice::SliceSeqPattern;
using slice::SliceSeqStep;
using slice::SliceStepParams;
using SS = SliceSequencer;
using G = SS::Gesture;

using slicetest::sixteenths;

// Compares all bytes, steps beyond the count included. Undo and refused edits therefore have to
// give back the exact image, not merely equal visible steps.
bool same(const SliceSeqPattern& a, const SliceSeqPattern& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Undo steps are timed: every edit of a test lands ten seconds after the
// one before, so none merges into another.
double g_seconds = 1000.0;
// A plain function with a global, because the module takes a function pointer. The time carries on
// from test to test and only moves forward.
double tickingClock()
{
    g_seconds += 10.0;
    return g_seconds;
}

struct SliceRig
{
    SliceRig()
    {
        // The rig is a member with its own initialiser, so it is already built when this body
        // runs, although it is declared last.
        module().setUndoClock(&tickingClock);
    }
    SS& module() { return *rig.as<SS>(); }
    void load(int variation, const SliceSeqPattern& p)
    {
        std::vector<uint8_t> row(std::size_t(slice::packedSize(p)));
        slice::packPattern(p, row.data());
        ASSERT_TRUE(module().setData(SS::FirstVariationRow + variation, row.data(), int(row.size())));
    }
    // Returns the live image of variation 0, not a copy. A test that wants to compare with an
    // earlier state has to copy it before the next edit.
    const SliceSeqPattern& edit() { return module().pattern(0).image; }
    // Packs one message of an operation, a step index, two floats and a flags word. What the
    // floats mean depends on the operation: Drag takes the distance in beats and the slice, Insert
    // the position and the slice, SetValue the value and its options.
    bool gesture(int op, int a, float b = 0.0f, float c = 0.0f, int d = 0)
    {
        const G g{op, a, b, c, d};
        return module().setData(SS::GestureData, &g, int(sizeof g));
    }
    NewUndoableSequencerDataModel& model()
    {
        int length = 0;
        auto* m = static_cast<NewUndoableSequencerDataModel*>(
            const_cast<void*>(module().getData(SS::PatternModelData, length)));
        // The check does not stop the test, so a null model would still be dereferenced on the
        // next line; the message comes first and names the cause.
        EXPECT_NE(m, nullptr);
        return *m;
    }
    MidiRig rig{"SliceSequencer"};
};

TEST(SliceEditing, DragsSnapToTheEditGridUnlessAskedNotTo)
{
    struct Case
    {
        int flags;
        float by;
        float slice;
        float start;
        // Where the dragged step ends up. Steps are kept sorted by start, so a move can change its
        // index.
        int index;
    };
    const Case cases[] = {
        {0, 0.3f, 3.0f, 1.0f, 3},             // 1.05 -> the nearest sixteenth, after its equal
        {0, 0.45f, 3.0f, 1.25f, 4},           // 1.2 -> 1.25, before the later 1.25
        {G::Unsnapped, 0.3f, 3.0f, 1.05f, 4}, // as dragged
        {0, -5.0f, 3.0f, 0.0f, 1},            // never before 0
        {0, 0.05f, 6.0f, 0.75f, 3},           // another slice and a small move: the start stays
    };
    for (const Case& c : cases) {
        SliceRig r;
        r.load(0, sixteenths(8));
        // The three messages make up one gesture. Step 3 starts at 0.75, so moving it by 0.3 gives
        // 1.05 and by 0.45 gives 1.2 before any snapping.
        ASSERT_TRUE(r.gesture(G::BeginDrag, 3));
        ASSERT_TRUE(r.gesture(G::Drag, 3, c.by, c.slice, c.flags));
        ASSERT_TRUE(r.gesture(G::EndGesture, 0));
        const SliceSeqPattern& p = r.edit();
        ASSERT_EQ(p.count, 8);
        // The start is looked for at the expected index, so a right start in the wrong place fails
        // as well.
        EXPECT_NEAR(p.steps[c.index].start, c.start, 1e-5) << c.by;
        EXPECT_EQ(p.steps[c.index].slice, int(c.slice)) << c.by;
        for (int i = 1; i < p.count; ++i)
            EXPECT_LE(p.steps[i - 1].start, p.steps[i].start);
    }
}

TEST(SliceEditing, StepEditsAndTheirUndoSteps)
{
    SliceRig r;
    const SliceSeqPattern original = sixteenths(4);
    // Four steps at 0, 0.25, 0.5 and 0.75, each with level 0.78. The loop is longer than the
    // steps, which leaves beat 1 free for the insert.
    r.load(0, original);
    // Insert at 1.1 beats: snapped to 1.0, slice 9, at the default level.
    ASSERT_TRUE(r.gesture(G::Insert, 0, 1.1f, 9.0f));
    ASSERT_EQ(r.edit().count, 5);
    EXPECT_FLOAT_EQ(r.edit().steps[4].start, 1.0f);
    EXPECT_EQ(r.edit().steps[4].slice, 9);
    EXPECT_FLOAT_EQ(r.edit().steps[4].level, 1.0f);
    // One near an existing step replaces it.
    ASSERT_TRUE(r.gesture(G::Insert, 0, 0.52f, 7.0f));
    // 0.52 snaps to 0.5, where step 2 already starts, so the count stays at 5 and only that step's
    // slice changes.
    ASSERT_EQ(r.edit().count, 5);
    EXPECT_EQ(r.edit().steps[2].slice, 7);
    // The steps after the deleted one move down: what was step 1 at 0.25 is now step 0, and the
    // inserted step at beat 1 is step 3.
    ASSERT_TRUE(r.gesture(G::Delete, 0));
    ASSERT_EQ(r.edit().count, 4);
    ASSERT_TRUE(r.gesture(G::ToggleMute, 1));
    EXPECT_TRUE(r.edit().steps[1].muted());
    // A copy, taken before the value edits, for the undo further down to return to.
    const SliceSeqPattern edited = r.edit();

    // Values as shown: level relative on step 0, a nudge down on all, then
    // the bipolar pitch, reverse, a reset.
    ASSERT_TRUE(r.gesture(G::SetValue, 0, 0.5f, 0.0f));
    EXPECT_NEAR(r.edit().steps[0].level, 0.5f, 1e-6);
    EXPECT_NEAR(r.edit().steps[2].level, 0.78f, 1e-6);
    // With Nudge, the value only gives the direction. 0.4 is below the step's 0.5, so each step
    // goes down by 0.01 from its own level: 0.5 to 0.49, 0.78 to 0.77 and 1.0 to 0.99. The
    // differences between the steps are kept.
    ASSERT_TRUE(r.gesture(G::SetValue, 0, 0.4f, float(slice::AllSteps | slice::Nudge)));
    EXPECT_NEAR(r.edit().steps[0].level, 0.49f, 1e-6);
    EXPECT_NEAR(r.edit().steps[2].level, 0.77f, 1e-6);
    EXPECT_NEAR(r.edit().steps[3].level, 0.99f, 1e-6);
    // Ending the gesture closes its undo step. Without it the pitch and reverse edits would belong
    // to the same one.
    ASSERT_TRUE(r.gesture(G::EndGesture, 0));
    r.module().setParameter(SS::ViewParam, 0.2f); // Pitch
    // SetValue changes whatever the view shows, so the view parameter has to be set before it.
    ASSERT_TRUE(r.gesture(G::SetValue, 2, 1.0f, 0.0f));
    EXPECT_NEAR(r.edit().steps[2].pitch, 1.0f, 1e-6);
    r.module().setParameter(SS::ViewParam, 1.0f); // Reverse
    ASSERT_TRUE(r.gesture(G::SetValue, 2, 0.9f, float(slice::AllSteps)));
    EXPECT_TRUE(r.edit().steps[3].reversed());
    // A reset clears step 2's pitch as well, although the view is on Reverse, and without AllSteps
    // it leaves step 3 reversed.
    ASSERT_TRUE(r.gesture(G::SetValue, 2, 0.0f, float(slice::ResetValue)));
    EXPECT_FALSE(r.edit().steps[2].reversed());
    EXPECT_EQ(r.edit().steps[2].pitch, 0.0f);
    EXPECT_TRUE(r.edit().steps[3].reversed());
    ASSERT_TRUE(r.gesture(G::EndGesture, 0));

    // Each value gesture is one undo step (the mute joins the delete's);
    // undo then walks back edit by edit to the loaded variation, and redo
    // forward again.
    NewUndoableSequencerDataModel& model = r.model();
    ASSERT_TRUE(model.canUndo());
    EXPECT_FALSE(model.canRedo());
    // The two undos take back the pitch and reverse gesture, then the level gesture.
    model.undo();
    model.undo();
    EXPECT_TRUE(same(r.edit(), edited)) << "two gestures undone";
    for (int i = 0; i < 4; ++i)
        model.undo();
    EXPECT_TRUE(same(r.edit(), original));
    EXPECT_FALSE(model.canUndo());
    // One undo more than there are steps must do nothing.
    model.undo();
    EXPECT_TRUE(same(r.edit(), original));
    ASSERT_TRUE(model.canRedo());
    // A single redo brings back the first insert, and with it five steps.
    model.redo();
    EXPECT_EQ(r.edit().count, 5);
}

TEST(SliceEditing, StepIndexesOutsideTheVariationChangeNothing)
{
    SliceRig r;
    r.load(0, sixteenths(4));
    const SliceSeqPattern before = r.edit();
    // The first index past the four steps, a negative one and one far outside.
    for (int a : {4, -1, 1000}) {
        r.gesture(G::BeginDrag, a);
        r.gesture(G::Drag, a, 0.5f, 1.0f);
        r.gesture(G::Delete, a);
        r.gesture(G::ToggleMute, a);
        r.gesture(G::SetValue, a, 0.2f, 0.0f);
        r.gesture(G::AuditionStep, a);
        // Ends whatever gesture the calls above may have left open, so that each index starts
        // afresh.
        r.gesture(G::EndGesture, 0);
    }
    // Outside the loop, an unknown op, a short message (the only one
    // refused: the others are taken and do nothing).
    r.gesture(G::Insert, 0, 3.96f, 1.0f);
    // A position before the loop, and then one that is not a number. NaN compares false with any
    // limit, so a range check has to be written to turn it away. The 3.96 above snaps to 4.0,
    // which is already the loop end.
    r.gesture(G::Insert, 0, -0.5f, 1.0f);
    r.gesture(G::Insert, 0, NAN, 1.0f);
    r.gesture(14, 0);
    const G g{G::Delete, 0, 0, 0, 0};
    // The message is five fields of 4 bytes, so 19 is one byte short.
    EXPECT_FALSE(r.module().setData(SS::GestureData, &g, 19));
    EXPECT_TRUE(same(r.edit(), before));
}

TEST(SliceEditing, DoublingALoopAndItsLimits)
{
    SliceRig r;
    r.load(0, sixteenths(4, 2.0f));
    // Reset with 9 doubles the loop: the steps are copied one loop length later and the end moves
    // from 2 to 4 beats. Step 5 is the copy of step 1, at 0.25 + 2 = 2.25.
    ASSERT_TRUE(r.gesture(G::Reset, 9));
    ASSERT_EQ(r.edit().count, 8);
    EXPECT_FLOAT_EQ(r.edit().loopEnd, 4.0f);
    EXPECT_FLOAT_EQ(r.edit().steps[5].start, 2.25f);
    EXPECT_EQ(r.edit().steps[5].slice, 1);
    // 16 beats cannot double, nor can 105 steps.
    r.load(0, sixteenths(4, 12.0f));
    r.gesture(G::Reset, 9);
    EXPECT_EQ(r.edit().count, 4);
    EXPECT_FLOAT_EQ(r.edit().loopEnd, 12.0f);
    // The steps are packed 0.03 beats apart, so the last one, at 3.12, still fits in 4 beats and
    // the length could double. Only the count stands in the way: 210 steps are more than the 208 a
    // variation takes.
    SliceSeqPattern many = sixteenths(105, 4.0f);
    for (int i = 0; i < 105; ++i)
        many.steps[i].start = 0.03f * float(i);
    r.load(0, many);
    r.gesture(G::Reset, 9);
    EXPECT_EQ(r.edit().count, 105);
}

TEST(SliceEditing, SliceBoundariesKeepNaturalVariationsInStep)
{
    SliceRig r;
    r.load(0, sixteenths(8));
    // The same slices in reverse order. A variation that does not play step i as slice i is not
    // natural, and must keep its steps while the slices are renumbered.
    SliceSeqPattern shuffled = sixteenths(8);
    for (int i = 0; i < 8; ++i)
        shuffled.steps[i].slice = 7 - i;
    r.load(1, shuffled);
    // A new boundary makes slice 2 at beat 0.4, and the slices from 2 upwards move up by one.
    const float add[2] = {2.0f, 0.4f};
    ASSERT_TRUE(r.module().setData(int(qvFourCC("adds")), add, 8));
    const SliceSeqPattern& natural = r.module().pattern(0).image;
    ASSERT_EQ(natural.count, 9);
    // The natural variation gains a step for the new slice and still plays slice i at step i.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(natural.steps[i].slice, i);
    EXPECT_FLOAT_EQ(natural.steps[2].start, 0.4f);
    const SliceSeqPattern& other = r.module().pattern(1).image;
    // No step is added here. Slices 2 to 7 become 3 to 8 so that each step sounds the same audio
    // as before, while slices 0 and 1 keep their numbers.
    ASSERT_EQ(other.count, 8);
    EXPECT_EQ(other.steps[0].slice, 8) << "7 renumbered";
    EXPECT_EQ(other.steps[6].slice, 1);
    EXPECT_EQ(other.steps[5].slice, 3) << "2 renumbered";

    const float move[2] = {2.0f, 0.45f};
    ASSERT_TRUE(r.module().setData(int(qvFourCC("movs")), move, 8));
    EXPECT_FLOAT_EQ(r.module().pattern(0).image.steps[2].start, 0.45f);
    const float far[2] = {2.0f, 1.5f};
    // The message is accepted, yet the step stays: 1.5 lies more than a quarter beat from 0.45.
    ASSERT_TRUE(r.module().setData(int(qvFourCC("movs")), far, 8));
    EXPECT_FLOAT_EQ(r.module().pattern(0).image.steps[2].start, 0.45f) << "a quarter beat or more: kept";

    const int32_t del = 2;
    // Deleting slice 2 undoes the renumbering: slices 3 to 8 move down again and the variation is
    // back to eight steps.
    ASSERT_TRUE(r.module().setData(int(qvFourCC("dels")), &del, 4));
    ASSERT_EQ(r.module().pattern(0).image.count, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(r.module().pattern(0).image.steps[i].slice, i);
}

// Each call builds its own module, so two results can differ only through the arguments.
SliceSeqPattern randomisedAfter(int runs, uint32_t seed, float depth = 0.8f)
{
    SliceRig r;
    r.load(0, sixteenths(16));
    r.module().setParameter(SS::RandParamDepth, depth);
    // The loop relies on the randomise parameters having consecutive numbers from RandParamLev to
    // RandParamRev. All are opened fully, so that the depth alone limits the change.
    for (int p = SS::RandParamLev; p <= SS::RandParamRev; ++p)
        r.module().setParameter(p, 1.0f);
    // The generator is shared by the whole program, so it is seeded right before the runs, where
    // nothing else can draw numbers in between.
    k7SeedRandom(seed);
    for (int i = 0; i < runs; ++i)
        r.module().setData(SS::RandomiseData, nullptr, 0);
    return r.edit();
}

TEST(SliceEditing, SeededRandomisationsReproduceAndStepBackToTheStart)
{
    const SliceSeqPattern a = randomisedAfter(5, 42);
    EXPECT_TRUE(same(a, randomisedAfter(5, 42)));
    // A different seed must give a different result, and the next line rules out the randomisation
    // doing nothing at all.
    EXPECT_FALSE(same(a, randomisedAfter(5, 43)));
    EXPECT_FALSE(same(a, sixteenths(16)));
    EXPECT_TRUE(same(randomisedAfter(4, 1, 0.0f), sixteenths(16))) << "depth 0 changes nothing";

    SliceRig r;
    const SliceSeqPattern start = sixteenths(16);
    r.load(0, start);
    r.module().setParameter(SS::RandParamDepth, 1.0f);
    k7SeedRandom(9);
    r.module().setData(SS::RandomiseData, nullptr, 0);
    // A copy, because the second randomisation overwrites the image.
    const SliceSeqPattern first = r.edit();
    r.module().setData(SS::RandomiseData, nullptr, 0);
    int length = 0;
    const auto* steps = static_cast<const int32_t*>(r.module().getData(SS::VariationStepsData, length));
    ASSERT_EQ(length, 8);
    // The first word is 1 although two steps back follow, so it tells that going back is possible
    // and not how far. The second says the same of going forward.
    EXPECT_EQ(steps[0], 1);
    EXPECT_EQ(steps[1], 0);
    r.module().setData(SS::VariationBackData, nullptr, 0);
    EXPECT_TRUE(same(r.edit(), first));
    r.module().setData(SS::VariationBackData, nullptr, 0);
    EXPECT_TRUE(same(r.edit(), start));
    r.module().setData(SS::VariationForwardData, nullptr, 0);
    EXPECT_TRUE(same(r.edit(), first));
}

TEST(SliceEditing, ShufflesOfLoopsShorterThanABarReturn)
{
    // Every recipe, the timing ones included, on one- and two-beat loops.
    for (float beats : {1.0f, 2.0f, 3.8f}) {
        SliceRig r;
        // The step count is cut to a whole number: 3.8 beats give 15 steps, the last of them at
        // 3.5. Count and loop end must both survive the shuffles.
        r.load(0, sixteenths(int(beats * 4.0f), beats));
        r.module().setParameter(SS::RandParamDepth, 1.0f);
        k7SeedRandom(3);
        for (int i = 0; i < 10; ++i)
            r.module().setData(SS::RandomiseData, nullptr, 0);
        EXPECT_EQ(r.edit().count, int(beats * 4.0f)) << beats;
        EXPECT_FLOAT_EQ(r.edit().loopEnd, beats);
    }
}

TEST(SliceEditing, RecordingAddsTheSlicesPlayedAndTheEraseKeyRemovesSteps)
{
    SliceRig r;
    r.load(0, sixteenths(4));
    const uint8_t on = 1;
    ASSERT_TRUE(r.module().setData(SS::RecordData, &on, 1));
    r.rig.process(256);
    // Key 50 at 1.0 beat: slice 2, snapped to the sixteenth grid once set.
    r.module().setParameter(SS::AutoGrid, 0.5f);
    r.rig.noteOn(36);
    // The run stops 22094 frames after the start key, 44 frames past beat 1, so the hit is
    // slightly late and the snapping has something to do.
    r.rig.run(22050 - 256 + 300, 256);
    r.rig.noteOn(50);
    r.rig.process(256);
    // Playing only queues the hit. The step appears in the pattern once idle() has run, so the
    // checks have to come after it.
    r.module().idle();
    const SliceSeqPattern& p = r.edit();
    ASSERT_EQ(p.count, 5);
    EXPECT_EQ(p.steps[4].slice, 2);
    EXPECT_FLOAT_EQ(p.steps[4].start, 1.0f);
    // The erase key held: the steps playback reaches go.
    r.rig.noteOn(47);
    // 100000 frames are about 4.5 beats, more than the whole loop, so playback reaches each step
    // at least once.
    r.rig.run(100000, 256);
    r.rig.noteOff(47);
    // Erased steps are also taken out by idle(). It runs once more after another block, for
    // whatever was still queued when the key came up.
    r.module().idle();
    r.rig.process(256);
    r.module().idle();
    EXPECT_EQ(r.edit().count, 0);
}

TEST(SliceEditingThreads, ARecordedHitIsWrittenWhileTheInputThatRecordedItIsHeld)
{
    SliceRig r;
    r.load(0, sixteenths(4));
    const uint8_t on = 1;
    ASSERT_TRUE(r.module().setData(SS::RecordData, &on, 1));
    r.rig.process(256);

    SlicePause::set(&PauseGate::pass<SlicePausePoint>);
    // The gate is armed for this module and for the point just after a hit is recorded, before the
    // thread that will reach it starts.
    PauseGate::arm(SlicePausePoint::HitRecorded, &r.module());
    // The first function opens the gate and the second is the input that gets held. A failing
    // ASSERT below would leave the test early, and a thread still held could then not be joined.
    varnel::test::JoinedThread audio([&] { PauseGate::release(); }, [&] { r.rig.noteOn(60); });
    // Without this wait, idle() could run before the hit was queued and find nothing to write.
    ASSERT_TRUE(PauseGate::waitHeld());
    // The hit is queued and the input has not finished: the control thread
    // writes it and publishes the variation, the only writer of patterns.
    r.module().idle();
    ASSERT_EQ(r.edit().count, 5);
    // Key 60 is slice 60 - 48 = 12. Its step comes after the existing one with the same start.
    EXPECT_EQ(r.edit().steps[1].slice, 12);
    // The gate has to open before the join, or both threads would wait for each other.
    PauseGate::release();
    audio.join();
    // The hook is global and would otherwise stay in place for later tests.
    SlicePause::set(nullptr);

    // The audition sounded at once; the published step plays in the next round.
    r.rig.run(5 * 22050, 256);
    int heard = 0;
    for (const miditest::Captured& c : r.rig.capture().events())
        if (c.kind() == uint8_t(K7MidiKind::ParamNote) && c.key() == 60)
            ++heard;
    // One note from the key itself and at least one from the recorded step as the loop comes
    // round; five beats are enough for the four-beat loop to repeat.
    EXPECT_GE(heard, 2);
}

// ---------------------------------------------------------------------------
// MIDI exchange

std::vector<uint8_t> exported(SliceRig& r)
{
    int length = 0;
    // The image belongs to the module, so it is copied before any other request. The check does
    // not stop the test, which is why a null answer is still handled below.
    const auto* image = static_cast<const uint8_t*>(r.module().getData(SS::ExportData, length));
    EXPECT_NE(image, nullptr);
    return image ? std::vector<uint8_t>(image, image + length) : std::vector<uint8_t>();
}

SliceSeqPattern varied()
{
    SliceSeqPattern p = sixteenths(6);
    for (int i = 0; i < 6; ++i) {
        SliceSeqStep& s = p.steps[i];
        // Gives slices 0, 5, 3, 1, 6, 4, all different and out of order, so a reader that numbered
        // the steps itself would be found out. The other values differ from field to field and
        // step to step for the same reason.
        s.slice = (i * 5) % 7;
        s.level = 0.2f + 0.1f * float(i);
        s.pitch = -0.5f + 0.2f * float(i);
        s.pan = 0.3f - 0.1f * float(i);
        s.filter = 0.9f - 0.1f * float(i);
        s.decay = 0.5f + 0.05f * float(i);
        s.flags = i % 2 ? SliceSeqStep::Reversed : 0;
    }
    p.steps[5].flags |= SliceSeqStep::Muted;
    return p;
}

TEST(SliceEditing, AnExportReadsBackAsTaggedSliceNotes)
{
    SliceRig r;
    r.load(0, varied());
    uint8_t tags[208] = {};
    // Tags run 1 to 5 and start over, so slices 0 and 5 have tag 1, slice 3 tag 4, and slices 1
    // and 6 tag 2.
    for (int i = 0; i < 208; ++i)
        tags[i] = uint8_t(i % 5 + 1);
    ASSERT_TRUE(r.module().setData(SS::SliceTags, tags, 208));
    const std::vector<uint8_t> file = exported(r);
    MidiTrackReader reader(file.data(), int(file.size()));
    ASSERT_EQ(reader.format(), 1);
    ASSERT_EQ(reader.trackCount(), 2);
    EXPECT_EQ(reader.division(), 480);
    EXPECT_STREQ(reader.firstTrackName(), "Toldrin");
    std::vector<std::string> got;
    for (int i = 0; i < reader.eventCount(1); ++i) {
        const MidiFileEvent& e = reader.events(1)[i];
        char line[64];
        // Only controllers, note-ons and note-offs are compared; names and other meta events are
        // passed over.
        if ((e.status & 0xF0) == 0xB0 || (e.status & 0xF0) == 0x90 || (e.status & 0xF0) == 0x80) {
            // Three decimals hide that a note may end a tick early, so an end prints as the start
            // of the next step.
            std::snprintf(line, sizeof line, "%.3f %02X %d %d", e.time, e.status, e.data1, e.data2);
            got.emplace_back(line);
        }
    }
    // Muted step 5 is left out; each note ends where the next step starts
    // and the last one just before the loop end.
    const std::vector<std::string> want = {
        "0.000 B0 119 1",  "0.000 90 48 25", "0.250 80 48 0", "0.250 B0 119 1",  "0.250 90 53 38",
        "0.500 80 53 0",   "0.500 B0 119 4", "0.500 90 51 50", "0.750 80 51 0",  "0.750 B0 119 2",
        "0.750 90 49 63",  "1.000 80 49 0",  "1.000 B0 119 2", "1.000 90 54 76", "1.250 80 54 0",
    };
    // Order counts as well. At the same time the old note ends first, then controller 119 gives
    // the tag, then the note it belongs to starts. The velocity is the level times 127 cut to a
    // whole number: 0.3 * 127 = 38.1 gives 38. The note at beat 1 still ends at 1.25, where the
    // muted step begins.
    EXPECT_EQ(got, want);

    // mido reads the same file.
    if (std::string(SLICE_PYTHON).empty())
        GTEST_SKIP() << "python3 not found";
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "slice-export-test.mid";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string command = std::string(SLICE_PYTHON) + " " + SLICE_MIDO_SCRIPT + " " + path.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    // The output is read to its end before pclose, so the script cannot get stuck on a full pipe.
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    // pclose waits for the script and returns its exit status, so a script that fails shows up
    // here along with what it printed.
    ASSERT_EQ(pclose(pipe), 0) << out;
    std::filesystem::remove(path);
    EXPECT_NE(out.find("type 1 ticks 480 tracks 2"), std::string::npos) << out;
    EXPECT_NE(out.find("track SliceSequencer exported MIDI"), std::string::npos) << out;
    // Ticks count from the start of the track: beat 1 is 480 and beat 1.25 is 600.
    EXPECT_NE(out.find("480 on 54 76"), std::string::npos) << out;
    EXPECT_NE(out.find("600 off 54"), std::string::npos) << out;
}

TEST(SliceEditing, AnExportWithItsRecordsImportsBackWithEveryValue)
{
    SliceRig r;
    SliceSeqPattern p = varied();
    // A muted step is left out of the file. Step 5 is unmuted so that six notes meet six records.
    p.steps[5].flags &= ~SliceSeqStep::Muted;
    r.load(0, p);
    const std::vector<uint8_t> file = exported(r);
    int length = 0;
    const auto* records = static_cast<const SliceStepParams*>(r.module().getData(SS::StepParamsData, length));
    ASSERT_EQ(length, 6 * 44);
    // Copied at once, because the next load changes the variation these records describe.
    const std::vector<SliceStepParams> kept(records, records + 6);
    // The variation is emptied, so each value found later must have come from the records or the
    // file.
    r.load(0, SliceSeqPattern());
    // The records have to arrive before the file. MIDI notes carry only start, slice and level;
    // the import takes pitch, pan, filter, decay and reverse from the records.
    ASSERT_TRUE(r.module().setData(SS::StepParamsData, kept.data(), 6 * 44));
    ASSERT_TRUE(r.module().setData(SS::MidiImportData, file.data(), int(file.size())));
    const SliceSeqPattern& back = r.edit();
    ASSERT_EQ(back.count, 6);
    EXPECT_FLOAT_EQ(back.loopEnd, 4.0f);
    for (int i = 0; i < 6; ++i) {
        const SliceSeqStep& s = back.steps[i];
        EXPECT_NEAR(s.start, p.steps[i].start, 1e-3) << i;
        EXPECT_EQ(s.slice, p.steps[i].slice) << i;
        // The level went through a 7-bit velocity, so 0.2 comes back as 25 / 127, about 0.197. The
        // other values come from the records and keep their precision.
        EXPECT_NEAR(s.level, int(p.steps[i].level * 127.0f) / 127.0f, 1e-6) << i;
        EXPECT_FLOAT_EQ(s.pitch, p.steps[i].pitch) << i;
        EXPECT_FLOAT_EQ(s.pan, p.steps[i].pan) << i;
        EXPECT_FLOAT_EQ(s.filter, p.steps[i].filter) << i;
        EXPECT_FLOAT_EQ(s.decay, p.steps[i].decay) << i;
        EXPECT_EQ(s.reversed(), p.steps[i].reversed()) << i;
    }
    // The import went into the backup too: Restore keeps it.
    r.load(1, SliceSeqPattern());
    ASSERT_TRUE(r.module().setData(SS::RestoreData, nullptr, 0));
    EXPECT_EQ(r.edit().count, 6);

    // From a file, into every variation.
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "slice-import-test.mid";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string name = path.string();
    // The length counts the closing zero of the path.
    ASSERT_TRUE(r.module().setData(SS::MidiImportAllPathData, name.c_str(), int(name.size()) + 1));
    // The file can go as soon as the call returns, since the import has read it by then.
    std::filesystem::remove(path);
    for (int v = 0; v < SS::Variations; ++v)
        EXPECT_EQ(r.module().pattern(v).image.count, 6) << v;
}

// A type 0 file of note-ons (time in beats, channel, key) each a sixteenth long.
std::vector<uint8_t> smf(const std::vector<std::array<double, 3>>& notes)
{
    std::vector<uint8_t> track;
    // Writes a number as MIDI does: seven bits per byte, highest first, with the top bit set on
    // all but the last. The loop collects the groups from the low end and then stores them
    // backwards; 960 becomes 0x87 0x40. Five bytes hold any 32-bit number.
    const auto varlen = [&](uint32_t v) {
        uint8_t b[5];
        int n = 0;
        b[n++] = uint8_t(v & 0x7F);
        while (v >>= 7)
            b[n++] = uint8_t(0x80 | (v & 0x7F));
        while (n)
            track.push_back(b[--n]);
    };
    uint32_t now = 0;
    for (const auto& n : notes) {
        const uint32_t on = uint32_t(n[0] * 480.0);
        // Times in a track are distances from the event before. The subtraction is unsigned, so
        // the notes must be given in order and without overlap, or it would wrap to a huge
        // distance.
        varlen(on - now);
        track.insert(track.end(), {uint8_t(0x90 | int(n[1])), uint8_t(n[2]), 100});
        // 120 of the 480 ticks in a beat make a sixteenth.
        varlen(120);
        track.insert(track.end(), {uint8_t(0x80 | int(n[1])), uint8_t(n[2]), 0});
        now = on + 120;
    }
    // The end-of-track event, which also closes the track when there are no notes.
    track.insert(track.end(), {0, 0xFF, 0x2F, 0});
    // The header says type 0, one track and 0x01E0 = 480 ticks per beat.
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    const uint32_t size = uint32_t(track.size());
    // The track length is big-endian and can only be written once the track is complete, so the
    // track is built first and joined on afterwards.
    file.insert(file.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

TEST(SliceEditing, MidiImportsStartAtTheirFirstBarAndFailuresChangeNothing)
{
    SliceRig r;
    // The first note in bar 3: that bar becomes 0.
    const std::vector<uint8_t> late = smf({{8.0, 0, 50}, {8.5, 0, 48}, {9.25, 3, 60}});
    // Beat 8 opens the third bar, so 8 beats are taken off each note and 9.25 becomes 1.25. Slices
    // count from key 48, and here the note on another channel is taken like the others.
    ASSERT_TRUE(r.module().setData(SS::MidiImportData, late.data(), int(late.size())));
    ASSERT_EQ(r.edit().count, 3);
    EXPECT_FLOAT_EQ(r.edit().steps[0].start, 0.0f);
    EXPECT_EQ(r.edit().steps[0].slice, 2);
    EXPECT_FLOAT_EQ(r.edit().steps[2].start, 1.25f);
    EXPECT_EQ(r.edit().steps[2].slice, 12);
    EXPECT_FLOAT_EQ(r.edit().loopEnd, 4.0f);

    // Merge mode: channels 1 and 2 only, channel 2 from slice 128, into
    // every variation.
    const std::vector<uint8_t> two = smf({{0.0, 0, 48}, {1.0, 1, 49}, {2.0, 2, 50}});
    // Channels are counted from 0 in the file data. The note on channel 1 becomes slice 128 + (49
    // - 48) = 129, and the one on channel 2 is dropped, which leaves two steps.
    ASSERT_TRUE(r.module().setData(int(qvFourCC("imai")), two.data(), int(two.size())));
    for (int v : {0, 11}) {
        const SliceSeqPattern& p = r.module().pattern(v).image;
        ASSERT_EQ(p.count, 2) << v;
        EXPECT_EQ(p.steps[1].slice, 129) << v;
    }

    // Broken or empty files: false, and every variation byte for byte as before.
    std::vector<SliceSeqPattern> before;
    for (int v = 0; v < SS::Variations; ++v)
        before.push_back(r.module().pattern(v).image);
    std::vector<uint8_t> broken = late;
    // Cuts off the end-of-track event and the last two bytes of the final note-off, while the
    // header still gives the full track length.
    broken.resize(broken.size() - 6);
    // A well-formed file with an end but no notes, which must be refused rather than empty the
    // variation.
    const std::vector<uint8_t> noNotes = smf({});
    const std::string missing = "/nonexistent/loop.mid";
    EXPECT_FALSE(r.module().setData(SS::MidiImportAllData, broken.data(), int(broken.size())));
    EXPECT_FALSE(r.module().setData(SS::MidiImportData, noNotes.data(), int(noNotes.size())));
    EXPECT_FALSE(r.module().setData(SS::MidiImportAllPathData, missing.c_str(), int(missing.size()) + 1));
    // A null pointer with a length of 100 must be turned away before anything is read.
    EXPECT_FALSE(r.module().setData(SS::MidiImportData, nullptr, 100));
    for (int v = 0; v < SS::Variations; ++v)
        EXPECT_TRUE(same(r.module().pattern(v).image, before[std::size_t(v)])) << v;
}

// ---------------------------------------------------------------------------
// REX import

class SliceRexImport : public slicetest::RexImportTest
{
protected:
    void SetUp() override
    {
        openRex("SliceSequencer", 512, "slice-rex", SS::ImportRexFile);
    }
    SS& module() { return dynamic_cast<SS&>(*patch->partModule(0)); }
    // A reference to the live image of variation 0; the failure checks copy it first.
    const SliceSeqPattern& edit() { return module().pattern(0).image; }
};

TEST_F(SliceRexImport, SlicesBecomeStepsInNaturalOrderUpTo208)
{
    // Eight slices over two beats lie 0.25 apart, and the two-beat loop grows to a full bar of 4.
    ASSERT_TRUE(import(write(8, 2.0)));
    ASSERT_EQ(edit().count, 8);
    EXPECT_FLOAT_EQ(edit().loopEnd, 4.0f);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(edit().steps[i].slice, i);
        EXPECT_NEAR(edit().steps[i].start, 0.25 * i, 1e-4);
        EXPECT_FLOAT_EQ(edit().steps[i].level, 0.78f);
    }
    EXPECT_TRUE(manager.renderRexWhole()) << "the manager's own setting comes back";

    // The most slices a variation takes. Fifteen beats grow to sixteen, the next whole bar.
    ASSERT_TRUE(import(write(208, 15.0)));
    EXPECT_EQ(edit().count, 208);
    EXPECT_FLOAT_EQ(edit().loopEnd, 16.0f);
    EXPECT_EQ(edit().steps[207].slice, 207);

    const SliceSeqPattern before = edit();
    EXPECT_FALSE(import(write(209, 15.0)));
    EXPECT_FALSE(import((folder / "missing.rx2").string()));
    // From here on the fake library reports itself as missing, so a file that imported well at the
    // top must now fail.
    library.fake.status = platform::RexLoadStatus::NotFound;
    EXPECT_FALSE(import(write(8, 2.0)));
    EXPECT_TRUE(same(edit(), before));
    // Refused imports have to close their loop too, the one with 209 slices included.
    EXPECT_EQ(library.fake.liveLoops, 0);
}

} // namespace sliceeditingtest
