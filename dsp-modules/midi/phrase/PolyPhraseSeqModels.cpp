/*
 * Turns an editor's cell and pattern operations into edits of the pattern bank. The pattern model
 * rebuilds its cells from the bank's current pattern and keeps, beside them, the event index each
 * one shows; an edit looks its event up there, runs inside an undo record and converts the
 * resulting event index back to a cell. Controller events take up event indices but no cells, so
 * the two numberings differ. Undo, redo and variations write whole patterns back through the bank.
 * The pattern-set model checks indices and forwards to the bank or the player, and on a selection
 * tells both models that their content changed.
 */
#include "phrase/PolyPhraseSeqModels.h"

#include "phrase/PolyPhraseSeq.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

/// A normalised pitch value (x 127) as the pitch it stands for, within the
/// pattern's range.
int pitchOfValue(float value)
{
    // Cells hold pitch / 127 as a float, so multiplying back can land just under the integer; the
    // added 0.1 keeps truncation from losing a semitone. For example, 59.99999 becomes 60.09999
    // and gives 60. A value of 1.0 gives 127, which is clamped to 79.
    return std::clamp(int(value * 127.0f + 0.1f), 0, 79);
}

/// The randomisation switches, the sequencer's rows from RandParamReorder on.
const char* const kPhraseRandomizeOptions[] = {"Phrase", "Level", "Cutoff", "Decay", "Pan"};

} // namespace

// History and variations store patterns as raw blocks of sizeof(PhrasePattern) bytes, the history
// with one track per pattern of the bank. The scratch pattern is the buffer that undo, redo and
// the variation steps fill before the bank takes it.
PolyPhraseSeqPatternModel::PolyPhraseSeqPatternModel(PolyPhraseSeq& module)
    : OneLanePatternModel(LaneHeader{0.00390625f, 0.00390625f, 0, 0.0f, 8.0f, 0}),
      m_module(module),
      m_history(PhrasePatternBank::Patterns, int(sizeof(PhrasePattern))),
      m_variations(VariationDepth, int(sizeof(PhrasePattern))),
      m_scratch(std::make_unique<PhrasePattern>())
{
}

PolyPhraseSeqPatternModel::~PolyPhraseSeqPatternModel() = default;

PhrasePatternBank& PolyPhraseSeqPatternModel::bank()
{
    return m_module.bank();
}

int PolyPhraseSeqPatternModel::pattern()
{
    return std::clamp(m_module.currentPattern(), 0, PhrasePatternBank::Patterns - 1);
}

// Wraps an edit so that it can be undone: it closes any variation session, then hands the history
// a function that copies the pattern out, together with the edit itself. The pattern index is read
// once, so the copy stays on the same pattern even if the player switches meanwhile.
template <class Edit>
auto PolyPhraseSeqPatternModel::protocol(Edit&& edit) -> decltype(edit())
{
    endVariationSession();
    const int p = pattern();
    // The byte copy needs PhrasePattern to stay trivially copyable and to match the entry size
    // given to the history in the constructor.
    return m_history.record(
        p, [&](void* out) { std::memcpy(out, &bank().pattern(p), sizeof(PhrasePattern)); }, edit);
}

PhraseOverlaps PolyPhraseSeqPatternModel::overlaps() const
{
    // Within a gesture the editor resolves overlaps once, at its end.
    return m_gesture ? PhraseOverlaps::MarkForLater : PhraseOverlaps::ResolveNow;
}

// Uses the table left by the last fillCells and does no bounds check, so callers test validCell
// first.
int PolyPhraseSeqPatternModel::eventOf(int32_t cell)
{
    return m_cellEvents[std::size_t(cell)];
}

