#pragma once
// The loop a voice of the instrument modules renders a block with. A voice
// computes its values (envelopes, filter, gains and their steps) at control
// ticks, one every `period` frames, and renders the frames between two
// ticks as one run on values fixed for the run. The countdown to the next
// tick is the voice's own and goes on across blocks (0: the next frame
// ticks), so a block boundary splits a run but never moves a tick; a voice
// that starts late waits out its delay first, the ticks starting with its
// first frame.
//
// The tick and the run are the module's: they come in as templates, so that
// they inline and the per-frame work is what the module wrote. This header
// decides only where the ticks fall and where a run stops.
//
// Threads: the audio thread, one voice at a time.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace k7voice {

/// Counts a voice's start delay down by a block of `frames`. True when the
/// voice waits through the whole block (it renders nothing); else the delay
/// is over and `at` is the frame it starts on (0 without a delay).
inline bool waitsOut(int32_t& delay, int frames, int& at)
{
    at = 0;
    if (delay <= 0)
        return false;
    if (delay >= frames) {
        delay -= frames;
        return true;
    }
    at = delay;
    delay = 0;
    return false;
}

/// Renders frames `at` ... `frames - 1` of a voice: where `countdown` is down
/// to 0, tick() runs and the countdown starts again at `period`; between
/// ticks run(from, n) renders n frames from frame `from` (n at most
/// `longest`, the module's scratch) and answers whether the voice goes on.
/// False as soon as a run says it has ended (its frames are then not
/// counted off the countdown); true once every frame is rendered.
template <class Tick, class Run>
inline bool renderControlPeriods(int32_t& countdown, int period, int at, int frames, int longest, Tick&& tick,
                                 Run&& run)
{
    while (at < frames) {
        if (countdown <= 0) {
            tick();
            countdown = period;
        }
        const int n = std::min({frames - at, int(countdown), longest});
        if (!run(at, n))
            return false;
        countdown -= n;
        at += n;
    }
    return true;
}

/// As above, with no limit on a run but the next tick.
template <class Tick, class Run>
inline bool renderControlPeriods(int32_t& countdown, int period, int at, int frames, Tick&& tick, Run&& run)
{
    return renderControlPeriods(countdown, period, at, frames, std::numeric_limits<int>::max(),
                                std::forward<Tick>(tick), std::forward<Run>(run));
}

} // namespace k7voice
