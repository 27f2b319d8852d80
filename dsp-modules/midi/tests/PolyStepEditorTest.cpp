// The poly step sequencer's grid editor through the module: pointer
// gestures on the 400-pixel grid, the selection and its commands, the
// clipboards, the display lists and one undo step per gesture.

#include "MidiTestRig.h"

#include "step/PolyStepSequencer.h"
#include "step/StepGridEditor.h"
#include "step/StepPattern.h"

#include "K7Midi/PatternModels.h"

#include "K7EngineTest/K7DebugCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace polystepeditortest {

using miditest::MidiRig;
using PS = PolyStepSequencer;
using step::DisplayEntry;
using step::StepGridEditor;
using step::StepLane;
using step::StepRecord;
using step::StepSeqPattern;

// Dereferences the cast result directly, so it is meant for rigs built with "PolyStepSequencer".
PS& seq(MidiRig& rig)
{
    return *rig.as<PS>();
}

// Packs a command into the 16 bytes the module expects: a code, two arguments and a zero word. For
// gestures the arguments are x and y in pixels, for others a lane and a value. The result tells
// whether the message was accepted, not whether the code was known: code 1000 also returns true.
bool command(MidiRig& rig, int c, int a = 0, int b = 0)
{
    const int32_t m[4] = {c, a, b, 0};
    return rig.module().setData(PS::EditCommandData, m, int(sizeof m));
}

// A press and a release with no move between them. That is what separates a click, which toggles a
// step, from a drag, which changes its velocity. Release carries no position.
void click(MidiRig& rig, int x, int y)
{
    command(rig, StepGridEditor::Press, x, y);
    command(rig, StepGridEditor::Release);
}

// Looks up the edit slot at each call and hands out a reference, so a test that compares before
// and after has to take a copy first, and calls this again after an undo.
const StepSeqPattern& edited(MidiRig& rig)
{
    return seq(rig).pattern(seq(rig).editPattern());
}

// Turns choice number step, counted from 0, into the 0 to 1 range of parameters. Bar 2 of 4 is
// step 1, so 1/3; the third of three tools is step 2, so 1.0. It needs at least two steps, or it
// divides by zero.
void setStep(MidiRig& rig, int parameter, int step, int steps)
{
    rig.module().setParameter(parameter, float(step) / float(steps - 1));
}

// Lane `lane` on at the given steps.
void load(MidiRig& rig, std::initializer_list<std::pair<int, int>> steps, int velocity = 100)
{
    // Starts from a default pattern, so steps not listed are off and the slot's earlier content is
    // replaced.
    StepSeqPattern p;
    for (const auto& [lane, s] : steps) {
        p.lanes[lane].steps[s].flags = StepRecord::On;
        p.lanes[lane].steps[s].velocity = velocity;
    }
    // The flags were written straight into the records, so refresh comes after them and before the
    // encoding.
    p.refresh();
    const std::vector<uint8_t> blob = step::encodeBlob(p);
    // Writes slot 0, which is the edit pattern in these tests. A failing ASSERT returns from this
    // helper only; the calling test runs on.
    ASSERT_TRUE(rig.module().setData(PS::FirstPatternRow, blob.data(), int(blob.size())));
}

// Copies the list out of the module, so a test can keep one while it asks for the next. bytes
// receives the size of the whole answer, including what lies behind the terminator; a null answer
// gives an empty vector.
std::vector<DisplayEntry> list(MidiRig& rig, int id, int& bytes)
{
    const auto* e = static_cast<const DisplayEntry*>(rig.module().getData(id, bytes));
    return e ? std::vector<DisplayEntry>(e, e + bytes / int(sizeof(DisplayEntry))) : std::vector<DisplayEntry>();
}

// The index of the first entry whose sourceLeft is -1, which is also the number of entries in use.
// Without such an entry the result is -1, which matches none of the expected counts.
int terminator(const std::vector<DisplayEntry>& l)
{
    for (std::size_t i = 0; i < l.size(); ++i)
        if (l[i].sourceLeft == -1)
            return int(i);
    return -1;
}

// Here getData hands out the undo model object itself rather than a block of values. The const is
// cast away because undo and redo change the model.
NewUndoableSequencerDataModel& model(MidiRig& rig)
{
    int n = 0;
    return *static_cast<NewUndoableSequencerDataModel*>(
        const_cast<void*>(rig.module().getData(PS::PatternModelData, n)));
}

