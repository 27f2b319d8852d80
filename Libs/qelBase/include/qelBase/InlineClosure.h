#pragma once
// A nullary callable stored inside the object itself: no heap block, ever.
//
// The closures that cross to the audio thread capture a few pointers and
// counted references; std::function keeps such captures on the heap, so
// building, copying or destroying one there allocates or frees. Here the
// callable lives in a fixed buffer of Capacity bytes, and a callable that
// does not fit is refused at compile time, not moved to the heap at run
// time. Copying a closure copies its callable (what that copy costs is the
// captures' own affair: a counted reference is a counter step, a string may
// allocate, so copies belong on the posting side); moving one moves it and
// never throws.
//
// Any copyable nullary callable whose move does not throw fits, as long as
// it is no larger than Capacity and no more strictly aligned than
// std::max_align_t. A default-constructed closure is empty (false); calling
// an empty one is a programming error and aborts.

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace qel {

template <std::size_t Capacity>
class InlineClosure
{
public:
    static constexpr std::size_t capacity = Capacity;

    InlineClosure() noexcept = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InlineClosure>>>
    InlineClosure(F&& f) // NOLINT(google-explicit-constructor): closures are passed as lambdas
    {
        using Stored = std::decay_t<F>;
        static_assert(sizeof(Stored) <= Capacity, "the closure's captures do not fit its inline storage");
        static_assert(alignof(Stored) <= alignof(std::max_align_t), "the closure needs a stricter alignment");
        static_assert(std::is_nothrow_move_constructible_v<Stored>, "the closure's captures must move without throwing");
        static_assert(std::is_copy_constructible_v<Stored>, "a closure is copyable");
        static_assert(std::is_invocable_v<Stored&>, "a closure takes no arguments");
        ::new (static_cast<void*>(m_storage)) Stored(std::forward<F>(f));
        m_ops = &opsOf<Stored>;
    }

    InlineClosure(const InlineClosure& other)
    {
        if (other.m_ops) {
            other.m_ops->copy(m_storage, other.m_storage);
            m_ops = other.m_ops;
        }
    }
    InlineClosure(InlineClosure&& other) noexcept { takeFrom(other); }
    InlineClosure& operator=(const InlineClosure& other)
    {
        if (this != &other) {
            InlineClosure copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    InlineClosure& operator=(InlineClosure&& other) noexcept
    {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    ~InlineClosure() { reset(); }

    explicit operator bool() const noexcept { return m_ops != nullptr; }

    void operator()()
    {
        if (!m_ops)
            std::abort();
        m_ops->invoke(m_storage);
    }

    /// Destroys the callable (and so what it captured); the closure is empty.
    void reset() noexcept
    {
        if (m_ops) {
            m_ops->destroy(m_storage);
            m_ops = nullptr;
        }
    }

private:
    /// Moves the callable out of `other`, which is left empty.
    void takeFrom(InlineClosure& other) noexcept
    {
        if (other.m_ops) {
            other.m_ops->move(m_storage, other.m_storage);
            m_ops = std::exchange(other.m_ops, nullptr);
        }
    }

    struct Ops
    {
        void (*invoke)(void* storage);
        void (*copy)(void* to, const void* from);
        void (*move)(void* to, void* from) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    template <class F>
    static constexpr Ops opsOf = {
        [](void* s) { (*std::launder(static_cast<F*>(s)))(); },
        [](void* to, const void* from) { ::new (to) F(*std::launder(static_cast<const F*>(from))); },
        [](void* to, void* from) noexcept {
            F* source = std::launder(static_cast<F*>(from));
            ::new (to) F(std::move(*source));
            source->~F();
        },
        [](void* s) noexcept { std::launder(static_cast<F*>(s))->~F(); },
    };

    alignas(std::max_align_t) unsigned char m_storage[Capacity];
    const Ops* m_ops = nullptr;
};

} // namespace qel
