#pragma once
// A bounded queue for any number of producer threads and one consumer thread,
// over a fixed array of slots allocated at construction.
//
// Each slot carries a sequence number that says whose turn it is: a producer
// claims the slot at position p when its sequence equals p, constructs the
// element in place and publishes it by storing p + 1; the consumer takes it
// when the sequence is p + 1 and hands the slot to the next lap by storing
// p + capacity. Producers never lock, wait or allocate: a full queue makes
// tryPush return false at once. Elements come out in the order in which their
// slots were claimed; a producer that has claimed a slot but not yet published
// it holds back the elements behind it until it does.

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace qel {

template <class T>
class BoundedMpscQueue
{
public:
    /// `capacity` is rounded up to a power of two (at least 2).
    explicit BoundedMpscQueue(size_t capacity)
        : m_capacity(roundUp(capacity)), m_mask(m_capacity - 1), m_slots(new Slot[m_capacity])
    {
        for (size_t i = 0; i < m_capacity; ++i)
            m_slots[i].sequence.store(i, std::memory_order_relaxed);
    }
    /// Destroys the elements still queued.
    ~BoundedMpscQueue()
    {
        while (tryPop()) {
        }
    }
    BoundedMpscQueue(const BoundedMpscQueue&) = delete;
    BoundedMpscQueue& operator=(const BoundedMpscQueue&) = delete;

    size_t capacity() const { return m_capacity; }

    /// Any thread. Constructs a T from `args` in a free slot; false when the
    /// queue is full, in which case nothing is constructed or moved from.
    template <class... Args>
    bool tryPush(Args&&... args) noexcept
    {
        static_assert(std::is_nothrow_constructible_v<T, Args&&...>,
                      "producers must not throw: construct T without throwing");
        size_t pos = m_enqueuePos.load(std::memory_order_relaxed);
        Slot* slot;
        for (;;) {
            slot = &m_slots[pos & m_mask];
            const size_t seq = slot->sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
            if (diff == 0) {
                if (m_enqueuePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                    break;
            } else if (diff < 0) {
                return false; // the slot still holds the element of the previous lap
            } else {
                pos = m_enqueuePos.load(std::memory_order_relaxed);
            }
        }
        ::new (static_cast<void*>(&slot->storage)) T(std::forward<Args>(args)...);
        slot->sequence.store(pos + 1, std::memory_order_release);
        return true;
    }

    /// Consumer thread only. The oldest element, or nothing when the next slot
    /// in order is empty or not yet published.
    std::optional<T> tryPop()
    {
        Slot& slot = m_slots[m_dequeuePos & m_mask];
        if (slot.sequence.load(std::memory_order_acquire) != m_dequeuePos + 1)
            return std::nullopt;
        T* element = std::launder(reinterpret_cast<T*>(&slot.storage));
        std::optional<T> out(std::move(*element));
        element->~T();
        slot.sequence.store(m_dequeuePos + m_capacity, std::memory_order_release);
        ++m_dequeuePos;
        return out;
    }

    /// Consumer thread only: whether the next element in order is published.
    bool hasPending() const
    {
        return m_slots[m_dequeuePos & m_mask].sequence.load(std::memory_order_acquire)
               == m_dequeuePos + 1;
    }

private:
    // One cache line per slot, so neighbouring producers do not share lines.
    struct alignas(64) Slot
    {
        std::atomic<size_t> sequence{0};
        std::aligned_storage_t<sizeof(T), alignof(T)> storage;
    };

    static size_t roundUp(size_t n)
    {
        size_t c = 2;
        while (c < n)
            c <<= 1;
        return c;
    }

    const size_t m_capacity;
    const size_t m_mask;
    std::unique_ptr<Slot[]> m_slots;
    alignas(64) std::atomic<size_t> m_enqueuePos{0};
    alignas(64) size_t m_dequeuePos = 0;
};

} // namespace qel
