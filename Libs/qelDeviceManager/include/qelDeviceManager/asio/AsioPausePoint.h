#pragma once
// Pause points of the driver check (see qelBase/PausePoint.h). One
// process-wide hook, AsioPause.

#include "qelBase/PausePoint.h"

enum class AsioPausePoint : int {
    /// runAndWaitForExitCode: the probe has started, the wait for its end
    /// is next (a test holds here to stand in for a slow start). Object:
    /// null.
    ProbeStarted,
};
QEL_PAUSE_HOOK_DECLARE(AsioPausePoint);

using AsioPause = qel::PauseHook<AsioPausePoint>;
