#pragma once
// The audio event processor of one plug-in DSP: events and messages go
// through the processor's EventSequencer, the idle hook, transport changes
// and preparing straight to the DSP. Instrument controllers create one per
// instrument DSP, on the GUI thread, and put it into a mixer channel's slot.
// None of the operations touches the events still pending.
//
// prepare records the format it prepared the DSP for (isPreparedFor). It runs
// on the audio thread, or on the GUI thread before anyone else holds the
// processor (the instrument node's first prepare); the record is then handed
// over with the slot row that publishes the processor. A format that changed
// under a prepare on the GUI thread is not recorded.

#include "dsp/AudioEventProcessor.h"

#include "K7Engine/K7Relaxed.h"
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
    bool isPreparedFor(const qvStreamInfo& info) const override;

    EventSequencer* sequencer() const { return m_sequencer.get(); }

private:
    /// The figures a prepare sizes for; a zero rate: none.
    struct Format
    {
        float sampleRate = 0.0f;
        int blockSize = 0;
        int numInputs = 0;
        int numOutputs = 0;

        static Format of(const qvStreamInfo& info);
        bool operator==(const Format& other) const;
    };

    qel::refptr<EventSequencer> m_sequencer;
    qel::refptr<vexaDSP> m_dsp;
    qel::refptr<VEXAConductor> m_conductor;
    // Written by the thread that prepares (see above); relaxed words, as the
    // hand-over of the processor orders them.
    K7Relaxed<float> m_preparedRate{0.0f};
    K7Relaxed<int> m_preparedBlockSize{0};
    K7Relaxed<int> m_preparedInputs{0};
    K7Relaxed<int> m_preparedOutputs{0};
};
