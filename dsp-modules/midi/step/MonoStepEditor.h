#pragma once
// The mono step sequencer's built-in editor: a view draws four lanes of
// the current pattern from a sprite sheet and forwards raw mouse gestures;
// this class hit-tests them against the grid, edits a copy of the pattern
// and builds the drawing lists, popup menus and output selection lists the
// view asks for. It knows nothing of playback: the sequencer hands it the
// pattern and the view, then publishes what comes back (MonoEditResult).
//
// Grid, in view pixels: rows 53 high, row r's cells from y = 53r; step
// column c at x = 5 + 26c (a gesture's column is x / 26); rate label and
// direction mark at x 422..449; the lane scroll strip at x 455..467.
//
// Destination names come from a table the caller hands over; it is copied
// here and its counts clamped, so a caller may free or reuse its buffer.
//
// Threads: the control thread only.

#include "step/DisplayEntry.h"
#include "step/MonoStepPattern.h"

#include <cstdint>
#include <memory>

namespace step {

/// A popup menu or a selection list: 32-byte names, an empty one after
/// the last; a menu's id at byte 4100, a list's selected index at 4096.
struct MonoListBlock
{
    static constexpr int Names = 128;
    char names[Names][32] = {};
    int32_t selected = 0;
    int32_t menuId = 0;
};
static_assert(sizeof(MonoListBlock) == 4104, "list block layout");

/// The destination table as callers lay it out (528,900 bytes).
struct MonoDestinationTable
{
    static constexpr int Max = 128;
    int32_t count = 0;
    char names[Max][32] = {};
    int32_t parameterCounts[Max] = {};
    char parameterNames[Max][Max][32] = {};
};
static_assert(sizeof(MonoDestinationTable) == 528900, "destination table layout");

/// What a gesture did, for the sequencer to carry out.
struct MonoEditResult
{
    /// The pattern was edited: publish it.
    bool changed = false;
    /// The drawing list was rebuilt.
    bool redrawn = false;
    /// Playing lanes must be restarted (loop or activity changed).
    bool restartLanes = false;
    /// A new first visible step (0, 16, 32, 48), -1 none.
    int viewStep = -1;
    /// A new first visible lane (0..4), -1 none.
    int viewLane = -1;
    /// Handle drags pause for half a second (an automatic scroll).
    bool pauseDrags = false;
};

class MonoStepEditor
{
public:
    static constexpr int Rows = 4;
    static constexpr int RowHeight = 53;
    static constexpr int Columns = 16;
    static constexpr int ColumnWidth = 26;
    static constexpr int DrawEntries = 1200;
    static constexpr int OverlayEntries = 50;

    enum Command {
        Release = 0,
        HandleDrag = 1,
        ValueDrag = 2,
        Press = 3,
        ClearLane = 10,
        CopyLane = 11,
        PasteLane = 12,
        RevertLane = 13,
        ClearPattern = 14,
        CopyPattern = 15,
        PastePattern = 16,
        RevertPattern = 17,
        MenuChoice = 18,
    };
    enum Menu { GateMenu = 0, PitchMenu = 1, ChordMenu = 2, RateMenu = 3, MenuCount };
    /// Selection values below 0.
    enum Handle { StartHandle = -1, EndHandle = -2, NoSelection = -3 };

    /// What a gesture acts on: the current pattern (edited in place), its
    /// saved copy, and the view.
    struct Target
    {
        MonoStepPattern& pattern;
        const MonoStepPattern& saved;
        int viewStep;
        int viewLane;
        bool playing;
        /// Handle drags are paused (after an automatic scroll).
        bool dragsPaused;
    };

    MonoStepEditor();
    ~MonoStepEditor();
    MonoStepEditor(const MonoStepEditor&) = delete;
    MonoStepEditor& operator=(const MonoStepEditor&) = delete;

    MonoEditResult gesture(int command, int x, int y, Target& target);

    /// Copies a destination table of `length` bytes; false, the old table
    /// kept, when it is missing or short.
    bool setDestinations(const void* table, int length);
    const MonoDestinationTable& destinations() const { return *m_destinations; }

    /// Rebuilds the drawing list ("ele1") and counts the redraw.
    void rebuild(const MonoStepPattern& pattern, int viewStep, int viewLane);
    const DisplayEntry* drawList() const { return m_draw; }
    const int32_t* redrawCounter() const { return &m_redraws; }

    /// The playhead overlay ("ele2"): `steps` the current step of every
    /// lane, `enabled` whether each lane plays. First word -2 when no
    /// shown lane moved since the previous call, -1 when not playing.
    const DisplayEntry* overlay(const MonoStepPattern& pattern, int viewStep, int viewLane, bool playing,
                                 const int* steps, const bool* enabled);

    /// The pending popup menu, or null; a press drops it.
    const MonoListBlock* pendingMenu() const { return m_menuPending ? &m_menu : nullptr; }

    /// Lane `lane`'s two output lists: destinations (first value the
    /// selection), then parameters of the chosen destination or, for a
    /// note lane, the octaves C0..C5 (second value the selection).
    void buildLists(const MonoStepLane& lane, int32_t first, int32_t second);
    const MonoListBlock& firstList() const { return m_lists[0]; }
    const MonoListBlock& secondList() const { return m_lists[1]; }
    /// Whether `value` names an entry of the lane's first (second) list.
    bool validFirst(int32_t value) const;
    bool validSecond(const MonoStepLane& lane, int32_t first, int32_t value) const;

    /// The table a fresh module hands itself: three destinations.
    static MonoDestinationTable builtInDestinations();

private:
    void press(int x, int y, Target& target, MonoEditResult& result);
    void openMenu(int id);
    MonoStepLane* pressedLane(Target& target) const;
    int rowAt(int y) const;

    std::unique_ptr<MonoDestinationTable> m_destinations;
    MonoStepLane m_laneClipboard;
    MonoStepPattern m_patternClipboard;

    int m_row = 0;
    int m_selection = NoSelection;
    int m_pressY = 0;
    int m_pressVelocity = 0;
    float m_pressValue = 0.0f;
    bool m_clicked = false;

    MonoListBlock m_menu;
    bool m_menuPending = false;
    MonoListBlock m_lists[2];

    DisplayEntry m_draw[DrawEntries];
    DisplayEntry m_overlay[OverlayEntries];
    int m_overlayShown[Rows] = {-100, -100, -100, -100};
    int32_t m_redraws = 0;
};

} // namespace step
