/*
 * Turns the shown chord pattern into a lane of cells, applies the edits made on that lane, and
 * passes actions on the pattern set to the processor. A cell edit ends the variation session, then
 * runs inside the undo history on a scratch copy, which goes back to the processor only if the
 * edit reports a change. Loop moves use the same copy and replace without the history. Undo, redo,
 * variations and a cancelled gesture put back a whole pattern. Edits, undo, redo and variations
 * share one scratch pattern, so one must finish before the next begins.
 */
#include "chord/ChordSeqModels.h"

#include "chord/ChordProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

using chord::ChordPattern;

namespace {

/// A normalised cell value (x 127) as the small integer it stands for.
int fromCellValue(float value)
{
    // Truncation alone would drop a value that float rounding left just short: 2.9999998 must
    // still give 3. The added 0.1 covers that and is too small to lift a true 3 to 4.
    return int(value * 127.0f + 0.1f);
}

/// The randomisation switches, the processor's rows from RandParamReorder on.
const char* const kChordRandomizeOptions[] = {"Arpeggio", "Velo", "Strum Type"};

} // namespace

// History and variation entries are raw blocks of sizeof(ChordPattern), the same size that
// protocol() copies and undo() reads back into m_scratch. The history is given the number of
// patterns because its calls are addressed by pattern index.
ChordSeqPatternModel::ChordSeqPatternModel(ChordProcessor& module)
    : OneLanePatternModel(LaneHeader{1.0f, 0.25f, 0, 0.0f, 4.0f, 0}, std::size_t(ChordPattern::MaxSteps)),
      m_module(module),
      m_history(chord::ChordPatternBank::Patterns, int(sizeof(ChordPattern))),
      m_variations(VariationDepth, int(sizeof(ChordPattern))),
      m_scratch(std::make_unique<ChordPattern>()),
      m_backup(std::make_unique<ChordPattern>())
{
}

ChordSeqPatternModel::~ChordSeqPatternModel() = default;

const ChordPattern& ChordSeqPatternModel::current() const
{
    return m_module.editedPattern(m_module.shownPattern());
}

template <class Edit>
bool ChordSeqPatternModel::change(int pattern, Edit&& edit)
{
    *m_scratch = m_module.editedPattern(pattern);
    // An edit that answers false may have touched the scratch copy; the processor's pattern is
    // still as it was, since the copy is dropped.
    if (!edit(*m_scratch))
        return false;
    m_module.replacePattern(pattern, *m_scratch);
    return true;
}

template <class Edit>
bool ChordSeqPatternModel::protocol(Edit&& edit)
{
    endVariationSession();
    const int pattern = m_module.shownPattern();
    // The pattern index is fixed before recording, so the snapshot and the edit work on the same
    // pattern. The first callback writes the current bytes, the second makes the edit and reports
    // whether anything changed. The byte copy needs ChordPattern to stay trivially copyable.
    return m_history.record(
        pattern, [&](void* out) { std::memcpy(out, &m_module.editedPattern(pattern), sizeof(ChordPattern)); },
        [&] { return change(pattern, edit); });
}

// ---------------------------------------------------------------------------
// The view

