// The loop automator's control-thread side: its data rows and messages, the
// editor's commands with their undo history and selection, and what idle
// announces.
#include "automation/LoopAutomator.h"

#include "K7Midi/PatternRings.h"

#include "K7Base/k7Random.h"
#include "K7Engine/ParameterDescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace automation;

// The editor's selection as up to MaxSelections rectangles over lanes and steps. Their ends are
// exclusive: {0, 2, Steps, 3} in the order first step, first lane, end step, end lane covers lane
// 2 whole. Entries from count upwards are stale and must not be read.
struct LoopAutomator::Selection
{
    LaneSelection rects[MaxSelections];
    int count = 0;
    // The rectangles as they stood when a move began. Command 46 starts from them on each pointer
    // move, so the shifts don't add up.
    LaneSelection saved[MaxSelections];
    int savedCount = 0;
    /// Command 45: the corner the pointer move counts from.
    int moveStep = 0;
    int moveLane = 0;
    /// Command 12: a drag moves the selected points, not one point.
    bool dragsSelection = false;
};

namespace {

// One bit per lane; with twelve lanes this is 0xFFF.
constexpr uint32_t kAllLanes = (1u << Lanes) - 1;

/// An amount of a move command's byte: 128 and above are negative.
int signedAmount(int byte)
{
    // Sign and magnitude, not two's complement: 129 gives -1, 130 gives -2, 255 gives -127, and
    // 128 gives 0.
    return byte >= 128 ? 128 - byte : byte;
}

} // namespace

// ---------------------------------------------------------------------------
// Undo

bool LoopAutomator::canUndoEdit() const
{
    return m_undo->canUndo();
}

bool LoopAutomator::canRedoEdit() const
{
    return m_undo->canRedo();
}

// Undo and redo share this path. The history writes into a local pattern, so when there is nothing
// to restore the edited one stays as it is.
void LoopAutomator::restoreFromHistory(bool forward)
{
    AutomationPattern restored;
    if (!(forward ? m_undo->redo(&restored) : m_undo->undo(&restored)))
        return;
    m_edit = restored;
    // The selection goes first, so that the view built below carries a count of zero.
    selectionReset();
    // Not pushed as an undo step: pushing here would make the restored state a new edit in the
    // history being walked. Any lane may differ from before, so all restart.
    commitPattern(kAllLanes, false);
    // Rebuilt at once instead of at the next idle, so a view block read straight after an undo
    // already shows the restored pattern.
    rebuildView();
}

// ---------------------------------------------------------------------------
// Data

void LoopAutomator::commitPattern(uint32_t restartLanes, bool undoStep)
{
    // Commands that write points directly (20, 22, 46, 47) leave hasPoints out of date; recounting
    // here brings it into line before the pattern is stored or published.
    for (AutomationLane& lane : m_edit.lanes)
        lane.countPoints();
    // Every command is a step of its own.
    if (undoStep)
        m_undo->push(&m_edit, ++m_undoSteps, m_editCounter, true);
    // Set before the publish, so that a block that takes the new pattern also finds the lanes to
    // restart. The bits are or-ed in because several edits can come between two blocks: lane 0,
    // then lane 3, leaves 1 | 8 = 9.
    m_restartLanes.fetch_or(restartLanes, std::memory_order_release);
    m_bank.publish(0, m_edit);
    m_viewDirty.store(true, std::memory_order_relaxed);
}