// Counts the notes before the event in the bank's pattern as it is now, not in the cell table,
// which may still describe the state before the edit. With note, controller, note, event 2 is cell
// 1, and event 1 gives -1.
int32_t PolyPhraseSeqPatternModel::cellOf(int event)
{
    const PhrasePattern& p = bank().pattern(pattern());
    if (event < 0 || event >= p.count || p.events[event].isController())
        return -1;
    int32_t cell = 0;
    for (int i = 0; i < event; ++i)
        cell += !p.events[i].isController();
    return cell;
}

// ---------------------------------------------------------------------------
// The view

int32_t PolyPhraseSeqPatternModel::fillCells(std::vector<PatternCell>& cells, LaneHeader& header)
{
    const PhrasePattern& p = bank().pattern(pattern());
    header = LaneHeader{0.00390625f, 0.00390625f, 0, p.loopStart, p.loopEnd, 0};
    cells.clear();
    m_cellEvents.clear();
    const int count = std::clamp<int>(p.count, 0, PhrasePattern::MaxEvents);
    for (int i = 0; i < count; ++i) {
        const PhraseEvent& e = p.events[i];
        if (e.isController())
            continue;
        PatternCell c;
        c.start = e.start;
        c.length = e.length;
        c.state = int32_t((e.flags & PhraseMuted) ? PatternCellState::Muted : PatternCellState::Active);
        // The order here is the one valueIndexOf answers with; change both together. The third
        // value is the pitch as heard after transposition and scale, next to the stored pitch in
        // the first.
        c.values = {float(e.pitch) / 127.0f, e.velocity, float(m_module.soundingPitch(e.pitch)) / 127.0f,
                    e.cutoff, e.decay, e.pan};
        cells.push_back(std::move(c));
        // Pushed in step with the cell, so that entry n of the table is always the event behind
        // cell n although controllers were skipped.
        m_cellEvents.push_back(i);
    }
    return int32_t(cells.size());
}

void PolyPhraseSeqPatternModel::fillPlayingCells(PlayingCells& playing)
{
    int32_t events[MostPlaying];
    const int n = std::min(m_module.soundingEvents(events, MostPlaying), MostPlaying);
    playing.cells.clear();
    for (int i = 0; i < n; ++i) {
        // The sounding list comes from the player and may name an event that an edit has since
        // removed or turned into another kind; cellOf answers -1 for those and they are left out.
        const int32_t c = cellOf(events[i]);
        if (c >= 0)
            playing.cells.push_back(c);
    }
    playing.count = int32_t(playing.cells.size());
}

int32_t PolyPhraseSeqPatternModel::valueIndexOf(int32_t kind)
{
    switch (CellPropertyKind(kind)) {
    case CellPropertyKind::Pitch: return 0;
    case CellPropertyKind::DerivedPitch: return 2;
    case CellPropertyKind::Level: return 1;
    case CellPropertyKind::Cutoff: return 3;
    case CellPropertyKind::Decay: return 4;
    case CellPropertyKind::Pan: return 5;
    default: return -1;
    }
}

int32_t PolyPhraseSeqPatternModel::currentPattern()
{
    return pattern();
}

float PolyPhraseSeqPatternModel::playPosition()
{
    return m_module.loopFraction();
}

std::vector<float> PolyPhraseSeqPatternModel::loopRange()
{
    const PhrasePattern& p = bank().pattern(pattern());
    // Loop bounds become fractions by dividing by 16: a loop from 0 to 8 reads 0.0 to 0.5.
    return {p.loopStart * 0.0625f, p.loopEnd * 0.0625f};
}

int32_t PolyPhraseSeqPatternModel::highestKey()
{
    return m_module.keyRange();
}

// ---------------------------------------------------------------------------
// Cell edits