int32_t ChordSeqPatternModel::fillCells(std::vector<PatternCell>& cells, LaneHeader& header)
{
    // The cells are written in place, a step start each.
    const ChordPattern& p = current();
    header = LaneHeader{1.0f, 0.25f, 0, p.loopStart, p.loopEnd, 0};
    const int count = std::clamp<int>(p.count, 0, ChordPattern::MaxSteps);
    int k = 0;
    for (int i = 0; i < count; ++i) {
        const chord::ChordStep& s = p.steps[i];
        if (!s.isStart())
            continue;
        // Written without a bounds check: the vector must already hold an entry for each start
        // step, at most MaxSteps, the figure the constructor gives the base class.
        PatternCell& c = cells[std::size_t(k++)];
        c.start = s.time;
        // Stands when no later step has the same key: the cell then reaches to the loop end.
        c.length = p.loopEnd - s.time;
        // The first later step with the same key closes the cell, whether it is an end or a new
        // start. A start at 1.0 with its end at 1.5 gives length 0.5, and a restart at 1.25 in
        // between would cut it to 0.25.
        for (int j = i + 1; j < count; ++j) {
            if (p.steps[j].key == s.key && (p.steps[j].isEnd() || p.steps[j].isStart())) {
                c.length = p.steps[j].time - s.time;
                // A step later in the array can carry an earlier time; the cell then gets a small
                // positive length.
                if (c.length < 0.0f)
                    c.length = 0.1f;
                break;
            }
        }
        c.state = int32_t(s.muted() ? PatternCellState::Muted : PatternCellState::Active);
        // The order must match valueIndexOf() and the columns of setCellValue(), which undoes this
        // scaling. Class 3 is sent as 3/127, and strum types 0, 1 and 2 as 0, 0.5 and 1.
        c.values = {float(int(chord::stepClassOf(s.key))) / 127.0f, float(s.velocity) / 127.0f,
                    float(s.strum) * 0.5f};
    }
    return k;
}

void ChordSeqPatternModel::fillPlayingCells(PlayingCells& playing)
{
    // The buffer is opened to full size first because soundingCells() writes through a raw
    // pointer, and is then cut to the count it returned.
    playing.cells.assign(std::size_t(ChordPattern::MaxSteps), 0);
    playing.count = m_module.soundingCells(playing.cells.data(), ChordPattern::MaxSteps);
    playing.cells.resize(std::size_t(playing.count));
}

int32_t ChordSeqPatternModel::valueIndexOf(int32_t kind)
{
    switch (CellPropertyKind(kind)) {
    case CellPropertyKind::Pitch: return 0;
    case CellPropertyKind::Level: return 1;
    case CellPropertyKind::StrumType: return 2;
    default: return -1;
    }
}

int32_t ChordSeqPatternModel::currentPattern()
{
    return m_module.shownPattern();
}

float ChordSeqPatternModel::playPosition()
{
    return m_module.playFraction();
}

std::vector<float> ChordSeqPatternModel::loopRange()
{
    const ChordPattern& p = current();
    // The factor is 1/16, so the loop is given as a fraction of a span of 16: a loop end of 4
    // becomes 0.25.
    return {p.loopStart * 0.0625f, p.loopEnd * 0.0625f};
}

// ---------------------------------------------------------------------------
// Cell edits

int32_t ChordSeqPatternModel::setCellValue(int32_t, int32_t index, int32_t column, float value)
{
    if (!validCell(index))
        return -1;
    switch (column) {
    case 0:
        protocol([&](ChordPattern& p) { return chord::setCellClass(p, index, fromCellValue(value)); });
        break;
    case 1:
        protocol([&](ChordPattern& p) { return chord::setCellVelocity(p, index, fromCellValue(value)); });
        break;
    case 2:
        // Adding 0.5 rounds to the nearest type, so 0.5 gives 1 and 1.0 gives 2.
        protocol([&](ChordPattern& p) { return chord::setCellStrum(p, index, int(value * 2.0f + 0.5f)); });
        break;
    // An unknown column edits nothing, yet still ends the variation session and returns the index
    // like a real edit.
    default: endVariationSession(); break;
    }
    return index;
}

bool ChordSeqPatternModel::setCellFlag(int32_t, int32_t index, int32_t which, int32_t value)
{
    if (!validCell(index))
        return false;
    // Other flags are accepted without any effect on the pattern.
    if (which != 2) {
        endVariationSession();
        return true;
    }
    protocol([&](ChordPattern& p) { return chord::setCellMuted(p, index, value != 0); });
    return true;
}

int32_t ChordSeqPatternModel::setCellLength(int32_t, int32_t index, float length)
{
    if (!validCell(index))
        return -1;
    protocol([&](ChordPattern& p) { return chord::setCellLength(p, index, length); });
    return index;
}

int32_t ChordSeqPatternModel::setCellStart(int32_t, int32_t, float)
{
    endVariationSession();
    return -1;
}