// Takes fixed row ids first, then four-character codes. False means the id is unknown or its data
// unusable; some ids accept unusable data and ignore it.
bool LoopAutomator::handleData(int id, const void* data, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (id == PatternRow) {
        // Read into a local first, so a row that can't be read leaves the current pattern, backup
        // and history untouched.
        AutomationPattern read;
        if (!readPatternRow(data, length, read))
            return false;
        m_edit = read;
        // Command 22 takes points back from this copy.
        m_backup = read;
        // Cleared before the commit, which then pushes the loaded pattern as the first step; undo
        // therefore can't reach back past a load.
        m_undo->clear();
        commitPattern(kAllLanes);
        m_laneCountChanged.store(true, std::memory_order_relaxed);
        return true;
    }
    if (id >= FirstLaneName && id < FirstLaneName + Lanes) {
        // An empty name is accepted but keeps the old one.
        if (!bytes || length <= 0)
            return true;
        const auto* text = reinterpret_cast<const char*>(bytes);
        // Bounded by length, since the text need not end in a zero.
        const std::size_t n = strnlen(text, std::size_t(length));
        // Longer names are ignored, as the editor never makes them.
        if (length < 62 && n < 62) {
            // At most 61 characters get here, so the terminating zero stays within NameBytes.
            char* name = m_names[id - FirstLaneName];
            std::memcpy(name, text, n);
            name[n] = 0;
        }
        return true;
    }
    switch (id) {
    case ViewReset:
        // Handed to idle, which puts the view lane and the edit tool back to their defaults.
        m_viewResetRequested.store(true, std::memory_order_relaxed);
        return true;
    case Reserved57:
        return bytes && length >= 64;
    case EditData: {
        LaneEditCommand command;
        if (!bytes || length < int(sizeof command))
            return false;
        // Copied out because the bytes need not be aligned for the struct.
        std::memcpy(&command, bytes, sizeof command);
        return edit(command);
    }
    case ToggleConstant: {
        int32_t v = -1;
        if (!bytes || length < 4)
            return false;
        std::memcpy(&v, bytes, 4);
        // Below 100 the value names one lane. From 100 on it means all lanes, with the rest as the
        // reference: 103 looks at lane 3 and switches the lanes together.
        const bool all = v >= 100;
        const int reference = all ? v - 100 : v;
        if (reference < 0 || reference >= Lanes)
            return false;
        // Read once, before any lane is switched, so that all lanes end up in the same state
        // instead of each flipping its own.
        const bool running = laneRunning(reference);
        for (int l = all ? 0 : reference; l <= (all ? Lanes - 1 : reference); ++l) {
            // Lanes whose mode is not at the bottom of its range, Constant, keep their state; they
            // depend on a trigger key.
            if (getParameter(FirstLaneMode + l) > 1.0f / 4.0f)
                continue;
            setParameter(FirstLaneActive + l, running ? 0.0f : 1.0f);
        }
        return true;
    }
    case EditState:
        // Kept for the editor alone, which reads it back in VisibleSteps.
        if (bytes && length >= 4)
            std::memcpy(&m_editState, bytes, 4);
        return true;
    default:
        break;
    }
    if (isDataCode(id, "edit")) {
        LaneEditCommand command;
        if (!bytes || length < int(sizeof command))
            return false;
        std::memcpy(&command, bytes, sizeof command);
        return edit(command);
    }
    if (isDataCode(id, "strt")) {
        float at = 0.0f;
        if (!bytes || length != 4)
            return false;
        std::memcpy(&at, bytes, 4);
        // NaN or infinity would otherwise reach the audio thread as a start position.
        if (!std::isfinite(at))
            return false;
        // Stored before the request is raised, so the audio thread finds the position when it sees
        // the bit.
        m_startAt.store(at, std::memory_order_relaxed);
        request(StartAtRequest);
        return true;
    }
    if (isDataCode(id, "K7zz")) {
        request(ResetRequest);
        return true;
    }
    return false;
}

