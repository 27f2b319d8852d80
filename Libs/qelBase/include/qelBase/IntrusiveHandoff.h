#pragma once
// Hands objects from any number of threads to one consumer thread without
// locking, waiting or allocating: the way a thread that must not free (the
// audio thread) passes an object whose last reference it dropped to the
// thread that owns its lifetime.
//
// Intrusive: each object carries the link (a plain `T*` member named by
// `Link`), so a push never allocates and never fails. The list is a stack of
// pushed objects whose head is one atomic pointer:
// - push (any thread) writes the object's link to the head it read, then
//   swings the head to the object with a compare-exchange (release), so the
//   link and everything the pusher wrote before reach the consumer;
// - takeAll (the consumer) swaps the head with null (acquire) and gets the
//   whole chain at once.
// Nothing is ever taken off the list singly, so the classic ABA fault of
// lock-free stacks cannot arise: a pusher's compare-exchange succeeds only
// if the head is the very value it linked to, and whatever object sits at
// that address then is the right successor.
//
// An object may be pushed again once the consumer has taken it.

#include <atomic>

namespace qel {

template <class T, T* T::*Link>
class IntrusiveHandoff
{
public:
    IntrusiveHandoff() = default;
    IntrusiveHandoff(const IntrusiveHandoff&) = delete;
    IntrusiveHandoff& operator=(const IntrusiveHandoff&) = delete;

    /// Any thread; lock-free, never allocates.
    void push(T* object) noexcept
    {
        T* head = m_head.load(std::memory_order_relaxed);
        do {
            object->*Link = head;
        } while (!m_head.compare_exchange_weak(head, object, std::memory_order_release,
                                               std::memory_order_relaxed));
    }

    /// Consumer thread only: every object pushed so far, oldest first, linked
    /// through `Link` and ended by null; the list is empty afterwards.
    T* takeAll() noexcept
    {
        T* newestFirst = m_head.exchange(nullptr, std::memory_order_acquire);
        T* oldestFirst = nullptr;
        while (newestFirst) {
            T* next = newestFirst->*Link;
            newestFirst->*Link = oldestFirst;
            oldestFirst = newestFirst;
            newestFirst = next;
        }
        return oldestFirst;
    }

    /// Any thread; stale as soon as read.
    bool isEmpty() const noexcept { return m_head.load(std::memory_order_relaxed) == nullptr; }

private:
    std::atomic<T*> m_head{nullptr};
};

} // namespace qel
