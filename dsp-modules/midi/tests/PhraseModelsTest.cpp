// The phrase sequencer's pattern models and its randomiser, on a sequencer
// in a patch: note cells and their edits, gestures and undo, variations of
// one base, macro actions, the pattern set's selection, clipboard and file
// exchange, and seeded randomisations that stay within the pattern's range.
#include "PhraseTestSupport.h"

#include "phrase/PolyPhraseRandomize.h"
#include "phrase/PolyPhraseSeqModels.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace phrasemodelstest {

using miditest::MidiRig;
using phrasetest::Event;

// The undo clock's time, moved by hand so that no test depends on real time. It is shared by the
// whole namespace and is not reset between tests, so they add to it instead of setting it.
double g_now = 1000.0;
double testClock()
{
    return g_now;
}

// The order of the members matters: seq, model and set are references obtained from the rig's
// module in their initialisers, so rig must be declared, and so constructed, first.
struct Models
{
    MidiRig rig{"PolyPhraseSeq"};
    PolyPhraseSeq& seq = phrasetest::sequencer(rig);
    PolyPhraseSeqPatternModel& model = *static_cast<PolyPhraseSeqPatternModel*>(data(PolyPhraseSeq::PatternModelData));
    PolyPhraseSeqMultiPatternModel& set =
        *static_cast<PolyPhraseSeqMultiPatternModel*>(data(PolyPhraseSeq::PatternSetModelData));

    Models() { model.setUndoClock(&testClock); }
    // Runs during member initialisation and may use only rig. The const is cast away because the
    // tests edit through the models found here; the length is not needed.
    void* data(int id)
    {
        int length = 0;
        return const_cast<void*>(rig.module().getData(id, length));
    }
    // Returns the live pattern, not a copy. A test that compares before and after must copy it
    // into a PhrasePattern first, or it would compare the pattern with itself.
    const PhrasePattern& pattern(int n = 0) { return seq.bank().pattern(n); }
    // Writes the pattern without going through the model. The ASSERT leaves only this function, so
    // a failed load is reported but the calling test still runs on.
    void load(float loopEnd, const std::vector<Event>& events, int n = 0)
    {
        ASSERT_TRUE(phrasetest::setPattern(rig, n, 0.0f, loopEnd, events));
    }
};

// Compares only the first count events, since what lies behind them in the array is not part of
// the pattern. Those are compared byte by byte, so floats must match exactly, not just closely.
bool same(const PhrasePattern& a, const PhrasePattern& b)
{
    return a.count == b.count && a.loopStart == b.loopStart && a.loopEnd == b.loopEnd
           && std::memcmp(a.events, b.events, sizeof(PhraseEvent) * std::size_t(a.count)) == 0;
}