// The answers point into members, not copies. Several ids share m_intAnswer, so a caller must use
// or copy one answer before asking for the next.
const void* LoopAutomator::getData(int id, int& length)
{
    length = 0;
    if (id == PatternRow) {
        length = int(sizeof m_edit);
        return &m_edit;
    }
    if (id >= FirstLaneName && id < FirstLaneName + Lanes) {
        const char* name = m_names[id - FirstLaneName];
        // The length counts the terminating zero.
        length = int(std::strlen(name)) + 1;
        return name;
    }
    switch (id) {
    case ViewReset:
        m_intAnswer[0] = 1;
        length = 1;
        return m_intAnswer;
    case ViewBlock:
        length = ViewBlockBytes;
        return m_viewBlock;
    case SelectionRects:
        // No selection answers null with a length of 0.
        if (m_selection->count == 0)
            return nullptr;
        length = int(sizeof(LaneSelection)) * m_selection->count;
        return m_selection->rects;
    case SelectionCount:
        m_intAnswer[0] = m_selection->count;
        length = 4;
        return m_intAnswer;
    case VisibleSteps: {
        // At most 8, so the four lanes read from here end at lane 11 at the latest.
        const int first = firstVisibleLane();
        for (int v = 0; v < 4; ++v)
            m_visibleSteps[v] = m_currentSteps[first + v].load(std::memory_order_relaxed);
        // Twelve integers in all: the four current steps, then these eight, in an order the editor
        // depends on.
        const int32_t state[8] = {m_gestureStep, m_gestureLane, m_dragDelta, m_editState, m_editCounter, first, 0, 0};
        std::memcpy(m_visibleSteps + 4, state, sizeof state);
        length = int(sizeof m_visibleSteps);
        return m_visibleSteps;
    }
    case RunningFlags:
        for (int l = 0; l < Lanes; ++l)
            m_runningAnswer[l] = laneRunning(l) ? 1 : 0;
        length = Lanes;
        return m_runningAnswer;
    case ModelData:
        length = int(sizeof m_modelAnswer);
        return &m_modelAnswer;
    default:
        break;
    }
    if (isDataCode(id, "CADi")) {
        const int32_t cadi[5] = {0, 0, 1, 1, 2};
        std::memcpy(m_intAnswer, cadi, sizeof cadi);
        length = int(sizeof cadi);
        return m_intAnswer;
    }
    if (isDataCode(id, "CADs")) {
        int32_t activity = m_activity.load(std::memory_order_relaxed);
        // Each query counts the activity down by one, so it fades as the editor polls: a stored 3
        // becomes 2 and answers 2, and 1 becomes 0. The exchange fails if the audio thread has
        // changed the value meanwhile; that new value then stays and the answer is taken from it.
        if (activity > 0)
            m_activity.compare_exchange_strong(activity, activity - 1, std::memory_order_relaxed);
        m_intAnswer[0] = std::max(0, activity - 1);
        length = 4;
        return m_intAnswer;
    }
    return K7MidiPartArp::getData(id, length);
}

// Does what the other entry points merely flag. A flag raised many times since the last call leads
// to one rebuild or one announcement.
void LoopAutomator::idle()
{
    // First, so that an observer reacting to an announcement below reads a view block that is up
    // to date.
    if (m_viewDirty.exchange(false, std::memory_order_relaxed))
        rebuildView();
    if (m_viewResetRequested.exchange(false, std::memory_order_relaxed)) {
        setParameter(ViewLane, getParameterDescriptor(ViewLane)->defaultValue);
        setParameter(EditTool, getParameterDescriptor(EditTool)->defaultValue);
    }
    if (m_laneCountChanged.exchange(false, std::memory_order_relaxed))
        notify(qvObserver::ModuleEvent, int(qvFourCC("lnct")), 0.0f);
    if (m_stepChanged.exchange(false, std::memory_order_relaxed))
        notify(qvObserver::ModuleEvent, int(qvFourCC("crst")), 0.0f);
    if (m_selectionChanged.exchange(false, std::memory_order_relaxed))
        notify(qvObserver::ModuleEvent, int(qvFourCC("disp")), 0.0f);
    K7MidiPartArp::idle();
}

void LoopAutomator::rebuildView()
{
    // For the editor: the first visible lane, the selection count, the
    // edit counter and the running lanes, then the pattern.
    const int32_t header[8] = {firstVisibleLane(), m_selection->count, m_editCounter,
                               int32_t(m_runningMask.load(std::memory_order_relaxed)), 0, 0, 0, 0};
    std::memcpy(m_viewBlock, header, sizeof header);
    // Follows the 32 header bytes. The assertion below stops the build if the pattern's size
    // changes without ViewBlockBytes.
    std::memcpy(m_viewBlock + sizeof header, &m_edit, sizeof m_edit);
    static_assert(sizeof header + sizeof(AutomationPattern) == ViewBlockBytes, "view block layout");
}

// ---------------------------------------------------------------------------
// Selection

void LoopAutomator::selectionReset()
{
    // The first call creates the selection. The other methods use it without a check, so this has
    // to run before them.
    if (!m_selection)
        m_selection = std::make_unique<Selection>();
    m_selection->count = 0;
    m_selection->dragsSelection = false;
    m_selectionChanged.store(true, std::memory_order_relaxed);
}

bool LoopAutomator::selectionContains(int lane, int step) const
{
    for (int i = 0; i < m_selection->count; ++i) {
        if (m_selection->rects[i].contains(lane, step))
            return true;
    }
    return false;
}

