#pragma once
// The audio event processor of one plug-in DSP: events and messages go
// through the processor's EventSequencer, the idle hook, transport changes
// and preparing straight to the DSP. Instrument controllers create one per
// instrument DSP, on the GUI thread, and put it into a mixer channel's slot.
// None of the operations touches the events still pending.

#include "dsp/AudioEventProcessor.h"

#include "qelBase/Refcounted.h"

class EventSequencer;
class VEXAConductor;

class DSPAudioEventProcessor : public qel::refcounted, public AudioEventProcessor
{
public:
    /// GUI thread. Keeps references to both and creates the sequencer.
    DSPAudioEventProcessor(vexaDSP* dsp, VEXAConductor* conductor);
    ~DSPAudioEventProcessor() override;

    void idle() override;
    void transportChanged(int flags, double value) override;
    bool prepare(qvStreamInfo* info) override;
    void addEvents(int count, const SequencerEvent* events) override;
    void addMidiMessages(int ignored, int count, const qelMidiMessage* messages) override;
    void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames, unsigned* flags,
                 int offset) override;
    vexaDSP* getDSP() override;

    EventSequencer* sequencer() const { return m_sequencer.get(); }

private:
    qel::refptr<EventSequencer> m_sequencer;
    qel::refptr<vexaDSP> m_dsp;
    qel::refptr<VEXAConductor> m_conductor;
};
