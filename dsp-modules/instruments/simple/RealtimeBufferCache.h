#pragma once
// Hands float buffers of one length to the audio thread without it ever
// allocating: the buffers are made outside it (refill, from the module's
// idle work, and configure, at prepare), and the audio thread pops and
// pushes them on a free list of its own. It keeps at least Spare buffers
// in hand by raising its target each time a pop leaves fewer free, which
// the next refill makes up.
//
// Hand-over: refill builds a complete chain of new buffers and publishes
// its head with a release store, only while no chain waits; the audio
// thread takes the waiting chain (an acquire exchange with null) only when
// its own list is empty. So each side writes the pointer in one direction
// only, and the chain is whole before the audio thread can see it.
//
// Threads: pop, push, freeCount on the audio thread; refill on any thread
// but the audio thread; configure at prepare (the audio thread or while no
// audio runs). configure and refill share the list of every buffer made
// and the counts under a mutex that pop and push never take.

#include <atomic>
#include <mutex>

class RealtimeBufferCache
{
public:
    /// Buffers kept free beyond those in use.
    static constexpr int Spare = 8;

    struct Buffer
    {
        /// Every buffer made, for the cache's end (configure and refill).
        Buffer* next = nullptr;
        /// The free list or the waiting chain (audio side).
        Buffer* audioNext = nullptr;
        float* data = nullptr;
        int length = 0;
        /// On a chain's head: the chain's length.
        int chained = 0;
    };

    RealtimeBufferCache() = default;
    /// Frees every buffer made, also those still out.
    virtual ~RealtimeBufferCache();
    RealtimeBufferCache(const RealtimeBufferCache&) = delete;
    RealtimeBufferCache& operator=(const RealtimeBufferCache&) = delete;

    /// A new length frees every free buffer (and a waiting chain) and starts
    /// the count of buffers made again; the target is stored; a length above
    /// 0 refills.
    void configure(int length, int target);
    /// Makes target - made buffers when no chain waits, and publishes them.
    void refill();
    /// A buffer, or null when none is free and no chain waits.
    Buffer* pop();
    /// A buffer back (null is ignored).
    void push(Buffer* buffer);

    int length() const { return m_length; }
    /// Audio thread.
    int freeCount() const { return m_freeCount; }
    int target() const { return m_target.load(std::memory_order_relaxed); }
    /// Control side: buffers made of the current length.
    int created() const;
    /// Whether a chain waits for the audio thread.
    bool chainWaiting() const { return m_waiting.load(std::memory_order_acquire) != nullptr; }

private:
    void refillLocked();
    void freeAll(Buffer* keep);

    mutable std::mutex m_control;
    Buffer* m_all = nullptr;     // m_control
    int m_length = 0;            // m_control (and read at prepare)
    int m_created = 0;           // m_control
    std::atomic<int> m_target{0};
    std::atomic<Buffer*> m_waiting{nullptr};
    // Audio side.
    Buffer* m_freeList = nullptr;
    int m_freeCount = 0;
};