TEST(PolyPhraseSeqPatternModel, CellsShowTheNotesWithSixValues)
{
    // The loaded event fields run start, length, pitch, velocity, flags, pan, cutoff, decay. The
    // cell's six values have another order: pitch, velocity, derived pitch, cutoff, decay, pan.
    Models m;
    m.load(8.0f, {{0.0f, 1.0f, 12, 0.5f, 0, 0.25f, 0.75f, 0.6f},
                  {0.5f, 0.25f, PhraseModulation, 0.3f},
                  {1.0f, 0.5f, 24, 0.9f, PhraseMuted}});
    EXPECT_EQ(m.model.laneCount(), 1);
    ASSERT_EQ(m.model.cellCount(0), 2) << "the controller event is no cell";
    const PatternCell c = m.model.cell(0, 0);
    ASSERT_EQ(c.values.size(), 6u);
    EXPECT_FLOAT_EQ(c.values[0], 12.0f / 127.0f);
    EXPECT_FLOAT_EQ(c.values[1], 0.5f);
    EXPECT_FLOAT_EQ(c.values[2], 12.0f / 127.0f) << "no transposition, no scale";
    EXPECT_FLOAT_EQ(c.values[3], 0.75f);
    EXPECT_FLOAT_EQ(c.values[4], 0.6f);
    EXPECT_FLOAT_EQ(c.values[5], 0.25f);
    // Cell 1 is event 2, as the controller between the notes is skipped in the numbering.
    EXPECT_EQ(m.model.cell(0, 1).state, int(PatternCellState::Muted));
    EXPECT_FLOAT_EQ(m.model.cell(0, 1).start, 1.0f);
    // Pairs of a property kind and the index expected for it. Kinds 1 and 2 change places, so a
    // kind can't serve as an index into the values directly; kind 6 has no value and gives -1.
    const int kinds[][2] = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {4, 4}, {5, 5}, {6, -1}};
    for (const auto& k : kinds)
        EXPECT_EQ(m.model.valueIndexOf(k[0]), k[1]) << k[0];
    EXPECT_FLOAT_EQ(m.model.laneHeader(0).cellStep, 1.0f / 256.0f);
    // The loop comes as fractions of the sixteen beats a pattern can hold: 8 / 16 = 0.5.
    EXPECT_EQ(m.model.loopRange(), (std::vector<float>{0.0f, 0.5f}));
    EXPECT_EQ(m.model.highestKey(), 127);
    EXPECT_EQ(m.model.macroActions().size(), 8u);
    EXPECT_EQ(m.model.playPosition(), -1.0f);
}

TEST(PolyPhraseSeqPatternModel, CellEditsReachTheNoteTheCellShows)
{
    // The edits below build on each other, and each return value is the cell's index after the
    // edit. A change to one step shifts the indices the later ones rely on.
    Models m;
    m.load(8.0f, {{0.0f, 0.5f, PhraseSustain, 1.0f}, {1.0f, 1.0f, 10}, {2.0f, 1.0f, 20}});
    // Cell 0 is event 1 (after the controller).
    EXPECT_EQ(m.model.setCellValue(0, 0, int(CellPropertyKind::Level), 0.25f), 0);
    EXPECT_FLOAT_EQ(m.pattern().events[1].velocity, 0.25f);
    EXPECT_EQ(m.model.setCellValue(0, 0, int(CellPropertyKind::Pan), 0.1f), 0);
    EXPECT_FLOAT_EQ(m.pattern().events[1].pan, 0.1f);
    // The answer is the cell's index even though nothing is written, so a returned index does not
    // prove that a value changed.
    EXPECT_EQ(m.model.setCellValue(0, 1, int(CellPropertyKind::DerivedPitch), 0.9f), 1);
    EXPECT_EQ(m.pattern().events[2].pitch, 20) << "the derived pitch is not set";
    // Pitches travel as fractions of 127, so 30 / 127 is stored as pitch 30.
    EXPECT_EQ(m.model.setCellValue(0, 1, int(CellPropertyKind::Pitch), 30.0f / 127.0f), 1);
    EXPECT_EQ(m.pattern().events[2].pitch, 30);
    EXPECT_TRUE(m.model.setCellFlag(0, 1, 2, 1));
    EXPECT_EQ(m.model.cell(0, 1).state, int(PatternCellState::Muted));
    // Moving the second note before the first makes it cell 0.
    EXPECT_EQ(m.model.moveCell(0, 1, 0.5f, 0, 30.0f / 127.0f), 0);
    EXPECT_FLOAT_EQ(m.model.cell(0, 0).start, 0.5f);
    // With 1 as the fourth argument the index stays 0, although start 3.0 lies behind the other
    // note at 1.0. While a note is held, its cell keeps its number.
    EXPECT_EQ(m.model.moveCell(0, 0, 3.0f, 1, 0.0f), 0) << "held";
    // Without the hold the cells are put in order: the other note at 1.0 comes first, and this one
    // at 4.0 becomes cell 1.
    EXPECT_EQ(m.model.setCellStart(0, 0, 4.0f), 1);
    EXPECT_EQ(m.model.insertCell(0, 2.0f, 40), 1);
    // insertCell is given no velocity, so the new note gets 0.7 from the model.
    EXPECT_FLOAT_EQ(m.model.cell(0, 1).values[1], 0.7f);
    // -1 is the answer to a successful delete too, so only the cell count shows that the note
    // went.
    EXPECT_EQ(m.model.deleteCell(0, 1), -1);
    EXPECT_EQ(m.model.cellCount(0), 2);
    // Cells that do not exist change nothing.
    const PhrasePattern before = m.pattern();
    // Two cells are left, so 2 is the first index past the end. The pattern still has an event 2,
    // because the controller takes up event 0; the limit must come from the cells, not the events.
    EXPECT_EQ(m.model.setCellValue(0, 2, 2, 0.5f), -1);
    EXPECT_EQ(m.model.setCellLength(0, 2, 1.0f), -1);
    EXPECT_EQ(m.model.moveCell(0, -1, 1.0f, 0, 0.0f), -1);
    EXPECT_FALSE(m.model.setCellFlag(0, 9, 2, 1));
    m.model.deleteCell(0, 2);
    EXPECT_TRUE(same(before, m.pattern()));
}