void LoopAutomator::selectionDrawnToRectangles()
{
    // The rectangles drawn into the grid, read back row by row as runs of
    // whole lanes' equal spans merged downwards.
    bool cells[Lanes][Steps] = {};
    // Taken before the count is cleared, as selectionContains reads the very rectangles that are
    // rewritten below.
    for (int l = 0; l < Lanes; ++l)
        for (int s = 0; s < Steps; ++s)
            cells[l][s] = selectionContains(l, s);
    Selection& sel = *m_selection;
    sel.count = 0;
    for (int l = 0; l < Lanes; ++l) {
        for (int s = 0; s < Steps;) {
            if (!cells[l][s]) {
                ++s;
                continue;
            }
            // A run of selected steps from s up to, but not including, end.
            int end = s;
            while (end < Steps && cells[l][end])
                ++end;
            bool merged = false;
            for (int i = 0; i < sel.count && !merged; ++i) {
                LaneSelection& r = sel.rects[i];
                // A rectangle that ends just above this lane and spans the same steps grows by one
                // lane. Steps 4 to 7 in lanes 2 and 3 first give {4, 2, 8, 3}, then {4, 2, 8, 4}.
                if (r.endLane == l && r.firstStep == s && r.endStep == end) {
                    r.endLane = l + 1;
                    merged = true;
                }
            }
            // With all sixteen rectangles taken, a run that can't be merged is dropped and its
            // cells leave the selection.
            if (!merged && sel.count < MaxSelections)
                sel.rects[sel.count++] = {s, l, end, l + 1};
            s = end;
        }
    }
}

int LoopAutomator::firstVisibleLane() const
{
    // The parameter's range of 0 to 1 covers first lanes 0 to 8, as four of the twelve lanes show
    // at once: 0.5 gives lane 4.
    return std::clamp(int(std::lround(getParameter(ViewLane) * 8.0f)), 0, 8);
}

