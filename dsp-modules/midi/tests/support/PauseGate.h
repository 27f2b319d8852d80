#pragma once
// A gate for the hooks of qelBase/PausePoint.h: it holds the first thread
// that passes the armed point with the armed object, until the test releases
// it. Points of several enums can share it (the enum's type is part of what
// is armed), so one test may hook a module's points and the MIDI base's.
// One gate per test program; a test arms it, sets the hook, starts the thread
// it holds, waits for it to be held, acts, releases, joins and removes the
// hook. HeldBlock does all of that for the commonest case: one block of one
// MIDI module, held after it took its requests. Both waits end at the
// hand-over deadline (TestSupport/Gate.h): a thread that is never held
// fails the test, and one that is never released goes on by itself.

#include "K7Midi/K7MidiPausePoint.h"

#include "TestSupport/Gate.h"

#include <gtest/gtest.h>

#include <atomic>

namespace miditest {

class PauseGate
{
public:
    template <typename Point>
    static void arm(Point which, const void* who)
    {
        s_held = false;
        s_go = false;
        s_kind = kindOf<Point>();
        s_point = int(which);
        s_object = who;
    }

    /// The hook to set: `XPause::set(&PauseGate::pass<XPausePoint>)`.
    template <typename Point>
    static void pass(Point which, const void* who)
    {
        if (kindOf<Point>() != s_kind.load() || int(which) != s_point.load() || who != s_object.load())
            return;
        s_object = nullptr;
        s_held = true;
        if (!varnel::test::spinUntil([] { return s_go.load(); }))
            ADD_FAILURE() << "a thread held at a pause point was never released";
    }

    /// Whether the armed point held a thread.
    [[nodiscard]] static bool waitHeld()
    {
        return varnel::test::spinUntil([] { return s_held.load(); });
    }

    static void release() { s_go = true; }

private:
    template <typename Point>
    static const void* kindOf()
    {
        static const char tag = 0;
        return &tag;
    }

    static inline std::atomic<const void*> s_kind{nullptr};
    static inline std::atomic<int> s_point{-1};
    static inline std::atomic<const void*> s_object{nullptr};
    static inline std::atomic<bool> s_held{false};
    static inline std::atomic<bool> s_go{false};
};

/// Holds the next block of `module` on whichever thread runs it, after the
/// block took its requests, until released; the hook goes with the holder.
class HeldBlock
{
public:
    explicit HeldBlock(const void* module)
    {
        PauseGate::arm(K7MidiPausePoint::BlockTookRequests, module);
        K7MidiPause::set(&PauseGate::pass<K7MidiPausePoint>);
    }
    ~HeldBlock() { K7MidiPause::set(nullptr); }
    HeldBlock(const HeldBlock&) = delete;
    HeldBlock& operator=(const HeldBlock&) = delete;

    [[nodiscard]] bool waitUntilHeld() { return PauseGate::waitHeld(); }
    void release() { PauseGate::release(); }
};

} // namespace miditest
