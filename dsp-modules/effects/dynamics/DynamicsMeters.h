#pragma once
// Meters that the audio thread writes and the user interface polls, without
// locks. Each meter is one atomic float: process folds a whole block into it
// with one compare-and-swap loop (lowering or raising it), and a read takes
// it with an exchange (or its own swap loop), so a read and a block end can
// meet in either order without losing the block's value or the read's
// reset. Nothing else is published with a meter, so every operation is
// relaxed.

#include <algorithm>
#include <atomic>

/// The pause point of a meter update: nothing, outside tests. A test passes
/// a callable that reads the meter there, between the update's load and its
/// compare-and-swap, the moment where a read and a block end meet.
struct DynNoPause
{
    void operator()() const {}
};

/// Lowers `meter` to `value` when that is smaller. Audio thread.
template <class Pause = DynNoPause>
inline void dynLowerMeter(std::atomic<float>& meter, float value, Pause pause = {})
{
    float seen = meter.load(std::memory_order_relaxed);
    pause();
    // Also when the value is not smaller, the swap confirms that `seen` is
    // still the meter: a read may have reset it since the load.
    while (!meter.compare_exchange_weak(seen, std::min(seen, value), std::memory_order_relaxed)) {
    }
}

/// Raises `meter` to `value` when that is larger. Audio thread.
template <class Pause = DynNoPause>
inline void dynRaiseMeter(std::atomic<float>& meter, float value, Pause pause = {})
{
    float seen = meter.load(std::memory_order_relaxed);
    pause();
    while (!meter.compare_exchange_weak(seen, std::max(seen, value), std::memory_order_relaxed)) {
    }
}

/// Reader thread: answers the meter and moves it `fraction` of the way
/// toward `floor` (a peak meter that falls as it is read).
inline float dynDecayMeter(std::atomic<float>& meter, float floor, float fraction)
{
    float seen = meter.load(std::memory_order_relaxed);
    while (!meter.compare_exchange_weak(seen, seen + (floor - seen) * fraction, std::memory_order_relaxed)) {
    }
    return seen;
}

/// The smallest gain applied since the last read (1 = no reduction).
///
/// process lowers an accumulator to the smallest gain of each block; a read
/// copies the accumulator to the last value when something was applied since
/// the previous read (the accumulator is below Unread), sets it to Unread and
/// answers the last value. Two reads with no block between them answer the
/// same value.
class DynGainMeter
{
public:
    /// Above every gain: nothing was applied since the last read.
    static constexpr float Unread = 2.0f;

    /// prepare: both values set, no read in flight.
    void reset(float accumulator, float last)
    {
        m_accumulator.store(accumulator, std::memory_order_relaxed);
        m_last.store(last, std::memory_order_relaxed);
    }
    /// Audio thread: the smallest gain of a block.
    template <class Pause = DynNoPause>
    void lower(float gain, Pause pause = {})
    {
        dynLowerMeter(m_accumulator, gain, pause);
    }
    /// Audio thread: replaces the accumulator (a module resting in silence).
    void set(float gain) { m_accumulator.store(gain, std::memory_order_relaxed); }

    /// Reader thread: the meter value, in memory the module owns, valid until
    /// the next read.
    const float* read()
    {
        const float taken = m_accumulator.exchange(Unread, std::memory_order_relaxed);
        if (taken < Unread)
            m_last.store(taken, std::memory_order_relaxed);
        m_answer = m_last.load(std::memory_order_relaxed);
        return &m_answer;
    }

private:
    std::atomic<float> m_accumulator{Unread};
    std::atomic<float> m_last{1.0f};
    float m_answer = 1.0f; // the reader's copy
};
