/*
 * Forwards calls to a DSP and its sequencer, keeping only the format of the last successful
 * prepare as state of its own. prepare stores that format as four separate words, and
 * isPreparedFor reassembles them to compare with a stream.
 */
#include "dsp/DSPAudioEventProcessor.h"

#include "dsp/VEXAConductor.h"
#include "dsp/EventSequencer.h"

#include "K7Engine/qvStreamInfo.h"
#include "vexaDSPAPI/vexaDSP.h"

// The sequencer is built from the parameters because m_sequencer is declared first, before m_dsp
// and m_conductor are set.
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

DSPAudioEventProcessor::Format DSPAudioEventProcessor::Format::of(const qvStreamInfo& info)
{
    return Format{info.sampleRate(), info.blockSize(), info.numInputs(), info.numOutputs()};
}

bool DSPAudioEventProcessor::Format::operator==(const Format& other) const
{
    return sampleRate == other.sampleRate && blockSize == other.blockSize && numInputs == other.numInputs
           && numOutputs == other.numOutputs;
}

bool DSPAudioEventProcessor::prepare(qvStreamInfo* info)
{
    // Taken before the DSP prepares and compared afterwards: if the block size went from 512 to
    // 256 meanwhile, an empty format is stored, though the DSP's result is still returned. A null
    // info also leaves no record.
    const Format before = info ? Format::of(*info) : Format();
    const bool prepared = m_dsp->prepare(info);
    const Format recorded = prepared && info && Format::of(*info) == before ? before : Format();
    m_preparedRate = recorded.sampleRate;
    m_preparedBlockSize = recorded.blockSize;
    m_preparedInputs = recorded.numInputs;
    m_preparedOutputs = recorded.numOutputs;
    return prepared;
}

bool DSPAudioEventProcessor::isPreparedFor(const qvStreamInfo& info) const
{
    const Format recorded{m_preparedRate, m_preparedBlockSize, m_preparedInputs, m_preparedOutputs};
    // Without the rate test, an empty record would equal a stream whose four figures are all zero.
    return recorded.sampleRate > 0.0f && recorded == Format::of(info);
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
