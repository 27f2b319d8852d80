// The chord processor's pattern models and its randomiser, on a processor in
// a patch (nothing is played unless a case says so): step cells and their
// edits, loop and bar actions, undo of gestures, variations of one base,
// the pattern set's clipboard and export, the edits that would not fit,
// and seeded randomisations.
#include "ChordTestRig.h"

#include "chord/ChordSeqModels.h"
#include "chord/ChordSeqRandomize.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace chordmodelstest {

using chord::ChordPattern;
using chord::ChordStep;
using miditest::ChordRig;
using miditest::TestStep;

// Time as the models' undo code sees it: it stands still unless a case calls later(). It is shared
// by all cases and not reset between them, so a case may rely on differences in time but not on
// its absolute value.
double g_now = 1000.0;
double testClock()
{
    return g_now;
}

// One processor in a rig with its two models, built afresh by each case. The models belong to the
// processor and are only referred to here.
struct Models
{
    // Must stay the first member: members are initialised in declaration order, and both
    // references below are fetched through data(), which uses the rig.
    ChordRig rig;
    ChordSeqPatternModel& model;
    ChordSeqMultiPatternModel& set;

    // getData hands out untyped pointers, so the type of each cast has to match the id it is
    // paired with; the compiler can't check this.
    Models()
        : model(*static_cast<ChordSeqPatternModel*>(data(ChordProcessor::PatternModelData))),
          set(*static_cast<ChordSeqMultiPatternModel*>(data(ChordProcessor::PatternSetModelData)))
    {
        model.setUndoClock(&testClock);
    }
    // Takes the const off the processor's pointer because the cases edit through it. The length
    // check is an EXPECT since ASSERT only works in functions returning void.
    void* data(int id)
    {
        int length = 0;
        void* p = const_cast<void*>(rig.module().getData(id, length));
        EXPECT_GT(length, 0);
        return p;
    }
    // Returns a reference to the processor's pattern, so a case that compares before and after an
    // edit has to copy it first.
    const ChordPattern& pattern(int n = 0) { return rig.chord().editedPattern(n); }
    void load(const std::vector<TestStep>& steps, float loopEnd = 4.0f, int n = 0)
    {
        rig.setPattern(n, miditest::chordPattern(steps, loopEnd));
    }
    /// The step (start and end times, key) of cell n.
    struct Step
    {
        // Both are times in beats from the pattern's start, while the model's cells report a
        // length. The end is -1 when the start has no matching end event.
        float start, end;
        int key, velocity;
    };
    // A cell number counts steps only, whereas the pattern stores starts and ends as separate
    // events. cellEvent finds the start event of cell n and endOf the event that closes it.
    Step step(int n)
    {
        const ChordPattern& p = pattern();
        const int i = chord::cellEvent(p, n);
        const int e = p.endOf(i);
        return {p.steps[i].time, e >= 0 ? p.steps[e].time : -1.0f, p.steps[i].key, p.steps[i].velocity};
    }
};

void later()
{
    g_now += 10.0;
}

// The loop range is given as fractions of the 16-beat pattern: the default loop of 4 beats reads 4
// / 16 = 0.25. The lane header gives the same range in beats.
TEST(ChordSeqPatternModel, AnEmptyPatternShowsNoCellsAndTheDefaultLoop)
{
    Models m;
    EXPECT_EQ(m.model.laneCount(), 1);
    EXPECT_EQ(m.model.cellCount(0), 0);
    const LaneHeader h = m.model.laneHeader(0);
    EXPECT_FLOAT_EQ(h.laneScale, 1.0f);
    EXPECT_FLOAT_EQ(h.cellStep, 0.25f);
    EXPECT_FLOAT_EQ(h.rangeStart, 0.0f);
    EXPECT_FLOAT_EQ(h.rangeEnd, 4.0f);
    EXPECT_EQ(m.model.loopRange(), (std::vector<float>{0.0f, 0.25f}));
    // The strum type is the third value of a cell, after the key's class and the velocity. A
    // property that chord cells lack gives -1, as does the play position while stopped.
    EXPECT_EQ(m.model.valueIndexOf(int(CellPropertyKind::StrumType)), 2);
    EXPECT_EQ(m.model.valueIndexOf(int(CellPropertyKind::Cutoff)), -1);
    EXPECT_EQ(m.model.playPosition(), -1.0f);
}

