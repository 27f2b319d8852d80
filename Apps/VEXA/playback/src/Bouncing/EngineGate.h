#pragma once
// Keeps the engine on one thread at a time while a bounce runs.
//
// Every device thread enters the application client through enter() and
// leaves through leave(). Normally every device is admitted (the host drives
// one device at a time). claim() reserves the engine for one device, the
// bounce renderer: from then on every other device is turned away, and
// claim() waits until a device thread already inside has left, so the
// bounce thread never runs the conductor's queue, the clip lists or the
// mixer while a sound-card block is still on them. release() opens the gate
// again once the bounce thread has ended.
//
// claimBetweenBlocks() reserves the engine for the GUI thread itself, for a
// moment while no device runs blocks (none present, stopped or failed): the
// GUI thread then does what the start of a block would (take the lists the
// engine published, run the audio queue) so that what an edit removed can
// be freed. It never waits: with a device inside or the gate held it gives
// up, and the next idle tick tries again.
//
// The handshake is Dekker-style and needs sequential consistency on both
// sides: enter() counts itself in and then reads the owner; claim() writes
// the owner and then reads the count. Whichever order the two threads run
// in, either enter() sees the owner and backs out, or claim() sees the count
// and waits for the leave.
//
// Threads: enter and leave on device threads (lock-free, no waiting);
// claim and release on the GUI thread.

#include "qelBase/PausePoint.h"

#include <atomic>
#include <chrono>

class qelAudioDevice;

class EngineGate
{
public:
    /// Where tests hook in to force the interleavings.
    enum class PausePoint {
        /// claim() (GUI thread), on every step of its wait for a device to
        /// leave.
        ClaimWaiting,
        /// claimBetweenBlocks() (GUI thread), the gate just taken for the
        /// GUI thread, before the caller's work.
        ClaimedBetweenBlocks,
    };

    /// Device thread: true when `device` may run the engine now; the caller
    /// must then call leave() after its block. False: return at once.
    bool enter(qelAudioDevice* device);
    /// Device thread: the end of an admitted block.
    void leave();

    /// GUI thread: only `owner` is admitted from now on; waits (in steps of
    /// at most 10 ms) until no other device is inside. False, with the gate
    /// open again, when a device stays inside beyond `timeout`.
    bool claim(qelAudioDevice* owner, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    /// GUI thread: no device is admitted from now on, when no one holds the
    /// gate and no device is inside; false, with the gate as it was,
    /// otherwise. Never waits. release() ends it.
    bool claimBetweenBlocks();
    /// GUI thread: every device is admitted again.
    void release();

    /// The device that alone may enter; null when any may.
    qelAudioDevice* owner() const { return m_owner.load(std::memory_order_seq_cst); }
    /// Device threads inside a block now.
    int inside() const { return m_inside.load(std::memory_order_seq_cst); }
    /// Blocks admitted while nobody held the gate: a count that moves while
    /// a sound card runs, and stands without one.
    unsigned sharedBlocks() const { return m_sharedBlocks.load(std::memory_order_relaxed); }

    /// Tests only: the hook claim() calls at its pause point.
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

    /// Lets a device block through the gate for its scope.
    class Pass
    {
    public:
        Pass(EngineGate* gate, qelAudioDevice* device) : m_gate(gate && gate->enter(device) ? gate : nullptr),
                                                        m_admitted(!gate || m_gate) {}
        ~Pass()
        {
            if (m_gate)
                m_gate->leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        /// True when the block may run (always without a gate).
        bool admitted() const { return m_admitted; }

    private:
        EngineGate* m_gate;
        bool m_admitted;
    };

private:
    /// The owner while the GUI thread holds the gate: no device's address.
    qelAudioDevice* guiThreadOwner() { return reinterpret_cast<qelAudioDevice*>(&m_guiThreadMark); }

    char m_guiThreadMark = 0;
    std::atomic<qelAudioDevice*> m_owner{nullptr};
    std::atomic<int> m_inside{0};
    std::atomic<unsigned> m_sharedBlocks{0};
    qel::PauseSlot<PausePoint> m_pause;
};
