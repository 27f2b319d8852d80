#pragma once
// Places in the step sequencers' hand-overs between threads where a test
// can hold the thread that passes (qelBase/PausePoint.h).

#include "qelBase/PausePoint.h"

/// Places in the step sequencers' hand-overs where a test can hold the
/// passing thread.
enum class StepPausePoint : int {
    /// Audio thread, at the start of a block or input event: the newest
    /// patterns were taken and are about to be played. Object: the module.
    PatternsTaken,
    /// Audio thread, in the input: a recorded step was queued for the
    /// control thread. Object: the module.
    StepRecorded,
};
QEL_PAUSE_HOOK_DECLARE(StepPausePoint);
using StepPause = qel::PauseHook<StepPausePoint>;
