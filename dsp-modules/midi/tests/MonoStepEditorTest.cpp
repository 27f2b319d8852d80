// The mono step sequencer's built-in editor through the module's data
// messages: hits on the grid, the loop handles with their scroll pause,
// value drags, popup menus and their choices, the output lists and the
// drawing lists the view polls.

#include "MidiTestRig.h"

#include "step/MonoStepEditor.h"
#include "step/MonoStepPattern.h"
#include "step/MonoStepSequencer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace monostepeditortest {

using miditest::MidiRig;
using step::MonoDestinationTable;
using step::DisplayEntry;
using step::MonoListBlock;
using step::MonoStep;
using step::MonoStepLane;
using step::MonoStepPattern;
using MS = MonoStepSequencer;
using Ed = step::MonoStepEditor;

// The parameter is a reference to an array of exactly five chars, so a literal that is not four
// characters plus its terminator does not compile.
int code(const char (&c)[5])
{
    return int(qvFourCC(c));
}

// Plays the part of the view: gestures go in through setData, and the lists, menus and redraw
// counter come back through getData. Results are checked against the module's own pattern, so a
// test covers the whole path from message to stored step. The constructor loads a blank pattern
// into the first pattern row, the one pattern(0) reads back.
struct EditorRig
{
    // Pattern 1: lane 0 notes, lane 1 automation, both inactive and empty.
    EditorRig()
    {
        load(MonoStepPattern());
    }
    // ASSERT_TRUE needs a void function and returns from this helper alone. A refused row marks
    // the test as failed, but the test body carries on.
    void load(const MonoStepPattern& p)
    {
        ASSERT_TRUE(rig.module().setData(MS::FirstPatternRow, &p, int(sizeof p)));
    }
    // Packs a gesture into the message's four 32-bit words, the last one zero. In the coordinates
    // used below a step column is 26 wide and a lane row 53 high, so x = 60 is step 2 (60 / 26)
    // and y = 53 + 20 lies in the second row shown.
    void edit(int command, int x, int y)
    {
        const int32_t words[4] = {command, x, y, 0};
        ASSERT_TRUE(rig.module().setData(MS::EditData, words, int(sizeof words)));
    }
    // Hands out a reference, so a test that compares the pattern before and after an edit has to
    // take a copy first.
    const MonoStepPattern& pattern() { return rig.as<MS>()->pattern(0); }
    const MonoStepLane& lane(int l) { return pattern().lanes[l]; }
    // A running count. Tests compare differences, not absolute values, because loading a pattern
    // or earlier edits may already have moved it.
    int32_t redraws()
    {
        int length = -1;
        return *static_cast<const int32_t*>(rig.module().getData(code("redr"), length));
    }
    // Fetches a drawing list and checks its size in bytes. The function returns a value, so it can
    // use EXPECT but not ASSERT: a wrong length is reported and the pointer is still returned.
    const DisplayEntry* list(const char (&id)[5], int expectedBytes)
    {
        int length = 0;
        const void* data = rig.module().getData(code(id), length);
        EXPECT_EQ(length, expectedBytes);
        return static_cast<const DisplayEntry*>(data);
    }
    // Null means that no menu is open, so callers check the pointer before reading the block.
    const MonoListBlock* menu()
    {
        int length = -1;
        return static_cast<const MonoListBlock*>(rig.module().getData(code("menu"), length));
    }
    const MonoListBlock* selection(const char (&id)[5])
    {
        int length = 0;
        const void* data = rig.module().getData(code(id), length);
        EXPECT_EQ(length, 4104);
        return static_cast<const MonoListBlock*>(data);
    }
    // Collects names up to the first empty one, or up to the block's capacity when every slot is
    // filled. An empty name in the middle would hide those after it.
    std::vector<std::string> names(const MonoListBlock* block)
    {
        std::vector<std::string> out;
        for (int i = 0; i < MonoListBlock::Names && block->names[i][0]; ++i)
            out.emplace_back(block->names[i]);
        return out;
    }
    MidiRig rig{"MonoStepSequencer"};
};

// Counts the entries before the -1 end marker. The capacity is tested first, so a full list
// without a marker is not read past its end.
int listLength(const DisplayEntry* list, int capacity)
{
    int n = 0;
    while (n < capacity && list[n].sourceLeft != -1)
        ++n;
    return n;
}

