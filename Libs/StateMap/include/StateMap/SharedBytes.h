#pragma once
// The byte buffer of a State: one allocation holding a reference count and
// the bytes. Copies share the bytes; the last copy frees them. There is no
// copy-on-write: a write through get() reaches every copy.
//
// Counting is atomic, so copies may live and die on any thread (the audio
// thread copies States through the property spin lock). A copy adds one
// (relaxed: the new holder got the pointer from an existing holder, which
// keeps the block alive meanwhile); a release drops one with acq_rel, so
// every write made through other copies happens-before the free.
//
// The bytes start 16 bytes into the block, at the alignment operator new
// gives a char array, so payload layouts keep the alignment they had.
//
// A thread that must not free (the audio thread) lets go of a copy with
// releaseTo: a last reference then hands the block to a DeferredFrees list,
// lock-free and without allocating (the header's spare bytes link it), and
// the list's owner thread frees it later.
//
// Kept this small on purpose: State.h is included almost everywhere.

#include "qelBase/IntrusiveHandoff.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

class SharedBytes
{
public:
    SharedBytes() noexcept = default;
    /// `size` zero-filled bytes; no buffer at all for size <= 0.
    static SharedBytes zeroFilled(int32_t size);

    SharedBytes(const SharedBytes& other) noexcept : m_bytes(other.m_bytes)
    {
        if (m_bytes)
            header()->count.fetch_add(1, std::memory_order_relaxed);
    }
    SharedBytes(SharedBytes&& other) noexcept : m_bytes(std::exchange(other.m_bytes, nullptr)) {}
    SharedBytes& operator=(const SharedBytes& other) noexcept
    {
        SharedBytes(other).swap(*this);
        return *this;
    }
    SharedBytes& operator=(SharedBytes&& other) noexcept
    {
        SharedBytes(std::move(other)).swap(*this);
        return *this;
    }
    ~SharedBytes()
    {
        if (m_bytes && header()->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            destroy(header());
    }

    void swap(SharedBytes& other) noexcept { std::swap(m_bytes, other.m_bytes); }

    class DeferredFrees;
    /// Drops this copy's reference, as the destructor would, and leaves this
    /// copy empty; a last reference hands the block to `frees` instead of
    /// freeing it. Any thread; never locks, allocates or frees.
    void releaseTo(DeferredFrees& frees) noexcept;

    /// The bytes, or null without a buffer.
    char* get() const noexcept { return m_bytes; }
    /// Copies sharing the buffer, 0 without one (diagnostics and tests; stale
    /// as soon as read).
    long use_count() const noexcept
    {
        return m_bytes ? header()->count.load(std::memory_order_relaxed) : 0;
    }
    explicit operator bool() const noexcept { return m_bytes != nullptr; }
    bool operator!() const noexcept { return m_bytes == nullptr; }

    /// The same buffer (not equal bytes).
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.m_bytes == b.m_bytes; }
    friend bool operator!=(const SharedBytes& a, const SharedBytes& b) noexcept { return a.m_bytes != b.m_bytes; }

private:
    struct alignas(alignof(std::max_align_t)) Header
    {
        std::atomic<int32_t> count{1};
        /// Link of a DeferredFrees list, used once the count is 0.
        Header* nextToFree = nullptr;
    };
    static_assert(sizeof(Header) % alignof(std::max_align_t) == 0, "the bytes keep operator new's alignment");
    static_assert(sizeof(Header) == 16, "the link fits the header's padding: the bytes stay 16 bytes in");

    Header* header() const noexcept { return reinterpret_cast<Header*>(m_bytes) - 1; }
    static void destroy(Header* header) noexcept;

    char* m_bytes = nullptr;
};

/// Blocks whose last reference was let go on a thread that must not free
/// them, until one owner thread frees them.
class SharedBytes::DeferredFrees
{
public:
    DeferredFrees() = default;
    /// Frees what is left.
    ~DeferredFrees() { freeAll(); }
    DeferredFrees(const DeferredFrees&) = delete;
    DeferredFrees& operator=(const DeferredFrees&) = delete;

    /// The owner thread: frees every block handed over so far.
    void freeAll() noexcept;

private:
    friend class SharedBytes;
    qel::IntrusiveHandoff<Header, &Header::nextToFree> m_blocks;
};