TEST(PolyStepEditor, AClickOnAnEmptyCellTurnsItsEvenStepOnAndUndoTakesItBack)
{
    MidiRig rig("PolyStepSequencer");
    EXPECT_FALSE(model(rig).canUndo());
    // Sixteen columns share 400 pixels, so each is 25 wide and stands for one even step: x 30 is
    // column 1, step 2. Row 1 covers y 27 to 52, so y 30 is lane 1.
    click(rig, 30, 30);
    const StepRecord& s = edited(rig).lanes[1].steps[2];
    EXPECT_TRUE(s.on());
    EXPECT_EQ(s.velocity, 100);
    EXPECT_EQ(edited(rig).lanes[1].active, 1);
    // Counts over the whole pattern, so a click that also touched another lane or bar would show.
    int on = 0;
    for (const StepLane& l : edited(rig).lanes)
        for (const StepRecord& r : l.steps)
            on += r.on();
    EXPECT_EQ(on, 1);
    ASSERT_TRUE(model(rig).canUndo());
    model(rig).undo();
    EXPECT_FALSE(edited(rig).lanes[1].steps[2].on());
    EXPECT_TRUE(model(rig).canRedo());
    model(rig).redo();
    EXPECT_TRUE(edited(rig).lanes[1].steps[2].on());

    // A second click on the value zone of the on step turns it off again;
    // on bar 2 the same point is step 34.
    click(rig, 37, 40);
    EXPECT_FALSE(edited(rig).lanes[1].steps[2].on());
    // A bar has 32 steps, so the view now starts at step 32, and the cell that was step 2 is 32 +
    // 2 = 34.
    setStep(rig, PS::ViewBar, 1, 4);
    click(rig, 30, 30);
    EXPECT_TRUE(edited(rig).lanes[1].steps[34].on());
}

TEST(PolyStepEditor, AVelocityDragIsOneUndoStepAndNeverGoesBelowOne)
{
    MidiRig rig("PolyStepSequencer");
    load(rig, {{0, 0}}, 90);
    // Step 0 of lane 0: its value zone is u 7..29, v 6..22.
    command(rig, StepGridEditor::Press, 8, 12);
    // Moves carry absolute positions. From y 12 to 22 is 10 pixels down, and each pixel takes 2
    // off the velocity: 90 - 20 = 70.
    command(rig, StepGridEditor::MoveY, 0, 22);
    EXPECT_EQ(edited(rig).lanes[0].steps[0].velocity, 70);
    // Read while the button is still down: the status follows the drag and does not wait for the
    // release. Its 12 bytes are three int32 values, the second being the velocity.
    int n = 0;
    const auto* status = static_cast<const int32_t*>(rig.module().getData(PS::StatusData, n));
    ASSERT_EQ(n, 12);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 70);
    // In all 388 pixels down, far more than 90 levels. The velocity stops at 1, so a drag cannot
    // bring it to 0.
    command(rig, StepGridEditor::MoveY, 0, 400);
    command(rig, StepGridEditor::Release);
    EXPECT_EQ(edited(rig).lanes[0].steps[0].velocity, 1);
    EXPECT_TRUE(edited(rig).lanes[0].steps[0].on()) << "a drag is no click";
    ASSERT_TRUE(model(rig).canUndo());
    model(rig).undo();
    EXPECT_EQ(edited(rig).lanes[0].steps[0].velocity, 90) << "the whole drag is one step";
    // No undo step is left, so neither loading the pattern nor the single moves of the drag
    // recorded one of their own.
    EXPECT_FALSE(model(rig).canUndo());

    // Fine drags move a quarter as far.
    command(rig, StepGridEditor::Fine);
    // Fine is sent ahead of the press it applies to. The same 10 pixels that took off 20 above now
    // take off 5, which leaves 85.
    command(rig, StepGridEditor::Press, 8, 12);
    command(rig, StepGridEditor::MoveY, 0, 22);
    command(rig, StepGridEditor::Release);
    EXPECT_EQ(edited(rig).lanes[0].steps[0].velocity, 85);
}

// One row of the command table: the commands are sent in order to a freshly loaded sequencer, then
// check judges what they left.
struct CommandCase
{
    // Shown with each failure through SCOPED_TRACE, since all cases share one test.
    const char* name;
    // Each entry is a command code and its two arguments, written as raw numbers. 47 selects lane
    // 0, 48 selects lane 1, and 43 selects everything.
    std::vector<std::array<int, 3>> commands;
    // Gets the edited pattern and the number of selection rectangles; a case ignores the one it
    // does not need.
    std::function<void(const StepSeqPattern&, int selectionCount)> check;
};