TEST(PolyPhraseSeqPatternModel, AFullPatternTakesNoInsertAndAnswersZero)
{
    Models m;
    std::vector<Event> events;
    // Starts repeat after 64 quarter beats, which fill the 16 beats, and the pitch then goes up by
    // one. Notes of one pitch therefore touch but never overlap, and resolving overlaps can't
    // reduce the count.
    for (int i = 0; i < PhrasePattern::MaxEvents; ++i)
        events.push_back({float(i % 64) * 0.25f, 0.25f, i / 64});
    m.load(16.0f, events);
    ASSERT_EQ(m.pattern().count, PhrasePattern::MaxEvents);
    // 0 is also a valid cell index, so a caller can tell a refused insert only by the unchanged
    // count. The refusal leaves no undo step either.
    EXPECT_EQ(m.model.insertCell(0, 3.1f, 70), 0);
    EXPECT_EQ(m.pattern().count, PhrasePattern::MaxEvents);
    EXPECT_FALSE(m.model.canUndo());
}

TEST(PolyPhraseSeqPatternModel, OneDragIsOneUndoStep)
{
    Models m;
    m.load(8.0f, {{0.0f, 1.0f, 10}});
    g_now += 10.0;
    m.model.editGesture(int(EditGesturePhase::NewSerial));
    m.model.editGesture(int(EditGesturePhase::Begin));
    // The lengths run from 1.25 to 1.0 + 0.25 * 20 = 6.0. The clock moves on after each edit, so
    // it must be the gesture, not closeness in time, that joins the twenty edits into one step.
    for (int i = 1; i <= 20; ++i) {
        m.model.setCellLength(0, 0, 1.0f + 0.25f * float(i));
        g_now += 10.0;
    }
    m.model.editGesture(int(EditGesturePhase::ModelSpecific));
    m.model.editGesture(int(EditGesturePhase::End));
    EXPECT_FLOAT_EQ(m.pattern().events[0].length, 6.0f);
    ASSERT_TRUE(m.model.canUndo());
    m.model.undo();
    EXPECT_FLOAT_EQ(m.pattern().events[0].length, 1.0f);
    EXPECT_FALSE(m.model.canUndo());
    m.model.undo();
    EXPECT_FLOAT_EQ(m.pattern().events[0].length, 1.0f) << "at the ring's end nothing changes";
    m.model.redo();
    EXPECT_FLOAT_EQ(m.pattern().events[0].length, 6.0f);
    EXPECT_FALSE(m.model.canRedo());

    // A macro action is its own step; revert leaves no step behind.
    g_now += 10.0;
    // Action 2 is the octave up: pitch 10 + 12 = 22.
    EXPECT_EQ(m.model.performMacroAction(2, 0.0f), 0);
    EXPECT_EQ(m.pattern().events[0].pitch, 22);
    // There are eight actions, 0 to 7. An index past them comes back as it was given, where a
    // performed action answers 0.
    EXPECT_EQ(m.model.performMacroAction(8, 0.0f), 8);
    // The history holds three states: length 1 with pitch 10, length 6 with pitch 10, length 6
    // with pitch 22. Revert shows the loaded row again without moving the place in the history, so
    // the undo after it steps from the third state to the second.
    m.model.revertPattern();
    EXPECT_EQ(m.pattern().events[0].pitch, 10);
    EXPECT_FLOAT_EQ(m.pattern().events[0].length, 1.0f);
    m.model.undo();
    EXPECT_EQ(m.pattern().events[0].pitch, 10) << "undo goes back from the octave up to the drag";
    EXPECT_FLOAT_EQ(m.pattern().events[0].length, 6.0f);
}

