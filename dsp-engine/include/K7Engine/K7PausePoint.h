#pragma once
// Pause points: named places inside the engine's cross-thread hand-overs
// where a test can hold a thread, so that an interleaving that happens once
// in a million runs happens on every run (a test holds the audio thread
// inside an allocation while the control thread retires a voice user, or
// the control thread inside an observer's removal while another thread
// releases the module).
//
// The program never installs a hook: a point then costs one load and a
// branch, on any thread, and takes no lock, waits for nothing and allocates
// nothing, so points may sit on audio-thread paths. A hook is installed by a
// test before it starts the threads that pass the points, and removed after
// it joined them; it runs on the thread that passes the point.

#include <atomic>

enum class K7PausePoint : int {
    /// K7ObserverChain::remove (control thread): an observer's node has been
    /// cleared and no notice is inside it any longer; the walk then goes on
    /// to the next node. Object: the chain.
    ObserverRemoved,
    /// qvDSP::setListener (control thread), once per step while it waits for
    /// notices still inside the previous listener. Object: the module.
    ListenerRetiring,
    /// K7VoiceManager::allocate (audio thread), on entry. Object: the pool.
    VoiceAllocate,
    /// K7VoiceManager::retireUser (control thread), once per step while it
    /// waits for the audio thread. Object: the pool.
    VoiceRetireWaiting,
    /// K7VoiceManager::retireUser (control thread), once, when the audio
    /// thread has not served the retirement within the answer bound.
    /// Object: the pool.
    VoiceRetireOverdue,
    /// K7PatchMeters::takeOutput and takeStereo (control thread): the peaks
    /// have been taken and are about to be reported. Object: the meters.
    MetersTaken,
    /// K7Assignments::drive (audio or control thread): the drive has taken
    /// its table and is about to set the first destination. Object: the
    /// assignments.
    AssignmentDrive,
    /// K7Patch's structural edits (control thread): the assignment table of
    /// the edit is published, its part list not yet. Object: the patch.
    AssignmentsPublished,
    /// K7Instance::process (audio thread): the block has pinned its list of
    /// active patches and is about to run the first one. Object: the
    /// instance.
    InstancePatchesPinned,
    /// K7Instance::idle (control thread): idle has claimed the processing
    /// of a stream that stopped delivering blocks and is about to take the
    /// pending list itself. Object: the instance.
    InstanceIdleClaimed,
};
/// Number of pause points.
constexpr int K7PausePointCount = int(K7PausePoint::InstanceIdleClaimed) + 1;

using K7PauseHook = void (*)(K7PausePoint point, const void* object);

/// Installs the hook every point calls; null removes it. Tests only, while
/// no other thread passes a point.
void k7SetPauseHook(K7PauseHook hook);

namespace k7detail {
extern std::atomic<K7PauseHook> pauseHook;
}

/// Calls the installed hook, if any.
inline void k7PausePoint(K7PausePoint point, const void* object)
{
    // Relaxed: the test installs the hook before it starts the threads that
    // pass the points (thread creation orders the store before them).
    if (K7PauseHook hook = k7detail::pauseHook.load(std::memory_order_relaxed))
        hook(point, object);
}