TEST(PolyStepEditor, CommandsOnTheSelection)
{
    // Each case begins with lane 0 on at steps 0, 8, 16, 24 and 40, all at velocity 100, and with
    // nothing else on.
    const std::vector<CommandCase> cases = {
        {"select all and clear leaves an empty pattern",
         {{43, 0, 0}, {12, 0, 0}},
         [](const StepSeqPattern& p, int) {
             for (const StepLane& l : p.lanes)
                 EXPECT_EQ(l.active, 0);
         }},
        {"82 with -1, 3 makes every lane straight with odd steps",
         {{82, -1, 3}},
         [](const StepSeqPattern& p, int) {
             // A lane argument of -1 stands for all lanes. The second argument picks the grid: 3
             // is straight with odd steps, 0 is triplets.
             for (const StepLane& l : p.lanes) {
                 EXPECT_EQ(l.stepLength, StepLane::Straight);
                 EXPECT_EQ(l.oddSteps, 1);
             }
         }},
        {"82 on lane 2 alone: triplet",
         {{82, 2, 0}},
         [](const StepSeqPattern& p, int) {
             EXPECT_FLOAT_EQ(p.lanes[2].stepLength, StepLane::Triplet);
             // A triplet step is 1/6 beat, so 48 steps make 8 beats, for which straight steps of
             // 1/8 beat would need 64. The loop keeps its length in beats and the step count
             // changes.
             EXPECT_EQ(p.lanes[2].endStep, 48) << "the loop fields follow";
             EXPECT_EQ(p.lanes[1].stepLength, StepLane::Straight);
         }},
        {"82 on lane 12 changes nothing",
         {{82, 12, 0}},
         [](const StepSeqPattern& p, int) { EXPECT_EQ(p.lanes[11].stepLength, StepLane::Straight); }},
        {"a ramp up over five steps ends at 127",
         {{47, 0, 0}, {32, 0, 0}},
         [](const StepSeqPattern& p, int) {
             // The values fit 1 + 126 * k / 5 cut to whole numbers for the k-th of five steps:
             // 26.2, 51.4, 76.6, 101.8 and 127.
             EXPECT_EQ(p.lanes[0].steps[0].velocity, 26);
             EXPECT_EQ(p.lanes[0].steps[8].velocity, 51);
             EXPECT_EQ(p.lanes[0].steps[16].velocity, 76);
             EXPECT_EQ(p.lanes[0].steps[24].velocity, 101);
             // Step 40 comes 16 steps after step 24, where the others are 8 apart, yet it gets the
             // same rise. The ramp counts the steps that are on, not their distance.
             EXPECT_EQ(p.lanes[0].steps[40].velocity, 127);
         }},
        {"a ramp down ends at 1",
         {{47, 0, 0}, {33, 0, 0}},
         [](const StepSeqPattern& p, int) { EXPECT_EQ(p.lanes[0].steps[40].velocity, 1); }},
        {"fill every 4th step into the selected lane",
         {{48, 0, 0}, {87, 0, 0}},
         [](const StepSeqPattern& p, int) {
             // Runs over all 128 steps, so the fill has to reach every bar and not just the 32
             // steps in view, and the steps between have to be off.
             for (int s = 0; s < 128; ++s)
                 EXPECT_EQ(p.lanes[1].steps[s].on(), s % 4 == 0) << s;
             EXPECT_TRUE(p.lanes[0].steps[8].on()) << "lane 0 not selected";
         }},
        {"fill 89 alternates 50 and 100",
         {{48, 0, 0}, {89, 0, 0}},
         [](const StepSeqPattern& p, int) {
             EXPECT_EQ(p.lanes[1].steps[4].velocity, 50);
             EXPECT_EQ(p.lanes[1].steps[6].velocity, 100);
         }},
        {"every beat of a selected-all pattern: 16 rectangles a lane",
         {{43, 0, 0}, {70, 0, 0}},
         [](const StepSeqPattern&, int count) { EXPECT_EQ(count, 12 * 16); }},
        {"a rhythmic sub-selection outside the selection is empty",
         {{76, 0, 0}, {70, 0, 0}},
         [](const StepSeqPattern&, int count) { EXPECT_EQ(count, 0); }},
        {"compaction joins lanes into one rectangle",
         {{43, 0, 0}, {70, 0, 0}, {45, 0, 0}},
         [](const StepSeqPattern&, int count) { EXPECT_EQ(count, 16); }},
        {"spread and compress around the average",
         {{47, 0, 0}, {32, 0, 0}, {61, 0, 0}},
         [](const StepSeqPattern& p, int) {
             // The average of 26, 51, 76, 101, 127 is 76.2.
             EXPECT_EQ(p.lanes[0].steps[0].velocity, 1);
             // 76.2 + (127 - 76.2) * 1.5 is 152.4, held at 127. At the other end 76.2 + (26 -
             // 76.2) * 1.5 is 0.9, which becomes 1 because an on step keeps a velocity of at least
             // 1.
             EXPECT_EQ(p.lanes[0].steps[40].velocity, 127);
             // 76.2 - 25.2 * 1.5 is 38.4, cut to 38.
             EXPECT_EQ(p.lanes[0].steps[8].velocity, int(76.2f + (51 - 76.2f) * 1.5f));
         }},
        {"the average without a selected on step changes nothing",
         {{49, 0, 0}, {59, 0, 0}},
         [](const StepSeqPattern& p, int) { EXPECT_EQ(p.lanes[0].steps[0].velocity, 100); }},
        {"clearing the shown bar of bar 1",
         {{27, 0, 0}},
         [](const StepSeqPattern& p, int) {
             // Bar 1 is steps 0 to 31, so step 24 goes and step 40, in bar 2, stays.
             EXPECT_FALSE(p.lanes[0].steps[24].on());
             EXPECT_TRUE(p.lanes[0].steps[40].on());
         }},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so selections and edits do not carry over to the next one.
        MidiRig rig("PolyStepSequencer");
        load(rig, {{0, 0}, {0, 8}, {0, 16}, {0, 24}, {0, 40}});
        for (const auto& m : c.commands)
            command(rig, m[0], m[1], m[2]);
        int n = 0;
        // The first int32 is the number of rectangles. Selecting each beat of everything gives 12
        // lanes times 16 beats, 192; compaction joins the lanes and leaves 16.
        const int count = *static_cast<const int32_t*>(rig.module().getData(PS::SelectionCountData, n));
        c.check(edited(rig), count);
    }
}