// The toggle happens on the release, not on the press, because a press may still turn into a drag.
// One press and release counts as one redraw, although it changes both the step and the lane's
// active state.
TEST(MonoStepEditor, APressAndReleaseOnACellTogglesItsStepAndWakesTheLane)
{
    EditorRig r;
    const int drawn = r.redraws();
    const DisplayEntry* before = r.list("ele1", 28800);
    const int entries = listLength(before, Ed::DrawEntries);
    r.edit(Ed::Press, 60, 30);
    EXPECT_EQ(r.redraws(), drawn) << "a press on a cell edits nothing yet";
    r.edit(Ed::Release, 60, 30);
    EXPECT_TRUE(r.lane(0).steps[2].on());
    EXPECT_EQ(r.lane(0).active, 1);
    for (int s = 0; s < MonoStepLane::Steps; ++s)
        EXPECT_EQ(r.lane(0).steps[s].on(), s == 2) << s;
    EXPECT_EQ(r.redraws(), drawn + 1);
    // An active lane draws its loop marks and bars and step 2's glyphs.
    EXPECT_GT(listLength(r.list("ele1", 28800), Ed::DrawEntries), entries + 16);

    // A second release without a press does not toggle it back; a new
    // press and release does, and the lane with nothing on goes inactive.
    r.edit(Ed::Release, 60, 30);
    EXPECT_TRUE(r.lane(0).steps[2].on());
    r.edit(Ed::Press, 60, 30);
    r.edit(Ed::Release, 60, 30);
    EXPECT_FALSE(r.lane(0).steps[2].on());
    EXPECT_EQ(r.lane(0).active, 0);
}

// The end handle rounds to the nearest column edge by adding half a column: (420 + 13) / 26 = 16
// and (450 + 13) / 26 = 17. Once the view has turned by 16 steps, the same sum gets 16 added.
TEST(MonoStepEditor, TheEndHandleFollowsTheDragAndAScrollPausesFurtherDrags)
{
    EditorRig r;
    MonoStepPattern p;
    p.lanes[0].active = 1;
    p.lanes[0].steps[0].flags = MonoStep::On;
    p.lanes[0].loopEnd = 12;
    r.load(p);
    // Loop end 12 is drawn at x = 312, so a press three pixels to its left takes hold of the end
    // handle.
    r.edit(Ed::Press, 26 * 12 - 3, 5);
    r.edit(Ed::HandleDrag, 420, 5);
    EXPECT_EQ(r.lane(0).loopEnd, 16);
    // Past the sixteenth column: the view turns to steps 17..32 and the
    // handle stays put for half a second of playback time.
    r.edit(Ed::HandleDrag, 450, 5);
    EXPECT_EQ(r.lane(0).loopEnd, 17);
    EXPECT_FLOAT_EQ(r.rig.as<MS>()->getParameter(MS::ViewStep), 1.0f / 3.0f);
    r.edit(Ed::HandleDrag, 100, 5);
    EXPECT_EQ(r.lane(0).loopEnd, 17);
    // The pause is counted in processed frames, so the test runs the rig instead of sleeping. This
    // stops short of 22050 frames, and the 1024 that follow go past it.
    r.rig.run(22050 - 512, 512);
    r.edit(Ed::HandleDrag, 100, 5);
    EXPECT_EQ(r.lane(0).loopEnd, 17) << "still within the half second";
    r.rig.run(1024, 512);
    r.edit(Ed::HandleDrag, 100, 5);
    EXPECT_EQ(r.lane(0).loopEnd, 20) << "(100 + 13) / 26 + 16";
    // Back to the first page: (-387) / 26 + 16 = 2, and the view follows.
    r.edit(Ed::HandleDrag, -400, 5);
    EXPECT_EQ(r.lane(0).loopEnd, 2);
    EXPECT_FLOAT_EQ(r.rig.as<MS>()->getParameter(MS::ViewStep), 0.0f);
    // A release ends the pause. The start handle stays below the end.
    r.edit(Ed::Release, 0, 5);
    r.edit(Ed::Press, 2, 5);
    r.edit(Ed::HandleDrag, 26, 5);
    EXPECT_EQ(r.lane(0).loopStart, 1);
    // This is three columns along, but the loop ends at 2, so the start is held at 1 and the loop
    // keeps at least one step. The drag to -100 is held at 0 in the same way.
    r.edit(Ed::HandleDrag, 3 * 26, 5);
    EXPECT_EQ(r.lane(0).loopStart, 1);
    r.edit(Ed::HandleDrag, -100, 5);
    EXPECT_EQ(r.lane(0).loopStart, 0);
}

