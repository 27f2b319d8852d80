#pragma once
// The poly step sequencer's grid editor: what the view's pointer gestures,
// modifier keys and menu commands do to the edit pattern, the selection,
// the three clipboards, the hit test that picks the pointer's shape, and
// the display lists the view draws from.
//
// Geometry. The grid is 400 pixels wide and shows one bar of six lanes;
// a row is 26 pixels high and begins at y = 26 r + 1. A straight lane
// shows 16 columns of 25 pixels, a triplet lane 12 columns 33.4 pixels
// apart; a column holds an even step and the odd step after it. Pixels at
// x >= 400 are the lane scroll strip. Left of the grid each row has its
// lane header with two switches, released on: x -40 to -21 toggles the
// lane between straight and triplet steps, -20 to -1 its odd steps.
//
// Selection units. The selection measures time in 1/24 beat: a straight
// step is 3 units, a triplet step 4, a bar 96, the pattern's 16 beats 384.
// A rectangle is half-open in time and in lanes.
//
// The editor owns no pattern: each call edits the pattern it is given (the
// module's scratch copy of the edit pattern) and answers what else changed
// (EditOutcome); the module snapshots, publishes and notifies. Control
// thread only.

#include "step/DisplayEntry.h"
#include "step/StepPattern.h"

#include <array>
#include <cstdint>
#include <memory>

namespace step {

/// Selection units per step of a lane of that step length.
int unitsPerStep(float stepLength);
/// Steps of a lane of that step length in one bar of four beats.
int stepsPerBar(float stepLength);

struct SelectionRect
{
    int32_t used = 0;
    int32_t x0 = 0;
    int32_t lane0 = 0;
    int32_t x1 = 0;
    int32_t lane1 = 0;
};
static_assert(sizeof(SelectionRect) == 20, "five 32-bit values");

class StepSelection
{
public:
    static constexpr int Capacity = 400;
    /// Units of the longest pattern.
    static constexpr int PatternUnits = 384;