int32_t PolyPhraseSeqPatternModel::setCellValue(int32_t, int32_t index, int32_t column, float value)
{
    if (!validCell(index))
        return -1;
    const int a = pattern();
    const int i = eventOf(index);
    // Used for values that leave the event order alone, so the cell index is returned as it came
    // in.
    const auto set = [&](PhraseValue which) {
        protocol([&] { bank().setValue(a, i, which, value); });
        return index;
    };
    switch (CellPropertyKind(column)) {
    case CellPropertyKind::Pitch:
        // A new pitch may reorder events or resolve overlaps, so the bank's answer, not the old
        // index, decides which cell is returned.
        return cellOf(protocol([&] { return bank().setPitch(a, i, pitchOfValue(value), overlaps()); }));
    case CellPropertyKind::Level: return set(PhraseValue::Velocity);
    case CellPropertyKind::Cutoff: return set(PhraseValue::Cutoff);
    case CellPropertyKind::Decay: return set(PhraseValue::Decay);
    case CellPropertyKind::Pan: return set(PhraseValue::Pan);
    // Columns that cannot be set, the derived pitch among them, write nothing and record no undo
    // step.
    default: endVariationSession(); return index;
    }
}

bool PolyPhraseSeqPatternModel::setCellFlag(int32_t, int32_t index, int32_t which, int32_t value)
{
    if (!validCell(index))
        return false;
    // Flag 2 is the mute switch; other flag numbers are accepted without changing the pattern.
    if (which == 2) {
        const int a = pattern();
        const int i = eventOf(index);
        protocol([&] { bank().setMuted(a, i, value != 0); });
    }
    return true;
}

int32_t PolyPhraseSeqPatternModel::setCellLength(int32_t, int32_t index, float length)
{
    if (!validCell(index))
        return -1;
    const int a = pattern();
    const int i = eventOf(index);
    return cellOf(protocol([&] { return bank().setLength(a, i, length, overlaps()); }));
}

int32_t PolyPhraseSeqPatternModel::setCellStart(int32_t, int32_t index, float start)
{
    if (!validCell(index))
        return -1;
    const int a = pattern();
    const int i = eventOf(index);
    return cellOf(protocol([&] { return bank().setStart(a, i, start, overlaps()); }));
}

int32_t PolyPhraseSeqPatternModel::moveCell(int32_t, int32_t index, float start, int32_t hold, float value)
{
    if (!validCell(index))
        return -1;
    // While hold is set the cell stays where it is and keeps its index.
    if (hold != 0) {
        endVariationSession();
        return index;
    }
    const int a = pattern();
    const int i = eventOf(index);
    // Start and pitch change in one bank call, so a drag in both directions is one edit to the
    // history.
    return cellOf(protocol([&] { return bank().moveEvent(a, i, start, pitchOfValue(value), overlaps()); }));
}

int32_t PolyPhraseSeqPatternModel::deleteCell(int32_t, int32_t index)
{
    if (validCell(index)) {
        const int a = pattern();
        const int i = eventOf(index);
        protocol([&] { bank().deleteEvent(a, i); });
    }
    return -1;
}

int32_t PolyPhraseSeqPatternModel::insertCell(int32_t, float start, int32_t value)
{
    const int a = pattern();
    // Tested before the protocol, so a full pattern gets no undo record and an open variation
    // session stays open.
    if (bank().pattern(a).count > PhrasePattern::MaxEvents - 1)
        return 0;
    // Unlike the value in setCellValue and moveCell, this is the pitch itself and not a fraction
    // of 127.
    const int pitch = std::clamp(int(value), 0, 79);
    return cellOf(protocol([&] { return bank().insertEvent(a, start, pitch, InsertVelocity, overlaps(), 0.0f); }));
}

// Between Begin and End, edits only mark their overlaps. The ModelSpecific phase is what sorts the
// events and resolves them; End merely returns later edits to immediate resolving. Cancel puts the
// snapshot from Begin back but leaves the gesture open until End.
void PolyPhraseSeqPatternModel::editGesture(int32_t phase)
{
    endVariationSession();
    const int a = pattern();
    switch (EditGesturePhase(phase)) {
    case EditGesturePhase::Begin:
        bank().takeSnapshot(a);
        m_gesture = true;
        break;
    case EditGesturePhase::Cancel: bank().restoreSnapshot(a); break;
    case EditGesturePhase::ModelSpecific: bank().sortAndResolve(a); break;
    case EditGesturePhase::End: m_gesture = false; break;
    case EditGesturePhase::NewSerial: m_history.nextSerial(); break;
    default: break;
    }
}