TEST(ChordSeqPatternModel, InsertingAStepTakesTheClassKeyAndAQuarterBeat)
{
    Models m;
    EXPECT_EQ(m.model.insertCell(0, 1.0f, 0), 0);
    ASSERT_EQ(m.model.cellCount(0), 1);
    const Models::Step s = m.step(0);
    EXPECT_EQ(s.key, 8);
    EXPECT_EQ(s.velocity, 100);
    // A new step ends 0.001 short of its quarter beat: 1.0 + 0.25 - 0.001 = 1.249.
    EXPECT_FLOAT_EQ(s.end, 1.249f);
    const PatternCell c = m.model.cell(0, 0);
    EXPECT_NEAR(c.length, 0.249f, 1e-6f);
    EXPECT_EQ(c.state, int(PatternCellState::Active));
    ASSERT_EQ(c.values.size(), 3u);
    // The values follow the order class, velocity, strum type. Class 0 stands for key 8, and
    // velocity is scaled by 127.
    EXPECT_FLOAT_EQ(c.values[0], 0.0f);
    EXPECT_FLOAT_EQ(c.values[1], 100.0f / 127.0f);
    EXPECT_FLOAT_EQ(c.values[2], 0.0f);
}

// The step covers beats 0.5 to 2.0. A start at 1.0 is inside it; 0.46 is only 0.04 ahead of it and
// still refused, while 0.44, 0.06 ahead, is accepted. At the other end 1.995 counts as free
// although the step has 0.005 beats left.
TEST(ChordSeqPatternModel, AnInsertIntoAStepOfTheSameKeyIsRefused)
{
    struct Case
    {
        float time;
        bool taken;
    };
    for (const Case c : {Case{1.0f, false}, Case{0.46f, false}, Case{1.995f, true}, Case{0.44f, true}}) {
        // A fresh processor for each case, so that an accepted insert can't get in the way of the
        // next one.
        Models m;
        m.load({{0.5f, 8, 100, 1.5f}});
        const int result = m.model.insertCell(0, c.time, 0);
        EXPECT_EQ(result >= 0, c.taken) << c.time;
        EXPECT_EQ(m.model.cellCount(0), c.taken ? 2 : 1) << c.time;
    }
}

TEST(ChordSeqPatternModel, CellEditsTable)
{
    Models m;
    m.load({{0.0f, 8, 100, 1.0f}, {4.0f, 8, 90, 1.0f}, {2.0f, 14, 80, 1.0f}}, 8.0f);
    // Cells in event order: 0 at 0 (key 8), 1 at 2 (key 14), 2 at 4 (key 8).
    EXPECT_EQ(m.model.setCellLength(0, 0, 10.0f), 0);
    EXPECT_FLOAT_EQ(m.step(0).end, 3.999f);
    // The first value carries the class index over 127, not the key: index 2 gives key 12, as
    // index 0 gives key 8.
    EXPECT_EQ(m.model.setCellValue(0, 1, 0, 2.0f / 127.0f), 1);
    EXPECT_EQ(m.step(1).key, 12);
    EXPECT_EQ(m.model.setCellValue(0, 1, 1, 64.0f / 127.0f), 1);
    EXPECT_EQ(m.step(1).velocity, 64);
    m.model.setCellValue(0, 1, 2, 1.0f);
    EXPECT_FLOAT_EQ(m.model.cell(0, 1).values[2], 1.0f);
    EXPECT_TRUE(m.model.setCellFlag(0, 2, 2, 1));
    EXPECT_EQ(m.model.cell(0, 2).state, int(PatternCellState::Muted));
    // A start can't be set on its own; -1 reports the refusal, and the step is still at 0 below.
    // Moving the whole cell is the way to change its time.
    EXPECT_EQ(m.model.setCellStart(0, 0, 1.0f), -1);
    EXPECT_EQ(m.model.moveCell(0, 0, 6.0f, 1, 0.0f), 0) << "held: nothing moves";
    EXPECT_FLOAT_EQ(m.step(0).start, 0.0f);
    // Moving the first step onto the key-8 step at 4 replaces that one.
    EXPECT_EQ(m.model.moveCell(0, 0, 4.0f, 0, 0.0f), 0);
    // Two cells remain: key 12 at beat 2 and the moved step at beat 4, which is now cell 1. Its
    // velocity of 100 tells it from the replaced step, which had 90.
    EXPECT_EQ(m.model.cellCount(0), 2);
    EXPECT_FLOAT_EQ(m.step(1).start, 4.0f);
    EXPECT_EQ(m.step(1).velocity, 100);
    // The result is -1 although the cell is deleted, so the count has to show that it worked.
    EXPECT_EQ(m.model.deleteCell(0, 0), -1);
    EXPECT_EQ(m.model.cellCount(0), 1);
}

