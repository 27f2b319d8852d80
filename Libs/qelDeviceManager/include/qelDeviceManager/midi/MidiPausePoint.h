#pragma once
// Pause points inside the MIDI devices' hand-overs between threads (see
// qelBase/PausePoint.h). One process-wide hook, MidiPause.

#include "qelBase/PausePoint.h"

enum class MidiPausePoint : int {
    /// The send thread has found the next message and is about to copy it;
    /// the consumed part of the queue ends just before it. Object: the
    /// device.
    MessageFound,
};
QEL_PAUSE_HOOK_DECLARE(MidiPausePoint);

using MidiPause = qel::PauseHook<MidiPausePoint>;