    int count() const { return m_count; }
    bool empty() const { return m_count == 0; }
    const SelectionRect& rect(int i) const { return m_rects[std::size_t(i)]; }
    void clear() { m_count = 0; }
    /// Appends a used rectangle; false when the selection is full.
    bool add(int x0, int lane0, int x1, int lane1);
    SelectionRect& last() { return m_rects[std::size_t(m_count - 1)]; }
    /// Whether the step at index `step` of `lane` lies in a rectangle.
    bool covers(int lane, int step, float stepLength) const;
    /// Whether any step of the pattern lies in a rectangle.
    bool coversAny(const StepSeqPattern& pattern) const;
    /// Drops rectangles of zero width or height.
    void dropEmpty();
    /// The fewest rectangles covering the same cells (lane runs merged with
    /// equal runs of the lanes below).
    void compact();
    /// Moves every rectangle, clamped into the pattern.
    void shift(int units, int lanes);

private:
    std::array<SelectionRect, Capacity> m_rects{};
    int m_count = 0;
};

enum class EditTool : int32_t { Smart = 0, Select = 1, Delete = 2 };
enum class ViewPage : int32_t { Velocity = 0, Timing = 1, Decay = 2, Filter = 3, Tuning = 4, Pan = 5 };

/// The kinds of the status block.
enum class StatusKind : int32_t {
    Velocity = 0,
    Timing = 1,
    Tuning = 2,
    Decay = 3,
    Pan = 4,
    Filter = 5,
    Nudge = 6,
    Loop = 7,
};

/// The status block posted as "smdt": {kind, value, value2}.
struct EditorStatus
{
    int32_t kind = 0;
    int32_t value = 0;
    int32_t value2 = 0;
};
static_assert(sizeof(EditorStatus) == 12, "three int32");

/// The view and module values a command reads.
struct EditorView
{
    int bar = 0;
    int lane = 0;
    ViewPage page = ViewPage::Velocity;
    EditTool tool = EditTool::Smart;
    /// The edit pattern's loop in beats.
    float loopStart = 0.0f;
    float loopEnd = 8.0f;
    /// The same as the loop parameters' normalised values.
    float loopStartValue = 0.0f;
    float loopEndValue = 0.5f;
    /// The Simplify factor (0: nothing drops).
    float simplify = 0.0f;
    int defaultVelocity = 100;
    /// Added to every source x of the display lists.
    int spriteOffset = 0;
    /// A steady clock in seconds: edge scrolling waits between its steps.
    double seconds = 0.0;
};

/// The slot's stored pattern and its loop parameter values (command 11).
struct StoredPattern
{
    const StepSeqPattern* pattern = nullptr;
    float loopStart = 0.0f;
    float loopEnd = 0.5f;
};

/// What a command changed besides the pattern it was given.
struct EditOutcome
{
    /// The pattern was edited: snapshot and publish it.
    bool changed = false;
    /// A gesture or command began: the edits that follow are a new undo step.
    bool newEdit = false;
    /// The status block changed: post "smdt".
    bool status = false;
    /// Lane step lengths or odd steps changed: event "lnct".
    bool laneModes = false;
    /// The permanent simplify ran: set the Simplify parameter to 0.
    bool simplified = false;
    /// The loop parameters take these normalised values.
    bool setLoop = false;
    float loopStartValue = 0.0f;
    float loopEndValue = 0.5f;
    /// New ViewLane / ViewBar values, or -1.
    int viewLane = -1;
    int viewBar = -1;
    /// A lane to audition, or -1.
    int audition = -1;
};

class StepGridEditor
{
public:
    enum Command : int32_t {
        Release = 0,
        MoveX = 1,
        MoveY = 2,
        Press = 3,
        CopySelection = 4,
        CopyPattern = 5,
        CopyBar = 6,
        PasteSelection = 7,
        PastePattern = 8,
        PasteBar = 9,
        RestoreStored = 11,
        ClearSelected = 12,
        ClearSelectedToo = 25,
        ClearPattern = 26,
        ClearBar = 27,
        RampUp = 32,
        RampDown = 33,
        ResetAll = 34,
        ResetReserved = 41,
        SimplifyNow = 42,
        SelectAll = 43,
        SelectBar = 44,
        CompactSelection = 45,
        ZeroSelection = 46,
        SelectLane0 = 47,
        SelectLane11 = 58,
        VelocityAverage = 59,
        VelocityRandom = 60,
        VelocitySpread = 61,
        VelocityCompress = 62,
        RhythmFirst = 70,
        RhythmLast = 74,
        ClearSelection = 76,
        AddAndKeep = 77,
        Keep = 78,
        Fine = 79,
        Add = 80,
        SelectLaneAt = 81,
        LaneMode = 82,
        Audition = 83,
        FillFirst = 84,
        FillLast = 89,
    };
    static constexpr int GridWidth = 400;
    /// Pixels of the lane headers left of the grid (x below 0); the left
    /// half is the triplet switch, the right half the odd-steps switch.
    static constexpr int LaneHeaderWidth = 40;
    static constexpr int GridBottom = 157;
    static constexpr int RowHeight = 26;
    static constexpr int ShownLanes = 6;
    /// Seconds between two steps of edge scrolling, of lanes and of bars.
    static constexpr double LaneScrollSeconds = 0.2;
    static constexpr double BarScrollSeconds = 0.4;
    /// Capacities of the lists, terminator included.
    static constexpr int GridListEntries = 1200;
    static constexpr int SelectionListEntries = 50;
    static constexpr int PlayheadListEntries = 50;

    StepGridEditor();
    ~StepGridEditor();
    StepGridEditor(const StepGridEditor&) = delete;
    StepGridEditor& operator=(const StepGridEditor&) = delete;