TEST(ChordSeqPatternModel, ACellBeyondTheViewOrAPatternBeyondTheSetChangesNothing)
{
    Models m;
    m.load({{0.0f, 8, 100, 1.0f}});
    // Fills the clipboard with a real pattern, so the paste into pattern 12 below can only fail
    // because of its number.
    m.set.copyPattern(0);
    // The count is itself the first invalid cell number, which makes it the tightest test of the
    // upper bound.
    const int n = m.model.cellCount(0);
    EXPECT_EQ(m.model.setCellValue(0, n, 1, 0.1f), -1);
    EXPECT_FALSE(m.model.setCellFlag(0, n, 2, 1));
    EXPECT_EQ(m.model.setCellLength(0, -1, 2.0f), -1);
    EXPECT_EQ(m.model.moveCell(0, n, 2.0f, 0, 0.0f), -1);
    m.model.deleteCell(0, n);
    EXPECT_TRUE(m.model.cell(0, n).values.empty());
    m.set.pastePattern(12);
    m.set.clearPattern(-1);
    m.set.copyPattern(12);
    // A nonzero start value shows that a refused export writes the length instead of leaving it
    // alone.
    int length = 7;
    EXPECT_EQ(m.set.exportMidi(12, length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(m.model.cellCount(0), 1);
    EXPECT_FLOAT_EQ(m.step(0).velocity, 100);
    EXPECT_FALSE(m.model.canUndo()) << "nothing was recorded";
}

TEST(ChordSeqPatternModel, LoopEditsSnapToBeatsAndKeepABeat)
{
    Models m;
    m.load({{0.0f, 8}}, 2.5f);
    // 0.1 of 16 beats is 1.6, nearest to beat 2. That would leave half a beat before the loop's
    // end at 2.5, so the start stops at 1.5, one whole beat before it.
    m.model.setLoopStart(0.1f);
    EXPECT_FLOAT_EQ(m.pattern().loopStart, 1.5f);
    // The same rule from the other side: the end can't go below the start plus one beat, 1.5 + 1 =
    // 2.5.
    m.model.setLoopEnd(0.0f);
    EXPECT_FLOAT_EQ(m.pattern().loopEnd, 2.5f);
    // 0.5 of 16 beats is beat 8, which is a whole beat and far enough from the start to be taken
    // as it is.
    m.model.setLoopEnd(0.5f);
    EXPECT_FLOAT_EQ(m.pattern().loopEnd, 8.0f);
    EXPECT_EQ(m.model.loopRange(), (std::vector<float>{1.5f * 0.0625f, 0.5f}));
}

TEST(ChordSeqPatternModel, CopyPhraseToFourBarsRepeatsTheLoopUpToBeatSixteen)
{
    Models m;
    m.load({{0.0f, 8, 100, 1.5f}, {2.0f, 10, 100, 0.5f}}, 3.0f);
    EXPECT_EQ(m.model.performMacroAction(ChordSeqPatternModel::CopyPhraseToFourBars, 0.0f), 0);
    const ChordPattern& p = m.pattern();
    EXPECT_FLOAT_EQ(p.loopStart, 0.0f);
    EXPECT_FLOAT_EQ(p.loopEnd, 16.0f);
    // Offsets 0, 3 .. 15: key 8 at 0..15 six times, key 10 at 2..14 five
    // times (17 is past the pattern).
    std::vector<float> starts;
    for (int n = 0; n < m.model.cellCount(0); ++n)
        starts.push_back(m.step(n).start);
    // Cells are numbered in time order whatever their key, so the starts of both keys come out
    // interleaved and need no sorting.
    EXPECT_EQ(starts, (std::vector<float>{0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}));
    // The last copy of the key-8 step starts at 15 and lasts 1.5 beats, so it would run to 16.5.
    EXPECT_FLOAT_EQ(m.step(10).end, 15.9999f) << "clipped at the pattern's end";
}

TEST(ChordSeqPatternModel, ABarCopiedAndPastedLandsInTheOtherBar)
{
    Models m;
    m.load({{0.5f, 8}, {4.5f, 10, 100, 1.0f}, {5.0f, 12}}, 16.0f);
    // The argument is a bar number counted from 0. Bar 1 covers beats 4 to 8, so the steps at 4.5
    // and 5.0 are copied and the one at 0.5 is not.
    m.model.performMacroAction(ChordSeqPatternModel::CopyBar, 1.0f);
    EXPECT_EQ(m.model.barClipboardSize(), 2);
    // Bar 3 starts at beat 12, 8 beats after the copied bar: 4.5 becomes 12.5 and 5.0 becomes
    // 13.0. The three loaded steps stay, which makes five cells.
    m.model.performMacroAction(ChordSeqPatternModel::PasteBar, 3.0f);
    ASSERT_EQ(m.model.cellCount(0), 5);
    EXPECT_FLOAT_EQ(m.step(3).start, 12.5f);
    EXPECT_EQ(m.step(3).key, 10);
    EXPECT_FLOAT_EQ(m.step(4).start, 13.0f);
    // The pattern stays in time order, so its row reads back.
    chord::ChordPattern reread;
    const ChordPattern& p = m.pattern();
    EXPECT_TRUE(chord::readPatternImage(&p, p.imageBytes(), reread));
    // An action number the model doesn't know is handed back unchanged.
    EXPECT_EQ(m.model.performMacroAction(9, 0.0f), 9);
}

TEST(ChordSeqPatternModel, EditsThatWouldPassFiveHundredTwelveEventsAreRefused)
{
    Models m;
    std::vector<TestStep> steps;
    // Each step takes two events, a start and an end, so 256 steps make 512. At 0.02 beats they
    // are shorter than the 0.03125 between starts, so no two overlap.
    for (int i = 0; i < 256; ++i)
        steps.push_back({float(i) * 0.03125f, 8 + (i % 2) * 6, 100, 0.02f});
    m.load(steps, 8.0f);
    ASSERT_EQ(m.pattern().count, 512);
    // Beat 15 is well clear of the loaded steps, so only the full pattern can be the reason for
    // the refusal.
    EXPECT_EQ(m.model.insertCell(0, 15.0f, 2), -1);
    EXPECT_EQ(m.pattern().count, 512);
    // The 8-beat loop twice would take 1024 events.
    const ChordPattern before = m.pattern();
    m.model.performMacroAction(ChordSeqPatternModel::CopyPhraseToFourBars, 0.0f);
    EXPECT_EQ(std::memcmp(&before, &m.pattern(), size_t(before.imageBytes())), 0);
}

TEST(ChordSeqPatternModel, OneDragIsOneUndoStepAndRevertGoesBackToTheLoadedPattern)
{
    Models m;
    m.load({{0.0f, 8, 100, 1.0f}}, 8.0f);
    later();
    // The order matters: a new serial is opened first, then the gesture begins, and all edits up
    // to End are undone together.
    m.model.editGesture(int(EditGesturePhase::NewSerial));
    m.model.editGesture(int(EditGesturePhase::Begin));
    for (int i = 1; i <= 20; ++i) {
        m.model.setCellLength(0, 0, 1.0f + 0.1f * float(i));
        // Time moves on between the edits, so they can't be joined just for being close together;
        // only the gesture makes them one undo step.
        later();
    }
    m.model.editGesture(int(EditGesturePhase::End));
    // The last of the twenty edits asks for 1.0 + 0.1 * 20 = 3.0 beats, less the gap of 0.001.
    EXPECT_NEAR(m.step(0).end, 2.999f, 1e-4f);
    ASSERT_TRUE(m.model.canUndo());
    m.model.undo();
    EXPECT_NEAR(m.step(0).end, 1.0f, 1e-4f);
    EXPECT_FALSE(m.model.canUndo()) << "the drag was one step";
    EXPECT_TRUE(m.model.canRedo());
    m.model.redo();
    EXPECT_NEAR(m.step(0).end, 2.999f, 1e-4f);
    m.model.redo();
    EXPECT_NEAR(m.step(0).end, 2.999f, 1e-4f) << "nothing ahead: nothing changes";

    m.model.revertPattern();
    EXPECT_NEAR(m.step(0).end, 1.0f, 1e-4f);
    // A cancelled gesture puts the backup back.
    m.model.editGesture(int(EditGesturePhase::Begin));
    m.model.setCellLength(0, 0, 3.0f);
    m.model.editGesture(int(EditGesturePhase::Cancel));
    EXPECT_NEAR(m.step(0).end, 1.0f, 1e-4f);
}

TEST(ChordSeqPatternModel, RandomisationsStartFromOneBaseUntilAnEdit)
{
    Models m;
    m.load({{0.0f, 8, 100, 0.5f}, {1.0f, 10, 100, 0.5f}, {2.0f, 14, 100, 0.5f}}, 4.0f);
    m.rig.module().setParameter(ChordProcessor::RandDepth, 1.0f);
    const ChordPattern base = m.pattern();
    // The seed fixes only the first run. The second draws on from where the first stopped, and
    // both are counted as steps back from the newest.
    k7SeedRandom(11);
    m.model.randomize();
    const ChordPattern first = m.pattern();
    m.model.randomize();
    EXPECT_TRUE(m.model.inVariationSession());
    EXPECT_EQ(m.model.variationSteps(false), 2);
    EXPECT_EQ(m.model.variationSteps(true), 0);
    // Both came from the base: a seeded run from the base gives the first.
    ChordPattern again = base;
    k7SeedRandom(11);
    m.rig.chord().randomizePattern(again);
    // Would fail if a run started from the result of an earlier one, or if the model used other
    // options than the processor's own randomisation.
    EXPECT_EQ(std::memcmp(&again, &first, size_t(first.imageBytes())), 0);
    ASSERT_TRUE(m.model.previousVariation());
    EXPECT_EQ(std::memcmp(&m.pattern(), &first, size_t(first.imageBytes())), 0);
    EXPECT_TRUE(m.model.nextVariation());

    // An edit ends the run: the next randomisation starts from the edit.
    m.model.insertCell(0, 15.0f, 4);
    EXPECT_FALSE(m.model.inVariationSession());
    const ChordPattern edited = m.pattern();
    k7SeedRandom(5);
    m.model.randomize();
    // One step back, not three: the edit dropped the earlier run's variations and became the new
    // base.
    EXPECT_EQ(m.model.variationSteps(false), 1);
    ChordPattern fromEdit = edited;
    k7SeedRandom(5);
    m.rig.chord().randomizePattern(fromEdit);
    EXPECT_EQ(std::memcmp(&m.pattern(), &fromEdit, size_t(fromEdit.imageBytes())), 0);
}

TEST(ChordSeqPatternModel, RandomizeOptionsFollowTheProcessorsParameters)
{
    Models m;
    std::vector<RandomizeOption> o = m.model.randomizeOptions();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].name, "Arpeggio");
    EXPECT_EQ(o[2].name, "Strum Type");
    m.model.setRandomizeOption(2, 1.0f);
    m.model.setRandomizeOption(0, 0.0f);
    // Index 3 is past the three options; the call must pass without effect.
    m.model.setRandomizeOption(3, 1.0f);
    o = m.model.randomizeOptions();
    EXPECT_EQ(o[0].value, 0.0f);
    EXPECT_EQ(o[2].value, 1.0f);
    // The options hold no values of their own: setting one through the model writes the
    // processor's parameter.
    EXPECT_FLOAT_EQ(m.rig.module().getParameter(ChordProcessor::RandParamType), 1.0f);
    EXPECT_EQ(m.model.macroActions().size(), 3u);
}

