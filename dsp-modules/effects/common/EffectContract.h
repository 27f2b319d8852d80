#pragma once
// What every effect module keeps on top of K7Effect (whose process checks
// the block before the module's renderBlock sees it): the process-flag
// protocol for silence and tails, and parameter ramps.
//
// Silence and tails. A module whose input is flagged silent keeps rendering
// until its tail countdown has run out (the ring-out of its filters, echoes
// or reverb), then flags its output silent and leaves its outputs alone. A
// block with sound restarts the countdown at the tail length.
//
// Ramps. setParameter (any thread) writes only a target; the audio thread
// moves a current value towards it. At the start of each block the
// increment is (target - current) x smoothing step, snapped to the target
// when it is under 1e-6; within the block the value moves linearly, across
// blocks geometrically, and never overshoots because smoothing step x
// frames is at most 1 (K7Effect::prepare).

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include <atomic>

/// What a module does with the block it was given.
enum class K7EffectBlock {
    /// Render it: the output-silent flag has been cleared.
    Render,
    /// The input is silent and the tail has run out: the output-silent flag
    /// has been set; leave the outputs as they are.
    Silent,
};

/// The tail rule at the start of process: input flagged silent with the
/// countdown at or under 0 gives Silent; otherwise the countdown runs down
/// by the block (silent input) or restarts at the tail length (sound), the
/// output-silent flag is cleared and the block is rendered.
inline K7EffectBlock k7BeginEffectBlock(K7Effect& effect, unsigned& flags, int frames)
{
    if (flags & qelPlugin::InputSilent) {
        if (effect.tailCountdown <= 0) {
            flags |= qelPlugin::OutputSilent;
            return K7EffectBlock::Silent;
        }
        effect.tailCountdown -= frames;
    } else {
        effect.tailCountdown = effect.tailLength;
    }
    flags &= ~unsigned(qelPlugin::OutputSilent);
    return K7EffectBlock::Render;
}

/// One click-prone value. The target is the only field another thread
/// writes; current and increment belong to the audio thread.
struct K7Ramp
{
    /// Under this per-sample increment a ramp is finished.
    static constexpr float SnapBelow = 1e-6f;

    K7Relaxed<float> target{0.0f};
    float current = 0.0f;
    float increment = 0.0f;

    /// Block start: the increment for this block; true while still moving.
    bool begin(float smoothingStep)
    {
        const float goal = target.get();
        increment = (goal - current) * smoothingStep;
        if (increment < SnapBelow && increment > -SnapBelow) {
            current = goal;
            increment = 0.0f;
            return false;
        }
        return true;
    }
    /// Current = target (prepare, or silence with the tail run out).
    void snap()
    {
        current = target.get();
        increment = 0.0f;
    }
};

/// The module's "a ramp is pending" flag: raised by setParameter after it
/// wrote new targets, taken by the audio thread at the start of a block
/// before it reads them. The release/acquire pair makes the targets written
/// before a raise visible to the block that takes it, so no change is lost
/// between the take and the reads.
class K7RampFlag
{
public:
    void raise() { m_pending.store(true, std::memory_order_release); }
    /// Audio thread: whether a ramp was pending; clears the flag.
    bool take() { return m_pending.exchange(false, std::memory_order_acq_rel); }
    /// Audio thread: whether a ramp is pending, without clearing it.
    bool pending() const { return m_pending.load(std::memory_order_acquire); }
    void clear() { m_pending.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_pending{false};
};

/// The denormal guard added to a signal before it enters a recursive filter.
constexpr float k7DenormalGuard = 1e-8f;