TEST(PolyStepEditor, SelectAllThenClearIsUndoable)
{
    MidiRig rig("PolyStepSequencer");
    load(rig, {{0, 0}, {3, 6}});
    command(rig, StepGridEditor::SelectAll);
    command(rig, StepGridEditor::ClearSelected);
    EXPECT_FALSE(edited(rig).lanes[3].steps[6].on());
    ASSERT_TRUE(model(rig).canUndo());
    // Undo brings back the steps but not the selection, so whatever wants to go on with the same
    // selection has to select again.
    model(rig).undo();
    EXPECT_TRUE(edited(rig).lanes[3].steps[6].on());
    int n = 0;
    EXPECT_EQ(*static_cast<const int32_t*>(rig.module().getData(PS::SelectionCountData, n)), 0)
        << "undo clears the selection";
}

TEST(PolyStepEditor, ARubberBandSelectsAndMovingItShiftsTheSteps)
{
    MidiRig rig("PolyStepSequencer");
    // Lane 1's step 0 lies outside the band drawn below. It is the control that shows only
    // selected steps move.
    load(rig, {{0, 0}, {0, 2}, {1, 0}});
    // Choice 1 of the three tools is the select tool, choice 0 the smart tool and choice 2 the
    // delete tool.
    setStep(rig, PS::EditTool, 1, 3);
    // Lane 0, x 0..30 pixels = units 0..7: steps 0 and 2.
    command(rig, StepGridEditor::Press, 0, 5);
    // A horizontal move carries only x and a vertical one only y, so the other argument is passed
    // as 0.
    command(rig, StepGridEditor::MoveX, 30, 0);
    command(rig, StepGridEditor::Release);
    int n = 0;
    ASSERT_EQ(*static_cast<const int32_t*>(rig.module().getData(PS::SelectionCountData, n)), 1);
    // A click of the select tool makes no rectangle.
    command(rig, StepGridEditor::Add);
    click(rig, 200, 5);
    EXPECT_EQ(*static_cast<const int32_t*>(rig.module().getData(PS::SelectionCountData, n)), 1);

    // The smart tool inside the selection, off any step's zone: a move by
    // 50 pixels (12 units: 4 steps) and one lane down.
    setStep(rig, PS::EditTool, 0, 3);
    // y 3 lies above the value zone, which begins at 6. Pressed inside that zone, the smart tool
    // would edit a velocity and not move the selection.
    command(rig, StepGridEditor::Press, 20, 3);
    command(rig, StepGridEditor::MoveX, 70, 0);
    // From y 3 to 29 is 26 pixels, the height of one row.
    command(rig, StepGridEditor::MoveY, 0, 29);
    command(rig, StepGridEditor::Release);
    const StepSeqPattern& p = edited(rig);
    EXPECT_FALSE(p.lanes[0].steps[0].on());
    EXPECT_FALSE(p.lanes[0].steps[2].on());
    // Steps 0 and 2 of lane 0 arrive as 4 and 6 of lane 1: both keep their distance and shift by
    // the same 4 steps.
    EXPECT_TRUE(p.lanes[1].steps[4].on());
    EXPECT_TRUE(p.lanes[1].steps[6].on());
    EXPECT_TRUE(p.lanes[1].steps[0].on()) << "outside the selection";
    // A single undo takes back the sideways and the downward part together, as they belong to one
    // gesture.
    model(rig).undo();
    EXPECT_TRUE(edited(rig).lanes[0].steps[0].on());
    EXPECT_FALSE(edited(rig).lanes[1].steps[4].on());
}