// Listener that appends each notification code to the std::vector<int> passed as user. It is
// declared here because the case below uses it before its definition.
void count(void* user, int32_t what);

TEST(ChordSeqPatternModel, WhilePlayingTheSoundingStepIsItsPlayingCell)
{
    Models m;
    m.rig.setEntry(ChordProcessor::ChordModeParameter, 0, 3);
    m.rig.module().setParameter(ChordProcessor::HumanizeDepth, 0.0f);
    m.rig.setEntry(ChordProcessor::Sync, 3, 4);
    // Two steps a beat apart, each sounding half a beat.
    m.load({{0.0f, 8, 100, 0.5f}, {1.0f, 10, 100, 0.5f}}, 2.0f);
    std::vector<int> calls;
    m.model.addListener(&count, &calls);
    for (int key : {48, 52, 55})
        m.rig.noteOn(key);
    // A quarter of a beat into the second beat: the second step sounds.
    m.rig.run(22050 + 22050 / 4, 256);
    // Notifications are delivered from idle(), not while a block is processed, so without this
    // call the list would stay empty.
    m.rig.module().idle();
    ASSERT_TRUE(m.rig.chord().playing());
    EXPECT_FALSE(calls.empty()) << "idle told the model of the play state";
    const PlayingCells playing = m.model.playingCells(0);
    ASSERT_EQ(playing.count, 1);
    EXPECT_EQ(playing.cells[0], 1);
    // The position is a fraction of the loop, unlike loopRange, which is a fraction of 16 beats:
    // 1.25 beats into a loop of 2 gives 0.625.
    EXPECT_NEAR(m.model.playPosition(), 0.625f, 0.01f);
    // calls is destroyed before m, so the listener is removed while its vector still exists.
    m.model.removeListener(&count, &calls);
}

