#pragma once
// Places in the MIDI modules' hand-overs between threads where a test can
// hold the thread that passes (qelBase/PausePoint.h): one process-wide hook,
// K7MidiPause.

#include "qelBase/PausePoint.h"

enum class K7MidiPausePoint : int {
    /// K7MidiPart::process (audio thread): the block has taken the pending
    /// requests and parameter changes and is about to render. Object: the
    /// module.
    BlockTookRequests,
    /// The master groove's template (control thread): half of the new
    /// values are stored, the rest not yet. Object: the groove part.
    GrooveTemplateHalfWritten,
};
/// Number of pause points.
constexpr int K7MidiPausePointCount = int(K7MidiPausePoint::GrooveTemplateHalfWritten) + 1;

QEL_PAUSE_HOOK_DECLARE(K7MidiPausePoint);

/// Passing a point: K7MidiPause::pass(K7MidiPausePoint::BlockTookRequests, this).
using K7MidiPause = qel::PauseHook<K7MidiPausePoint>;
