#pragma once
// The place in a patch randomizer where a test can hold the control thread
// (qelBase/PausePoint.h) while another thread edits the instrument.

#include "qelBase/PausePoint.h"

enum class RandomizerPausePoint : int {
    /// Control thread, inside a randomisation or a step through the
    /// history: the model is about to set one of the instrument's
    /// parameters itself. Object: the model.
    SettingParameter,
};
QEL_PAUSE_HOOK_DECLARE(RandomizerPausePoint);
using RandomizerPause = qel::PauseHook<RandomizerPausePoint>;
