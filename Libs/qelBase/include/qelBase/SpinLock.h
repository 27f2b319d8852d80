#pragma once
// The 32-bit spin lock that guards copying a State in and out of a Property.
// Held only for a State copy, never across observer, filter or map calls.
// Back-off: 4 immediate retries, pause until the 16th, yield until the 32nd,
// then 1 ms sleeps.

#include <atomic>
#include <cstdint>

namespace qel {

class SpinLock
{
public:
    void lock()
    {
        for (int attempt = 0; m_word.exchange(1, std::memory_order_acquire) == 1; ++attempt)
            backOff(attempt);
    }
    void unlock() { m_word.store(0, std::memory_order_release); }
    /// Waits until the lock is free without taking it.
    void waitUntilFree() const
    {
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