    /// One command message {command, a, b, c} on `pattern` (the edit
    /// pattern's current state); unknown commands change nothing.
    EditOutcome command(const int32_t message[4], const EditorView& view, StepSeqPattern& pattern,
                        const StoredPattern& stored);
    /// The pointer shape for a point: -1 outside the grid, 0 inside the
    /// selection, 1 plain, 3 over a value, 4 delete. Over an on step, its
    /// value on the shown page becomes the status (`posted` true).
    int hitTest(int x, int y, const EditorView& view, const StepSeqPattern& pattern, bool& posted);

    /// The step-grid list of the shown bar and lanes; answers the entries
    /// written before the terminator.
    int buildGridList(const EditorView& view, const StepSeqPattern& pattern, DisplayEntry* out) const;
    /// The selection rectangles in pixels.
    int buildSelectionList(const EditorView& view, DisplayEntry* out) const;
    /// One marker per shown lane at the column of its last played step
    /// (`lastSteps`, -1 for none).
    int buildPlayheadList(const EditorView& view, const StepSeqPattern& pattern, const int* lastSteps,
                          DisplayEntry* out) const;

    const EditorStatus& status() const { return m_status; }
    void setStatus(const EditorStatus& status) { m_status = status; }
    StepSelection& selection() { return m_selection; }
    const StepSelection& selection() const { return m_selection; }
    /// Ends any gesture (the pattern was replaced under it).
    void cancelGesture();

private:
    enum class Drag { Idle, RubberBand, MoveSelection, ScrollLanes, SingleStep, ManySteps, TripletSwitch, OddStepsSwitch };
    struct Cell;
    struct BarClip
    {
        float stepLength = StepLane::Straight;
        StepRecord steps[32];
    };

    EditOutcome press(int x, int y, const EditorView& view, StepSeqPattern& pattern);
    EditOutcome drag(const EditorView& view, StepSeqPattern& pattern);
    EditOutcome release(StepSeqPattern& pattern);
    void dragValues(const EditorView& view, StepSeqPattern& pattern);
    void dragSelection(StepSeqPattern& pattern);
    void dragBand(const EditorView& view);
    void edgeScroll(const EditorView& view, EditOutcome& out);
    EditOutcome edit(int32_t command, int32_t a, int32_t b, const EditorView& view, StepSeqPattern& pattern,
                     const StoredPattern& stored);
    Cell cellAt(int x, int y, const EditorView& view, const StepSeqPattern& pattern) const;
    void postValue(const StepRecord& s, ViewPage page);
    template <class F>
    void forSelected(StepSeqPattern& pattern, F&& f) const;

    StepSelection m_selection;
    StepSelection m_pressSelection;
    EditorStatus m_status;
    Drag m_drag = Drag::Idle;
    bool m_add = false;
    bool m_keep = false;
    bool m_fine = false;
    bool m_turnedOn = false;
    bool m_moved = false;
    int m_dragLane = 0;
    int m_dragStep = 0;
    int m_pressX = 0;
    int m_pressY = 0;
    int m_x = 0;
    int m_y = 0;
    int m_bandX = 0;
    int m_bandLane = 0;
    int m_scrollLane = 0;
    double m_laneScrolled = -1e9;
    double m_barScrolled = -1e9;
    /// The edit pattern as it was when the gesture began.
    std::unique_ptr<StepSeqPattern> m_pressCopy;

    // Clipboards.
    std::unique_ptr<StepSeqPattern> m_selectionClip;
    int m_clipX = 0;
    int m_clipLane = 0;
    int m_clipBar = 0;
    std::unique_ptr<StepSeqPattern> m_patternClip;
    float m_clipLoopStart = 0.0f;
    float m_clipLoopEnd = 0.5f;
    bool m_hasPatternClip = false;
    std::array<BarClip, StepSeqPattern::Lanes> m_barClip{};
    bool m_hasBarClip = false;
};

} // namespace step