// Automation values move by 1/50 per pixel and velocities by half a unit per pixel, and upward is
// more in both. Values stay within -1 to 1. Velocity stops at 1, not at 0.
TEST(MonoStepEditor, ValueDragsMoveAutomationValuesAndVelocities)
{
    EditorRig r;
    MonoStepPattern p;
    p.lanes[0].active = 1;
    p.lanes[0].steps[4].flags = MonoStep::On;
    p.lanes[0].steps[4].velocity = 100;
    p.lanes[1].active = 1;
    p.lanes[1].steps[0].flags = MonoStep::On;
    p.lanes[1].steps[0].value = 0.5f;
    r.load(p);
    // A downward drag has a positive dy and lowers the value: 0.5 - 50 / 50 = -0.5, and 0.5 + 20 /
    // 50 = 0.9. The cases 100 and -50 would reach -1.5 and 1.5 and are held at the limits.
    struct Case
    {
        int dy;
        float value;
    };
    for (const Case c : {Case{50, -0.5f}, Case{100, -1.0f}, Case{-20, 0.9f}, Case{-50, 1.0f}}) {
        // Loaded again for each case so that every drag starts from 0.5 and not from the previous
        // result.
        r.load(p);
        r.edit(Ed::Press, 5, 53 + 20);
        r.edit(Ed::ValueDrag, 5, 53 + 20 + c.dy);
        EXPECT_NEAR(r.lane(1).steps[0].value, c.value, 1e-5) << c.dy;
    }
    r.edit(Ed::Press, 4 * 26 + 3, 30);
    r.edit(Ed::ValueDrag, 4 * 26 + 3, 50);
    EXPECT_EQ(r.lane(0).steps[4].velocity, 90);
    // 270 pixels below the press would take 135 off the velocity of 100, so the result is held at
    // 1.
    r.edit(Ed::ValueDrag, 4 * 26 + 3, 300);
    EXPECT_EQ(r.lane(0).steps[4].velocity, 1);
    // A step that is off takes no drag.
    r.edit(Ed::Press, 5 * 26 + 3, 30);
    // Thirty pixels up would add 15 to a step that is on. Here the default velocity of 100 has to
    // stay.
    r.edit(Ed::ValueDrag, 5 * 26 + 3, 0);
    EXPECT_EQ(r.lane(0).steps[5].velocity, 100);
}

TEST(MonoStepEditor, MenusOpenOverTheirAreasAndOnlyTheirOwnChoicesApply)
{
    EditorRig r;
    MonoStepPattern p;
    p.lanes[0].active = 1;
    p.lanes[0].steps[2].flags = MonoStep::On;
    r.load(p);
    // A point to press, the menu expected there with its size and its first and last names, and
    // the entry to choose from it.
    struct Case
    {
        int x, y;
        int menu;
        int entries;
        const char* first;
        const char* last;
        int choice;
    };
    const Case cases[] = {
        {60, 12, Ed::GateMenu, 25, "1/64", "16/4", 9},
        {60, 38, Ed::PitchMenu, 49, "+24", "-24", 27},
        {60, 45, Ed::ChordMenu, 27, "-", "Major 7b9", 26},
        {430, 5, Ed::RateMenu, 6, "1/32", "1/8T", 4},
    };
    for (const Case& c : cases) {
        r.edit(Ed::Press, c.x, c.y);
        const MonoListBlock* menu = r.menu();
        ASSERT_NE(menu, nullptr) << c.menu;
        EXPECT_EQ(menu->menuId, c.menu);
        const std::vector<std::string> names = r.names(menu);
        ASSERT_EQ(int(names.size()), c.entries) << c.menu;
        EXPECT_EQ(names.front(), c.first);
        EXPECT_EQ(names.back(), c.last);
        // A choice past the menu's entries, or from no menu, changes nothing.
        const MonoStepPattern before = r.pattern();
        // The first index past the end and a negative index are both refused. The valid choice
        // further down still has to work, so a refused one must leave the menu open.
        r.edit(Ed::MenuChoice, c.menu, c.entries);
        r.edit(Ed::MenuChoice, c.menu, -1);
        r.edit(Ed::MenuChoice, 7, 0);
        EXPECT_EQ(std::memcmp(&before, &r.pattern(), sizeof before), 0) << c.menu;
        r.edit(Ed::MenuChoice, c.menu, c.choice);
    }
    EXPECT_EQ(r.lane(0).steps[2].gate, 9);
    // The pitch list runs downward from +24, so entry 27 is 24 - 27 = -3. The gate, chord and rate
    // fields hold the entry's index itself.
    EXPECT_EQ(r.lane(0).steps[2].pitch, -3);
    EXPECT_EQ(r.lane(0).steps[2].chord, 26);
    EXPECT_EQ(r.lane(0).rate, 4);
    // A press elsewhere drops the unanswered menu.
    r.edit(Ed::Press, 60, 12);
    ASSERT_NE(r.menu(), nullptr);
    r.edit(Ed::Press, 60, 30);
    EXPECT_EQ(r.menu(), nullptr);
}

