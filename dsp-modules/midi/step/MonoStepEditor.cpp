/*
 * Turns mouse gestures into edits of a step pattern and turns the pattern into sprite lists for a
 * view to draw. A press records row, selection and starting values in members; the drags, release
 * and menu choice that follow act on that record, so a press has to come first. Commands that
 * alter the pattern set flags in the result and end with a rebuild of the drawing list, while
 * copies only fill a clipboard. The playhead overlay is a separate, smaller list that remembers
 * the last shown columns to tell whether anything moved. Destination names live in an owned table
 * that feeds the selection lists and their range checks.
 */
#include "step/MonoStepEditor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace step {

namespace {

// Indexed by a step's gate value, in the same order as kMonoGates: entry 12, "1/4", is the length
// 1.0 there. The menu row chosen is stored directly as the gate, so both tables and the sprite
// strip have to keep one order.
const char* const kGateLabels[MonoGateCount] = {
    "1/64", "1/64P", "1/64T", "1/32", "1/32P", "1/32T", "1/16", "1/16P", "1/16T", "1/8", "1/8P", "1/8T", "1/4",
    "1/4P", "1/4T", "1/2",  "1/2P",  "1/2T",  "4/4",  "5/4",   "6/4",   "7/4",  "8/4",   "12/4",  "16/4"};
// Indexed by a step's chord value, in the order of the rows of kMonoChords.
const char* const kChordNames[MonoChordCount] = {
    "-",          "Major",      "minor",      "Major 7",    "minor 7",    "Major 6",    "minor 6",
    "Major Maj7", "minor Maj7", "Aug",        "Aug 7",      "Major b5",   "minor 7b5",  "Major 7b5",
    "dim",        "dim 7",      "sus4",       "7sus4",      "sus2",       "Major 9",    "minor 9",
    "Major add9", "minor add9", "Major 6/9",  "minor 6/9",  "Major maj9", "Major 7b9"};
const char* const kRateLabels[MonoRateCount] = {"1/32", "1/32T", "1/16", "1/16T", "1/8", "1/8T"};
// The pitches +24 down to -24, zero included: 24 + 1 + 24 = 49.
constexpr int kPitchEntries = 49;
constexpr int kOctaveEntries = 6;

// The areas of a row, as offsets from its top edge (53r).
constexpr int kStripTop = 3, kStripBottom = 10;
// Both ends of these ranges are inclusive. The gate area overlaps the loop strip at offsets 6 to
// 10, where press() tests the loop handles first.
constexpr int kGateTop = 6, kGateBottom = 17;
constexpr int kToggleTop = 21, kToggleBottom = 34;
constexpr int kPitchTop = 36, kPitchBottom = 40;
constexpr int kChordTop = 43, kChordBottom = 49;
constexpr int kValueBelow = 7;
// A note lane's velocity follows a drag only from a press this close below
// the row's top edge (the toggle area and above).
constexpr int kVelocityDragReach = 38;
constexpr int kLabelLeft = 423, kLabelRight = 449;
constexpr int kRateTop = 1, kRateBottom = 17;
constexpr int kDirectionTop = 19, kDirectionBottom = 26;
constexpr int kScrollLeft = 455, kScrollRight = 467;
// Half a row height, so the 212 pixels of the four rows divide into eight cells, one per lane.
constexpr double kScrollRowHeight = 26.5;
constexpr int kGridLeft = 5;
constexpr int kLabelX = 422;
constexpr int kThumbX = 454;
// Columns 4..7 of every group of eight come from the second half of the
// sheet, this far to the right: alternate shading of the beats.
constexpr int kSecondHalf = 90;

// The sprite sheet: each glyph family a strip of equal cells.
struct SpriteStrip
{
    int left, top, width, height;
};
constexpr SpriteStrip kEmptyCell{0, 0, 24, 50};
constexpr SpriteStrip kGateGlyph{0, 60, 22, 11};
constexpr SpriteStrip kVelocityBar{0, 80, 22, 12};
constexpr SpriteStrip kSignGlyph{0, 100, 6, 5};
constexpr SpriteStrip kDigitGlyph{20, 100, 6, 5};
constexpr SpriteStrip kChordGlyph{0, 110, 22, 7};
constexpr SpriteStrip kValueCell{0, 120, 24, 50};
constexpr SpriteStrip kValueBar{30, 120, 20, 1};
constexpr SpriteStrip kRateLabel{200, 0, 27, 17};
constexpr SpriteStrip kDirectionMark{200, 20, 27, 8};
constexpr SpriteStrip kScrollThumb{200, 30, 13, 26};
constexpr SpriteStrip kLoopStart{200, 60, 4, 7};
constexpr SpriteStrip kLoopEnd{206, 60, 4, 7};
constexpr SpriteStrip kLoopBar{212, 60, 26, 7};
constexpr SpriteStrip kNoteMark{240, 0, 22, 4};
constexpr SpriteStrip kValueMark{240, 10, 14, 4};

// The index picks a cell along the strip and shift moves to the shaded half. Rate label 3, for
// example, has source left 200 + 3 * 27 = 281 and right 308. The index is not checked here, so
// callers clamp values taken from a pattern.
DisplayEntry spriteAt(const SpriteStrip& s, int index, int x, int y, int shift = 0)
{
    DisplayEntry e;
    e.sourceLeft = s.left + shift + index * s.width;
    e.sourceTop = s.top;
    e.sourceRight = e.sourceLeft + s.width;
    e.sourceBottom = s.top + s.height;
    e.destX = x;
    e.destY = y;
    return e;
}

// snprintf cuts a long name to 31 characters and always terminates it.
void putListName(MonoListBlock& block, int i, const char* name)
{
    std::snprintf(block.names[i], sizeof block.names[i], "%s", name);
}

// Names and an empty name after the last; fewer than Names keep room for it.
void endListBlock(MonoListBlock& block, int count)
{
    if (count < MonoListBlock::Names)
        block.names[count][0] = '\0';
}

int destinationCountOf(const MonoDestinationTable& t)
{
    return std::clamp(int(t.count), 0, MonoDestinationTable::Max);
}

// Gives 0 for a destination out of range, so a loop over the result never indexes the name table
// with a bad destination.
int parameterCountOf(const MonoDestinationTable& t, int destination)
{
    if (destination < 0 || destination >= destinationCountOf(t))
        return 0;
    return std::clamp(int(t.parameterCounts[destination]), 0, MonoDestinationTable::Max);
}

bool anyStepOn(const MonoStepLane& lane)
{
    for (const MonoStep& s : lane.steps)
        if (s.on())
            return true;
    return false;
}

// Appends to a fixed array and drops what does not fit. Because add() stops one short of the
// capacity, end() has a place to write even when the list is full; the capacity must be at least
// 1.
class DrawListWriter
{
public:
    DrawListWriter(DisplayEntry* entries, int capacity) : m_entries(entries), m_capacity(capacity) {}
    void add(const DisplayEntry& e)
    {
        // One place is always kept for the end entry.
        if (m_count < m_capacity - 1)
            m_entries[m_count++] = e;
    }
    void end()
    {
        // A default entry marks the end. It overwrites whatever an earlier, longer list left at
        // this place.
        m_entries[m_count] = DisplayEntry();
    }
    int count() const { return m_count; }

private:
    DisplayEntry* m_entries;
    int m_capacity;
    int m_count = 0;
};

} // namespace

