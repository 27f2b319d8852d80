#include "dsp/DSPAudioEventProcessor.h"

#include "dsp/VEXAConductor.h"
#include "dsp/EventSequencer.h"

#include "vexaDSPAPI/vexaDSP.h"

DSPAudioEventProcessor::DSPAudioEventProcessor(vexaDSP* dsp, VEXAConductor* conductor)
    : m_sequencer(new EventSequencer(dsp, conductor)), m_dsp(dsp), m_conductor(conductor)
{
}

DSPAudioEventProcessor::~DSPAudioEventProcessor() = default;

void DSPAudioEventProcessor::idle()
{
    m_dsp->idle();
}

void DSPAudioEventProcessor::transportChanged(int flags, double value)
{
    m_dsp->streamInfoChanged(flags, value);
}

bool DSPAudioEventProcessor::prepare(qvStreamInfo* info)
{
    return m_dsp->prepare(info);
}

void DSPAudioEventProcessor::addEvents(int count, const SequencerEvent* events)
{
    m_sequencer->addEvents(count, events);
}

void DSPAudioEventProcessor::addMidiMessages(int ignored, int count, const qelMidiMessage* messages)
{
    m_sequencer->addMidiMessages(ignored, count, messages);
}

void DSPAudioEventProcessor::process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                                     unsigned* flags, int offset)
{
    m_sequencer->process(numInputs, inputs, numOutputs, outputs, frames, flags, offset);
}

vexaDSP* DSPAudioEventProcessor::getDSP()
{
    return m_dsp.get();
}