TEST(PolyPhraseSeqPatternModel, RandomisationsStartFromOneBaseUntilAnEdit)
{
    Models m;
    m.load(8.0f, {{0.0f, 0.5f, 12}, {1.0f, 0.5f, 16}, {2.0f, 0.5f, 19}, {3.0f, 1.0f, 24}, {4.0f, 0.5f, 12}});
    m.rig.module().setParameter(PolyPhraseSeq::RandDepth, 0.9f);
    const PhrasePattern base = m.pattern();
    // The random generator is global, so the seed must be set right before each run that is to be
    // repeated; a draw in between would change the result.
    k7SeedRandom(21);
    m.model.randomize();
    const PhrasePattern first = m.pattern();
    m.model.randomize();
    EXPECT_EQ(m.model.variationSteps(false), 2);
    auto again = std::make_unique<PhrasePattern>(base);
    k7SeedRandom(21);
    // Replays the first variation on a copy of the base, with the same seed and the module's same
    // settings. Equality shows that the model adds nothing of its own to the result.
    m.seq.randomizePattern(*again);
    EXPECT_TRUE(same(*again, first));
    ASSERT_TRUE(m.model.previousVariation());
    EXPECT_TRUE(same(m.pattern(), first));

    // The edit below needs a cell. On an empty pattern it would change nothing, and the session
    // would not be ended by it.
    ASSERT_GT(m.model.cellCount(0), 0);
    m.model.setCellValue(0, 0, int(CellPropertyKind::Level), 0.2f);
    EXPECT_FALSE(m.model.inVariationSession());
    const PhrasePattern edited = m.pattern();
    k7SeedRandom(4);
    m.model.randomize();
    // The count starts again at 1, because the edited pattern has become the new base. The replay
    // below therefore starts from the edited copy.
    EXPECT_EQ(m.model.variationSteps(false), 1);
    *again = edited;
    k7SeedRandom(4);
    m.seq.randomizePattern(*again);
    EXPECT_TRUE(same(*again, m.pattern()));

    std::vector<RandomizeOption> o = m.model.randomizeOptions();
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0].name, "Phrase");
    EXPECT_EQ(o[0].value, 1.0f);
    m.model.setRandomizeOption(4, 1.0f);
    EXPECT_EQ(m.model.randomizeOptions()[4].value, 1.0f);
    // The options are module parameters: option 4, set through the model, is read back as the pan
    // parameter.
    EXPECT_FLOAT_EQ(m.rig.module().getParameter(PolyPhraseSeq::RandParamPan), 1.0f);
}

TEST(PolyPhraseSeqPatternModel, AtMostSixteenCellsAreListedAsPlaying)
{
    Models m;
    std::vector<Event> chord;
    // 24 notes sound at once, more than the sixteen that may be listed, and last the whole loop,
    // so they are still sounding when the cells are read.
    for (int pitch = 0; pitch < 24; ++pitch)
        chord.push_back({0.0f, 4.0f, pitch});
    m.load(4.0f, chord);
    m.rig.noteOn(36);
    m.rig.process(512);
    m.rig.module().idle();
    const PlayingCells playing = m.model.playingCells(0);
    EXPECT_GT(playing.count, 0);
    EXPECT_LE(playing.count, PolyPhraseSeqPatternModel::MostPlaying);
    EXPECT_EQ(std::size_t(playing.count), playing.cells.size());
    EXPECT_GE(m.model.playPosition(), 0.0f);
    // Let go: the phrase stops and no cell sounds.
    m.rig.noteOff(36);
    m.rig.process(512);
    m.rig.process(512);
    m.rig.module().idle();
    EXPECT_EQ(m.model.playingCells(0).count, 0);
    EXPECT_EQ(m.model.playPosition(), -1.0f);
}