MonoStepEditor::MonoStepEditor() : m_destinations(std::make_unique<MonoDestinationTable>())
{
    // Replaces the Automation type that the pattern constructor gives lanes 1 and up with the
    // lane's own default.
    for (MonoStepLane& lane : m_patternClipboard.lanes)
        lane = MonoStepLane();
    // Both lists start out as a lone end entry, so drawList() can be read before the first
    // rebuild.
    m_draw[0] = DisplayEntry();
    m_overlay[0] = DisplayEntry();
}

MonoStepEditor::~MonoStepEditor() = default;

// Parameter names are numbered from 1: the second destination gets "Prm 1" to "Prm 3".
MonoDestinationTable MonoStepEditor::builtInDestinations()
{
    MonoDestinationTable t;
    struct Entry
    {
        const char* name;
        const char* prefix;
        int count;
    };
    const Entry entries[3] = {{"Electric Piano", "Param", 5}, {"Bass Synth", "Prm", 3}, {"Drum Module", "P", 4}};
    t.count = 3;
    for (int d = 0; d < 3; ++d) {
        std::snprintf(t.names[d], sizeof t.names[d], "%s", entries[d].name);
        t.parameterCounts[d] = entries[d].count;
        for (int p = 0; p < entries[d].count; ++p)
            std::snprintf(t.parameterNames[d][p], sizeof t.parameterNames[d][p], "%s %d", entries[d].prefix, p + 1);
    }
    return t;
}

