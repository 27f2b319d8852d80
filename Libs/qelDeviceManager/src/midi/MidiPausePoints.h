#pragma once
// Passing a pause point (see qelDeviceManager/midi/MidiPausePoint.h).

#include "qelDeviceManager/midi/MidiPausePoint.h"

#include <atomic>

namespace midiDetail {
extern std::atomic<MidiPauseHook> pauseHook;
}

inline void midiPausePoint(MidiPausePoint point, const void* object)
{
    // Acquire: a hook installed before the thread started is seen whole.
    if (MidiPauseHook hook = midiDetail::pauseHook.load(std::memory_order_acquire))
        hook(point, object);
}
