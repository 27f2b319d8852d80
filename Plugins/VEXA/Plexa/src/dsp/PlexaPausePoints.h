#pragma once
// Places inside the engine's hand-overs between the main thread and the
// audio thread where a test can hold the passing thread (see
// qelBase/PausePoint.h). The plug-in keeps its own hook: its symbols are
// hidden.

#include "qelBase/PausePoint.h"

enum class PlexaPausePoint {
    /// Audio thread, inside a render, after the block's changes were taken
    /// and the output gains computed, before any frame is mixed.
    RenderMixing,
    /// Audio thread, after a swap exchanged its contents with the engine's
    /// and before the swap goes back to the main thread.
    SwapApplied,
    /// Main thread, in processUnloadQueue, after it read what the audio
    /// thread published and before it releases the oldest code.
    UnloadChecked,
};

QEL_PAUSE_HOOK_DECLARE(PlexaPausePoint);