// Works on a heap copy and swaps it in last, so a refused table leaves the current one untouched.
// Bytes beyond the table's size are ignored.
bool MonoStepEditor::setDestinations(const void* table, int length)
{
    if (!table || length < int(sizeof(MonoDestinationTable)))
        return false;
    auto copy = std::make_unique<MonoDestinationTable>();
    // Copying bytes puts no alignment demand on the caller's buffer.
    std::memcpy(copy.get(), table, sizeof(MonoDestinationTable));
    copy->count = destinationCountOf(*copy);
    for (int d = 0; d < MonoDestinationTable::Max; ++d) {
        copy->parameterCounts[d] = std::clamp(int(copy->parameterCounts[d]), 0, MonoDestinationTable::Max);
        // Names are later printed with %s, which reads up to a terminator, so each one gets its
        // last byte zeroed whatever the caller supplied.
        copy->names[d][31] = '\0';
        for (auto& name : copy->parameterNames[d])
            name[31] = '\0';
    }
    m_destinations = std::move(copy);
    return true;
}

int MonoStepEditor::rowAt(int y) const
{
    // Division truncates toward zero, so without the test y = -10 would land in row 0 instead of
    // outside the grid.
    return y >= 0 ? y / RowHeight : -1;
}

// Finds the lane from the remembered row and the view passed in now, so scrolling between a press
// and its follow-up changes which lane is meant. Null when the row or the lane is outside its
// range.
MonoStepLane* MonoStepEditor::pressedLane(Target& target) const
{
    const int lane = target.viewLane + m_row;
    if (m_row < 0 || m_row >= Rows || lane < 0 || lane >= MonoStepPattern::Lanes)
        return nullptr;
    return &target.pattern.lanes[lane];
}

void MonoStepEditor::openMenu(int id)
{
    // Clears the entries of the previous menu, which may have been longer.
    m_menu = MonoListBlock();
    int count = 0;
    switch (id) {
    case GateMenu:
        for (; count < MonoGateCount; ++count)
            putListName(m_menu, count, kGateLabels[count]);
        break;
    case PitchMenu:
        for (; count < kPitchEntries; ++count) {
            // Highest pitch first: entry 0 is "+24", entry 24 is "0" and entry 48 is "-24".
            // MenuChoice inverts this with the same 24 - y.
            const int pitch = 24 - count;
            char text[8];
            std::snprintf(text, sizeof text, pitch > 0 ? "+%d" : "%d", pitch);
            putListName(m_menu, count, text);
        }
        break;
    case ChordMenu:
        for (; count < MonoChordCount; ++count)
            putListName(m_menu, count, kChordNames[count]);
        break;
    case RateMenu:
        for (; count < MonoRateCount; ++count)
            putListName(m_menu, count, kRateLabels[count]);
        break;
    default:
        return;
    }
    endListBlock(m_menu, count);
    // The id comes back as x in MenuChoice, with the chosen entry as y.
    m_menu.menuId = id;
    m_menuPending = true;
}

