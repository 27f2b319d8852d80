#pragma once
// Pause points: named places inside a hand-over between threads where a test
// can hold the thread that passes, so that an interleaving that happens once
// in a million runs happens on every run (the audio thread held between
// copying bytes and counting them while the reader runs; the control thread
// held inside a removal while another thread releases the object).
//
// Each layer names its own points in an enum of its own; the points belong
// to the code that passes them. Two shapes:
//   PauseHook<Point>  one hook per enum for the whole process, for points
//                     passed deep inside code a test cannot reach by object
//                     (the engine's voice pool, a ring inside a recorder).
//                     The hook gets the passing object so a test can pick
//                     one among many.
//   PauseSlot<Point>  one hook per object, for objects the test holds.
//
// Cost: the program never sets a hook, and a point then costs one relaxed
// atomic load and a branch on any thread. It takes no lock, waits for
// nothing and allocates nothing, so points may sit on audio-thread paths.
//
// Memory order: set() stores with release; pass() tests the hook with a
// relaxed load and, only when one is there, loads it again with acquire and
// calls what it read. The acquire pairs with set's release, so what the test
// prepared before set() (its gates, its counters) is seen by the thread the
// hook runs on, even when that thread was started earlier. The relaxed first
// load keeps the no-hook path free of any ordering.
//
// When: a test sets a hook before it starts the threads that pass the
// points, or while those threads are held at a point, and removes it after
// it joined them. A PauseHook may change while another thread runs inside
// the old hook (it only swaps a function pointer); a PauseSlot may not (the
// call runs the stored function object), so a slot is set and cleared while
// no thread passes it.
//
// One hook per enum in the process: the libraries are shared, and a static
// member defined in this header would be a weak copy in every library that
// uses it, united only when every copy is exported (the plug-ins are built
// with hidden visibility, and so keep copies of their own). So the storage
// of each enum's hook is pinned in the library that owns the enum, as one
// strong symbol that the library exports like its other symbols (a plug-in
// keeps its own points to itself):
//     // in the owning header, after the enum, outside any namespace:
//     QEL_PAUSE_HOOK_DECLARE(RingPausePoint);
//     // in one source of the owning library, outside any namespace:
//     QEL_PAUSE_HOOK_DEFINE(RingPausePoint);
// A missing definition is a link error, never a silent second hook.

#include <atomic>
#include <functional>
#include <utility>

namespace qel {

template <typename Point>
class PauseHook
{
public:
    using Hook = void (*)(Point point, const void* object);

    /// Tests only: every later pass calls `hook`; null removes it.
    static void set(Hook hook) { s_hook.store(hook, std::memory_order_release); }

    /// Any thread: calls the hook, if one is set, on this thread.
    static void pass(Point point, const void* object)
    {
        if (s_hook.load(std::memory_order_relaxed) == nullptr)
            return;
        if (Hook hook = s_hook.load(std::memory_order_acquire))
            hook(point, object);
    }

private:
    // Declared and defined per enum by the macros below.
    static std::atomic<Hook> s_hook;
};

template <typename Point>
class PauseSlot
{
public:
    using Hook = std::function<void(Point point)>;

    PauseSlot() = default;
    PauseSlot(const PauseSlot&) = delete;
    PauseSlot& operator=(const PauseSlot&) = delete;

    /// Tests only, while no thread passes this slot: every later pass calls
    /// `hook`; an empty one removes it.
    void set(Hook hook)
    {
        m_hook = std::move(hook);
        m_armed.store(bool(m_hook), std::memory_order_release);
    }

    /// Any thread: calls the hook, if one is set, on this thread.
    void pass(Point point) const
    {
        if (!m_armed.load(std::memory_order_relaxed))
            return;
        if (m_armed.load(std::memory_order_acquire))
            m_hook(point);
    }

private:
    Hook m_hook;
    std::atomic<bool> m_armed{false};
};

} // namespace qel

/// In the header that owns `Point`, after it: the one hook of that enum.
#define QEL_PAUSE_HOOK_DECLARE(Point)                                                                                  \
    template <>                                                                                                        \
    std::atomic<::qel::PauseHook<Point>::Hook> qel::PauseHook<Point>::s_hook

/// In one source of the library that owns `Point`.
#define QEL_PAUSE_HOOK_DEFINE(Point)                                                                                   \
    template <>                                                                                                        \
    std::atomic<::qel::PauseHook<Point>::Hook> qel::PauseHook<Point>::s_hook{nullptr}