TEST(PolyStepEditor, TheDeleteToolAndTheClipboards)
{
    MidiRig rig("PolyStepSequencer");
    load(rig, {{0, 0}, {0, 8}, {2, 4}});
    setStep(rig, PS::EditTool, 2, 3);
    // The point (5, 5) is outside the value zone of step 0, so the delete tool works on the whole
    // cell.
    click(rig, 5, 5);
    EXPECT_FALSE(edited(rig).lanes[0].steps[0].on());
    // The tool toggles, so a second click puts the step back. The checks further down need it on
    // again: its copy is expected at step 32.
    click(rig, 5, 5);
    EXPECT_TRUE(edited(rig).lanes[0].steps[0].on());

    // The bar clipboard: bar 1 into bar 3.
    command(rig, StepGridEditor::CopyBar);
    // Choice 2 is bar 3, which starts at step 64, so steps 8 and 4 of bar 1 are expected at 72 and
    // 68.
    setStep(rig, PS::ViewBar, 2, 4);
    command(rig, StepGridEditor::PasteBar);
    EXPECT_TRUE(edited(rig).lanes[0].steps[64 + 8].on());
    EXPECT_TRUE(edited(rig).lanes[2].steps[64 + 4].on());

    // The selection clipboard: lane 0 of bar 1 pasted at bar 2 (the view
    // shows lanes from 0: no lane shift).
    setStep(rig, PS::ViewBar, 0, 4);
    command(rig, 47);
    // The copy has to come before the clear. The paste after it then shows that the clipboard
    // holds its own steps and does not refer to the pattern.
    command(rig, StepGridEditor::CopySelection);
    command(rig, StepGridEditor::ClearSelected);
    EXPECT_FALSE(edited(rig).lanes[0].steps[8].on());
    setStep(rig, PS::ViewBar, 1, 4);
    command(rig, StepGridEditor::PasteSelection);
    EXPECT_TRUE(edited(rig).lanes[0].steps[32 + 8].on());
    EXPECT_TRUE(edited(rig).lanes[0].steps[32 + 0].on());
    // Pasted steps arrive without the Selected flag, although they were selected when they were
    // copied.
    EXPECT_FALSE(edited(rig).lanes[0].steps[32 + 8].flags & StepRecord::Selected);

    // The pattern clipboard brings the loop back with the steps.
    command(rig, StepGridEditor::CopyPattern);
    command(rig, StepGridEditor::ClearPattern);
    EXPECT_EQ(edited(rig).lanes[2].active, 0);
    command(rig, StepGridEditor::PastePattern);
    EXPECT_TRUE(edited(rig).lanes[2].steps[4].on());

    // The stored pattern (the row loaded last) restores everything.
    command(rig, StepGridEditor::RestoreStored);
    // Step 40 came from the paste and was never part of the loaded row, so it has to be gone,
    // while step 8 of that row is back.
    EXPECT_FALSE(edited(rig).lanes[0].steps[40].on());
    EXPECT_TRUE(edited(rig).lanes[0].steps[8].on());
}

TEST(PolyStepEditor, LaneHeaderSwitchesToggleTripletsAndOddStepsOnRelease)
{
    MidiRig rig("PolyStepSequencer");
    // Reads the pattern anew at each call, so the checks see the state after the latest click.
    const auto lane = [&](int l) -> const StepLane& { return edited(rig).lanes[l]; };
    // Row 1 (y 27 to 52) is lane 1: its triplet switch, pressed, changes
    // nothing until released.
    command(rig, StepGridEditor::Press, -30, 30);
    EXPECT_FLOAT_EQ(lane(1).stepLength, StepLane::Straight);
    command(rig, StepGridEditor::Release);
    EXPECT_FLOAT_EQ(lane(1).stepLength, StepLane::Triplet);
    // The headers lie left of the grid, at negative x. In each row -30 is the triplet switch and
    // -10 the odd-step switch.
    click(rig, -10, 30);
    EXPECT_EQ(lane(1).oddSteps, 1);
    // The second click on the triplet switch goes back to straight and leaves the odd steps as
    // they are.
    click(rig, -30, 30);
    EXPECT_FLOAT_EQ(lane(1).stepLength, StepLane::Straight);
    EXPECT_EQ(lane(1).oddSteps, 1);
    // Undoable (clicks this quick are one undo step).
    ASSERT_TRUE(model(rig).canUndo());
    // Taking back only the last click would give triplets again. Straight together with no odd
    // steps is reached only when all three clicks are undone.
    model(rig).undo();
    EXPECT_FLOAT_EQ(lane(1).stepLength, StepLane::Straight);
    EXPECT_EQ(lane(1).oddSteps, 0);

    // The rows follow the view's first lane; beside the headers and below
    // the last row nothing switches.
    setStep(rig, PS::ViewLane, 2, 7);
    // The view now starts at lane 2, so the top row belongs to it. x -21 still falls on the
    // triplet switch.
    click(rig, -21, 4);
    EXPECT_FLOAT_EQ(lane(2).stepLength, StepLane::Triplet);
    const StepSeqPattern before = edited(rig);
    // Left of the headers, above the first row, and below the last: six rows of 26 pixels starting
    // at y 1 end at y 156.
    for (const auto& [x, y] : {std::pair<int, int>{-41, 30}, {-30, 0}, {-30, 158}})
        click(rig, x, y);
    EXPECT_EQ(std::memcmp(&before, &edited(rig), sizeof before), 0);
}

TEST(PolyStepEditor, ALaneSwitchedToTripletsWhilePlayingGoesOnAtTheTripletGrid)
{
    // Lane 0 on its even steps: every 1/4 beat (5512.5 frames) straight,
    // every 1/3 beat (7350 frames) in triplets.
    MidiRig rig("PolyStepSequencer");
    // The last step, 20, lies at 2.5 beats on the straight grid and at 20/6, about 3.3 beats, in
    // triplets.
    load(rig, {{0, 0}, {0, 2}, {0, 4}, {0, 6}, {0, 8}, {0, 10}, {0, 12}, {0, 14}, {0, 16}, {0, 18}, {0, 20}});
    rig.noteOn(36);
    // 22050 frames are one beat, four straight hits, so the switch falls while the lane is
    // playing.
    rig.run(22050, 256);
    const int64_t switched = rig.now();
    click(rig, -30, 10);
    // Three more beats reach past the last triplet step at 3.3 beats, so about eight hits follow
    // the switch, more than the four asked for below.
    rig.run(3 * 22050, 256);
    std::vector<int64_t> after;
    for (const auto& n : rig.notes(switched))
        if (n.on && n.key == 48)
            after.push_back(n.frame);
    ASSERT_GE(after.size(), 4u);
    // Starts with the second hit after the switch: the gap across the switch itself is not
    // measured. One frame of tolerance allows for rounding to whole frames.
    for (std::size_t i = 1; i < after.size(); ++i)
        EXPECT_NEAR(after[i] - after[i - 1], 7350, 1) << i;
}

