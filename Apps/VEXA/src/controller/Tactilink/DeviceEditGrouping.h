#pragma once
// Groups a controller's edits of the program's values into undo steps: a
// knob turned for a while is one step, not one per message.
//
// Each edit of an undo-tracked property (begin) opens a macro of the undo
// manager when none is open, or, when the controller's open macro collects
// another property, ends it and opens a new one; and it moves the quiet
// deadline to the edit's second + 1. The controller's idle (closeQuiet)
// ends the macro once the clock has passed the deadline, so edits of one
// property with less than one to two seconds between them share a step.
// Before ending it, the controller's "ResetSoftTakeOver" switch is written
// off and on inside the macro: undoing the step replays that change, which
// makes soft-takeover controls pick their values up afresh.
//
// Only the macro this grouping opened is ever ended by it: a macro another
// part of the program holds open (a fader dragged on screen) is left to its
// owner, and edits made meanwhile fall into it.
//
// The undo manager belongs to the program, which lets it go after the
// controllers; should it go first all the same, the grouping forgets it (a
// guarded pointer) rather than end a macro on a manager that is gone, and
// says so when a gesture was still open.
//
// The clock counts wall-clock seconds; tests inject their own.
//
// GUI thread: edits come from the personality's script, closeQuiet from the
// controller's idle; no locks.

#include "qelBase/Refcounted.h"

#include <QPointer>

#include <cstdint>
#include <functional>

class Property;
class UndoManager;

namespace qel::Tactilink {

/// Seconds since the epoch.
using SecondsClock = std::function<int64_t()>;
/// The platform's wall clock.
int64_t wallClockSeconds();

class DeviceEditGrouping
{
public:
    explicit DeviceEditGrouping(SecondsClock clock = wallClockSeconds);
    ~DeviceEditGrouping();
    DeviceEditGrouping(const DeviceEditGrouping&) = delete;
    DeviceEditGrouping& operator=(const DeviceEditGrouping&) = delete;

    /// Where edits are grouped (not owned; null disables grouping; edits
    /// are applied either way). `resetSoftTakeOver` (may be null) is
    /// registered with it for undo when not yet registered.
    void setUndoManager(UndoManager* undoManager, Property* resetSoftTakeOver);
    /// Null once the manager is gone.
    UndoManager* undoManager() const;
    void setClock(SecondsClock clock) { m_clock = std::move(clock); }

    /// Right before the controller writes `property`.
    void begin(Property* property);
    /// The controller's idle: ends the open macro once the edits are quiet.
    void closeQuiet();

    /// 0: none.
    int64_t quietDeadline() const { return m_deadline; }
    /// The property the open macro collects; null when none is open.
    Property* macroProperty() const { return m_macroProperty.get(); }

private:
    void openMacro(Property* property);

    SecondsClock m_clock;
    QPointer<UndoManager> m_undo;
    qel::refptr<Property> m_resetSoftTakeOver;
    qel::refptr<Property> m_macroProperty;
    int64_t m_deadline = 0;
    /// A macro begun here is open (the manager may have ignored the begin
    /// while undoing or redoing; then this stays false).
    bool m_macroOpen = false;
};

} // namespace qel::Tactilink