void PolyPhraseSeqPatternModel::setLoopStart(float fraction)
{
    endVariationSession();
    bank().setLoopStart(pattern(), fraction);
}

void PolyPhraseSeqPatternModel::setLoopEnd(float fraction)
{
    endVariationSession();
    bank().setLoopEnd(pattern(), fraction);
}

void PolyPhraseSeqPatternModel::previewNoteOn(int32_t pitch)
{
    m_module.auditionOn(pitch);
}

void PolyPhraseSeqPatternModel::previewNoteOff(int32_t)
{
    m_module.auditionOff();
}

// ---------------------------------------------------------------------------
// Macro actions

std::vector<MacroAction> PolyPhraseSeqPatternModel::macroActions()
{
    // The ids are cast straight to PhraseMacro in performMacroAction, so they must keep that
    // enum's numbering.
    return {{"Quantize phrase as grid", 0},
            {"Fix event length as grid", 1},
            {"Move 1 octave up", 2},
            {"Move 1 octave down", 3},
            {"Transpose events to minor triad", 4},
            {"Transpose events to major triad", 5},
            {"Fix phrase as current transposition", 6},
            {"Copy Phrase to 4 Bars", 7}};
}

int32_t PolyPhraseSeqPatternModel::performMacroAction(int32_t id, float)
{
    // Starts a new undo serial so that the macro is not merged with the edits just before it.
    m_history.nextSerial();
    endVariationSession();
    if (id < 0 || id >= PhraseMacroCount)
        return id;
    const int a = pattern();
    protocol([&] { return bank().performMacro(a, PhraseMacro(id)); });
    return 0;
}

void PolyPhraseSeqPatternModel::revertPattern()
{
    endVariationSession();
    bank().revert(pattern());
}

// ---------------------------------------------------------------------------
// Undo

bool PolyPhraseSeqPatternModel::canUndo()
{
    return m_history.canUndo(pattern());
}

bool PolyPhraseSeqPatternModel::canRedo()
{
    return m_history.canRedo(pattern());
}

// Writes the pattern back directly rather than through protocol, which would record the undo as a
// fresh edit. When the history has nothing to give, the bank is not touched.
void PolyPhraseSeqPatternModel::undo()
{
    endVariationSession();
    const int a = pattern();
    if (m_history.undo(a, m_scratch.get()))
        bank().setPattern(a, *m_scratch);
}

void PolyPhraseSeqPatternModel::redo()
{
    endVariationSession();
    const int a = pattern();
    if (m_history.redo(a, m_scratch.get()))
        bank().setPattern(a, *m_scratch);
}

// ---------------------------------------------------------------------------
// Variations

void PolyPhraseSeqPatternModel::randomize()
{
    // Fixed once so that the pattern read, randomised and written back is the same one. The
    // variation session is not ended here, as the edits do, because this is what feeds it.
    const int a = pattern();
    randomizeVariation(
        m_variations, m_history, a, *m_scratch, [&]() -> const PhrasePattern& { return bank().pattern(a); },
        [&](PhrasePattern& p) { m_module.randomizePattern(p); },
        [&](const PhrasePattern& p) { bank().setPattern(a, p); });
}

bool PolyPhraseSeqPatternModel::previousVariation()
{
    return stepVariation(m_variations, false, *m_scratch, [&](const PhrasePattern& p) { bank().setPattern(pattern(), p); });
}

bool PolyPhraseSeqPatternModel::nextVariation()
{
    return stepVariation(m_variations, true, *m_scratch, [&](const PhrasePattern& p) { bank().setPattern(pattern(), p); });
}

