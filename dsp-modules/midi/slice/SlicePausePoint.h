#pragma once
// Places in the slice sequencer's hand-overs between threads where a test
// can hold the thread that passes (qelBase/PausePoint.h).

#include "qelBase/PausePoint.h"

enum class SlicePausePoint : int {
    /// Audio thread, in the input or at a step: a recorded hit (or a step
    /// to erase) was queued for the control thread. Object: the module.
    HitRecorded,
};
QEL_PAUSE_HOOK_DECLARE(SlicePausePoint);
using SlicePause = qel::PauseHook<SlicePausePoint>;