// Blocks are processed on one thread while the other edits, undoes, reads the play state and
// idles, as an editor would. Single results aren't checked in the loop, since they depend on how
// the threads interleave; at the end the chord must still play and notes must have come out.
TEST(ChordSeqPatternModel, EditsThroughTheModelWhileAnotherThreadPlays)
{
    Models m;
    m.rig.setEntry(ChordProcessor::ChordModeParameter, 0, 3);
    m.rig.module().setParameter(ChordProcessor::Latch, 1.0f);
    m.rig.module().setParameter(ChordProcessor::RandDepth, 0.9f);
    std::vector<TestStep> steps;
    for (int i = 0; i < 8; ++i)
        steps.push_back({0.5f * float(i), (i % 2) ? 10 : 8, 100, 0.25f});
    m.load(steps, 4.0f);
    for (int key : {48, 52, 55})
        m.rig.noteOn(key);
    m.rig.process(256);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        while (!stop.load()) {
            m.rig.process(256);
            ++blocks;
        }
    });
    for (int i = 0; i < 100; ++i) {
        k7SeedRandom(uint32_t(i + 1));
        m.model.randomize();
        // A randomisation may leave the pattern without steps, and then there is no cell 0 to
        // resize.
        if (m.model.cellCount(0) > 0)
            m.model.setCellLength(0, 0, 0.3f);
        m.model.insertCell(0, 3.9f, 2);
        if (i % 3 == 0)
            m.model.undo();
        if (i % 10 == 0)
            m.model.performMacroAction(ChordSeqPatternModel::CopyPhraseToFourBars, 0.0f);
        m.model.playingCells(0);
        m.model.playPosition();
        m.rig.module().idle();
        // Waits until at least i blocks have been processed. Without it the edits could all be
        // done before the audio thread had played much, and little would overlap.
        while (blocks.load() < i)
            std::this_thread::yield();
    }
    stop = true;
    // The thread must have ended before the notes are read below, because processing blocks is
    // what adds to them.
    audio.join();
    m.rig.module().idle();
    EXPECT_TRUE(m.rig.chord().playing());
    EXPECT_FALSE(m.rig.notes().empty());
}