// Edits break out of the switch into the shared rebuild at the end; commands that refuse or change
// nothing return at once. For MenuChoice x and y are a menu id and an entry, not a position.
MonoEditResult MonoStepEditor::gesture(int command, int x, int y, Target& target)
{
    MonoEditResult result;
    MonoStepLane* lane = nullptr;
    // For commands that carry their own position: takes the row from y and stores it, so no
    // earlier press is needed. The selection stays as it was.
    const auto rowLane = [&]() -> MonoStepLane* {
        m_row = rowAt(y);
        return pressedLane(target);
    };
    switch (command) {
    case Release: {
        lane = pressedLane(target);
        // Only a press on a step's toggle or value area sets m_clicked. Handles are negative
        // selections and must not reach the steps array.
        if (lane && m_selection >= 0 && m_clicked) {
            MonoStep& s = lane->steps[m_selection];
            s.flags ^= MonoStep::On;
            // Read before the flag is recomputed: a restart is asked for only when this toggle
            // wakes a silent lane, not when one more step joins an active one.
            const bool wasActive = lane->active != 0;
            lane->active = anyStepOn(*lane) ? 1 : 0;
            result.restartLanes = !wasActive && lane->active && target.playing;
            result.changed = true;
        }
        // A second release does not toggle back.
        m_clicked = false;
        break;
    }
    case HandleDrag: {
        lane = pressedLane(target);
        if (!lane || target.dragsPaused || (m_selection != StartHandle && m_selection != EndHandle))
            return result;
        // Adding half a column rounds to the nearest column boundary: at view step 0, x = 40 gives
        // 53 / 26 = 2, while x = 38 gives 51 / 26 = 1.
        const int at = (x + 13) / ColumnWidth + target.viewStep;
        int shown = 0;
        if (m_selection == StartHandle) {
            // The loop is half-open and keeps at least one step: with the end at 16, a start
            // dragged to 20 stops at 15.
            lane->loopStart = std::max(std::min(at, int(lane->loopEnd) - 1), 0);
            shown = lane->loopStart;
        } else {
            lane->loopEnd = std::min(std::max(at, int(lane->loopStart) + 1), MonoStepLane::Steps);
            // The end is exclusive, so the step to keep in view is the one before it.
            shown = lane->loopEnd - 1;
        }
        if (shown < target.viewStep || shown >= target.viewStep + Columns) {
            // Scrolls to the page of 16 that holds the step. With view step 0, an end dragged to
            // 17 shows step 16 and the view moves to 16. Drags are paused because the same mouse
            // position now means a different step.
            result.viewStep = (shown / Columns) * Columns;
            result.pauseDrags = true;
        }
        result.restartLanes = target.playing;
        result.changed = true;
        break;
    }
    case ValueDrag: {
        lane = pressedLane(target);
        if (!lane || m_selection < 0 || !lane->active || !lane->steps[m_selection].on())
            return result;
        MonoStep& s = lane->steps[m_selection];
        if (lane->type == MonoStepLane::Automation) {
            // Measured from the press, not from the last drag, so rounding does not add up. Moving
            // 25 pixels up from 0.0 gives 0.5.
            s.value = std::clamp(m_pressValue - float(y - m_pressY) * 0.02f, -1.0f, 1.0f);
        } else if (m_pressY - RowHeight * m_row <= kVelocityDragReach) {
            // Two pixels per velocity unit. The floor of 1 keeps a drag from reaching velocity 0.
            s.velocity = std::clamp(m_pressVelocity - (y - m_pressY) / 2, 1, 127);
        }
        result.changed = true;
        break;
    }
    case Press:
        press(x, y, target, result);
        return result;
    case ClearLane:
    case CopyLane:
    case PasteLane:
    case RevertLane: {
        // These take the lane under y. A copy returns before the changed flag is set; a revert
        // uses the lane's index in the pattern to find its saved counterpart.
        lane = rowLane();
        if (!lane)
            return result;
        if (command == ClearLane) {
            for (MonoStep& s : lane->steps)
                s = MonoStep();
        } else if (command == CopyLane) {
            m_laneClipboard = *lane;
            return result;
        } else if (command == PasteLane) {
            *lane = m_laneClipboard;
        } else {
            *lane = target.saved.lanes[lane - target.pattern.lanes];
        }
        result.changed = true;
        break;
    }
    case ClearPattern:
        // Steps and activity are reset; rate, direction, loop and type stay.
        for (MonoStepLane& l : target.pattern.lanes) {
            l.active = 0;
            for (MonoStep& s : l.steps)
                s = MonoStep();
        }
        result.changed = true;
        break;
    case CopyPattern:
        m_patternClipboard = target.pattern;
        return result;
    case PastePattern:
        target.pattern = m_patternClipboard;
        result.changed = true;
        break;
    case RevertPattern:
        target.pattern = target.saved;
        result.changed = true;
        break;
    case MenuChoice: {
        lane = pressedLane(target);
        // In the order of the Menu enum, since x indexes it.
        const int menuSizes[MenuCount] = {MonoGateCount, kPitchEntries, MonoChordCount, MonoRateCount};
        // Only a choice from a menu that exists, within its entries, on
        // what the last press selected.
        if (!lane || x < 0 || x >= MenuCount || y < 0 || y >= menuSizes[x])
            return result;
        // The rate belongs to the whole lane, and a press on its label leaves no step selected, so
        // this comes before the selection test.
        if (x == RateMenu) {
            lane->rate = y;
            result.restartLanes = target.playing;
        } else {
            if (m_selection < 0)
                return result;
            MonoStep& s = lane->steps[m_selection];
            if (x == GateMenu)
                s.gate = y;
            else if (x == PitchMenu)
                s.pitch = 24 - y;
            else
                s.chord = y;
        }
        result.changed = true;
        break;
    }
    default:
        // Unknown commands and 4..9 change nothing.
        return result;
    }
    if (result.changed) {
        // When the gesture scrolls, the list is built for the new view at once, so it matches the
        // view step returned with it.
        const int viewStep = result.viewStep >= 0 ? result.viewStep : target.viewStep;
        rebuild(target.pattern, viewStep, target.viewLane);
        result.redrawn = true;
    }
    return result;
}