std::vector<RandomizeOption> PolyPhraseSeqPatternModel::randomizeOptions()
{
    // Option n maps to parameter RandParamReorder + n, so the labels must follow the parameter
    // order: index 2, "Cutoff", is RandParamFilter.
    return randomizeOptionRows(m_module, PolyPhraseSeq::RandParamReorder, kPhraseRandomizeOptions);
}

void PolyPhraseSeqPatternModel::setRandomizeOption(int32_t index, float value)
{
    setRandomizeOptionRow(m_module, PolyPhraseSeq::RandParamReorder, int(std::size(kPhraseRandomizeOptions)), index,
                          value);
}

int32_t PolyPhraseSeqPatternModel::variationSteps(bool forward)
{
    return m_variations.steps(forward);
}

// ---------------------------------------------------------------------------
// PolyPhraseSeqMultiPatternModel

const int32_t* PolyPhraseSeqMultiPatternModel::selectedPatterns(int32_t& count)
{
    count = 1;
    // Kept in a member because the caller receives a pointer to it; the next call overwrites the
    // value.
    m_selected = m_module.currentPattern();
    return &m_selected;
}

int32_t PolyPhraseSeqMultiPatternModel::currentPattern()
{
    return m_module.currentPattern();
}

void PolyPhraseSeqMultiPatternModel::selectPattern(int32_t index, int32_t)
{
    if (!PhrasePatternBank::isPattern(index))
        return;
    // This only asks for the switch, which the audio thread makes in its next block. Both models
    // are notified at once, since the cells shown depend on the selection too.
    m_module.selectPattern(index);
    contentChanged();
    m_module.patternModel().contentChanged();
}

void PolyPhraseSeqMultiPatternModel::releasePatternSelect()
{
    m_module.releasePatternSelect();
}

void PolyPhraseSeqMultiPatternModel::copyPattern(int32_t index)
{
    if (PhrasePatternBank::isPattern(index))
        m_module.bank().copyToClipboard(index);
}

void PolyPhraseSeqMultiPatternModel::pastePattern(int32_t index)
{
    if (PhrasePatternBank::isPattern(index))
        m_module.bank().paste(index);
}

void PolyPhraseSeqMultiPatternModel::clearPattern(int32_t index)
{
    if (PhrasePatternBank::isPattern(index))
        m_module.bank().clear(index);
}

bool PolyPhraseSeqMultiPatternModel::importMidiData(int32_t pattern, const void* image, int32_t length)
{
    if (pattern >= PhrasePatternBank::Patterns)
        return false;
    return m_module.bank().importMidi(pattern, image, length);
}

void PolyPhraseSeqMultiPatternModel::setNoteRecords(const void* records, int32_t byteCount)
{
    m_module.bank().setNoteRecords(records, byteCount);
}

bool PolyPhraseSeqMultiPatternModel::importMidiFile(int32_t pattern, const char* path)
{
    if (pattern >= PhrasePatternBank::Patterns)
        return false;
    return m_module.bank().importMidiFile(pattern, path);
}

const uint8_t* PolyPhraseSeqMultiPatternModel::exportMidi(int32_t pattern, int32_t& length)
{
    // Cleared first, so a null result always comes with a length of 0.
    length = 0;
    if (!PhrasePatternBank::isPattern(pattern))
        return nullptr;
    int n = 0;
    const uint8_t* image = m_module.bank().exportMidi(pattern, n);
    length = image ? n : 0;
    return image;
}

const void* PolyPhraseSeqMultiPatternModel::noteRecords(int32_t pattern, int32_t& byteCount)
{
    byteCount = 0;
    if (!PhrasePatternBank::isPattern(pattern))
        return nullptr;
    int n = 0;
    const void* records = m_module.bank().noteRecords(pattern, n);
    byteCount = records ? n : 0;
    return records;
}
