#pragma once
// Real-time threads: the audio thread, and any thread that serves a device
// against a deadline, must never block, sleep, allocate or free. Whoever runs
// such a thread marks it with a RealTimeScope for as long as it serves the
// deadline (the audio callback wraps every block in one; a test wraps the
// work of its stand-in audio thread).
//
// Primitives that may block (SpinLock, whose back-off ends in 1 ms sleeps)
// report every entry on a marked thread. A report is only counted: the
// primitive still does its job, since a real-time thread has no way to
// complain without blocking, and the count is what tests and diagnostics
// read to prove that no real-time path reaches the primitive.
//
// Everything here is lock-free and allocation-free; the mark is one
// thread-local counter.

#include <cstdint>

namespace qel {

/// Marks the calling thread as real-time while it lives. Scopes nest; not
/// movable, it belongs to its thread.
class RealTimeScope
{
public:
    RealTimeScope() noexcept;
    ~RealTimeScope();
    RealTimeScope(const RealTimeScope&) = delete;
    RealTimeScope& operator=(const RealTimeScope&) = delete;
};

/// True on a thread inside a RealTimeScope.
bool isRealTimeThread() noexcept;

/// Called by a blocking primitive on entry, with a static text naming it:
/// counts the entry when the calling thread is real-time.
void noteBlockingCall(const char* primitive) noexcept;

/// Entries of blocking primitives counted on real-time threads since the
/// start, process-wide.
uint64_t blockingCallsOnRealTimeThreads() noexcept;

/// The primitive of the latest counted entry, or null when none was counted.
const char* lastBlockingCallOnRealTimeThread() noexcept;

} // namespace qel
