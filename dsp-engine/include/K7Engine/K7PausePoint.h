#pragma once
// The engine's pause points (see qelBase/PausePoint.h): a test holds the
// audio thread inside an allocation while the control thread retires a
// voice user, or the control thread inside an observer's removal while
// another thread releases the module. One process-wide hook, K7Pause.

#include "qelBase/PausePoint.h"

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
    /// K7Instance::setData (any thread): a message for the modules of the
    /// active patches has pinned the list the audio side took last and is
    /// about to hand it to the first patch. Object: the instance.
    InstanceHandsToPatches,
    /// K7Instance::setData 'K7so' (any thread): the solo update has pinned
    /// the list the audio side took last and is about to read its patches.
    /// Object: the instance.
    InstanceSoloReads,
};
/// Number of pause points.
constexpr int K7PausePointCount = int(K7PausePoint::InstanceSoloReads) + 1;

QEL_PAUSE_HOOK_DECLARE(K7PausePoint);

/// Passing a point: K7Pause::pass(K7PausePoint::VoiceAllocate, this).
using K7Pause = qel::PauseHook<K7PausePoint>;
