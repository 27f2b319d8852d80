/*
 * Shows an editor the current drum pattern as lanes of cells, and lets it pick, copy and clear
 * patterns in the set. Reads come from two caches, one for the cells and one for the playhead: a
 * change notice only marks a cache stale, and the next read rebuilds it. An edit copies the
 * pattern, changes one step and hands the copy to the sequencer. The edits don't mark the cells
 * stale themselves, so a change shows once contentChanged has been called.
 */
#include "step/SimpleDrumSeqModels.h"

#include "step/SimpleDrumSequencer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using step::DrumLane;
using step::DrumPattern;
using step::DrumStep;

namespace {

constexpr float kDrumThird = 0.33333334f;

} // namespace

// ---------------------------------------------------------------------------
// The current pattern

void SimpleDrumSeqPatternModel::contentChanged()
{
    // Marked before the listeners are told, so one that reads cells from within its callback gets
    // the new pattern.
    m_cellsStale = true;
    m_listeners.notify(PatternModelChange::Content);
}

void SimpleDrumSeqPatternModel::playStateChanged()
{
    m_playheadStale = true;
    m_listeners.notify(PatternModelChange::PlayState);
}

void SimpleDrumSeqPatternModel::rebuildCells()
{
    m_cellsStale = false;
    const DrumPattern& p = m_seq.pattern(m_seq.currentPattern());
    const bool triplets = m_seq.triplets();
    const float h = triplets ? DrumLane::Triplet : DrumLane::Straight;
    // Triplets use the first 12 steps of a lane. Cells past the count keep old contents, and
    // validCell keeps readers away from them.
    const int count = triplets ? 12 : DrumLane::Steps;
    for (int l = 0; l < DrumPattern::Lanes; ++l) {
        LaneView& view = m_lanes[l];
        view.header = LaneHeader();
        view.header.laneScale = 1.0f;
        view.header.cellStep = h;
        view.header.laneFlag = p.lanes[l].active ? 1 : 0;
        view.cells = count;
        for (int j = 0; j < count; ++j) {
            const DrumStep& s = p.lanes[l].steps[j];
            PatternCell& c = view.cell[j];
            c.start = float(j) * h;
            c.length = h;
            c.state = s.flags & 1;
            // Levels 0, 1 and 2 become a third, two thirds and 1. A level outside that range is
            // clamped.
            c.values.assign(1, float(std::clamp(int(s.level), 0, 2) + 1) * kDrumThird);
        }
    }
}

void SimpleDrumSeqPatternModel::rebuildPlayhead()
{
    m_playheadStale = false;
    const DrumPattern& p = m_seq.pattern(m_seq.currentPattern());
    const float h = m_seq.triplets() ? DrumLane::Triplet : DrumLane::Straight;
    for (int l = 0; l < DrumPattern::Lanes; ++l) {
        PatternCell& c = m_playhead[l];
        const int step = m_seq.playheadStep(l);
        // A lane without a position gets a start of -1 and a single value of 0, so a reader finds
        // one value in either case.
        if (!m_seq.playingNow() || step < 0) {
            c = PatternCell();
            c.start = -1.0f;
            c.values.assign(1, 0.0f);
            continue;
        }
        // A position past the last step is held at the last one, which keeps the lookup below
        // inside the lane.
        const int s = std::min(step, DrumLane::Steps - 1);
        c.start = float(s) * h;
        c.length = h;
        c.state = p.lanes[l].steps[s].flags & 1;
        c.values.assign(1, 100.0f);
    }
}

LaneHeader SimpleDrumSeqPatternModel::laneHeader(int32_t lane)
{
    if (lane < 0 || lane >= DrumPattern::Lanes)
        return {};
    if (m_cellsStale)
        rebuildCells();
    return m_lanes[lane].header;
}

int32_t SimpleDrumSeqPatternModel::cellCount(int32_t lane)
{
    if (lane < 0 || lane >= DrumPattern::Lanes)
        return 0;
    if (m_cellsStale)
        rebuildCells();
    return m_lanes[lane].cells;
}

bool SimpleDrumSeqPatternModel::validCell(int32_t lane, int32_t index)
{
    // The lane is tested before cellCount is asked. That call rebuilds stale cells, so the index
    // is measured against the present grid, straight or triplet.
    return lane >= 0 && lane < DrumPattern::Lanes && index >= 0 && index < cellCount(lane);
}

