#pragma once
// The parameter values a DSP's GUI thread hands to its audio thread.
//
// Each value is a relaxed atomic float; a post stores the value, then
// raises a count with release. The audio thread takes the values at a block
// start: it loads the count with acquire and, when it moved since the last
// take, reads every value. What was posted before the count it loaded is
// seen; a post that lands after that load is seen now or, through the count
// it raised, at the next take, so no value is ever lost, and the audio
// thread reads no state and waits for nothing. Values are independent: a
// block may see one new value before another posted at the same time, the
// next block sees both.
//
// Threads: post from the GUI thread, take from the audio thread; one of
// each.

#include "qelBase/PausePoint.h"

#include <atomic>

/// Where the audio thread may be held inside a take, for tests.
enum class ParameterInboxPausePoint {
    /// The count is taken, the values are not read yet.
    CountTaken,
};
QEL_PAUSE_HOOK_DECLARE(ParameterInboxPausePoint);

template <int Count>
class ParameterInbox
{
public:
    using Pause = qel::PauseHook<ParameterInboxPausePoint>;

    /// GUI thread: every value starts at `initial`; the first take has them.
    explicit ParameterInbox(const float (&initial)[Count])
    {
        for (int i = 0; i < Count; ++i)
            m_values[i].store(initial[i], std::memory_order_relaxed);
    }

    /// GUI thread.
    void post(int index, float value)
    {
        m_values[index].store(value, std::memory_order_relaxed);
        m_posted.fetch_add(1, std::memory_order_release);
    }

    /// Audio thread: every value, when anything was posted since the last
    /// take (or this is the first); false, leaving `values` alone, otherwise.
    bool take(float (&values)[Count])
    {
        const unsigned posted = m_posted.load(std::memory_order_acquire);
        if (posted == m_taken)
            return false;
        m_taken = posted;
        Pause::pass(ParameterInboxPausePoint::CountTaken, this);
        for (int i = 0; i < Count; ++i)
            values[i] = m_values[i].load(std::memory_order_relaxed);
        return true;
    }

    /// Audio thread: every value, whether or not anything was posted (a
    /// prepare applies them all again).
    void takeAll(float (&values)[Count])
    {
        m_taken = m_posted.load(std::memory_order_acquire) - 1;
        take(values);
    }

private:
    std::atomic<float> m_values[Count];
    /// Starts one ahead of the audio thread's count: the first take reads.
    std::atomic<unsigned> m_posted{1};
    unsigned m_taken = 0;
};
