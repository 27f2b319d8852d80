#pragma once
// Who may do the audio side's work on an engine's shared state (the lists a
// block walks, the voice pool): the audio thread while it runs a block or an
// event, or the control thread while it has proved that none runs. One gate
// word decides, claimed before the work and handed back after it:
// - the audio side claims it from Free to Audio without waiting; a claim
//   that fails means the control thread holds it, and the block or event is
//   skipped (and counted). Entries nest on the audio thread;
// - the control thread claims it from Free to Control, also without
//   waiting; a claim that fails means a block or event is inside.
// The claims are acquire compare-and-swaps and the hand-backs release
// stores, so whatever one side did under the gate happens before the other
// side's next claim.
//
// The control thread claims it rarely (a stream that has stopped delivering
// blocks, a retirement the audio thread does not serve): a block that
// arrives meanwhile is lost, which only a stream resuming at that very
// moment meets.
//
// Threads: enterAudio and leaveAudio on the audio thread; claimForControl
// and releaseFromControl on the control thread; skipped on any thread.

#include <atomic>

class K7ProcessingGate
{
public:
    /// Audio thread: true when the block or event may go on (call
    /// leaveAudio after it); false, counted, while the control thread holds
    /// the gate.
    bool enterAudio()
    {
        if (m_audioDepth > 0) {
            ++m_audioDepth;
            return true;
        }
        int expected = Free;
        // Acquire: what the control thread did under the gate happens before
        // this block.
        if (!m_owner.compare_exchange_strong(expected, Audio, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            m_skipped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        m_audioDepth = 1;
        return true;
    }
    void leaveAudio()
    {
        // Release: this block happens before the control thread's next claim.
        if (--m_audioDepth == 0)
            m_owner.store(Free, std::memory_order_release);
    }

    /// Control thread: true when no block or event is inside; the audio side
    /// then stays out until releaseFromControl.
    bool claimForControl()
    {
        int expected = Free;
        return m_owner.compare_exchange_strong(expected, Control, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void releaseFromControl() { m_owner.store(Free, std::memory_order_release); }

    /// Blocks and events the audio side skipped while the control thread
    /// held the gate.
    int skipped() const { return m_skipped.load(std::memory_order_relaxed); }

private:
    enum Owner : int { Free, Audio, Control };

    std::atomic<int> m_owner{Free};
    int m_audioDepth = 0; // audio thread only
    std::atomic<int> m_skipped{0};
};