TEST(PolyPhraseSeqPatternModel, EditsThroughTheModelWhileAnotherThreadPlays)
{
    Models m;
    m.rig.capture().reserve(1 << 16);
    std::vector<Event> events;
    for (int i = 0; i < 16; ++i)
        events.push_back({float(i) * 0.25f, 0.2f, 12 + (i % 5) * 2});
    m.load(4.0f, events);
    // Latch keeps the phrase running for the whole test. The key and the first block come before
    // the thread starts, so the edits meet a phrase that is already playing.
    m.rig.module().setParameter(PolyPhraseSeq::Latch, 1.0f);
    m.rig.module().setParameter(PolyPhraseSeq::RandDepth, 0.9f);
    m.rig.noteOn(36);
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
        // A randomisation may leave no note, so cell 0 is edited only if it exists.
        if (m.model.cellCount(0) > 0) {
            m.model.setCellLength(0, 0, 0.5f);
            m.model.moveCell(0, 0, 1.0f, 0, 20.0f / 127.0f);
        }
        m.model.insertCell(0, 2.5f, 30);
        if (i % 3 == 0)
            m.model.undo();
        m.model.playingCells(0);
        m.model.playPosition();
        m.rig.module().idle();
        // Holds the edits back until the audio thread has run at least i blocks. Without this the
        // loop could finish before much was played, and the edits would hardly meet any audio.
        while (blocks.load() < i)
            std::this_thread::yield();
    }
    stop = true;
    // The thread must have ended before the rig is used below, as noteStarts reads what the audio
    // blocks recorded.
    audio.join();
    m.rig.module().idle();
    EXPECT_TRUE(m.seq.running());
    EXPECT_GT(phrasetest::noteStarts(m.rig).size(), 10u);
}

// ---------------------------------------------------------------------------

void record(void* user, int32_t what)
{
    // user is the vector given to addListener, so each model's calls collect in a list of their
    // own.
    static_cast<std::vector<int>*>(user)->push_back(what);
}

