/*
 * Turns pointer messages and edit commands into changes of a step pattern, and builds the sprite
 * lists that draw it. The command method sends press, move and release through a small drag state
 * machine and everything else to edit. A press saves the pattern and the selection, and drags
 * recompute from those copies, so repeated moves don't add up. Selections are rectangles in x
 * units, 96 to a bar, which straight and triplet lanes share. The view is not changed here:
 * scrolling, loop and lane mode changes go back in the EditOutcome for the caller to apply. Add,
 * keep and fine are set by commands before a gesture and end with it.
 */
#include "step/StepGridEditor.h"

#include "K7Base/k7Debug.h"
#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace step {

namespace {

constexpr int kGridLanes = StepSeqPattern::Lanes;
// Divisible by both 32 straight and 24 triplet steps, so steps of either kind start on whole
// units.
constexpr int kBarUnits = 96;
// 96 units span 400 pixels; the next constant is the inverse, 96 / 400.
constexpr double kPixelsPerUnit = 4.16667;
constexpr double kUnitsPerPixel = 0.24;

// The sprite sheet: one column of 25-pixel straight cells and one of
// 34-pixel triplet cells, the dimmed copies 75 and the outside-the-loop
// copies 150 pixels further down; markers and value bars to their right.
constexpr int kStraightCell[4] = {0, 0, 25, 26};
constexpr int kTripletCell[4] = {25, 0, 59, 26};
constexpr int kDimmedRow = 75;
constexpr int kOutsideRow = 150;
constexpr int kStepMarker[4] = {60, 0, 72, 12};
constexpr int kOddMarker[4] = {72, 0, 80, 12};
constexpr int kValueBar[4] = {80, 0, 84, 18};
constexpr int kCentredBar[4] = {84, 0, 88, 18};
constexpr int kPlayhead[4] = {90, 0, 115, 26};

bool gridTriplet(float stepLength)
{
    return std::fabs(stepLength - StepLane::Triplet) < 1e-4f;
}

// Rounds down for negative values too, which plain division does not: -1 over 26 gives -1, not 0.
// So a point just above the grid counts as row -1. The divisor must be positive.
int gridFloorDiv(int a, int b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The offset shifts the source sideways, and top moves its upper and lower edge together. That is
// how a copy further down the sheet is picked at the same size.
DisplayEntry gridEntry(const int (&source)[4], int offset, int dx, int dy, int top = 0, int bottomCut = 0)
{
    DisplayEntry e;
    e.sourceLeft = source[0] + offset;
    e.sourceTop = source[1] + top;
    e.sourceRight = source[2] + offset;
    e.sourceBottom = source[3] + top - bottomCut;
    e.destX = dx;
    e.destY = dy;
    return e;
}

int gridStatusValue(const StepRecord& s, ViewPage page, StatusKind& kind)
{
    switch (page) {
    case ViewPage::Velocity: kind = StatusKind::Velocity; return s.velocity;
    // Fractions are shown as whole percent, truncated towards zero: 0.257 gives 25 and -0.257
    // gives -25.
    case ViewPage::Timing: kind = StatusKind::Timing; return int(s.timing * 100.0f);
    case ViewPage::Decay: kind = StatusKind::Decay; return int(s.decay * 100.0f);
    case ViewPage::Filter: kind = StatusKind::Filter; return int(s.filter * 100.0f);
    case ViewPage::Tuning: kind = StatusKind::Tuning; return int(s.tuning * 100.0f);
    case ViewPage::Pan: kind = StatusKind::Pan; return int(s.pan * 100.0f);
    }
    kind = StatusKind::Velocity;
    return s.velocity;
}

// The x unit a step of `from` lands on in a lane of `to`, keeping even steps
// even.
int gridStepAtUnits(int units, float stepLength, bool keepEven)
{
    const int u = unitsPerStep(stepLength);
    int s = int(std::lround(double(units) / u));
    // An odd result moves to the even neighbour on the side where the wanted position lies. In a
    // triplet lane 18 units round to step 5 (20 units), and 2 units short means step 4. An exact
    // hit goes down: 12 units are step 3 and become 2. The result may lie outside the lane, so
    // callers check it.
    if (keepEven && (s & 1))
        s = (units - s * u) > 0 ? s + 1 : s - 1;
    return s;
}

// Rhythmic sub-selection rows {count, start, stride, width}.
constexpr int kRhythmStraight[5][4] = {{16, 0, 24, 6}, {8, 24, 48, 6}, {16, 12, 24, 6}, {32, 0, 12, 6}, {32, 6, 12, 6}};
// Row by row the counterpart of the straight table, so one command index serves both lane kinds.
// With 4 units a step, the third row's windows 16..24, 40..48 and so on hold steps 4 and 5 of each
// six-step beat.
constexpr int kRhythmTriplet[5][4] = {{16, 0, 24, 6}, {8, 24, 48, 6}, {16, 16, 24, 8}, {32, 0, 8, 8}, {16, 8, 24, 8}};

// Fill presets: whether step s is on, and its velocity.
bool gridFillOn(int preset, int s, int& velocity)
{
    // Set for the presets that don't choose their own. None of the presets turns on an odd step.
    velocity = 100;
    switch (preset) {
    case 0: return s % 8 == 0;
    case 1: return s % 16 == 8;
    case 2: return s % 8 == 4;
    case 3: return s % 4 == 0;
    case 4: return s % 2 == 0;
    case 5:
        // Steps 0, 4, 8 get 50 and steps 2, 6, 10 get 100, an accent between the stronger
        // positions.
        velocity = s % 4 == 0 ? 50 : 100;
        return s % 2 == 0;
    default: return false;
    }
}

void gridClearStep(StepRecord& s)
{
    // Puts the values back to their defaults along with the flags, unlike the click in release,
    // which drops just the On bit.
    s = StepRecord();
}

} // namespace

int unitsPerStep(float stepLength)
{
    // 32 * 3 and 24 * 4 both make 96, so x = step * unitsPerStep is comparable between lanes of
    // different kinds.
    return gridTriplet(stepLength) ? 4 : 3;
}

int stepsPerBar(float stepLength)
{
    return gridTriplet(stepLength) ? 24 : 32;
}

// ---------------------------------------------------------------------------
// Selection

bool StepSelection::add(int x0, int lane0, int x1, int lane1)
{
    // A full table refuses the rectangle and leaves the selection unchanged.
    if (m_count >= Capacity)
        return false;
    // The upper bounds are exclusive: x1 and lane1 are the first unit and lane outside.
    m_rects[std::size_t(m_count++)] = {1, x0, lane0, x1, lane1};
    return true;
}

bool StepSelection::covers(int lane, int step, float stepLength) const
{
    // A step counts by its left edge alone. A rectangle 0..6 covers straight steps 0 and 1 (x 0
    // and 3) and triplet steps 0 and 1 (x 0 and 4). Changing a lane's step length therefore
    // changes what the same rectangle covers.
    const int x = step * unitsPerStep(stepLength);
    for (int i = 0; i < m_count; ++i) {
        const SelectionRect& r = m_rects[std::size_t(i)];
        if (r.used && r.x0 <= x && x < r.x1 && r.lane0 <= lane && lane < r.lane1)
            return true;
    }
    return false;
}

// More than a test for rectangles: one lying between two step starts, such as 1..2, covers
// nothing.
bool StepSelection::coversAny(const StepSeqPattern& pattern) const
{
    for (int l = 0; l < kGridLanes; ++l)
        for (int s = 0; s < StepLane::Steps; ++s)
            if (covers(l, s, pattern.lanes[l].stepLength))
                return true;
    return false;
}

void StepSelection::dropEmpty()
{
    // Packs in place; kept never passes i, so no rectangle is overwritten before it has been read.
    int kept = 0;
    for (int i = 0; i < m_count; ++i) {
        const SelectionRect& r = m_rects[std::size_t(i)];
        if (r.used && r.x1 > r.x0 && r.lane1 > r.lane0)
            m_rects[std::size_t(kept++)] = r;
    }
    m_count = kept;
}

void StepSelection::compact()
{
    // Cells of the 384 x 12 grid, then per lane the runs of covered cells;
    // a run equal to one of the lane above extends that rectangle.
    static thread_local bool cells[kGridLanes][PatternUnits];
    // The buffer is static and still holds the cells of the previous call on this thread.
    std::memset(cells, 0, sizeof cells);
    for (int i = 0; i < m_count; ++i) {
        const SelectionRect& r = m_rects[std::size_t(i)];
        if (!r.used)
            continue;
        // Cut to the grid, since a rectangle may reach past it and would write outside the buffer.
        for (int l = std::max(0, r.lane0); l < std::min(kGridLanes, r.lane1); ++l)
            for (int x = std::max(0, r.x0); x < std::min(PatternUnits, r.x1); ++x)
                cells[l][x] = true;
    }
    // The rectangles now exist as cells, so the table can be refilled from the start.
    m_count = 0;
    // Indexed by the x where a run begins: the rectangle that has such a run in the lane above, or
    // -1.
    int open[PatternUnits + 1];
    std::fill(std::begin(open), std::end(open), -1);
    for (int l = 0; l < kGridLanes; ++l) {
        int stillOpen[PatternUnits + 1];
        std::fill(std::begin(stillOpen), std::end(stillOpen), -1);
        int x = 0;
        while (x < PatternUnits) {
            if (!cells[l][x]) {
                ++x;
                continue;
            }
            int end = x;
            while (end < PatternUnits && cells[l][end])
                ++end;
            const int above = open[x];
            // Extends only when start, end and adjoining lane agree. Two rectangles 0..48 and
            // 48..96 over lanes 0 and 1 form one run 0..96 in lane 0, which lane 1 then extends to
            // a single rectangle.
            if (above >= 0 && m_rects[std::size_t(above)].x1 == end && m_rects[std::size_t(above)].lane1 == l) {
                m_rects[std::size_t(above)].lane1 = l + 1;
                stillOpen[x] = above;
            } else if (m_count < Capacity) {
                m_rects[std::size_t(m_count)] = {1, x, l, end, l + 1};
                stillOpen[x] = m_count++;
            }
            x = end;
        }
        // Replaces the whole table, so a rectangle without a matching run in this lane cannot be
        // picked up again further down.
        std::copy(std::begin(stillOpen), std::end(stillOpen), std::begin(open));
    }
}

void StepSelection::shift(int units, int lanes)
{
    for (int i = 0; i < m_count; ++i) {
        SelectionRect& r = m_rects[std::size_t(i)];
        // Both edges are clamped alike, so a rectangle pushed out at a side shrinks to zero width
        // there and covers nothing. For example 372..384 moved by 24 becomes 383..383.
        r.x0 = std::clamp(r.x0 + units, 0, PatternUnits - 1);
        r.x1 = std::clamp(r.x1 + units, 0, PatternUnits - 1);
        r.lane0 = std::clamp(r.lane0 + lanes, 0, kGridLanes);
        r.lane1 = std::clamp(r.lane1 + lanes, 0, kGridLanes);
    }
}

// ---------------------------------------------------------------------------
// Editor

struct StepGridEditor::Cell
{
    /// -1 outside the grid's lanes.
    int lane = -1;
    // The left step of the pair that shares a column; its odd partner is evenStep + 1.
    int evenStep = 0;
    // The position within the column in half pixels, while v is the position within the row in
    // whole pixels.
    int u = 0;
    int v = 0;
    // The areas where a press grabs a step's value, for the even and the odd step of the pair.
    bool valueZone = false;
    bool oddZone = false;
};

// The three pattern buffers are created here and later overwritten by value, so press and the copy
// commands can write to them without a null test.
StepGridEditor::StepGridEditor()
    : m_pressCopy(std::make_unique<StepSeqPattern>()),
      m_selectionClip(std::make_unique<StepSeqPattern>()),
      m_patternClip(std::make_unique<StepSeqPattern>())
{
}

StepGridEditor::~StepGridEditor() = default;

void StepGridEditor::cancelGesture()
{
    // Just ends the gesture. What a drag has already written to the pattern stays.
    m_drag = Drag::Idle;
    m_add = m_keep = m_fine = false;
}

StepGridEditor::Cell StepGridEditor::cellAt(int x, int y, const EditorView& view, const StepSeqPattern& pattern) const
{
    Cell c;
    // Rows start at y = 1, so y = 0 belongs to none.
    if (x < 0 || x >= GridWidth || y < 1)
        return c;
    const int row = (y - 1) / RowHeight;
    if (row >= ShownLanes || view.lane + row >= kGridLanes)
        return c;
    c.lane = view.lane + row;
    const StepLane& lane = pattern.lanes[c.lane];
    const bool triplet = gridTriplet(lane.stepLength);
    // Widths are in half pixels because a triplet column is 33.5 pixels wide; a straight one is
    // 25. In a straight lane x = 40 gives 80 / 50 = column 1 with u = 30.
    const int width = triplet ? 67 : 50;
    const int column = (2 * x) / width;
    c.u = (2 * x) % width;
    c.v = (y - 1) % RowHeight;
    // Held to the second last step, so evenStep + 1 is a valid index for callers that turn to the
    // odd step.
    c.evenStep = std::min(2 * column + view.bar * stepsPerBar(lane.stepLength), StepLane::Steps - 2);
    if (view.page == ViewPage::Timing) {
        // Wider than on the other pages because the marker moves sideways with the timing. The odd
        // zone stays off here, so the pointer reaches just the even steps on this page.
        c.valueZone = c.u >= 7 && c.u <= 43 && c.v >= 10 && c.v <= 18;
    } else {
        c.valueZone = (triplet ? c.u >= 10 && c.u <= 28 : c.u >= 7 && c.u <= 29) && c.v >= 6 && c.v <= 22;
        c.oddZone = lane.oddSteps != 0 && (triplet ? c.u >= 47 && c.u <= 55 : c.u >= 37 && c.u <= 47) && c.v >= 6
                    && c.v <= 22;
    }
    return c;
}

void StepGridEditor::postValue(const StepRecord& s, ViewPage page)
{
    StatusKind kind = StatusKind::Velocity;
    m_status.value = gridStatusValue(s, page, kind);
    m_status.kind = int32_t(kind);
    m_status.value2 = 0;
}

template <class F>
void StepGridEditor::forSelected(StepSeqPattern& pattern, F&& f) const
{
    // Steps are the outer loop, so the visit runs from left to right and through the lanes within
    // a step. The velocity ramps depend on this order. Steps that are off are visited too.
    for (int s = 0; s < StepLane::Steps; ++s)
        for (int l = 0; l < kGridLanes; ++l)
            if (m_selection.covers(l, s, pattern.lanes[l].stepLength))
                f(l, s, pattern.lanes[l].steps[s]);
}

// Uses the same zones as press: 3 where a press takes hold of a step's value or turns a step on in
// a zone, 0 where it moves the selection. Over a step that is on it also posts the value to the
// status and reports that through posted.
int StepGridEditor::hitTest(int x, int y, const EditorView& view, const StepSeqPattern& pattern, bool& posted)
{
    posted = false;
    if (x > GridWidth || y < 0)
        return -1;
    if (view.tool == EditTool::Select)
        return 1;
    if (view.tool == EditTool::Delete)
        return 4;
    const Cell c = cellAt(x, y, view, pattern);
    if (c.lane < 0)
        return 1;
    const StepLane& lane = pattern.lanes[c.lane];
    // An odd zone points at the right step of the pair; elsewhere in the cell the even step stands
    // for both.
    const int target = c.oddZone ? c.evenStep + 1 : c.evenStep;
    const bool inSelection = m_selection.covers(c.lane, target, lane.stepLength);
    if (c.valueZone || c.oddZone) {
        const StepRecord& s = lane.steps[target];
        if (s.on()) {
            postValue(s, view.page);
            posted = true;
            return 3;
        }
        return inSelection ? 0 : 3;
    }
    return inSelection ? 0 : 1;
}

EditOutcome StepGridEditor::command(const int32_t message[4], const EditorView& view, StepSeqPattern& pattern,
                                    const StoredPattern& stored)
{
    const int32_t a = message[1];
    const int32_t b = message[2];
    switch (message[0]) {
    case Release:
        return release(pattern);
    // A move arrives one axis at a time, so each message updates its own coordinate and drags with
    // the last known value of the other.
    case MoveX:
        m_x = a;
        return drag(view, pattern);
    case MoveY:
        m_y = b;
        return drag(view, pattern);
    case Press:
        return press(a, b, view, pattern);
    default:
        break;
    }
    // Marked as a new edit whatever edit returns, even when the command changed nothing.
    EditOutcome out = edit(message[0], a, b, view, pattern, stored);
    out.newEdit = true;
    return out;
}

EditOutcome StepGridEditor::press(int x, int y, const EditorView& view, StepSeqPattern& pattern)
{
    EditOutcome out;
    out.newEdit = true;
    m_pressX = m_x = x;
    m_pressY = m_y = y;
    // With m_turnedOn this lets release tell a plain click on a lit step from a drag or from the
    // press that lit it.
    m_moved = false;
    m_turnedOn = false;
    *m_pressCopy = pattern;
    // Saved with the pattern: dragSelection starts from both on each move.
    m_pressSelection = m_selection;
    // The strip to the right of the grid: its ends step the view by one lane at once, the part
    // between starts a scroll drag. The pattern stays untouched.
    if (x >= GridWidth) {
        if (y <= 9)
            out.viewLane = std::max(view.lane - 1, 0);
        else if (y >= 142)
            out.viewLane = std::min(view.lane + 1, kGridLanes - ShownLanes);
        else {
            m_drag = Drag::ScrollLanes;
            m_scrollLane = view.lane;
        }
        return out;
    }
    // A point here that is not on a lane row falls through and can start a rubber band, whose x is
    // clamped to the grid.
    if (x < 0 && x >= -LaneHeaderWidth) {
        // A lane header: its switch acts on release.
        const int row = gridFloorDiv(y - 1, RowHeight);
        if (y >= 1 && row < ShownLanes && view.lane + row < kGridLanes) {
            m_dragLane = view.lane + row;
            // The left half of the header switches triplet, the right half odd steps.
            m_drag = x < -LaneHeaderWidth / 2 ? Drag::TripletSwitch : Drag::OddStepsSwitch;
            return out;
        }
    }
    const auto startBand = [&] {
        // With add set, the earlier rectangles stay and the band becomes one more.
        if (!m_add)
            m_selection.clear();
        // Pixels to units, counted from the pattern's start: x = 100 in bar 1 gives (100 + 400) *
        // 0.24 = 120.
        m_bandX = int((std::clamp(x, 0, GridWidth) + view.bar * kBarUnits * kPixelsPerUnit) * kUnitsPerPixel);
        m_bandLane = view.lane + gridFloorDiv(std::clamp(y, 0, GridBottom) - 1, RowHeight);
        // Starts with zero width and one lane high, so a click without a drag leaves an empty
        // rectangle that release drops. If the table is full no drag begins.
        if (m_selection.add(m_bandX, m_bandLane, m_bandX, m_bandLane + 1))
            m_drag = Drag::RubberBand;
        else
            m_drag = Drag::Idle;
    };
    if (view.tool == EditTool::Select) {
        startBand();
        return out;
    }
    const Cell c = cellAt(x, y, view, pattern);
    if (c.lane < 0) {
        startBand();
        return out;
    }
    StepLane& lane = pattern.lanes[c.lane];
    const int target = c.oddZone ? c.evenStep + 1 : c.evenStep;
    const bool inSelection = m_selection.covers(c.lane, target, lane.stepLength);
    if (view.tool == EditTool::Delete) {
        // Inside the selection the tool clears the covered steps together. Elsewhere it toggles
        // the one under the pointer, so a step that is off is turned on.
        if (inSelection) {
            forSelected(pattern, [](int, int, StepRecord& s) { gridClearStep(s); });
        } else {
            StepRecord& s = lane.steps[target];
            if (s.on())
                gridClearStep(s);
            else {
                s.flags |= StepRecord::On;
                // A velocity already stored in the step is kept; just 0 is replaced, since that
                // could not sound as a note.
                if (s.velocity == 0)
                    s.velocity = view.defaultVelocity;
            }
        }
        out.changed = true;
        return out;
    }
    m_dragLane = c.lane;
    m_dragStep = target;
    // A press on the marker of a step that is on begins a value drag, for the whole selection when
    // the step belongs to it. This is tested before the move below, so a selection is moved by its
    // other areas.
    if ((c.valueZone && lane.steps[c.evenStep].on()) || (c.oddZone && lane.steps[c.evenStep + 1].on())) {
        m_drag = inSelection ? Drag::ManySteps : Drag::SingleStep;
        postValue(lane.steps[target], view.page);
        out.status = true;
        return out;
    }
    if (inSelection) {
        m_drag = Drag::MoveSelection;
        return out;
    }
    StepRecord& s = lane.steps[target];
    if (!s.on()) {
        // Besides turning the step on, the press copy is taken again. dragValues ignores steps
        // that are off in the copy, so without this the same gesture could not go on to set the
        // new step's value.
        s.flags |= StepRecord::On;
        if (s.velocity == 0)
            s.velocity = view.defaultVelocity;
        *m_pressCopy = pattern;
        // Stops release from treating the click as one that turns the step off again.
        m_turnedOn = true;
        m_drag = Drag::SingleStep;
        out.changed = true;
        return out;
    }
    // Reached on a step that is on but was pressed beside its zones, outside the selection.
    startBand();
    return out;
}

EditOutcome StepGridEditor::drag(const EditorView& view, StepSeqPattern& pattern)
{
    EditOutcome out;
    // Stays set for the gesture even if the pointer returns to where it started, so such a drag
    // does not end as a click.
    if (m_x != m_pressX || m_y != m_pressY)
        m_moved = true;
    // Value drags go on past the edges: only the band and a moving
    // selection scroll the view.
    if (m_drag == Drag::RubberBand || m_drag == Drag::MoveSelection)
        edgeScroll(view, out);
    switch (m_drag) {
    case Drag::Idle:
    case Drag::TripletSwitch:
    case Drag::OddStepsSwitch:
        break;
    case Drag::ScrollLanes:
        // Counted from the lane at the press, one lane per 11 pixels; dragging down by 22 shows
        // the lanes from two further up.
        out.viewLane = std::clamp(m_scrollLane - (m_y - m_pressY) / 11, 0, kGridLanes - ShownLanes);
        break;
    case Drag::RubberBand:
        dragBand(view);
        break;
    case Drag::SingleStep:
    // Reported as changed on each move, even when the values come out the same.
    case Drag::ManySteps:
        dragValues(view, pattern);
        out.changed = true;
        out.status = true;
        break;
    case Drag::MoveSelection:
        dragSelection(pattern);
        out.changed = true;
        out.status = true;
        break;
    }
    return out;
}

void StepGridEditor::edgeScroll(const EditorView& view, EditOutcome& out)
{
    // Past an edge the view moves on by a lane or a bar, and the press
    // point with it, so the drag keeps its meaning on the moved grid.
    if ((m_y < -2 || m_y > GridBottom) && view.seconds - m_laneScrolled >= LaneScrollSeconds) {
        const int d = m_y < -2 ? -1 : 1;
        const int lane = std::clamp(view.lane + d, 0, kGridLanes - ShownLanes);
        // At the first or last lane nothing moves, so neither the press point nor the timer may
        // change.
        if (lane != view.lane) {
            out.viewLane = lane;
            // The grid content moves the opposite way to the view, so the press point goes up a
            // row when the view goes down a lane. Without this dragSelection would lose one row of
            // movement per scroll.
            m_pressY -= RowHeight * d;
            m_laneScrolled = view.seconds;
        }
    }
    if ((m_x < -8 || m_x > GridWidth + 9) && view.seconds - m_barScrolled >= BarScrollSeconds) {
        const int d = m_x < -8 ? -1 : 1;
        const int bar = std::clamp(view.bar + d, 0, 3);
        if (bar != view.bar) {
            out.viewBar = bar;
            // The same for bars: one grid width per bar, so the distance dragged keeps growing
            // over the bar line.
            m_pressX -= GridWidth * d;
            m_barScrolled = view.seconds;
        }
    }
}

void StepGridEditor::dragBand(const EditorView& view)
{
    // A command can clear the selection while the band is being drawn, and last() needs an entry.
    if (m_selection.empty())
        return;
    const int x = int((std::clamp(m_x, 0, GridWidth) + view.bar * kBarUnits * kPixelsPerUnit) * kUnitsPerPixel);
    const int lane = view.lane + gridFloorDiv(std::clamp(m_y, 0, GridBottom) - 1, RowHeight);
    // The band was added by press, so it is the last rectangle. Earlier ones kept by add are not
    // touched.
    SelectionRect& r = m_selection.last();
    // The anchor may be either edge: pressed at 120 and dragged back to 48 gives 48..120.
    r.x0 = std::min(x, m_bandX);
    r.x1 = std::max(x, m_bandX);
    r.lane0 = std::clamp(std::min(lane, m_bandLane), 0, kGridLanes);
    // One is added because lane1 is exclusive; a band within one lane still covers that lane.
    r.lane1 = std::clamp(std::max(lane, m_bandLane) + 1, 0, kGridLanes);
}

void StepGridEditor::dragValues(const EditorView& view, StepSeqPattern& pattern)
{
    const int dx = m_x - m_pressX;
    const int dy = m_y - m_pressY;
    const float f = m_fine ? 0.25f : 1.0f;
    const ViewPage page = view.page;
    const auto apply = [&](int l, int s) {
        // Values start from the press copy, not from the last move. A step pushed against its
        // limit therefore comes back as soon as the pointer does, and the differences within a
        // selection survive.
        const StepRecord& from = m_pressCopy->lanes[l].steps[s];
        StepRecord& to = pattern.lanes[l].steps[s];
        if (!from.on())
            return;
        switch (page) {
        case ViewPage::Velocity:
            // Upward is negative dy: 10 pixels up add 20, or 5 with fine. The lower limit of 1
            // keeps the step audible.
            to.velocity = std::clamp(from.velocity - int(float(dy) * (m_fine ? 0.5f : 2.0f)), 1, 127);
            break;
        case ViewPage::Decay:
            // 10 pixels up add 0.2, or 0.05 with fine. Tuning and pan move twice as fast because
            // their range is twice as wide.
            to.decay = std::clamp(from.decay - float(dy) * 0.02f * f, 0.0f, 1.0f);
            break;
        case ViewPage::Filter:
            to.filter = std::clamp(from.filter - float(dy) * 0.02f * f, 0.0f, 1.0f);
            break;
        case ViewPage::Tuning:
            to.tuning = std::clamp(from.tuning - float(dy) * 0.04f * f, -1.0f, 1.0f);
            break;
        case ViewPage::Pan:
            to.pan = std::clamp(from.pan - float(dy) * 0.04f * f, -1.0f, 1.0f);
            break;
        case ViewPage::Timing: {
            // Works on the horizontal distance, one pixel for a hundredth of a step, limited to
            // half a step either way. Fine has no effect here.
            to.timing = std::clamp(from.timing + float(dx) * 0.01f, -0.5f, 0.5f);
            // The odd step between two even ones keeps to their middle.
            StepLane& lane = pattern.lanes[l];
            // Seen from the odd step its neighbours lie at -1 and +1, so the middle is the mean of
            // their timings: 0.2 and 0.0 give 0.1. At the lane's end there is no second neighbour
            // and the odd step is left alone.
            if (!(s & 1) && s + 2 < StepLane::Steps && lane.steps[s + 1].on())
                lane.steps[s + 1].timing = std::clamp(
                    (to.timing - 1.0f + lane.steps[s + 2].timing + 1.0f) * 0.5f, -0.5f, 0.5f);
            break;
        }
        }
    };
    if (m_drag == Drag::SingleStep) {
        apply(m_dragLane, m_dragStep);
    } else {
        for (int l = 0; l < kGridLanes; ++l)
            for (int s = 0; s < StepLane::Steps; ++s) {
                // Odd steps follow their even neighbours inside apply; dragging them here as well
                // would move them off the middle.
                if (page == ViewPage::Timing && (s & 1))
                    continue;
                if (m_selection.covers(l, s, pattern.lanes[l].stepLength))
                    apply(l, s);
            }
    }
    // The status shows the step under the press, also when many steps change.
    postValue(pattern.lanes[m_dragLane].steps[m_dragStep], page);
}

void StepGridEditor::dragSelection(StepSeqPattern& pattern)
{
    // 50 pixels are 12 units, which is four straight or three triplet steps.
    const int units = int(std::lround((m_x - m_pressX) * kUnitsPerPixel));
    // The 13 is half the 26-pixel cell height, so the floor division picks the nearest row. The
    // floor matters for upward drags, where truncation would give row 0 too much room.
    const int lanes = std::clamp(gridFloorDiv(m_y - m_pressY + 13, RowHeight), -kGridLanes, kGridLanes);
    // Each move starts again from the pattern at the press, so cells the selection passed over on
    // the way get their contents back.
    pattern = *m_pressCopy;
    // Vacate first, then write, so a move onto its own cells keeps them.
    if (!m_keep)
        for (int l = 0; l < kGridLanes; ++l)
            for (int s = 0; s < StepLane::Steps; ++s)
                if (m_pressSelection.covers(l, s, m_pressCopy->lanes[l].stepLength))
                    gridClearStep(pattern.lanes[l].steps[s]);
    // Reads from the press copy and writes to the pattern, so an overlapping move does not pick up
    // steps it has just written.
    for (int l = 0; l < kGridLanes; ++l) {
        const int to = l + lanes;
        if (to < 0 || to >= kGridLanes)
            continue;
        const StepLane& fromLane = m_pressCopy->lanes[l];
        StepLane& toLane = pattern.lanes[to];
        const bool sameKind = gridTriplet(fromLane.stepLength) == gridTriplet(toLane.stepLength);
        for (int s = 0; s < StepLane::Steps; ++s) {
            // Steps that are off are not carried along, so they leave what lies at the target in
            // place.
            if (!m_pressSelection.covers(l, s, fromLane.stepLength) || !fromLane.steps[s].on())
                continue;
            // Lanes of the same kind move by whole steps: 12 units are four straight steps.
            // Between kinds the step goes by its x position, and an even step lands on an even one
            // so that it doesn't depend on the target lane playing odd steps.
            const int x = s * unitsPerStep(fromLane.stepLength) + units;
            const int t = sameKind ? s + int(std::lround(double(units) / unitsPerStep(toLane.stepLength)))
                                   : gridStepAtUnits(x, toLane.stepLength, !(s & 1));
            // Left out of the pattern, yet still in the press copy, so dragging back within the
            // gesture brings the step back.
            if (t < 0 || t >= StepLane::Steps)
                continue;
            toLane.steps[t] = fromLane.steps[s];
        }
    }
    m_selection = m_pressSelection;
    // Shifted from the saved selection, for the same reason as the pattern.
    m_selection.shift(units, lanes);
    m_status = {int32_t(StatusKind::Nudge), units, lanes};
}

EditOutcome StepGridEditor::release(StepSeqPattern& pattern)
{
    EditOutcome out;
    if (m_drag == Drag::RubberBand)
        m_selection.dropEmpty();
    // A click without movement on a step that was already on turns it off.
    if (m_drag == Drag::SingleStep && !m_moved && !m_turnedOn) {
        StepRecord& s = pattern.lanes[m_dragLane].steps[m_dragStep];
        if (s.on()) {
            // Velocity and the other values remain in the step, so pressing it again brings it
            // back as it was.
            s.flags &= ~uint32_t(StepRecord::On);
            out.changed = true;
        }
    }
    // The switches act on the lane pressed, wherever the pointer is now. The change is reported as
    // laneModes too, since it concerns how the lane plays and not just its steps.
    if (m_drag == Drag::TripletSwitch || m_drag == Drag::OddStepsSwitch) {
        StepLane& lane = pattern.lanes[m_dragLane];
        if (m_drag == Drag::TripletSwitch)
            lane.stepLength = gridTriplet(lane.stepLength) ? StepLane::Straight : StepLane::Triplet;
        else
            lane.oddSteps = lane.oddSteps ? 0 : 1;
        out.changed = true;
        out.laneModes = true;
    }
    m_drag = Drag::Idle;
    // The modifiers last for one gesture and must be sent again before the next.
    m_add = m_keep = m_fine = false;
    return out;
}

EditOutcome StepGridEditor::edit(int32_t command, int32_t a, int32_t b, const EditorView& view,
                                 StepSeqPattern& pattern, const StoredPattern& stored)
{
    EditOutcome out;
    const auto changed = [&out] {
        out.changed = true;
        return out;
    };
    const auto onSelected = [&](auto&& f) {
        // Narrows forSelected to steps that are on, so value commands leave the silent ones alone.
        forSelected(pattern, [&](int l, int s, StepRecord& r) {
            if (r.on())
                f(l, s, r);
        });
    };
    const auto average = [&]() {
        int sum = 0;
        int n = 0;
        onSelected([&](int, int, StepRecord& r) {
            sum += r.velocity;
            ++n;
        });
        // -1 stands for no step found; a real average of velocities is not negative, so the caller
        // can test the sign.
        return n > 0 ? float(sum) / float(n) : -1.0f;
    };
    // The step range of the shown bar depends on the lane: bar 3 is steps 96..127 in a straight
    // lane and 72..95 in a triplet one.
    const auto barRange = [&](const StepLane& lane, int& from, int& to) {
        const int n = stepsPerBar(lane.stepLength);
        from = std::clamp(view.bar, 0, 3) * n;
        to = std::min(from + n, StepLane::Steps);
    };
    // Relies on the reset commands having consecutive numbers in the order of the cases below; a
    // new one placed between them would shift the meaning.
    if (command >= ResetAll && command <= ResetReserved) {
        const StepRecord d;
        onSelected([&](int, int, StepRecord& r) {
            switch (command - ResetAll) {
            case 0: {
                // A full reset keeps the flags, so the step stays on, and takes the view's default
                // velocity instead of the record's.
                const uint32_t flags = r.flags;
                r = d;
                r.flags = flags;
                r.velocity = view.defaultVelocity;
                break;
            }
            case 1: r.velocity = view.defaultVelocity; break;
            case 2: r.timing = d.timing; break;
            case 3: r.decay = d.decay; break;
            case 4: r.filter = d.filter; break;
            case 5: r.tuning = d.tuning; break;
            case 6: r.pan = d.pan; break;
            default: r.reserved = d.reserved; break;
            }
        });
        return changed();
    }
    if (command >= SelectLane0 && command <= SelectLane11) {
        m_selection.clear();
        m_selection.add(0, command - SelectLane0, StepSelection::PatternUnits, command - SelectLane0 + 1);
        return out;
    }
    if (command >= RhythmFirst && command <= RhythmLast) {
        // Collected aside because the old selection is read to the end of the loop.
        StepSelection result;
        for (int l = 0; l < kGridLanes; ++l) {
            const int* row = (gridTriplet(pattern.lanes[l].stepLength) ? kRhythmTriplet : kRhythmStraight)
                [command - RhythmFirst];
            for (int k = 0; k < row[0]; ++k) {
                const int x0 = row[1] + k * row[2];
                const int x1 = x0 + row[3];
                for (int i = 0; i < m_selection.count(); ++i) {
                    const SelectionRect& r = m_selection.rect(i);
                    // A window must lie wholly inside one rectangle. With bar 0 selected (0..96)
                    // the second row keeps the windows 24..30 and 72..78. The break below keeps
                    // overlapping rectangles from adding a window twice.
                    if (r.used && r.x0 <= x0 && x1 <= r.x1 && r.lane0 <= l && l < r.lane1) {
                        result.add(x0, l, x1, l + 1);
                        break;
                    }
                }
            }
        }
        m_selection = result;
        return out;
    }
    if (command >= FillFirst && command <= FillLast) {
        // Acts on selected steps whether on or off. Each is reset first, so the fill replaces the
        // old rhythm and the old values.
        forSelected(pattern, [&](int, int s, StepRecord& r) {
            int velocity = 100;
            r = StepRecord();
            if (gridFillOn(command - FillFirst, s, velocity)) {
                r.flags = StepRecord::On;
                r.velocity = velocity;
            }
        });
        return changed();
    }
    switch (command) {
    case CopySelection: {
        *m_selectionClip = pattern;
        // Start from values beyond the grid, so the first covered step lowers them. An empty
        // selection leaves them there.
        m_clipX = StepSelection::PatternUnits;
        m_clipLane = kGridLanes;
        for (int l = 0; l < kGridLanes; ++l) {
            StepLane& lane = m_selectionClip->lanes[l];
            for (int s = 0; s < StepLane::Steps; ++s) {
                // Steps outside the selection are cleared, which also removes a leftover Selected
                // bit, so the bit marks exactly the copied cells.
                if (!m_selection.covers(l, s, lane.stepLength)) {
                    gridClearStep(lane.steps[s]);
                    continue;
                }
                // Steps that are off are marked too, so a paste also silences the targets of the
                // gaps in the copied rhythm.
                lane.steps[s].flags |= StepRecord::Selected;
                m_clipX = std::min(m_clipX, s * unitsPerStep(lane.stepLength));
                m_clipLane = std::min(m_clipLane, l);
            }
        }
        m_clipBar = view.bar;
        return out;
    }
    case CopyPattern:
        *m_patternClip = pattern;
        m_clipLoopStart = view.loopStartValue;
        m_clipLoopEnd = view.loopEndValue;
        m_hasPatternClip = true;
        return out;
    case CopyBar:
        // Stored from index 0 together with the lane's step length, so the bar can be pasted
        // elsewhere and read on the right grid.
        for (int l = 0; l < kGridLanes; ++l) {
            const StepLane& lane = pattern.lanes[l];
            int from = 0;
            int to = 0;
            barRange(lane, from, to);
            m_barClip[std::size_t(l)].stepLength = lane.stepLength;
            for (int s = from; s < to; ++s)
                m_barClip[std::size_t(l)].steps[s - from] = lane.steps[s];
        }
        m_hasBarClip = true;
        return out;
    case PasteSelection: {
        // Moves by whole bars: copied in bar 0 and pasted in bar 2 means 192 units, and the place
        // within the bar is kept.
        const int units = (view.bar - m_clipBar) * kBarUnits;
        // Brings the topmost copied lane to the first lane shown. The min limits the value left by
        // copying an empty selection, for which no step is marked anyway.
        const int lanes = view.lane - std::min(m_clipLane, kGridLanes - 1);
        for (int l = 0; l < kGridLanes; ++l) {
            const int to = l + lanes;
            if (to < 0 || to >= kGridLanes)
                continue;
            const StepLane& from = m_selectionClip->lanes[l];
            StepLane& lane = pattern.lanes[to];
            for (int s = 0; s < StepLane::Steps; ++s) {
                if (!(from.steps[s].flags & StepRecord::Selected))
                    continue;
                // The target lane keeps its own step length. When the kinds differ, steps go to
                // the nearest position, and two of them may meet on one step, where the later one
                // stays.
                const int t = gridStepAtUnits(s * unitsPerStep(from.stepLength) + units, lane.stepLength, !(s & 1));
                if (t < 0 || t >= StepLane::Steps)
                    continue;
                lane.steps[t] = from.steps[s];
                // The mark belongs to the clip and must not reach the pattern.
                lane.steps[t].flags &= ~uint32_t(StepRecord::Selected);
            }
        }
        return changed();
    }
    case PastePattern:
        // Nothing has been copied yet, so the pattern is left as it is.
        if (!m_hasPatternClip)
            return out;
        pattern = *m_patternClip;
        // The loop values were taken from the view at the copy and go back through the outcome.
        out.setLoop = true;
        out.loopStartValue = m_clipLoopStart;
        out.loopEndValue = m_clipLoopEnd;
        return changed();
    case PasteBar:
        if (!m_hasBarClip)
            return out;
        for (int l = 0; l < kGridLanes; ++l) {
            StepLane& lane = pattern.lanes[l];
            // Set before barRange, which derives the range from it. The length applies to the
            // whole lane, so steps in other bars change their place in time; hence laneModes
            // below.
            lane.stepLength = m_barClip[std::size_t(l)].stepLength;
            int from = 0;
            int to = 0;
            barRange(lane, from, to);
            for (int s = from; s < to; ++s)
                lane.steps[s] = m_barClip[std::size_t(l)].steps[s - from];
        }
        out.laneModes = true;
        return changed();
    case RestoreStored:
        if (!stored.pattern)
            return out;
        // With covered steps just those are restored, index by index. Otherwise the whole pattern
        // comes back along with its loop.
        if (m_selection.coversAny(pattern)) {
            for (int l = 0; l < kGridLanes; ++l)
                for (int s = 0; s < StepLane::Steps; ++s)
                    if (m_selection.covers(l, s, pattern.lanes[l].stepLength))
                        pattern.lanes[l].steps[s] = stored.pattern->lanes[l].steps[s];
        } else {
            pattern = *stored.pattern;
            out.setLoop = true;
            out.loopStartValue = stored.loopStart;
            out.loopEndValue = stored.loopEnd;
        }
        return changed();
    case ClearSelected:
    case ClearSelectedToo:
        forSelected(pattern, [](int, int, StepRecord& r) { gridClearStep(r); });
        return changed();
    case ClearPattern:
        for (StepLane& lane : pattern.lanes) {
            for (StepRecord& s : lane.steps)
                gridClearStep(s);
            // Clearing the steps does not reset this flag, and the export goes by it.
            lane.active = 0;
        }
        // Shows the bar where the loop begins: a start at 8.0 beats gives bar 2.
        out.viewBar = std::clamp(int(view.loopStart / 4.0f), 0, 3);
        return changed();
    case ClearBar:
        for (StepLane& lane : pattern.lanes) {
            int from = 0;
            int to = 0;
            barRange(lane, from, to);
            for (int s = from; s < to; ++s)
                gridClearStep(lane.steps[s]);
        }
        return changed();
    case RampUp:
    case RampDown: {
        int n = 0;
        // Counted first because the increment depends on the number of steps.
        onSelected([&](int, int, StepRecord&) { ++n; });
        if (n == 0)
            return out;
        double x = command == RampUp ? 1.0 : 127.0;
        // With four steps the increment is 31.5 and the ramp up reads 32, 64, 95, 127, so the last
        // step reaches the limit and the first already lies one increment in. Steps at the same
        // position in several lanes take successive values.
        const double delta = (command == RampUp ? 126.0 : -126.0) / n;
        onSelected([&](int, int, StepRecord& r) {
            x += delta;
            // The small addition keeps a sum that rounding left just under a whole number from
            // being cut to the one below.
            r.velocity = std::clamp(int(x + 1e-6), 1, 127);
        });
        return changed();
    }
    case SimplifyNow:
        // Applies for good the comparison that buildGridList uses to dim steps, so even steps
        // drawn dimmed inside the loop are the ones removed there. Steps outside the loop and odd
        // steps are judged as well.
        for (int l = 0; l < kGridLanes; ++l) {
            StepLane& lane = pattern.lanes[l];
            for (int s = 0; s < StepLane::Steps; ++s)
                if (lane.steps[s].on()
                    && stepImportance(s, lane.steps[s].velocity, lane.stepLength)
                           < pattern.laneThreshold[l] * view.simplify)
                    gridClearStep(lane.steps[s]);
        }
        out.simplified = true;
        return changed();
    case SelectAll:
        m_selection.clear();
        m_selection.add(0, 0, StepSelection::PatternUnits, kGridLanes);
        return out;
    case SelectBar:
        m_selection.clear();
        // Bar 2 becomes units 192..288, over the lanes in full and not just those shown.
        m_selection.add(view.bar * kBarUnits, 0, view.bar * kBarUnits + kBarUnits, kGridLanes);
        return out;
    case CompactSelection:
        m_selection.compact();
        return out;
    case ZeroSelection:
    case ClearSelection:
        m_selection.clear();
        return out;
    case VelocityAverage:
    case VelocitySpread:
    case VelocityCompress: {
        // Without a selected on step there is no average: nothing changes.
        const float avg = average();
        if (avg < 0.0f)
            return out;
        // With an average of 80, a velocity of 100 becomes 110 when spread and 94 when compressed.
        // The averaging command ignores the factor.
        const float factor = command == VelocitySpread ? 1.5f : 0.7f;
        onSelected([&](int, int, StepRecord& r) {
            r.velocity = command == VelocityAverage
                             ? int(avg)
                             : std::clamp(int(avg + (float(r.velocity) - avg) * factor), 1, 127);
        });
        return changed();
    }
    case VelocityRandom:
        // The lower limit avoids 0, which press treats as a velocity not yet set.
        onSelected([](int, int, StepRecord& r) { r.velocity = std::max(1, int(k7Random() * 127.0f)); });
        return changed();
    case AddAndKeep:
        // Modifiers change nothing by themselves; they act on the next press or drag and last
        // until release or cancelGesture.
        m_add = m_keep = true;
        return out;
    case Keep:
        m_keep = true;
        return out;
    case Fine:
        m_fine = true;
        return out;
    case Add:
        m_add = true;
        return out;
    case SelectLaneAt: {
        const int lane = view.lane + gridFloorDiv(b - 1, RowHeight);
        // The test of b keeps a point above the rows from choosing the lane hidden above the view.
        if (lane < 0 || lane >= kGridLanes || b < 1)
            return out;
        m_selection.clear();
        m_selection.add(0, lane, StepSelection::PatternUnits, lane + 1);
        return out;
    }
    case LaneMode: {
        if (b < 0 || b > 3 || a >= kGridLanes)
            return out;
        // A negative lane means the whole set. Bit 0 of b chooses straight steps and values from 2
        // up switch odd steps on: 3 is straight with odd steps, 0 is triplet without.
        for (int l = a < 0 ? 0 : a; l < (a < 0 ? kGridLanes : a + 1); ++l) {
            pattern.lanes[l].stepLength = (b & 1) ? StepLane::Straight : StepLane::Triplet;
            pattern.lanes[l].oddSteps = b >= 2 ? 1 : 0;
        }
        out.laneModes = true;
        return changed();
    }
    case Audition:
        if (a >= 0 && a < kGridLanes)
            out.audition = a;
        return out;
    default:
        k7DebugPrint(K7DebugAlways, "DrumSequencer: editor command %d is not known; ignored", command);
        return out;
    }
}

// ---------------------------------------------------------------------------
// Display lists

int StepGridEditor::buildGridList(const EditorView& view, const StepSeqPattern& pattern, DisplayEntry* out) const
{
    int n = 0;
    const int o = view.spriteOffset;
    // One entry is held back for the empty one that ends the list, so the buffer needs room for
    // GridListEntries. Sprites beyond the limit are left out.
    const int limit = GridListEntries - 1;
    const auto put = [&](const DisplayEntry& e) {
        if (n < limit)
            out[n++] = e;
    };
    for (int row = 0; row < ShownLanes; ++row) {
        const int l = view.lane + row;
        if (l < 0 || l >= kGridLanes)
            break;
        const StepLane& lane = pattern.lanes[l];
        const bool triplet = gridTriplet(lane.stepLength);
        const int columns = triplet ? 12 : 16;
        const int y = RowHeight * row + 1;
        for (int c = 0; c < columns; ++c) {
            // Each column stands for an even step: column 5 of a triplet lane in bar 2 is step 10
            // + 48 = 58.
            const int s = 2 * c + std::clamp(view.bar, 0, 3) * (triplet ? 24 : 32);
            if (s >= StepLane::Steps)
                break;
            const int x = triplet ? int(c * 33.4) : c * 25;
            const StepRecord& even = lane.steps[s];
            int top = 0;
            // Outside the loop takes precedence over dimmed, so a step there is not judged for
            // importance.
            if (s < lane.startStep || s >= lane.endStep)
                top = kOutsideRow;
            else if (even.on()
                     && pattern.laneThreshold[l] * view.simplify > stepImportance(s, even.velocity, lane.stepLength))
                top = kDimmedRow;
            put(gridEntry(triplet ? kTripletCell : kStraightCell, o, x, y, top));
            if (even.on()) {
                // Half a step of timing moves the marker by 9 pixels.
                const int shift = view.page == ViewPage::Timing ? int(even.timing * 19.0f) : 0;
                put(gridEntry(kStepMarker, o, x + 4 + shift, y + 7));
                float value = 0.0f;
                bool centred = false;
                switch (view.page) {
                case ViewPage::Velocity: value = float(even.velocity) / 127.0f; break;
                case ViewPage::Decay: value = even.decay; break;
                case ViewPage::Filter: value = even.filter; break;
                case ViewPage::Tuning: value = even.tuning; centred = true; break;
                case ViewPage::Pan: value = even.pan; centred = true; break;
                case ViewPage::Timing: break;
                }
                if (view.page != ViewPage::Timing) {
                    if (centred) {
                        // The bar grows from its middle at row 9: 0.5 gives h = 5, drawn from row
                        // 4 down to the middle, and -0.5 gives -5, drawn from row 9 downwards.
                        const int h = int(std::lround(std::clamp(value, -1.0f, 1.0f) * 9.0f));
                        const int from = h >= 0 ? 9 - h : 9;
                        DisplayEntry e = gridEntry(kCentredBar, o, x + 18, y + 4 + from, from);
                        // gridEntry shifted the lower edge with the upper one, so the height has
                        // to be set here. A value of 0 gives an empty rectangle.
                        e.sourceBottom = e.sourceTop + std::abs(h);
                        put(e);
                    } else {
                        const int h = int(std::lround(std::clamp(value, 0.0f, 1.0f) * 18.0f));
                        put(gridEntry(kValueBar, o, x + 18, y + 22 - h, 18 - h));
                    }
                }
            }
            // Odd steps get a marker without a value bar, and none while the lane doesn't play
            // them, although the step itself may still be on.
            if (lane.oddSteps && s + 1 < StepLane::Steps && lane.steps[s + 1].on())
                put(gridEntry(kOddMarker, o, x + (triplet ? 24 : 18), y + 7));
        }
    }
    out[n] = DisplayEntry();
    return n;
}

int StepGridEditor::buildSelectionList(const EditorView& view, DisplayEntry* out) const
{
    int n = 0;
    const int barStart = view.bar * kBarUnits;
    for (int i = 0; i < m_selection.count() && n < SelectionListEntries - 1; ++i) {
        const SelectionRect& r = m_selection.rect(i);
        // Skips rectangles that don't touch the shown bar and lanes. The bounds are exclusive, so
        // one ending exactly at the bar's start is not shown.
        if (!r.used || r.x1 <= barStart || r.x0 >= barStart + kBarUnits || r.lane1 <= view.lane
            || r.lane0 >= view.lane + ShownLanes)
            continue;
        DisplayEntry e;
        // The entry holds a screen rectangle, cut to the visible grid. In bar 1 the units 120..144
        // become x 101..201.
        e.sourceLeft = std::max(0, int((r.x0 - barStart) * kPixelsPerUnit + 1.0));
        e.sourceTop = std::max(1, (r.lane0 - view.lane) * RowHeight + 1);
        e.sourceRight = std::min(403, int((r.x1 - barStart) * kPixelsPerUnit + 1.0));
        e.sourceBottom = std::min(GridBottom, (r.lane1 - view.lane) * RowHeight + 1);
        e.destX = e.sourceLeft;
        e.destY = e.sourceTop;
        out[n++] = e;
    }
    out[n] = DisplayEntry();
    return n;
}

int StepGridEditor::buildPlayheadList(const EditorView& view, const StepSeqPattern& pattern, const int* lastSteps,
                                      DisplayEntry* out) const
{
    int n = 0;
    // Without a list of last steps the loop does not run and the result is just the end entry.
    for (int row = 0; row < ShownLanes && lastSteps; ++row) {
        const int l = view.lane + row;
        if (l >= kGridLanes)
            break;
        const int s = lastSteps[l];
        const bool triplet = gridTriplet(pattern.lanes[l].stepLength);
        const int perBar = triplet ? 24 : 32;
        // A negative step draws no playhead, and neither does a lane whose last step lies in
        // another bar than the one shown.
        if (s < 0 || s / perBar != view.bar)
            continue;
        // An odd step lights the column of its even partner: straight step 37 is step 5 of bar 1
        // and so column 2, at x = 50.
        const int c = (s % perBar) / 2;
        out[n++] = gridEntry(kPlayhead, view.spriteOffset, triplet ? int(c * 33.4) : c * 25, RowHeight * row + 1);
    }
    // Ends the list, so the buffer needs one entry more than the lanes shown.
    out[n] = DisplayEntry();
    return n;
}

} // namespace step