// The strip has a row for each lane while the grid shows four, and ViewLane holds the top lane
// divided by 4. The view moves just far enough to show the pressed lane: row 7 puts lane 4 on top
// (1.0), row 1 then puts lane 1 on top (0.25), and row 3 is already in view.
TEST(MonoStepEditor, TheScrollStripTurnsTheLanesShownAndTheMarkTurnsTheDirection)
{
    EditorRig r;
    MS& module = *r.rig.as<MS>();
    r.edit(Ed::Press, 460, 200); // 200 / 26.5: row 7 of the strip
    EXPECT_FLOAT_EQ(module.getParameter(MS::ViewLane), 1.0f);
    r.edit(Ed::Press, 460, 30); // row 1, above the lanes shown
    EXPECT_FLOAT_EQ(module.getParameter(MS::ViewLane), 0.25f);
    r.edit(Ed::Press, 460, 90); // row 3, already shown
    EXPECT_FLOAT_EQ(module.getParameter(MS::ViewLane), 0.25f);
    // Row 1 now shows lane 2: its direction mark.
    const int drawn = r.redraws();
    r.edit(Ed::Press, 430, 53 + 22);
    EXPECT_EQ(r.lane(2).pingPong, 1);
    EXPECT_EQ(r.redraws(), drawn + 1);
    int length = 0;
    const auto* layout = static_cast<const int32_t*>(r.rig.module().getData(code("CADi"), length));
    ASSERT_EQ(length, 20);
    EXPECT_EQ(std::vector<int32_t>(layout, layout + 5), (std::vector<int32_t>{0, 0, 1, 1, 2}));
}

TEST(MonoStepEditor, LaneAndPatternCommandsAndGesturesOutsideTheGrid)
{
    EditorRig r;
    MonoStepPattern p;
    p.lanes[0].active = 1;
    p.lanes[0].steps[1].flags = MonoStep::On;
    p.lanes[1].active = 1;
    p.lanes[1].steps[3].flags = MonoStep::On;
    r.load(p);
    const MonoStepPattern loaded = r.pattern();
    // Outside the rows, the commands and the areas: nothing changes.
    const int drawn = r.redraws();
    // The four rows shown end at y = 212, so 4 * 53 + 1 is just below them. Presses come with
    // their releases, since a press alone would not toggle a step even on a valid cell.
    for (const auto& g : std::vector<std::array<int, 3>>{
             {Ed::Press, 60, 400}, {Ed::Release, 60, 400}, {Ed::ClearLane, 0, 4 * 53 + 1},
             {Ed::ClearLane, 0, -5}, {Ed::PasteLane, 0, 9000}, {5, 60, 30}, {19, 60, 30}, {-1, 60, 30},
             {Ed::Press, -30, 30}, {Ed::Release, -30, 30}, {Ed::Press, 500, 30}, {Ed::Release, 500, 30}}) {
        r.edit(g[0], g[1], g[2]);
    }
    EXPECT_EQ(std::memcmp(&loaded, &r.pattern(), sizeof loaded), 0);
    EXPECT_EQ(r.redraws(), drawn);

    // The lane commands find their lane from y and are sent here with x = 0. A paste takes over
    // the whole lane, active state and type included, which is why all its bytes are compared.
    r.edit(Ed::CopyLane, 0, 10);
    r.edit(Ed::PasteLane, 0, 53 + 10);
    EXPECT_EQ(std::memcmp(&r.lane(0), &r.lane(1), sizeof(MonoStepLane)), 0);
    r.edit(Ed::RevertLane, 0, 53 + 10);
    EXPECT_EQ(std::memcmp(&loaded.lanes[1], &r.lane(1), sizeof(MonoStepLane)), 0);
    r.edit(Ed::CopyPattern, 0, 0);
    // The copied pattern has to survive the clear, or the paste below would have nothing to bring
    // back.
    r.edit(Ed::ClearPattern, 0, 0);
    EXPECT_EQ(r.lane(0).active, 0);
    EXPECT_FALSE(r.lane(1).steps[3].on());
    r.edit(Ed::PastePattern, 0, 0);
    EXPECT_EQ(std::memcmp(&loaded, &r.pattern(), sizeof loaded), 0);
    r.edit(Ed::ClearLane, 0, 10);
    r.edit(Ed::RevertPattern, 0, 0);
    EXPECT_EQ(std::memcmp(&loaded, &r.pattern(), sizeof loaded), 0);
}

