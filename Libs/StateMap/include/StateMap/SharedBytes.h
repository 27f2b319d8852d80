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
// Kept this small on purpose: State.h is included almost everywhere.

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
    };
    static_assert(sizeof(Header) % alignof(std::max_align_t) == 0, "the bytes keep operator new's alignment");

    Header* header() const noexcept { return reinterpret_cast<Header*>(m_bytes) - 1; }
    static void destroy(Header* header) noexcept;

    char* m_bytes = nullptr;
};