TEST(PolyPhraseSeqMultiPatternModel, SelectionClipboardListenersAndFiles)
{
    Models m;
    std::vector<int> patternCalls, setCalls;
    m.model.addListener(&record, &patternCalls);
    m.set.addListener(&record, &setCalls);
    m.load(4.0f, {{0.0f, 1.0f, 12, 0.8f, 0, 0.3f, 0.6f, 0.4f}, {2.0f, 1.0f, 19}}, 1);
    m.set.copyPattern(1);
    m.set.pastePattern(4);
    EXPECT_TRUE(same(m.pattern(4), m.pattern(1)));
    m.set.clearPattern(4);
    EXPECT_EQ(m.pattern(4).count, 0);
    // Clearing removes the events but keeps the loop, here the 4 beats that came with the paste.
    EXPECT_FLOAT_EQ(m.pattern(4).loopEnd, 4.0f);
    // Patterns are numbered 0 to 11, so 12 and -1 are ignored. The empty list below also shows
    // that copying, pasting and clearing do not call the set's listener.
    m.set.copyPattern(12);
    m.set.pastePattern(-1);
    m.set.selectPattern(12, 0);
    EXPECT_TRUE(setCalls.empty());

    m.set.selectPattern(1, 0);
    EXPECT_EQ(setCalls, std::vector<int>{1});
    int32_t n = 0;
    EXPECT_EQ(*m.set.selectedPatterns(n), 1);
    EXPECT_EQ(n, 1);
    // The pattern model follows the selection: it now shows the two notes of pattern 1, not those
    // of pattern 0.
    EXPECT_EQ(m.model.cellCount(0), 2);
    // The player takes over a selection while it processes, so a block has to run before
    // currentPattern is asked.
    m.rig.process(256);
    EXPECT_EQ(m.set.currentPattern(), 1) << "the player took the selection";
    const std::size_t before = setCalls.size();
    m.model.contentChanged();
    EXPECT_EQ(setCalls.size(), before);

    int32_t length = 0;
    EXPECT_EQ(m.set.exportMidi(4, length), nullptr) << "an empty pattern exports nothing";
    EXPECT_EQ(m.set.exportMidi(12, length), nullptr);
    const uint8_t* image = m.set.exportMidi(1, length);
    ASSERT_NE(image, nullptr);
    const std::vector<uint8_t> file(image, image + length);
    int32_t bytes = 0;
    const void* records = m.set.noteRecords(1, bytes);
    ASSERT_EQ(bytes, 2 * 44);
    const std::vector<uint8_t> kept(static_cast<const uint8_t*>(records), static_cast<const uint8_t*>(records) + bytes);
    // The records must be handed over before the import, which uses them for the values the notes
    // of the file do not carry.
    m.set.setNoteRecords(kept.data(), bytes);
    // A refused import must not use up the kept records, as the next import still needs them.
    EXPECT_FALSE(m.set.importMidiData(12, file.data(), int32_t(file.size())));
    ASSERT_TRUE(m.set.importMidiData(6, file.data(), int32_t(file.size())));
    const PhrasePattern& imported = m.pattern(6);
    ASSERT_EQ(imported.count, 2);
    EXPECT_EQ(imported.events[0].pitch, 12);
    // 0.3 and 0.4 differ from the defaults for pan and decay, 0.5 and 1.0, so they can only come
    // from the records.
    EXPECT_NEAR(imported.events[0].pan, 0.3f, 1e-6f);
    EXPECT_NEAR(imported.events[0].decay, 0.4f, 1e-6f);
    EXPECT_FALSE(m.set.importMidiFile(0, "/nonexistent/phrase.mid"));
}

// ---------------------------------------------------------------------------

TEST(PolyPhraseRandomize, DepthStepsOptionsAndKey)
{
    PolyPhraseRandomize r;
    // Each limit belongs to the step above it: 0.3299 still gives 0.1, while 0.33 gives 0.5 and
    // 0.66 gives 1.0.
    const std::pair<float, float> depths[] = {{0.3299f, 0.1f}, {0.33f, 0.5f}, {0.66f, 1.0f}};
    for (const auto& [depth, step] : depths) {
        r.setDepth(depth);
        EXPECT_FLOAT_EQ(r.depthStep(), step) << depth;
    }
    // An option is on only above one half; 0.5 itself is off.
    r.setOption(PolyPhraseRandomize::Pan, 0.5f);
    EXPECT_FALSE(r.option(PolyPhraseRandomize::Pan));
    r.setOption(PolyPhraseRandomize::Pan, 0.6f);
    EXPECT_TRUE(r.option(PolyPhraseRandomize::Pan));

    // D major notes: the first scale and root that hold them all.
    std::vector<PhraseEvent> notes(4);
    // Modulo 12 these are 2, 6, 9 and 2, so the octave adds no new tone. Counted from root 2 they
    // are 0, 4 and 7, the tones that scale 2 snaps to in the next test.
    const int pitches[] = {2, 6, 9, 14};
    for (int i = 0; i < 4; ++i)
        notes[std::size_t(i)].pitch = pitches[i];
    int root = -1, scale = -1;
    PolyPhraseRandomize::detectKey(notes, root, scale);
    EXPECT_EQ(scale, 2);
    EXPECT_EQ(root, 2);
}