// Records what later gestures act on, and either opens a menu, flips the direction or asks for a
// scroll. No step is edited here.
void MonoStepEditor::press(int x, int y, Target& target, MonoEditResult& result)
{
    // Earlier state is dropped before any test can return, so a press outside the areas leaves
    // nothing for a later drag, release or choice to act on.
    m_menuPending = false;
    m_row = rowAt(y);
    m_selection = NoSelection;
    m_pressY = y;
    m_clicked = false;
    MonoStepLane* lane = pressedLane(target);
    if (!lane)
        return;
    // Height within the row, which the area constants are compared with.
    const int in = y - RowHeight * m_row;
    if (x >= kLabelLeft && x <= kLabelRight) {
        if (in >= kRateTop && in <= kRateBottom) {
            openMenu(RateMenu);
        } else if (in >= kDirectionTop && in <= kDirectionBottom) {
            lane->pingPong = lane->pingPong ? 0 : 1;
            result.changed = true;
            result.restartLanes = target.playing;
            // gesture() returns straight after press(), past the shared rebuild, so the redraw is
            // done here.
            rebuild(target.pattern, target.viewStep, target.viewLane);
            result.redrawn = true;
        }
        return;
    }
    if (x >= kScrollLeft && x <= kScrollRight) {
        // The lane cell under the pointer. Below the view it becomes the last visible lane, so
        // cell 5 with view lane 0 gives 2; above the view it becomes the first. A cell already in
        // view changes nothing.
        const int p = int(y / kScrollRowHeight);
        if (p > 3 && p >= target.viewLane + Rows)
            result.viewLane = std::min(p - 3, MonoStepPattern::Lanes - Rows);
        else if (p <= 3 && p < target.viewLane)
            result.viewLane = p;
        return;
    }
    if (x < 0 || x >= Columns * ColumnWidth)
        return;
    if (in >= kStripTop && in <= kStripBottom) {
        // Handle positions relative to the view; a handle on another page falls outside the
        // columns. The grid ends at x = 415, so an end handle at column 16 answers from 410 to
        // 415.
        const int startX = ColumnWidth * (lane->loopStart - target.viewStep);
        const int endX = ColumnWidth * (lane->loopEnd - target.viewStep);
        if (x >= startX - 2 && x <= startX + 6) {
            m_selection = StartHandle;
            return;
        }
        if (x >= endX - 6 && x <= endX + 1) {
            m_selection = EndHandle;
            return;
        }
    }
    const int stepIndex = target.viewStep + x / ColumnWidth;
    if (stepIndex < 0 || stepIndex >= MonoStepLane::Steps)
        return;
    const MonoStep& s = lane->steps[stepIndex];
    // Starting point for ValueDrag, which adds the pointer's travel to it.
    m_pressVelocity = s.velocity;
    if (lane->type == MonoStepLane::Automation) {
        if (in > kValueBelow) {
            m_selection = stepIndex;
            m_pressValue = s.value;
            m_clicked = true;
        }
        return;
    }
    if (in >= kToggleTop && in <= kToggleBottom) {
        m_selection = stepIndex;
        m_clicked = true;
    } else if (in >= kGateTop && in <= kGateBottom) {
        // The menu areas select the step for MenuChoice but leave m_clicked false, so releasing
        // the button does not toggle it.
        m_selection = stepIndex;
        openMenu(GateMenu);
    } else if (in >= kPitchTop && in <= kPitchBottom) {
        m_selection = stepIndex;
        openMenu(PitchMenu);
    } else if (in >= kChordTop && in <= kChordBottom) {
        m_selection = stepIndex;
        openMenu(ChordMenu);
    }
}

