#pragma once
// What a mixer channel's slot runs once per audio block: it takes timed MIDI
// events and immediate MIDI messages from the rest of the engine and renders
// audio into the slot's buffers. DSPAudioEventProcessor is the one
// implementation.
//
// The order of the virtual operations is fixed; add new ones after getDSP.

#include "qelBase/Refcounted.h"

class qelMidiMessage;
class qvStreamInfo;
class vexaDSP;
struct SequencerEvent;

class AudioEventProcessor : public virtual qel::Irefcounted
{
public:
    /// GUI thread, every idle tick of the application.
    virtual void idle() = 0;
    /// Audio thread, in a block with transport changes: the conductor's
    /// transport flags and relocation delta.
    virtual void transportChanged(int flags, double value) = 0;
    /// Audio thread, when the slot must be prepared for the stream format.
    virtual bool prepare(qvStreamInfo* info) = 0;
    /// Any thread: timed events for the coming blocks.
    virtual void addEvents(int count, const SequencerEvent* events) = 0;
    /// Any thread: messages for the start of the next block; the first
    /// argument is not used.
    virtual void addMidiMessages(int ignored, int count, const qelMidiMessage* messages) = 0;
    /// Audio thread: renders one block.
    virtual void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                         unsigned* flags, int offset) = 0;
    /// The DSP, without a reference added.
    virtual vexaDSP* getDSP() = 0;
    /// Audio thread: the last prepare was for the format `info` describes
    /// now (sample rate, block size, channel counts), so a slot that takes
    /// the processor in need not prepare it again. The base knows of none.
    virtual bool isPreparedFor(const qvStreamInfo& info) const
    {
        (void)info;
        return false;
    }
};