TEST(PolyStepEditor, ShortMessagesAndUnknownCommandsAreIgnoredWithOneWarningEach)
{
    MidiRig rig("PolyStepSequencer");
    load(rig, {{0, 0}});
    const StepSeqPattern before = edited(rig);
    // Created after the load, so that the list holds only what the four messages below cause.
    k7test::DebugCapture warnings;
    // Three words where four are needed. The code is ClearPattern, so obeying the short message
    // would empty the pattern and show in the comparison.
    const int32_t shortCommand[3] = {StepGridEditor::ClearPattern, 0, 0};
    EXPECT_FALSE(rig.module().setData(PS::EditCommandData, shortCommand, int(sizeof shortCommand)));
    const int32_t shortPoint[1] = {10};
    EXPECT_FALSE(rig.module().setData(PS::HitTestData, shortPoint, int(sizeof shortPoint)));
    // An unknown code in a message of full length is accepted and then ignored, with a warning;
    // only messages that are too short return false.
    EXPECT_TRUE(command(rig, 10));
    EXPECT_TRUE(command(rig, 1000));
    EXPECT_EQ(std::memcmp(&before, &edited(rig), sizeof before), 0);
    // The list is compared whole: one warning for each message, in the order sent and with this
    // exact text, sizes included.
    EXPECT_EQ(warnings.take(), (std::vector<std::string>{
                                   "DrumSequencer: an editor command of 12 bytes is too short; ignored",
                                   "DrumSequencer: a hit test of 4 bytes is too short; ignored",
                                   "DrumSequencer: editor command 10 is not known; ignored",
                                   "DrumSequencer: editor command 1000 is not known; ignored",
                               }));
}

TEST(PolyStepEditor, HitTestsTellThePointer)
{
    MidiRig rig("PolyStepSequencer");
    load(rig, {{0, 0}}, 77);
    // Asks in two steps under one id: setData hands over the point, getData then returns the code
    // for it.
    const auto hit = [&](int x, int y) {
        const int32_t p[2] = {x, y};
        rig.module().setData(PS::HitTestData, p, int(sizeof p));
        int n = 0;
        return *static_cast<const int32_t*>(rig.module().getData(PS::HitTestData, n));
    };
    EXPECT_EQ(hit(401, 10), -1);
    EXPECT_EQ(hit(10, -1), -1);
    // (8, 12) is inside the value zone of step 0, which spans 7 to 29 across and 6 to 22 down.
    EXPECT_EQ(hit(8, 12), 3);
    int n = 0;
    // The hit test also fills the status, so the velocity under the pointer can be shown without a
    // press.
    EXPECT_EQ(static_cast<const int32_t*>(rig.module().getData(PS::StatusData, n))[1], 77);
    EXPECT_EQ(hit(8, 2), 1) << "outside both zones";
    EXPECT_EQ(hit(60, 12), 3) << "an empty value zone";
    command(rig, StepGridEditor::SelectAll);
    // The same point gave 3 before. Inside a selection the smart tool answers 0, over a value zone
    // as well as beside it.
    EXPECT_EQ(hit(60, 12), 0);
    EXPECT_EQ(hit(8, 2), 0);
    setStep(rig, PS::EditTool, 2, 3);
    // Everything is still selected, but the delete and select tools answer with their own codes, 4
    // and 1.
    EXPECT_EQ(hit(8, 2), 4);
    setStep(rig, PS::EditTool, 1, 3);
    EXPECT_EQ(hit(8, 2), 1);
}