// Needs a view step with 16 steps after it, since the cells index the lane directly. A row takes
// at most 18 loop sprites, 3 in the margin and 6 for each of 16 cells: 117, or 468 for four rows,
// within the 1200 entries.
void MonoStepEditor::rebuild(const MonoStepPattern& pattern, int viewStep, int viewLane)
{
    DrawListWriter list(m_draw, DrawEntries);
    for (int r = 0; r < Rows; ++r) {
        const int l = viewLane + r;
        if (l < 0 || l >= MonoStepPattern::Lanes)
            continue;
        const MonoStepLane& lane = pattern.lanes[l];
        const int top = 17 + RowHeight * r;
        const int edge = RowHeight * r;
        // The visible part of the loop, half-open. A loop of 4 to 20 seen from step 16 gives 16 to
        // 20: bars in columns 0 to 3, an end mark at x = 100 and no start mark.
        const int first = std::max(int(lane.loopStart), viewStep);
        const int last = std::min(int(lane.loopEnd), viewStep + Columns);
        if (lane.active && first < last) {
            if (lane.loopStart >= viewStep && lane.loopStart < viewStep + Columns)
                list.add(spriteAt(kLoopStart, 0, ColumnWidth * (lane.loopStart - viewStep), edge + 4));
            const int end = lane.loopEnd - viewStep;
            if (end >= 1 && end <= Columns)
                list.add(spriteAt(kLoopEnd, 0, ColumnWidth * end - 4, edge + 4));
            for (int s = first; s < last; ++s)
                list.add(spriteAt(kLoopBar, 0, ColumnWidth * (s - viewStep), edge + 4));
        }
        list.add(spriteAt(kRateLabel, std::clamp(int(lane.rate), 0, MonoRateCount - 1), kLabelX, top - 13));
        list.add(spriteAt(kDirectionMark, lane.pingPong ? 1 : 0, kLabelX, top));
        list.add(spriteAt(kScrollThumb, 0, kThumbX, int(kScrollRowHeight * viewLane)));
        for (int c = 0; c < Columns; ++c) {
            const int x = kGridLeft + ColumnWidth * c;
            const int shift = (c % 8) >= 4 ? kSecondHalf : 0;
            const MonoStep& s = lane.steps[viewStep + c];
            // An inactive lane shows empty cells even if a step's flag is set.
            if (!s.on() || !lane.active) {
                list.add(spriteAt(kEmptyCell, 0, x, top, shift));
                continue;
            }
            if (lane.type == MonoStepLane::Notes) {
                list.add(spriteAt(kGateGlyph, std::clamp(int(s.gate), 0, MonoGateCount - 1), x, top, shift));
                // Rounds up to sevenths: velocities 1 to 7 use cell 1, 8 uses cell 2 and 127 uses
                // cell 19.
                list.add(spriteAt(kVelocityBar, (std::clamp(int(s.velocity), 1, 127) + 6) / 7, x, top + 12, shift));
                const int pitch = std::clamp(int(s.pitch), -24, 24);
                list.add(spriteAt(kSignGlyph, pitch < 0 ? 1 : 0, x + 2, top + 22, shift));
                list.add(spriteAt(kDigitGlyph, std::abs(pitch) / 10, x + 8, top + 22, shift));
                list.add(spriteAt(kDigitGlyph, std::abs(pitch) % 10, x + 14, top + 22, shift));
                list.add(spriteAt(kChordGlyph, std::clamp(int(s.chord), 0, MonoChordCount - 1), x, top + 29, shift));
            } else {
                // NaN would pass through clamp and must not reach the integer conversions below,
                // so a value that is not finite is drawn as 0.
                const float value = std::isfinite(s.value) ? std::clamp(s.value, -1.0f, 1.0f) : 0.0f;
                list.add(spriteAt(kValueCell, 0, x, top, shift));
                const int bar = int(value * 12.0f);
                list.add(spriteAt(kValueBar, 0, x + 2, top + 18 - std::max(bar, 0), shift));
                // Shown as a sign and three digits: -0.5 becomes minus, 0, 5, 0. The sign follows
                // the truncated number, so -0.004 shows as plus 000.
                const int number = int(value * 100.0f);
                list.add(spriteAt(kSignGlyph, number < 0 ? 1 : 0, x + 2, top + 38, shift));
                list.add(spriteAt(kDigitGlyph, std::abs(number) / 100, x + 8, top + 38, shift));
                list.add(spriteAt(kDigitGlyph, std::abs(number) / 10 % 10, x + 14, top + 38, shift));
                list.add(spriteAt(kDigitGlyph, std::abs(number) % 10, x + 20, top + 38, shift));
            }
        }
    }
    list.end();
    // Counted after the list is complete; a view can compare the counter to see that it changed.
    ++m_redraws;
}