int32_t ChordSeqPatternModel::moveCell(int32_t, int32_t index, float start, int32_t hold, float value)
{
    if (!validCell(index))
        return -1;
    endVariationSession();
    // While hold is set the pattern stays untouched and the cell keeps its index.
    if (hold != 0)
        return index;
    const int key = chord::keyOfClass(fromCellValue(value));
    protocol([&](ChordPattern& p) { return chord::moveCell(p, index, start, key); });
    return 0;
}

int32_t ChordSeqPatternModel::deleteCell(int32_t, int32_t index)
{
    if (validCell(index))
        protocol([&](ChordPattern& p) { return chord::deleteCell(p, index); });
    return -1;
}

int32_t ChordSeqPatternModel::insertCell(int32_t, float start, int32_t value)
{
    // Filled from inside the edit. A negative result also tells protocol() that nothing changed,
    // so the pattern is not replaced and the caller gets that negative value.
    int32_t cell = -1;
    const int key = chord::keyOfClass(value);
    protocol([&](ChordPattern& p) {
        cell = chord::insertCell(p, start, key);
        return cell >= 0;
    });
    return cell;
}

void ChordSeqPatternModel::editGesture(int32_t phase)
{
    endVariationSession();
    const int pattern = m_module.shownPattern();
    switch (EditGesturePhase(phase)) {
    // There is one backup, so a new Begin overwrites the last. Cancel writes it back directly,
    // without recording an undo step.
    case EditGesturePhase::Begin: *m_backup = m_module.editedPattern(pattern); break;
    case EditGesturePhase::Cancel: m_module.replacePattern(pattern, *m_backup); break;
    case EditGesturePhase::NewSerial: m_history.nextSerial(); break;
    default: break;
    }
}

void ChordSeqPatternModel::setLoopStart(float fraction)
{
    endVariationSession();
    // Goes through change() and not protocol(), so moving the loop records no undo step of its
    // own. Answering true publishes the copy even if the loop did not move.
    change(m_module.shownPattern(), [&](ChordPattern& p) {
        chord::setLoopStart(p, fraction);
        return true;
    });
}

void ChordSeqPatternModel::setLoopEnd(float fraction)
{
    endVariationSession();
    change(m_module.shownPattern(), [&](ChordPattern& p) {
        chord::setLoopEnd(p, fraction);
        return true;
    });
}

// ---------------------------------------------------------------------------
// Undo

bool ChordSeqPatternModel::canUndo()
{
    return m_history.canUndo(m_module.shownPattern());
}

bool ChordSeqPatternModel::canRedo()
{
    return m_history.canRedo(m_module.shownPattern());
}

void ChordSeqPatternModel::undo()
{
    endVariationSession();
    const int pattern = m_module.shownPattern();
    // The history writes the restored pattern into the scratch buffer, which is published only
    // when it reports success.
    if (m_history.undo(pattern, m_scratch.get()))
        m_module.replacePattern(pattern, *m_scratch);
}

void ChordSeqPatternModel::redo()
{
    endVariationSession();
    const int pattern = m_module.shownPattern();
    if (m_history.redo(pattern, m_scratch.get()))
        m_module.replacePattern(pattern, *m_scratch);
}

// ---------------------------------------------------------------------------
// Variations

void ChordSeqPatternModel::randomize()
{
    const int pattern = m_module.shownPattern();
    // Does not end the variation session here, unlike the edits, so repeated calls can add to the
    // same run. The three callbacks read the current pattern, randomise a copy and publish the
    // result.
    randomizeVariation(
        m_variations, m_history, pattern, *m_scratch, [&]() -> const ChordPattern& { return current(); },
        [&](ChordPattern& p) { m_module.randomizePattern(p); },
        [&](const ChordPattern& p) { m_module.replacePattern(pattern, p); });
}

bool ChordSeqPatternModel::previousVariation()
{
    // Publishes the chosen variation straight to the processor; the flag selects the direction,
    // false for back and true for forward.
    return stepVariation(m_variations, false, *m_scratch, [&](const ChordPattern& p) {
        m_module.replacePattern(m_module.shownPattern(), p);
    });
}

