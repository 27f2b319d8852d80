#pragma once
// Delivers MIDI to one DSP at the exact frame: per block it hands the DSP the
// immediate messages that arrived since the last block, then cuts the block
// at the frames of the timed events, so that the DSP renders up to an event,
// receives it, and renders on. Events beyond the block wait for the next one.
//
// Inputs: addEvents and addMidiMessages may be called from any thread.
// Other threads hand over through a DoubleBuffer inbox (writers lock its
// mutex; the audio thread never does). The audio thread itself, while it
// renders a block (the conductor's onAudioThread; clips add their notes
// during the arranger pass, the mixer its all-notes-off), appends to lists
// of its own without any lock. process takes both inputs at the start of
// the block: what another thread adds meanwhile waits for the next block.
//
// Order: events by frame, equal frames in the order they arrived; events
// held from an earlier block come before new ones with the same frame, and
// among new ones other threads' come before the audio thread's own.
// Immediate messages in the order they arrived, other threads' first.
//
// Swing: an event whose offset asks for it is delayed by up to a third of a
// sixteenth note (at 100 % swing), by its place within its half beat: 0 on
// the beat and on the half beat, most on the sixteenth-note off-beat. The
// offset is computed once, when the event is first examined.
//
// Real time: process locks nothing, waits for nothing and frees nothing; it
// allocates only when a block brings more pending events from other threads,
// or more channels, than any block before.
//
// Bounds: nothing may pile up for a DSP that no channel plays (a clip whose
// instrument lost its channel still receives live MIDI and its notes). The
// audio thread's own lists never grow past what they reserved, and each
// inbox of the other threads holds at most InboxLimit entries; what comes
// beyond is dropped (and counted), as nobody would play it in time.

#include "dsp/DoubleBuffer.h"
#include "dsp/PendingEvents.h"
#include "dsp/SequencerEvent.h"

#include "qelBase/Refcounted.h"

#include <atomic>
#include <cstdint>
#include <vector>

class VEXAConductor;
class qelMidiMessage;
class vexaDSP;

class EventSequencer : public qel::refcounted
{
public:
    /// Inputs of the swing offset, read from the stream at the block's
    /// start.
    struct SwingTiming
    {
        /// Block start minus the bar origin, beats.
        double sinceOrigin;
        double beatsPerSample;
        double samplesPerBeat;
        /// 0..1.
        float amount;
    };

    /// GUI thread. Keeps references to both.
    EventSequencer(vexaDSP* dsp, VEXAConductor* conductor);
    /// Events and messages still pending are dropped.
    ~EventSequencer() override;

    /// Any thread: adds timed events (any order).
    virtual void addEvents(int count, const SequencerEvent* events);
    /// Any thread: adds messages for the start of the next block. Only note
    /// on, note off, pitch bend and control change pass (RawMidiMessage);
    /// the first argument is not used.
    virtual void addMidiMessages(int ignored, int count, const qelMidiMessage* messages);
    /// Audio thread: renders one block into `outputs` from `inputs`, the
    /// DSP's process called once per segment between event frames (not at
    /// all while the DSP is disabled; MIDI is delivered either way). `flags`
    /// goes to every call unchanged; each call gets `offset` plus the
    /// segment's first frame in the block. The caller's pointer arrays are
    /// not changed; the stream position is back at its start afterwards.
    virtual void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                         unsigned* flags, int offset);

    /// The swing offset, in frames, of an event `frame` frames into the
    /// block.
    static int32_t swingOffset(const SwingTiming& timing, int32_t frame);

    /// Audio-thread lists are reserved for this many entries up front, and
    /// never hold more.
    static constexpr size_t ReservedEvents = 1024;
    static constexpr size_t ReservedMessages = 256;
    /// The most events, and the most messages, the other threads' inboxes
    /// hold between two blocks.
    static constexpr size_t InboxLimit = size_t(1) << 16;

    /// Any thread: events and messages dropped because a list was full.
    long dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    /// Channel pointers reserved per direction.
    static constexpr int ReservedChannels = 6;

private:
    void takeEvents();
    void deliverImmediate();
    void copyChannelPointers(int numInputs, float** inputs, int numOutputs, float** outputs);
    void renderSegment(int frames, int firstFrame);
    /// Appends what fits below `limit` entries; counts the rest as dropped.
    template <class List, class Append>
    void appendBounded(List& list, size_t limit, int count, Append&& append);

    qel::refptr<vexaDSP> m_dsp;
    qel::refptr<VEXAConductor> m_conductor;
    DoubleBuffer<SequencerEvent> m_events{DoubleBufferCarry::Nothing};
    DoubleBuffer<RawMidiMessage> m_immediate{DoubleBufferCarry::Nothing};

    // Audio thread.
    std::vector<SequencerEvent> m_audioEvents;
    std::vector<RawMidiMessage> m_audioMessages;
    PendingEvents m_pending{ReservedEvents};
    std::vector<float*> m_inputPointers;
    std::vector<float*> m_outputPointers;
    // The current block's call, for renderSegment.
    int m_numInputs = 0;
    int m_numOutputs = 0;
    unsigned* m_flags = nullptr;
    int m_offset = 0;

    std::atomic<long> m_dropped{0};
};