// The digit in the ids counts lanes from one: slA2 and slB2 belong to lane 1, slB1 to lane 0. For
// the automation lane, the second list holds the parameters of the destination chosen in the
// first, and so changes with it.
TEST(MonoStepEditor, OutputListsNameDestinationsAndOctavesAndTakeOnlyTheirEntries)
{
    EditorRig r;
    using Names = std::vector<std::string>;
    EXPECT_EQ(r.names(r.selection("slA2")), (Names{"Electric Piano", "Bass Synth", "Drum Module"}));
    EXPECT_EQ(r.names(r.selection("slB2")), (Names{"Param 1", "Param 2", "Param 3", "Param 4", "Param 5"}));
    EXPECT_EQ(r.names(r.selection("slB1")), (Names{"C0", "C1", "C2", "C3", "C4", "C5"}));
    int32_t one = 1;
    ASSERT_TRUE(r.rig.module().setData(code("slA2"), &one, 4));
    EXPECT_EQ(r.selection("slA2")->selected, 1);
    EXPECT_EQ(r.names(r.selection("slB2")), (Names{"Prm 1", "Prm 2", "Prm 3"}));
    // Entries past a list are not stored.
    for (int32_t bad : {3, -1, 1000}) {
        // The message itself is accepted even when the entry is out of range, so the refusal shows
        // in the selection and not in the return value.
        ASSERT_TRUE(r.rig.module().setData(code("slA2"), &bad, 4));
        EXPECT_EQ(r.selection("slA2")->selected, 1) << bad;
    }
    int32_t four = 4;
    // Entry 4 would fit Electric Piano's five parameters, but the limit comes from the destination
    // selected now.
    r.rig.module().setData(code("slB2"), &four, 4);
    EXPECT_EQ(r.selection("slB2")->selected, 0) << "Bass Synth has three parameters";

    // Octave 3 of lane 0: All Notes Off, then the lane plays 36 keys higher.
    int32_t three = 3;
    ASSERT_TRUE(r.rig.module().setData(code("slB1"), &three, 4));
    // The All Notes Off leaves with a processed block, so one has to run before the check.
    r.rig.process(64);
    ASSERT_FALSE(r.rig.allNotesOff().empty());
    // The rig's own pattern is blank and would stay silent. The initial pattern plays key 24 for a
    // held 36, so three octaves up it is key 60.
    r.load(step::initialMonoPattern());
    r.rig.noteOn(36);
    r.rig.run(4096, 512);
    bool heard = false;
    for (const auto& n : r.rig.notes())
        heard = heard || (n.on && n.key == 24 + 36);
    EXPECT_TRUE(heard);
}

