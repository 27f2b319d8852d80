#pragma once
// Pause points of the driver check (see qelBase/PausePoint.h). One
// process-wide hook, AsioPause.

#include "qelBase/PausePoint.h"

enum class AsioPausePoint : int {
    /// runAndWaitForExitCode: the probe has started, the wait for its end
    /// is next (a test holds here to stand in for a slow start). Object:
    /// the call's deadline (const QDeadlineTimer*).
    ProbeStarted,
    /// runAndWaitForExitCode: the wait for the probe's end begins. Object:
    /// the milliseconds it is given (const int*).
    WaitingForEnd,
};
QEL_PAUSE_HOOK_DECLARE(AsioPausePoint);

using AsioPause = qel::PauseHook<AsioPausePoint>;