// steps and enabled are indexed by lane, not by row. The returned array is reused by the next
// call.
const DisplayEntry* MonoStepEditor::overlay(const MonoStepPattern& pattern, int viewStep, int viewLane,
                                             bool playing, const int* steps, const bool* enabled)
{
    DrawListWriter list(m_overlay, OverlayEntries);
    if (!playing) {
        // -100 is no possible column, so the first call after playback starts counts as moved and
        // delivers a full list.
        std::fill(std::begin(m_overlayShown), std::end(m_overlayShown), -100);
        list.end();
        // Set after end(), which writes the same entry of the empty list.
        m_overlay[0].sourceLeft = -1;
        return m_overlay;
    }
    bool moved = false;
    for (int r = 0; r < Rows; ++r) {
        const int l = viewLane + r;
        // -1 stands for no mark: the lane is out of range, inactive, not enabled, or its step is
        // on another page.
        int d = -1;
        if (l >= 0 && l < MonoStepPattern::Lanes && pattern.lanes[l].active && enabled[l]) {
            const int s = steps[l] - viewStep;
            if (s >= 0 && s < Columns)
                d = s;
        }
        // Every row is compared and stored even once movement is known, or the next call would
        // compare with stale columns. A mark that vanishes counts as movement too.
        moved = moved || d != m_overlayShown[r];
        m_overlayShown[r] = d;
        if (d < 0)
            continue;
        // The offsets centre the marks in a 26 pixel column: (26 - 22) / 2 = 2 for notes and (26 -
        // 14) / 2 = 6 for values.
        if (pattern.lanes[l].type == MonoStepLane::Notes)
            list.add(spriteAt(kNoteMark, 0, ColumnWidth * d + 2, 18 + RowHeight * r));
        else
            list.add(spriteAt(kValueMark, 0, ColumnWidth * d + 6, 11 + RowHeight * r));
    }
    list.end();
    if (!moved)
        m_overlay[0].sourceLeft = -2;
    return m_overlay;
}

// Refills both lists from scratch. The selections are stored as given; validFirst and validSecond
// are the range checks for them.
void MonoStepEditor::buildLists(const MonoStepLane& lane, int32_t first, int32_t second)
{
    const MonoDestinationTable& t = *m_destinations;
    m_lists[0] = MonoListBlock();
    m_lists[1] = MonoListBlock();
    const int n = destinationCountOf(t);
    for (int d = 0; d < n; ++d)
        putListName(m_lists[0], d, t.names[d]);
    endListBlock(m_lists[0], n);
    m_lists[0].selected = first;
    int count = 0;
    if (lane.type == MonoStepLane::Automation) {
        // A first value out of range gives 0 parameters, so the second list is empty and the name
        // table is not read.
        count = parameterCountOf(t, first);
        for (int p = 0; p < count; ++p)
            putListName(m_lists[1], p, t.parameterNames[first][p]);
    } else {
        for (; count < kOctaveEntries; ++count) {
            char name[4];
            std::snprintf(name, sizeof name, "C%d", count);
            putListName(m_lists[1], count, name);
        }
    }
    endListBlock(m_lists[1], count);
    m_lists[1].selected = second;
}

bool MonoStepEditor::validFirst(int32_t value) const
{
    return value >= 0 && value < destinationCountOf(*m_destinations);
}

// For a note lane the second value is an octave and first plays no part; otherwise the limit
// depends on the destination in first.
bool MonoStepEditor::validSecond(const MonoStepLane& lane, int32_t first, int32_t value) const
{
    if (lane.type == MonoStepLane::Notes)
        return value >= 0 && value < kOctaveEntries;
    return value >= 0 && value < parameterCountOf(*m_destinations, first);
}

} // namespace step
