#pragma once
// The 32-bit spin lock that guards copying a State in and out of a Property.
// Held only for a State copy, never across observer, filter or map calls.
// Back-off: 4 immediate retries, pause until the 16th, yield until the 32nd,
// then 1 ms sleeps.
//
// Never on a real-time thread. A waiter that meets the lock held can sleep
// 1 ms per retry, longer than an audio block, and the holder may be a
// lower-priority thread that the waiter keeps from running. So no path the
// audio thread runs may take or wait for this lock: the audio thread reads
// no Property (values reach it through atomics its owner writes on the map's
// owner thread), and what it hands to the state map (changes recorded by
// IdleStateMap, a last reference dropped to a property or a DSP object)
// travels through lock-free queues. Every entry on a thread marked with
// qel::RealTimeScope is counted (qel::blockingCallsOnRealTimeThreads), which
// is how the tests hold the audio-thread paths to this rule.

#include "qelBase/RealTimeThread.h"

#include <atomic>
#include <cstdint>

namespace qel {

class SpinLock
{
public:
    void lock()
    {
        noteBlockingCall("SpinLock");
        for (int attempt = 0; m_word.exchange(1, std::memory_order_acquire) == 1; ++attempt)
            backOff(attempt);
    }
    void unlock() { m_word.store(0, std::memory_order_release); }
    /// Waits until the lock is free without taking it.
    void waitUntilFree() const
    {
        noteBlockingCall("SpinLock");
        for (int attempt = 0; m_word.load(std::memory_order_acquire) == 1; ++attempt)
            backOff(attempt);
    }

private:
    static void backOff(int attempt);
    std::atomic<int32_t> m_word{0};
};

class SpinLockGuard
{
public:
    explicit SpinLockGuard(SpinLock& l) : m_lock(l) { m_lock.lock(); }
    ~SpinLockGuard() { m_lock.unlock(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& m_lock;
};

} // namespace qel