// Commands 23 to 29, applied in place to the selected points that are set; unset cells are left
// alone. The caller commits.
void LoopAutomator::transformSelection(int command)
{
    // The selected set points, lane by lane, step by step.
    AutomationPoint* points[Lanes * Steps];
    int n = 0;
    for (int l = 0; l < Lanes; ++l)
        for (int s = 0; s < Steps; ++s)
            if (m_edit.lanes[l].points[s].isSet() && selectionContains(l, s))
                points[n++] = &m_edit.lanes[l].points[s];
    // Also keeps the mean below from dividing by zero.
    if (n == 0)
        return;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += points[i]->value;
    // Fixed before the loop, which overwrites the values it is made of.
    const float mean = float(sum / n);
    for (int i = 0; i < n; ++i) {
        float& v = points[i]->value;
        switch (command) {
        case 23:
            v = 0.0f;
            break;
        case 24:
            v = k7RandomBipolar() * 100.0f;
            break;
        case 25:
            v = mean;
            break;
        case 26:
            // Spreads the values away from the mean in whole units. With a mean of 10, 25 goes to
            // 10 + trunc(22.5) = 32, while a value one unit off stays put since 1.5 truncates to
            // 1.
            v = std::clamp(mean + std::trunc(1.5f * (v - mean)), -100.0f, 100.0f);
            break;
        case 27:
            // Draws the values towards the mean, so no clamp is needed: with a mean of 10, 25 goes
            // to 20, and a value one unit off lands on the mean.
            v = mean + std::trunc(0.7f * (v - mean));
            break;
        case 28:
        case 29:
            // A ramp over the points in collected order, whatever the gaps between their steps,
            // and running on from lane to lane. Five points get -100, -50, 0, 50 and 100, or the
            // reverse for 29. A single point keeps its value, which also avoids dividing by zero.
            if (n >= 2) {
                const float up = -100.0f + 200.0f * float(i) / float(n - 1);
                v = command == 28 ? up : -up;
            }
            break;
        default:
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Editing commands

bool LoopAutomator::edit(const LaneEditCommand& c)
{
    if (c.step < 0)
        return false;
    // The editor counts lanes from the first visible one: with lane 4 on top, its lane 2 is lane 6
    // of the pattern.
    const int lane = firstVisibleLane() + c.lane;
    // Commands that address a point, a lane or a step length check them:
    // anything outside the pattern is ignored.
    const bool pointCommand = (c.command >= 1 && c.command <= 3) || (c.command >= 5 && c.command <= 7)
                              || (c.command >= 11 && c.command <= 15) || c.command == 17;
    if (pointCommand && (lane < 0 || lane >= Lanes || c.step >= Steps))
        return false;
    Selection& sel = *m_selection;
    const uint32_t laneBit = lane >= 0 && lane < Lanes ? 1u << lane : 0u;
    // Null for a lane outside the pattern. Commands that use L, directly or through setPoint and
    // clearPoint, must therefore be listed in pointCommand above.
    AutomationLane* L = lane >= 0 && lane < Lanes ? &m_edit.lanes[lane] : nullptr;
    // True if the point was not set before. Its value is left to the caller.
    const auto setPoint = [&](int step) {
        AutomationPoint& p = L->points[step];
        if (p.isSet())
            return false;
        p.flags |= AutomationPoint::Set;
        // A lane that gets its first point is announced; further points in it are not.
        const bool first = !L->hasPoints;
        L->hasPoints = 1;
        if (first)
            m_laneCountChanged.store(true, std::memory_order_relaxed);
        return true;
    };
    const auto clearPoint = [&](int step) {
        AutomationPoint& p = L->points[step];
        if (!p.isSet())
            return false;
        // Resets the value along with the flags, so a point set here again doesn't bring back its
        // old value.
        p = AutomationPoint{};
        L->countPoints();
        if (!L->hasPoints)
            m_laneCountChanged.store(true, std::memory_order_relaxed);
        return true;
    };
    // The inverse of firstVisibleLane: lane 3 is stored as 0.375 and reads back as 3.
    const auto scrollTo = [&](int first) { setParameter(ViewLane, float(std::clamp(first, 0, 8)) / 8.0f); };

    switch (c.command) {
    case 1:
        // Spares the point that command 2 has just set. Command 2 and then 1 on the same cell thus
        // toggle it: an empty cell is set and stays, a set one is cleared.
        if (c.step == m_gestureStep && lane == m_gestureLane)
            return true;
        if (clearPoint(c.step))
            commitPattern(laneBit);
        return true;
    case 2:
        // A point already set is not remembered as the gesture's, so that a following command 1
        // can clear it.
        if (setPoint(c.step)) {
            m_gestureStep = c.step;
            m_gestureLane = lane;
            commitPattern(laneBit);
        }
        return true;
    case 3:
        if (clearPoint(c.step))
            commitPattern(laneBit);
        return true;
    case 4:
        // Ends the gesture; from here on command 1 can clear the remembered point too.
        ++m_editCounter;
        m_gestureStep = -1;
        m_gestureLane = -1;
        return true;
    case 5:
        L->flags ^= AutomationLane::BackAndForth;
        commitPattern(laneBit);
        return true;
    case 6:
        L->flags ^= AutomationLane::Follow;
        commitPattern(laneBit);
        return true;
    case 7:
        L->interpolate = L->interpolate ? 0 : 1;
        commitPattern(laneBit);
        return true;
    case 8:
    case 9:
        scrollTo(firstVisibleLane() + (c.command == 8 ? -1 : 1));
        return true;
    case 10:
        scrollTo(c.step);
        return true;
    case 11: {
        // c.c chooses the finer of the two drag speeds.
        const float factor = c.c != 0 ? 0.43f : 1.93f;
        // Each drag message counts from the values at the start of the drag, not from the current
        // ones, so moving back restores them even after a clamp. With m_dragDelta at 5, a c.value
        // of 15 at the coarse factor lowers each selected point by 19.3.
        if (sel.dragsSelection) {
            for (int l = 0; l < Lanes; ++l)
                for (int s = 0; s < Steps; ++s) {
                    AutomationPoint& p = m_edit.lanes[l].points[s];
                    if (p.isSet() && selectionContains(l, s))
                        p.value = c.b != 0 ? 0.0f
                                           : std::clamp(m_dragCopy.lanes[l].points[s].value
                                                            - float(c.value - m_dragDelta) * factor,
                                                        -100.0f, 100.0f);
                }
            commitPattern(kAllLanes);
            return true;
        }
        // Dragging in an empty cell creates its point. Here c.value is the whole offset from the
        // start: from 20, -10 at the coarse factor gives 39.3.
        setPoint(c.step);
        L->points[c.step].value = c.b != 0 ? 0.0f : std::clamp(m_dragStart - float(c.value) * factor, -100.0f, 100.0f);
        commitPattern(laneBit);
        return true;
    }
    case 12:
        // Begins a drag and fixes what command 11 will change: the selected points if the cell is
        // selected or c.c is set, else this one point.
        ++m_editCounter;
        if (selectionContains(lane, c.step) || c.c != 0) {
            if (!selectionContains(lane, c.step)) {
                // Outside the selection, c.c replaces it with the whole lane.
                sel.rects[0] = {0, lane, Steps, lane + 1};
                sel.count = 1;
                m_selectionChanged.store(true, std::memory_order_relaxed);
            }
            sel.dragsSelection = true;
            m_dragCopy = m_edit;
            // The pointer offset at the start, taken off again in each drag message.
            m_dragDelta = c.value;
        } else {
            sel.dragsSelection = false;
            m_dragStart = L->points[c.step].value;
        }
        return true;
    case 13:
        setPoint(c.step);
        L->points[c.step].value = std::clamp(float(c.value), -100.0f, 100.0f);
        commitPattern(laneBit);
        return true;
    case 14:
        // The start stays below the exclusive end, so a loop has at least one step: with the end
        // at 8, step 10 gives 7.
        L->loopStart = std::clamp(c.step, 0, L->loopEnd - 1);
        commitPattern(laneBit);
        return true;
    case 15:
        // Kept at least one step past the start: with the start at 4, step 2 gives 5.
        L->loopEnd = std::clamp(c.step, L->loopStart + 1, Steps);
        commitPattern(laneBit);
        return true;
    case 16:
        return true;
    case 17:
        // The check at the top covers lane and step, not this value.
        if (c.value < 0 || c.value >= StepLengthCount)
            return false;
        L->stepLength = c.value;
        commitPattern(laneBit);
        return true;
    case 18: {
        // Width in the low byte, height above it: 0x0204 is four steps by two lanes. A size of
        // zero in either direction just clears the selection.
        const int width = c.value & 0xFF;
        const int height = c.value >> 8;
        sel.count = 0;
        if (width >= 1 && height >= 1)
            sel.rects[sel.count++] = {c.step, lane, std::min(Steps, c.step + width), std::min(Lanes, lane + height)};
        m_selectionChanged.store(true, std::memory_order_relaxed);
        return true;
    }
    case 19:
        // At most one lane of scrolling per tenth of a second, counted in frames, 4800 at 48 kHz.
        // Commands that come sooner are accepted without effect.
        if (m_scrollCooldown.load(std::memory_order_relaxed) <= 0) {
            scrollTo(firstVisibleLane() + (c.value < 1 ? -1 : 1));
            m_scrollCooldown.store(int32_t(m_rates.sampleRate * 0.1f), std::memory_order_relaxed);
        }
        return true;
    case 20: {
        // Steps in the low byte, lanes in the next: 0x8203 moves three steps later and two lanes
        // up.
        const int dx = signedAmount(c.value & 0xFF);
        const int dy = signedAmount((c.value >> 8) & 0xFF);
        m_edit = m_dragCopy;
        // Written apart from m_edit, which stays the source; where old and new places overlap,
        // points would otherwise be overwritten before they are read.
        AutomationPattern moved = m_edit;
        // With c.a set the originals stay, which makes the move a copy.
        if (c.a == 0) {
            for (int l = 0; l < Lanes; ++l)
                for (int s = 0; s < Steps; ++s)
                    if (selectionContains(l, s))
                        moved.lanes[l].points[s] = AutomationPoint{};
        }
        for (int l = 0; l < Lanes; ++l)
            for (int s = 0; s < Steps; ++s) {
                const int tl = l + dy;
                const int ts = s + dx;
                // Set points travel alone: an empty selected cell doesn't erase what lies at its
                // target, and a point pushed past the edge is lost.
                if (selectionContains(l, s) && m_edit.lanes[l].points[s].isSet() && tl >= 0 && tl < Lanes && ts >= 0
                    && ts < Steps)
                    moved.lanes[tl].points[ts] = m_edit.lanes[l].points[s];
            }
        // Shifted after the loops above, which still test against the old place. A rectangle
        // pushed fully out is clamped to an empty one.
        for (int i = 0; i < sel.count; ++i) {
            LaneSelection& r = sel.rects[i];
            r = {std::clamp(r.firstStep + dx, 0, Steps), std::clamp(r.firstLane + dy, 0, Lanes),
                 std::clamp(r.endStep + dx, 0, Steps), std::clamp(r.endLane + dy, 0, Lanes)};
        }
        m_edit = moved;
        commitPattern(kAllLanes);
        m_selectionChanged.store(true, std::memory_order_relaxed);
        return true;
    }
    case 21:
        m_dragCopy = m_edit;
        std::copy(sel.rects, sel.rects + sel.count, sel.saved);
        sel.savedCount = sel.count;
        return true;
    case 22:
        for (int l = 0; l < Lanes; ++l)
            for (int s = 0; s < Steps; ++s)
                if (sel.count == 0 || selectionContains(l, s))
                    m_edit.lanes[l].points[s] = m_backup.lanes[l].points[s];
        commitPattern(kAllLanes);
        return true;
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
        ++m_editCounter;
        transformSelection(c.command);
        commitPattern(kAllLanes);
        return true;
    case 30:
        sel.rects[0] = {0, 0, Steps, Lanes};
        sel.count = 1;
        m_selectionChanged.store(true, std::memory_order_relaxed);
        return true;
    case 31:
        selectionDrawnToRectangles();
        m_selectionChanged.store(true, std::memory_order_relaxed);
        return true;
    case 32:
        selectionReset();
        return true;
    case 45: {
        // Starts past the last step and lane, so the loop finds the upper left corner of all the
        // rectangles together.
        sel.moveStep = Steps;
        sel.moveLane = Lanes;
        for (int i = 0; i < sel.count; ++i) {
            sel.moveStep = std::min(sel.moveStep, int(sel.rects[i].firstStep));
            sel.moveLane = std::min(sel.moveLane, int(sel.rects[i].firstLane));
        }
        std::copy(sel.rects, sel.rects + sel.count, sel.saved);
        sel.savedCount = sel.count;
        m_dragCopy = m_edit;
        // The lifted selection by itself, which command 46 puts down; m_dragCopy keeps the whole
        // pattern to put it down on.
        m_scratch = m_edit;
        for (int l = 0; l < Lanes; ++l)
            for (int s = 0; s < Steps; ++s)
                if (!selectionContains(l, s))
                    m_scratch.lanes[l].points[s] = AutomationPoint{};
        return true;
    }
    case 46: {
        // Nothing was selected when the move began, or none has begun.
        if (sel.savedCount == 0)
            return true;
        // From the corner to the pointer: with the corner at step 4, lane 2, a pointer at step 6,
        // lane 3 moves by two steps and one lane.
        const int dx = c.step - sel.moveStep;
        const int dy = lane - sel.moveLane;
        // From the state the move started in: the selection lifted out and
        // put down shifted.
        std::copy(sel.saved, sel.saved + sel.savedCount, sel.rects);
        sel.count = sel.savedCount;
        m_edit = m_dragCopy;
        // The old place is emptied completely before anything is put down; in one pass, a cell
        // emptied late could wipe a point that had just landed there.
        for (int l = 0; l < Lanes; ++l)
            for (int s = 0; s < Steps; ++s)
                if (selectionContains(l, s))
                    m_edit.lanes[l].points[s] = AutomationPoint{};
        for (int l = 0; l < Lanes; ++l)
            for (int s = 0; s < Steps; ++s) {
                const int tl = l + dy;
                const int ts = s + dx;
                if (m_scratch.lanes[l].points[s].isSet() && tl >= 0 && tl < Lanes && ts >= 0 && ts < Steps)
                    m_edit.lanes[tl].points[ts] = m_scratch.lanes[l].points[s];
            }
        for (int i = 0; i < sel.count; ++i) {
            LaneSelection& r = sel.rects[i];
            r = {std::clamp(r.firstStep + dx, 0, Steps), std::clamp(r.firstLane + dy, 0, Lanes),
                 std::clamp(r.endStep + dx, 0, Steps), std::clamp(r.endLane + dy, 0, Lanes)};
        }
        commitPattern(kAllLanes);
        m_selectionChanged.store(true, std::memory_order_relaxed);
        return true;
    }
    case 47:
        ++m_editCounter;
        for (int l = 0; l < Lanes; ++l)
            for (int s = 0; s < Steps; ++s)
                if (selectionContains(l, s))
                    m_edit.lanes[l].points[s] = AutomationPoint{};
        m_laneCountChanged.store(true, std::memory_order_relaxed);
        commitPattern(kAllLanes);
        return true;
    default:
        // Commands 33 to 44 select one whole lane, counted from the top of the pattern and not
        // from the visible lanes: 35 selects lane 2.
        if (c.command >= 33 && c.command <= 44) {
            sel.rects[0] = {0, c.command - 33, Steps, c.command - 32};
            sel.count = 1;
            m_selectionChanged.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
}