// ---------------------------------------------------------------------------

void count(void* user, int32_t what)
{
    static_cast<std::vector<int>*>(user)->push_back(what);
}

TEST(ChordSeqMultiPatternModel, ClipboardSelectionListenersAndExport)
{
    Models m;
    std::vector<int> patternCalls, setCalls;
    m.model.addListener(&count, &patternCalls);
    m.set.addListener(&count, &setCalls);
    m.load({{1.0f, 8, 100, 1.0f}}, 8.0f, 2);
    int32_t n = 0;
    // The pointer is kept and read again at the end of the case: it stays valid, and the value
    // behind it changes with the selection.
    const int32_t* selected = m.set.selectedPatterns(n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(*selected, 0);
    m.set.copyPattern(2);
    m.set.pastePattern(5);
    // One step, counted as its start and end events.
    EXPECT_EQ(m.pattern(5).count, 2);
    m.set.clearPattern(5);
    EXPECT_EQ(m.pattern(5).count, 0);
    EXPECT_FLOAT_EQ(m.pattern(5).loopEnd, 8.0f) << "the loop stays";
    EXPECT_TRUE(setCalls.empty()) << "pattern edits are the pattern model's";
    EXPECT_FALSE(patternCalls.empty());
    m.set.selectionChanged();
    EXPECT_EQ(setCalls, std::vector<int>{0});
    const std::size_t before = patternCalls.size();
    m.set.contentChanged();
    EXPECT_EQ(patternCalls.size(), before);

    int32_t length = 0;
    EXPECT_EQ(m.set.exportMidi(5, length), nullptr) << "nothing to export";
    const uint8_t* image = m.set.exportMidi(2, length);
    ASSERT_NE(image, nullptr);
    // The header chunk of a MIDI file is 14 bytes long, so a longer image holds track data too.
    ASSERT_GT(length, 14);
    EXPECT_EQ(std::memcmp(image, "MThd", 4), 0);
    EXPECT_EQ(m.set.noteRecords(2, length), nullptr);
    EXPECT_STREQ(m.set.laneName(0), "");

    // Selecting presses the pattern's key at the next block; the value
    // behind the selection pointer follows.
    m.set.selectPattern(2, 0);
    m.rig.process(256);
    m.set.releasePatternSelect();
    m.rig.process(256);
    m.rig.module().idle();
    EXPECT_EQ(m.set.currentPattern(), 2);
    EXPECT_EQ(*selected, 2);
    EXPECT_EQ(m.model.currentPattern(), 2);
    EXPECT_EQ(m.model.cellCount(0), 1) << "the pattern model shows the selected pattern";
}

// ---------------------------------------------------------------------------

TEST(ChordSeqRandomize, DepthStepsAndOptions)
{
    chord::ChordSeqRandomize r;
    const std::pair<float, float> depths[] = {{0.3299f, 0.1f}, {0.33f, 0.5f}, {0.6599f, 0.5f}, {0.66f, 1.0f}};
    for (const auto& [depth, step] : depths) {
        r.setDepth(depth);
        EXPECT_FLOAT_EQ(r.depthStep(), step) << depth;
    }
    EXPECT_TRUE(r.option(chord::ChordSeqRandomize::Arpeggio));
    r.setOption(chord::ChordSeqRandomize::Velocity, 0.51f);
    EXPECT_TRUE(r.option(chord::ChordSeqRandomize::Velocity));
    r.setOption(chord::ChordSeqRandomize::Velocity, 0.5f);
    EXPECT_FALSE(r.option(chord::ChordSeqRandomize::Velocity));
    r.setOption(7, 1.0f);
    EXPECT_FALSE(r.option(7));
}

TEST(ChordSeqRandomize, LayerStepsFillSixteenBeatsWithWholeSteps)
{
    float starts[chord::ChordSeqRandomize::GroupCapacity];
    const int n = chord::ChordSeqRandomize::layerStarts(1.5f, 1, 0, starts, chord::ChordSeqRandomize::GroupCapacity);
    // 16 / 1.5 is 10.67, and only whole steps count: the tenth runs from 13.5 to 15, while an
    // eleventh would end at 16.5.
    ASSERT_EQ(n, 10);
    for (int i = 0; i < n; ++i)
        EXPECT_FLOAT_EQ(starts[i], 1.5f * float(i));
    // Every second step from phase 1: 0.5, 1.5 ... .
    EXPECT_EQ(chord::ChordSeqRandomize::layerStarts(0.25f, 2, 1, starts, 150), 31);
    // With phase 1 the first start lies one step in, at 0.25 beats.
    EXPECT_FLOAT_EQ(starts[0], 0.25f);
}

// Runs 200 seeds at each of the three depth steps. The source holds the extremes, velocities 1 and
// 127 and a key as low as 3, so clamping and unusual keys are exercised too.
TEST(ChordSeqRandomize, SeededRunsStayWithinThePatternAndRepeat)
{
    const ChordPattern source = miditest::chordPattern(
        {{0.0f, 8, 30, 0.5f}, {1.0f, 10, 127, 0.25f}, {1.5f, 3, 1, 0.5f}, {3.0f, 16, 90, 1.0f}, {6.0f, 12, 64, 1.0f}},
        8.0f);
    for (const float depth : {0.1f, 0.5f, 0.9f}) {
        chord::ChordSeqRandomize r;
        r.setDepth(depth);
        r.setOption(chord::ChordSeqRandomize::Velocity, 1.0f);
        r.setOption(chord::ChordSeqRandomize::StrumType, 1.0f);
        for (uint32_t seed = 1; seed <= 200; ++seed) {
            ChordPattern p = source;
            k7SeedRandom(seed);
            r.randomizePattern(p);
            ASSERT_LE(p.count, ChordPattern::MaxSteps);
            ASSERT_LE(chord::cellTotal(p), 5 * chord::ChordSeqRandomize::GroupCapacity);
            float previous = 0.0f;
            for (int i = 0; i < p.count; ++i) {
                const ChordStep& s = p.steps[i];
                // Equal times are allowed, but a later event may never lie before an earlier one.
                ASSERT_GE(s.time, previous) << seed;
                previous = s.time;
                if (s.isStart()) {
                    ASSERT_GE(s.velocity, 1) << seed;
                    ASSERT_LE(s.velocity, 127) << seed;
                    ASSERT_LT(s.time, r.windowEnd()) << seed;
                    ASSERT_GE(p.endOf(i), 0) << seed;
                }
            }
            ChordPattern again = source;
            // The same randomiser object is used again, so this also shows that a run leaves
            // nothing behind in it that changes the next result.
            k7SeedRandom(seed);
            r.randomizePattern(again);
            ASSERT_EQ(std::memcmp(&again, &p, size_t(p.imageBytes())), 0) << seed;
        }
    }
}

TEST(ChordSeqRandomize, TheLevelPassAloneKeepsTheStepsAndTheirTimes)
{
    chord::ChordSeqRandomize r;
    // With the arpeggio option off no steps are created or removed; only velocity and strum type
    // are left to change.
    r.setOption(chord::ChordSeqRandomize::Arpeggio, 0.0f);
    r.setOption(chord::ChordSeqRandomize::Velocity, 1.0f);
    r.setOption(chord::ChordSeqRandomize::StrumType, 1.0f);
    r.setDepth(0.1f);
    const ChordPattern source = miditest::chordPattern({{0.0f, 16, 1, 0.5f}, {1.0f, 3, 100, 0.5f}}, 4.0f);
    for (uint32_t seed = 1; seed <= 50; ++seed) {
        ChordPattern p = source;
        k7SeedRandom(seed);
        r.randomizePattern(p);
        ASSERT_EQ(p.count, source.count);
        for (int i = 0; i < p.count; ++i) {
            ASSERT_EQ(p.steps[i].time, source.steps[i].time);
            ASSERT_EQ(p.steps[i].strum, source.steps[i].strum) << "no strum changes at the lightest depth";
        }
        ASSERT_GE(p.steps[0].velocity, 1);
        // 5% of the way from 1 to 127 is 6.3, so the velocity can reach 7.3 at most, stored as 7.
        ASSERT_LE(p.steps[0].velocity, 7) << "a step of velocity 1 moves at most 5% of the way up";
    }
    // A pattern without steps is filled from the layers, within its loop.
    ChordPattern empty = miditest::chordPattern({}, 8.0f);
    // Has to be switched on again, since it is the option that creates steps.
    r.setOption(chord::ChordSeqRandomize::Arpeggio, 1.0f);
    k7SeedRandom(3);
    r.randomizePattern(empty);
    EXPECT_GT(empty.count, 0);
    EXPECT_FLOAT_EQ(r.windowEnd(), 8.0f);
}

} // namespace chordmodelstest
