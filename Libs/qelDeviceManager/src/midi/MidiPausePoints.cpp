/*
 * Keeps the process-wide hook; while null, pause points do nothing.
 */
#include "MidiPausePoints.h"

namespace midiDetail {
std::atomic<MidiPauseHook> pauseHook{nullptr};
}

void midiSetPauseHook(MidiPauseHook hook)
{
    midiDetail::pauseHook.store(hook, std::memory_order_release);
}