PatternCell SimpleDrumSeqPatternModel::cell(int32_t lane, int32_t index)
{
    if (!validCell(lane, index))
        return {};
    return m_lanes[lane].cell[index];
}

PatternCell SimpleDrumSeqPatternModel::playheadCell(int32_t lane)
{
    if (lane < 0 || lane >= DrumPattern::Lanes)
        return {};
    if (m_playheadStale)
        rebuildPlayhead();
    return m_playhead[lane];
}

int32_t SimpleDrumSeqPatternModel::currentPattern()
{
    return m_seq.currentPattern();
}

int32_t SimpleDrumSeqPatternModel::setCellValue(int32_t lane, int32_t index, int32_t column, float value)
{
    // Rounding a value that isn't finite has no defined result, so it is refused.
    if (column != 0 || !validCell(lane, index) || !std::isfinite(value))
        return -1;
    const int p = m_seq.currentPattern();
    DrumPattern copy = m_seq.pattern(p);
    // The inverse of the value in rebuildCells: 0.66 rounds to 2 thirds and gives level 1. A value
    // of 0 would give -1 and is clamped to level 0, so no value switches a step off.
    copy.lanes[lane].steps[index].level = std::clamp(int(std::lround(value / kDrumThird)) - 1, 0, 2);
    m_seq.setPattern(p, copy);
    return 0;
}

bool SimpleDrumSeqPatternModel::setCellFlag(int32_t lane, int32_t index, int32_t which, int32_t value)
{
    if (which != 1 || !validCell(lane, index))
        return false;
    const int p = m_seq.currentPattern();
    DrumPattern copy = m_seq.pattern(p);
    DrumStep& s = copy.lanes[lane].steps[index];
    const bool on = value != 0 ? true : !s.on();
    // Only bit 0 changes; the step's other flags are kept.
    s.flags = on ? (s.flags | 1) : (s.flags & ~1);
    m_seq.setPattern(p, copy);
    return true;
}

// ---------------------------------------------------------------------------
// The pattern set

const int32_t* SimpleDrumSeqMultiPatternModel::selectedPatterns(int32_t& count)
{
    count = 0;
    const uint32_t chained = m_seq.chaining() ? m_seq.chainedPatterns() : 0u;
    for (int p = 0; p < 16; ++p) {
        if (chained & (1u << p))
            m_selected[count++] = p;
    }
    // Chaining with nothing chained also ends here, so the list has at least one entry. It is
    // overwritten by the next call.
    if (count == 0)
        m_selected[count++] = m_seq.currentPattern();
    return m_selected;
}

int32_t SimpleDrumSeqMultiPatternModel::currentPattern()
{
    return m_seq.currentPattern();
}

const char* SimpleDrumSeqMultiPatternModel::laneName(int32_t lane)
{
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    if (lane < 0 || lane >= 16)
        return "";
    // Lane 15 gives names[3] and octave 3 + 1, so "16 - D#4". The text lives in m_name and lasts
    // until the next call.
    std::snprintf(m_name, sizeof m_name, "%d - %s%d", lane + 1, names[lane % 12], 3 + lane / 12);
    return m_name;
}

void SimpleDrumSeqMultiPatternModel::selectPattern(int32_t index, int32_t modifiers)
{
    if (index < 0 || index >= 16)
        return;
    // The sequencer takes the chain request in the index itself: pattern 3 with bit 0 set is
    // passed as 19.
    m_seq.selectPattern(index + ((modifiers & 1) ? 16 : 0));
}

void SimpleDrumSeqMultiPatternModel::copyPattern(int32_t index)
{
    if (index < 0 || index >= 16)
        return;
    // The clipboard holds its own copy, so later edits to the source don't alter what is pasted.
    m_clipboard = m_seq.pattern(index);
    m_clipboardFull = true;
}

void SimpleDrumSeqMultiPatternModel::pastePattern(int32_t index)
{
    if (index < 0 || index >= 16 || !m_clipboardFull)
        return;
    m_seq.setPattern(index, m_clipboard);
}

void SimpleDrumSeqMultiPatternModel::clearPattern(int32_t index)
{
    if (index < 0 || index >= 16)
        return;
    m_seq.setPattern(index, DrumPattern());
}