TEST(PolyStepEditor, DisplayListsEndWithMinusOneWithinTheirSize)
{
    MidiRig rig("PolyStepSequencer");
    // Every step of every lane on, odd steps shown: the fullest grid.
    StepSeqPattern p;
    // Fills all 12 lanes, though the list covers only the six in view.
    for (StepLane& l : p.lanes) {
        l.oddSteps = 1;
        for (StepRecord& s : l.steps)
            s = StepRecord{StepRecord::On, 100};
    }
    seq(rig).setPattern(0, p);
    command(rig, StepGridEditor::SelectAll);
    int bytes = 0;
    const std::vector<DisplayEntry> grid = list(rig, PS::GridListData, bytes);
    // The size of the whole buffer, not of the used part. A reader therefore has to stop at the
    // terminator and not at the end of the bytes.
    EXPECT_EQ(bytes, 28800);
    const int end = terminator(grid);
    // Six lanes of 16 columns: cell, marker, value bar and odd marker.
    EXPECT_EQ(end, 6 * 16 * 4);
    // Checks only entries before the terminator; those behind it carry no meaning here.
    for (int i = 0; i < end; ++i) {
        EXPECT_GE(grid[i].destX, 0);
        EXPECT_LT(grid[i].destX, 400);
        EXPECT_GE(grid[i].destY, 0);
        EXPECT_LT(grid[i].destY, 157);
    }

    const std::vector<DisplayEntry> selection = list(rig, PS::SelectionListData, bytes);
    EXPECT_EQ(bytes, 1200);
    // Selecting everything gives one rectangle for the whole view, not one for each lane.
    ASSERT_EQ(terminator(selection), 1);
    // Selection entries hold their rectangle in the source fields.
    EXPECT_EQ(selection[0].sourceLeft, 1);
    EXPECT_EQ(selection[0].sourceTop, 1);
    EXPECT_EQ(selection[0].sourceRight, 403);
    EXPECT_EQ(selection[0].sourceBottom, 157);

    const std::vector<DisplayEntry> playhead = list(rig, PS::PlayheadListData, bytes);
    EXPECT_EQ(bytes, 1200);
    // With nothing playing the terminator is the very first entry. While it plays, six entries
    // precede it, one for each row in view.
    EXPECT_EQ(terminator(playhead), 0) << "nothing plays";
    rig.noteOn(36);
    rig.run(2048, 256);
    EXPECT_EQ(terminator(list(rig, PS::PlayheadListData, bytes)), 6);

    // The lane named "SVW" moves the sprite column.
    const int first = grid[0].sourceLeft;
    // The length 4 counts the closing zero. The name goes to lane 4, yet the first entry of the
    // grid is the one that moves.
    ASSERT_TRUE(rig.module().setData(PS::FirstLaneName + 4, "SVW", 4));
    EXPECT_EQ(list(rig, PS::GridListData, bytes)[0].sourceLeft, first + 100);
}

TEST(PolyStepEditor, PermanentSimplifyClearsTheModulesOwnSimplify)
{
    MidiRig rig("PolyStepSequencer");
    StepSeqPattern p;
    // Step 0 of each beat, every 8th step, is loud at 120 and the even steps between are quiet at
    // 20, so simplifying has an obvious choice of what to drop.
    for (int s = 0; s < 64; s += 2)
        p.lanes[0].steps[s] = StepRecord{StepRecord::On, s % 8 == 0 ? 120 : 20};
    seq(rig).setPattern(0, p);
    rig.module().setParameter(PS::Complexity, 0.6f);
    // Lets a block pass so the module has taken up the setting before the command uses it.
    rig.process(64);
    command(rig, StepGridEditor::SimplifyNow);
    rig.process(64);
    EXPECT_TRUE(edited(rig).lanes[0].steps[0].on());
    EXPECT_FALSE(edited(rig).lanes[0].steps[2].on());
    // The dropped steps are now gone from the pattern itself, so the setting goes back to 0 and
    // does not act on what is left a second time.
    EXPECT_EQ(rig.module().getParameter(PS::Complexity), 0.0f) << "the module's own part";
}

TEST(PolyStepEditor, OddStepsMoveToEvenStepsByTheirTiming)
{
    MidiRig rig("PolyStepSequencer");
    StepSeqPattern p;
    p.lanes[0].oddSteps = 1;
    // The sign of the timing picks the neighbour: step 3 with -0.3 goes to step 2, step 5 with 0.2
    // would go to step 6, which the next step already holds.
    p.lanes[0].steps[3] = StepRecord{StepRecord::On, 90, -0.3f};
    p.lanes[0].steps[5] = StepRecord{StepRecord::On, 80, 0.2f};
    p.lanes[0].steps[6] = StepRecord{StepRecord::On, 70};
    seq(rig).setPattern(0, p);
    // This command has no payload; a null pointer with size 0 is its valid form.
    ASSERT_TRUE(rig.module().setData(PS::OddToEvenData, nullptr, 0));
    const StepLane& l = edited(rig).lanes[0];
    EXPECT_EQ(l.steps[2].velocity, 90) << "a late-leaning odd step goes back";
    EXPECT_EQ(l.steps[5].velocity, 80) << "its next step is taken";
    // A step that cannot move stays where it is, but its timing is set to 0.
    EXPECT_EQ(l.steps[5].timing, 0.0f);
    // Step 5 is still on, so the lane goes on using odd steps.
    EXPECT_EQ(l.oddSteps, 1);
}