bool ChordSeqPatternModel::nextVariation()
{
    return stepVariation(m_variations, true, *m_scratch, [&](const ChordPattern& p) {
        m_module.replacePattern(m_module.shownPattern(), p);
    });
}

std::vector<RandomizeOption> ChordSeqPatternModel::randomizeOptions()
{
    // Rows and names are paired by position, so the name table must keep the order of the
    // processor's parameters from RandParamReorder on.
    return randomizeOptionRows(m_module, ChordProcessor::RandParamReorder, kChordRandomizeOptions);
}

void ChordSeqPatternModel::setRandomizeOption(int32_t index, float value)
{
    setRandomizeOptionRow(m_module, ChordProcessor::RandParamReorder, int(std::size(kChordRandomizeOptions)), index,
                          value);
}

int32_t ChordSeqPatternModel::variationSteps(bool forward)
{
    return m_variations.steps(forward);
}

// ---------------------------------------------------------------------------
// Macro actions

std::vector<MacroAction> ChordSeqPatternModel::macroActions()
{
    return {{"Copy phrase to 4 bars", CopyPhraseToFourBars}, {"Copy bar", CopyBar}, {"Paste bar", PasteBar}};
}

int32_t ChordSeqPatternModel::performMacroAction(int32_t id, float argument)
{
    // Runs before the id is looked at, so even an unknown action takes a new undo serial and ends
    // the variation session.
    m_history.nextSerial();
    endVariationSession();
    const int bar = int(argument + 0.1f);
    switch (id) {
    case CopyPhraseToFourBars: protocol([](ChordPattern& p) { return chord::copyPhraseToFourBars(p); }); return 0;
    // Copying only reads, so it needs no undo step. The clipboard belongs to the model and not to
    // a pattern, so a bar copied from one pattern can be pasted into another.
    case CopyBar: m_barClipboard = chord::copyBar(current(), bar); return 0;
    case PasteBar:
        protocol([&](ChordPattern& p) { return chord::pasteBar(p, bar, m_barClipboard); });
        return 0;
    default: return id;
    }
}

void ChordSeqPatternModel::revertPattern()
{
    const int pattern = m_module.shownPattern();
    // Runs as an ordinary edit, so the revert itself can be undone.
    protocol([&](ChordPattern& p) {
        p = m_module.storedPattern(pattern);
        return true;
    });
}

// ---------------------------------------------------------------------------
// ChordSeqMultiPatternModel

const int32_t* ChordSeqMultiPatternModel::selectedPatterns(int32_t& count)
{
    count = 1;
    m_selected = m_module.shownPattern();
    // The pointer refers to a member: it stays valid as long as the model, and its value changes
    // with the next call here or to currentPattern().
    return &m_selected;
}

int32_t ChordSeqMultiPatternModel::currentPattern()
{
    m_selected = m_module.shownPattern();
    return m_selected;
}

void ChordSeqMultiPatternModel::selectPattern(int32_t index, int32_t)
{
    // Selection is a press on the processor's audition, paired with the release in
    // releasePatternSelect().
    m_module.auditionPress(index);
}

void ChordSeqMultiPatternModel::releasePatternSelect()
{
    m_module.auditionRelease();
}

void ChordSeqMultiPatternModel::copyPattern(int32_t index)
{
    m_module.copyPattern(index);
}

void ChordSeqMultiPatternModel::pastePattern(int32_t index)
{
    m_module.pastePattern(index);
}

void ChordSeqMultiPatternModel::clearPattern(int32_t index)
{
    m_module.clearPattern(index);
}

const uint8_t* ChordSeqMultiPatternModel::exportMidi(int32_t pattern, int32_t& length)
{
    length = 0;
    // The range test must come first, because editedPattern() is called with the index right after
    // it.
    if (pattern < 0 || pattern >= chord::ChordPatternBank::Patterns
        || chord::cellTotal(m_module.editedPattern(pattern)) == 0)
        return nullptr;
    int n = 0;
    const uint8_t* image = m_module.exportPatternMidi(pattern, n);
    length = image ? n : 0;
    return image;
}
