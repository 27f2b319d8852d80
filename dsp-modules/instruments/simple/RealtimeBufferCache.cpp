/*
 * Keeps delay buffers ready for the audio thread, with allocation left to configure and refill.
 * New buffers go out as one chain through m_waiting; pop moves that chain to the audio side's own
 * free list, and push returns buffers there. pop also raises the target when few are free, which
 * tells the next refill how many to make.
 */
#include "simple/RealtimeBufferCache.h"

#include "common/K7InstrumentPausePoint.h"

#include "K7Base/k7Debug.h"

#include <new>

namespace {

using Buffer = RealtimeBufferCache::Buffer;

void destroy(Buffer* b)
{
    delete[] b->data;
    delete b;
}

} // namespace

RealtimeBufferCache::~RealtimeBufferCache()
{
    std::lock_guard<std::mutex> lock(m_control);
    while (Buffer* b = m_all) {
        m_all = b->next;
        destroy(b);
    }
}

int RealtimeBufferCache::created() const
{
    std::lock_guard<std::mutex> lock(m_control);
    return m_created;
}

void RealtimeBufferCache::configure(int length, int target)
{
    std::lock_guard<std::mutex> lock(m_control);
    if (length != m_length) {
        // The free buffers and a waiting chain go; buffers still out are
        // left with the old length (each carries its own) and freed with
        // the cache.
        Buffer* waiting = m_waiting.exchange(nullptr, std::memory_order_acq_rel);
        for (Buffer* b = waiting; b; b = b->audioNext)
            b->chained = -1;
        for (Buffer* b = m_freeList; b; b = b->audioNext)
            b->chained = -1;
        // Real chain counts are never negative, so -1 can mark what goes. One sweep then unlinks
        // the marked buffers through the pointer that leads to each, the list's head included.
        Buffer** link = &m_all;
        while (Buffer* b = *link) {
            if (b->chained == -1) {
                *link = b->next;
                destroy(b);
            } else {
                link = &b->next;
            }
        }
        m_freeList = nullptr;
        m_created = 0;
        m_length = length < 0 ? 0 : length;
    }
    m_target.store(target, std::memory_order_relaxed);
    if (m_length > 0)
        refillLocked();
    // Counts the free list only; a chain just published joins the count when pop takes it.
    m_freeCount = 0;
    for (Buffer* b = m_freeList; b; b = b->audioNext)
        ++m_freeCount;
}

void RealtimeBufferCache::refill()
{
    std::lock_guard<std::mutex> lock(m_control);
    refillLocked();
}

void RealtimeBufferCache::refillLocked()
{
    // Storing over a waiting chain would lose it to the audio thread, so new buffers wait until it
    // is taken.
    if (m_waiting.load(std::memory_order_acquire) || m_length <= 0)
        return;
    const int n = m_target.load(std::memory_order_relaxed) - m_created;
    if (n <= 0)
        return;
    Buffer* head = nullptr;
    int made = 0;
    for (; made < n; ++made) {
        Buffer* b = new (std::nothrow) Buffer;
        float* data = b ? new (std::nothrow) float[std::size_t(m_length)]() : nullptr;
        // When memory runs out, the buffers made so far are still published, and a later refill
        // tries for the rest.
        if (!data) {
            delete b;
            break;
        }
        b->data = data;
        b->length = m_length;
        b->next = m_all;
        m_all = b;
        b->audioNext = head;
        head = b;
    }
    if (!head)
        return;
    head->chained = made;
    m_created += made;
    k7DebugPrint(K7DebugObjectLife, "RealtimeBufferCache assigned %d new buffers", made);
    m_waiting.store(head, std::memory_order_release);
}

RealtimeBufferCache::Buffer* RealtimeBufferCache::pop()
{
    // With 8 buffers waiting after configure, the first pop sees 0 free and raises the target to
    // 9; it takes the chain and leaves 7.
    if (m_freeCount < Spare)
        m_target.fetch_add(1, std::memory_order_relaxed);
    if (!m_freeList) {
        qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::BufferChainTake, this);
        if (Buffer* chain = m_waiting.exchange(nullptr, std::memory_order_acquire)) {
            m_freeList = chain;
            m_freeCount += chain->chained;
            chain->chained = 0;
        }
    }
    Buffer* b = m_freeList;
    if (!b)
        return nullptr;
    m_freeList = b->audioNext;
    b->audioNext = nullptr;
    --m_freeCount;
    return b;
}

void RealtimeBufferCache::push(Buffer* buffer)
{
    if (!buffer)
        return;
    // Goes to the front, so it is the next one out, with its samples uncleared.
    buffer->audioNext = m_freeList;
    m_freeList = buffer;
    ++m_freeCount;
}