TEST(PolyPhraseRandomize, TheScaleSnapKeepsPitchesInTheirRange)
{
    // Every pitch stays with the chromatic scale.
    for (int p = 0; p <= 79; ++p)
        EXPECT_EQ(PolyPhraseRandomize::snapPitch(p, 5, 13), p);
    // Up first, then down.
    EXPECT_EQ(PolyPhraseRandomize::snapPitch(1, 0, 2), 0);
    // Pitch 6, one up, is not in the scale, but 4, one down, is. From 6 the step up to 7 already
    // fits.
    EXPECT_EQ(PolyPhraseRandomize::snapPitch(5, 0, 2), 4);
    EXPECT_EQ(PolyPhraseRandomize::snapPitch(6, 0, 2), 7);
    // A move up past the top folds back by an octave.
    EXPECT_EQ(PolyPhraseRandomize::snapPitch(79, 0, 0), 72);
    // The chromatic scale holds every pitch, so only the fold acts: 91 - 12 = 79, the highest
    // pitch allowed.
    EXPECT_EQ(PolyPhraseRandomize::snapPitch(91, 0, 13), 79);
}

TEST(PolyPhraseRandomize, SeededRunsStayWithinThePatternAndRepeat)
{
    auto source = std::make_unique<PhrasePattern>();
    const std::vector<uint8_t> row = phrasetest::patternRow(
        0.0f, 8.0f,
        {{0.0f, 0.5f, 60}, {0.0f, 0.5f, 64}, {0.0f, 0.5f, 67}, {1.0f, 0.25f, 72}, {1.5f, 0.25f, 79}, {2.0f, 1.0f, 0},
         {3.0f, 0.5f, 74, 0.2f}, {4.5f, 0.25f, PhrasePitchBend, 0.5f}, {5.0f, 2.0f, 76}, {6.5f, 0.5f, 3}});
    ASSERT_TRUE(phraseReadRow(row.data(), int(row.size()), *source));
    auto p = std::make_unique<PhrasePattern>();
    auto again = std::make_unique<PhrasePattern>();
    // One depth for each of the three steps: below 0.33, between the limits, and above 0.66.
    for (const float depth : {0.1f, 0.5f, 1.0f}) {
        PolyPhraseRandomize r;
        r.setDepth(depth);
        for (int o = 0; o < PolyPhraseRandomize::OptionCount; ++o)
            r.setOption(o, 1.0f);
        // Each seed starts from a fresh copy of the source, so no run builds on the one before it
        // and a failing seed can be repeated alone.
        for (uint32_t seed = 1; seed <= 200; ++seed) {
            *p = *source;
            k7SeedRandom(seed);
            r.randomizePattern(*p);
            ASSERT_LE(p->count, PhrasePattern::MaxEvents);
            int controllers = 0;
            for (int i = 0; i < p->count; ++i) {
                const PhraseEvent& e = p->events[i];
                // A controller keeps its kind in the pitch field, so the note ranges do not apply
                // to it. It still counts as the previous event when the order of the next note is
                // checked.
                if (e.isController()) {
                    ++controllers;
                    continue;
                }
                ASSERT_GE(e.pitch, 0) << seed;
                ASSERT_LE(e.pitch, PolyPhraseRandomize::HighestPitch) << seed;
                ASSERT_GE(e.velocity, 0.0f);
                ASSERT_LE(e.velocity, 1.0f);
                ASSERT_GE(e.pan, 0.0f);
                ASSERT_LE(e.pan, 1.0f);
                // The bound is the sixteen beats of a pattern, not this one's loop end at 8. The
                // small margin allows for float rounding in the sum.
                ASSERT_LE(e.start + e.length, 16.0f + 1e-4f);
                if (i > 0) {
                    ASSERT_GE(e.start, p->events[i - 1].start);
                }
            }
            ASSERT_EQ(controllers, 1) << "the bend stays";
            *again = *source;
            k7SeedRandom(seed);
            // The same randomiser runs again, so this also fails if it carries something over from
            // one run that alters the next.
            r.randomizePattern(*again);
            ASSERT_TRUE(same(*again, *p)) << seed;
        }
    }
}

} // namespace phrasemodelstest