TEST(PolyStepEditor, DraggingPastAnEdgeScrollsOneLaneOrBarAtATime)
{
    MidiRig rig("PolyStepSequencer");
    setStep(rig, PS::EditTool, 1, 3);
    command(rig, StepGridEditor::Press, 10, 10);
    // y 170 lies below the grid, which ends at 157, and scrolls the view one lane down: choice 1
    // of 7, so 1/6.
    command(rig, StepGridEditor::MoveY, 0, 170);
    EXPECT_EQ(seq(rig).getParameter(PS::ViewLane), 1.0f / 6.0f);
    command(rig, StepGridEditor::MoveY, 0, 171);
    EXPECT_EQ(seq(rig).getParameter(PS::ViewLane), 1.0f / 6.0f) << "the scroll waits its time";
    // x 420 lies right of the 400 pixels. The bar scrolls at once, although the lane scroll is
    // still waiting.
    command(rig, StepGridEditor::MoveX, 420, 0);
    EXPECT_EQ(seq(rig).getParameter(PS::ViewBar), 1.0f / 3.0f);
    command(rig, StepGridEditor::Release);
    int n = 0;
    const auto* rect = static_cast<const int32_t*>(rig.module().getData(PS::SelectionCountData, n));
    EXPECT_EQ(*rect, 1) << "the band spans both bars";
}

TEST(PolyStepEditor, AnAuditionSoundsTheLaneAtTheNextBlock)
{
    MidiRig rig("PolyStepSequencer");
    command(rig, StepGridEditor::Audition, 2);
    // Lanes run from 0 to 11, so this one must not add a note; the list below holds just one.
    command(rig, StepGridEditor::Audition, 12);
    // The audition is only noted by the command. The note comes out when a block is processed.
    rig.process(64);
    const std::vector<miditest::NoteAt> notes = rig.notes();
    ASSERT_EQ(notes.size(), 1u);
    // Keys count up from 48 for lane 0, so lane 2 is 48 + 2 = 50.
    EXPECT_EQ(notes[0].key, 50);
    EXPECT_EQ(notes[0].velocity, 100);
}

TEST(PolyStepEditor, TheControllerDisplayShowsTheBarOfEachLanesStep)
{
    MidiRig rig("PolyStepSequencer");
    load(rig, {{0, 0}, {0, 8}, {0, 40}});
    int n = 0;
    // Reads the display anew and also sets n, which the size check below uses. The answer is int32
    // values, so 160 bytes are 40 cells.
    const auto cells = [&] {
        const auto* c = static_cast<const int32_t*>(rig.module().getData(int(qvFourCC("CADs")), n));
        return std::vector<int32_t>(c, c + n / 4);
    };
    std::vector<int32_t> c = cells();
    ASSERT_EQ(n, 160);
    EXPECT_EQ(c[0], 2);
    EXPECT_EQ(c[1], 0);
    // A cell covers four steps: step 8 falls into cell 2, and cell 1, steps 4 to 7, is empty.
    EXPECT_EQ(c[2], 2);
    rig.noteOn(36);
    rig.process(64);
    c = cells();
    EXPECT_EQ(c[0], 1) << "the step playing";
    EXPECT_EQ(c[2], 2);
    for (int i = 8; i < 40; ++i)
        EXPECT_EQ(c[std::size_t(i)], 0) << i;
}

TEST(PolyStepEditor, SideRecordsMustBeWhole)
{
    MidiRig rig("PolyStepSequencer");
    // A record takes 44 bytes. 91 bytes are two records and a rest and are refused whole; the
    // first 88 of the same buffer are accepted.
    const std::vector<uint8_t> bytes(44 * 2 + 3, 0);
    EXPECT_FALSE(rig.module().setData(PS::SideRecordsData, bytes.data(), int(bytes.size())));
    EXPECT_TRUE(rig.module().setData(PS::SideRecordsData, bytes.data(), 88));
    const int32_t shortCommand[2] = {3, 30};
    EXPECT_FALSE(rig.module().setData(PS::EditCommandData, shortCommand, int(sizeof shortCommand)));
}

TEST(PolyStepEditorThreads, GesturesListsAndRandomisationWhileTheAudioThreadPlays)
{
    MidiRig rig("PolyStepSequencer");
    // Room for 65536 notes is made before the audio thread starts to record.
    rig.capture().reserve(1 << 16);
    load(rig, {{0, 0}, {0, 8}, {1, 4}, {2, 12}});
    rig.module().setParameter(PS::Latch, 1.0f);
    rig.noteOn(36);
    rig.playAlongside([&] {
        for (int i = 0; i < 200; ++i) {
            // Walks over ten columns, x 30 to 255, and toggles steps while they are being played.
            click(rig, 30 + (i % 10) * 25, 30);
            command(rig, StepGridEditor::SelectAll);
            command(rig, StepGridEditor::Press, 8, 12);
            // Ends between y 12 and 41, so the drags range from none at all to 29 pixels.
            command(rig, StepGridEditor::MoveY, 0, 12 + i % 30);
            command(rig, StepGridEditor::Release);
            if (i % 20 == 0)
                rig.module().setData(PS::RandomiseData, nullptr, 0);
            int n = 0;
            rig.module().getData(PS::PlayheadListData, n);
            rig.module().getData(int(qvFourCC("CADs")), n);
            rig.module().getData(PS::GridListData, n);
            rig.module().idle();
        }
    });
    // What the steps end up as is not checked, as the randomisations change them. The run has to
    // come through with the sequencer still playing and its edits undoable.
    EXPECT_TRUE(seq(rig).running());
    EXPECT_TRUE(model(rig).canUndo());
}

} // namespace polystepeditortest
