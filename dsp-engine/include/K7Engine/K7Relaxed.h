#pragma once
// A value that one thread sets while another reads it, where only the value
// itself matters and nothing else is published with it: a parameter the
// control thread or an assignment on the audio thread changes, read by the
// audio thread at its next block. Loads and stores are relaxed atomics, so a
// reader sees the old or the new value, never a torn one.

#include <atomic>

template <class T>
class K7Relaxed
{
public:
    constexpr K7Relaxed(T value = T()) : m_value(value) {}
    K7Relaxed(const K7Relaxed& other) : m_value(other.get()) {}
    K7Relaxed& operator=(const K7Relaxed& other)
    {
        set(other.get());
        return *this;
    }
    K7Relaxed& operator=(T value)
    {
        set(value);
        return *this;
    }

    operator T() const { return get(); }
    T get() const { return m_value.load(std::memory_order_relaxed); }
    void set(T value) { m_value.store(value, std::memory_order_relaxed); }
    /// One read-modify-write, so increments from several threads are never
    /// lost (an integer T).
    T increment() { return m_value.fetch_add(1, std::memory_order_relaxed) + 1; }
    /// Takes the value and leaves `value` in one step, so that nothing
    /// another thread stores in between is lost.
    T exchange(T value) { return m_value.exchange(value, std::memory_order_relaxed); }

private:
    static_assert(std::atomic<T>::is_always_lock_free, "read on the audio thread");
    std::atomic<T> m_value;
};