// The table is wrong on purpose: a count of 500, 9999 parameters for destination 0 and names that
// fill all 32 bytes.
TEST(MonoStepEditor, ADestinationTableIsCopiedWithItsCountsClamped)
{
    EditorRig r;
    auto table = std::make_unique<MonoDestinationTable>();
    table->count = 500;
    for (int d = 0; d < MonoDestinationTable::Max; ++d) {
        std::memset(table->names[d], 'x', 32); // no terminating zero
        table->parameterCounts[d] = d == 0 ? 9999 : 2;
    }
    std::strcpy(table->names[0], "Strings");
    std::strcpy(table->parameterNames[0][0], "Bow");
    ASSERT_TRUE(r.rig.module().setData(MS::DestinationData, table.get(), int(sizeof *table)));
    // The caller's buffer is gone; the lists come from the module's copy.
    std::memset(table.get(), 0x7f, sizeof *table);
    table.reset();
    const MonoListBlock* first = r.selection("slA2");
    EXPECT_STREQ(first->names[0], "Strings");
    // The last of the 32 bytes has to become the terminator, which leaves 31 characters.
    EXPECT_EQ(std::strlen(first->names[1]), 31u);
    const MonoListBlock* second = r.selection("slB2");
    EXPECT_STREQ(second->names[0], "Bow");
    // A short table is refused and the copy kept.
    std::vector<uint8_t> shortTable(4100, 0);
    EXPECT_FALSE(r.rig.module().setData(MS::DestinationData, shortTable.data(), int(shortTable.size())));
    EXPECT_FALSE(r.rig.module().setData(MS::DestinationData, nullptr, int(sizeof(MonoDestinationTable))));
    EXPECT_STREQ(r.selection("slA2")->names[0], "Strings");
}

// Asking for this list has a side effect: the answer is compared with the one before. -1 is an
// empty list, while -2 tells the view to keep what it has drawn.
TEST(MonoStepEditor, ThePlayheadOverlayAnswersMinusTwoWhenNothingMoved)
{
    EditorRig r;
    const DisplayEntry* idle = r.list("ele2", 1200);
    EXPECT_EQ(idle[0].sourceLeft, -1);
    r.load(step::initialMonoPattern());
    r.rig.noteOn(36);
    r.rig.process(256);
    const DisplayEntry* first = r.list("ele2", 1200);
    ASSERT_GE(first[0].sourceLeft, 0);
    EXPECT_EQ(first[0].destX, 2) << "step 0 of row 0";
    EXPECT_EQ(first[0].destY, 18);
    EXPECT_EQ(first[1].sourceLeft, -1);
    EXPECT_EQ(r.list("ele2", 1200)[0].sourceLeft, -2);
    // At 22050 frames per beat a sixteenth is about 5512 frames, so 6000 are enough to move the
    // playhead.
    r.rig.run(6000, 256);
    const DisplayEntry* moved = r.list("ele2", 1200);
    ASSERT_GE(moved[0].sourceLeft, 0);
    EXPECT_GT(moved[0].destX, 2);
}

// One thread processes blocks without a break while this one edits and polls. The order in which
// they meet differs from run to run, so the checks are limited to what holds for each of them.
TEST(MonoStepEditorThreads, GesturesAndPlayheadQuestionsWhileTheLanesPlay)
{
    EditorRig r;
    r.load(step::initialMonoPattern());
    r.rig.noteOn(36);
    r.rig.process(256);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        while (!done.load())
            r.rig.process(64);
    });
    // Gathered in a flag instead of asserted in the loop: returning early would destroy a joinable
    // std::thread, which ends the program.
    bool sane = true;
    for (int i = 0; i < 500; ++i) {
        // Toggle steps 2 and 3, drag the velocity, ask where the lanes are.
        r.edit(Ed::Press, 26 * (2 + i % 2) + 3, 30);
        r.edit(Ed::ValueDrag, 26 * (2 + i % 2) + 3, 30 + i % 40);
        r.edit(Ed::Release, 26 * (2 + i % 2) + 3, 30);
        const DisplayEntry* playhead = r.list("ele2", 1200);
        sane = sane && playhead && playhead[0].sourceLeft >= -2;
        int32_t octave = i % 6;
        r.rig.module().setData(code("slB1"), &octave, 4);
    }
    // Set before the join, since the audio loop ends on this flag alone. After the join the
    // pattern is read with no other thread running.
    done = true;
    audio.join();
    EXPECT_TRUE(sane);
    EXPECT_EQ(r.lane(0).active, 1);
}

} // namespace monostepeditortest
