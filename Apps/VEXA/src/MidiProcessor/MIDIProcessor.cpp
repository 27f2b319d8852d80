#include "MidiProcessor/MIDIProcessor.h"

#include "Support/PropertyValues.h"
#include "dsp/VEXAConductor.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/MIDITracker.h"
#include "K7Engine/qvStreamInfo.h"
#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "qelUtils/qelMidiMessage.h"

#include <algorithm>
#include <cstring>

namespace {

// The engine's note record: kind, note, velocity, and the float 1.0 at
// byte 12 (the note's full expression).
constexpr uint8_t kProcessorNote = 0x10;
constexpr int kProcessorNoteGainByte = 12;
constexpr uint8_t kProcessorNoteOff = 0x80;

/// The fields modules read, from the conductor's stream into a processor's.
void copyStream(qvStreamInfo& to, const qvStreamInfo& from)
{
    if (to.sampleRate() != from.sampleRate())
        to.setSampleRate(from.sampleRate());
    to.setBlockSize(from.blockSize());
    to.setNumInputs(from.numInputs());
    to.setNumOutputs(from.numOutputs());
    to.setPosition(from.position());
    to.setBeatOrigin(from.beatOrigin());
    to.setBarLength(from.barLength());
    to.setTempo(from.tempo());
    to.setPlaying(from.isPlaying());
    to.setSignatureNumerator(from.signatureNumerator());
    to.setSignatureDenominator(from.signatureDenominator());
}

} // namespace

MIDIProcessor::MIDIProcessor(VEXAConductor* conductor, qel::INode* parent, const std::string& name, StateMap* map,
                             const char* patchXml)
    : StateNode(parent, name, map, false), K7ParamWrapper(this), m_conductor(conductor), m_transport(conductor)
{
    for (int c = 0; c < 2; ++c) {
        m_scratch[c].assign(std::size_t(ScratchFrames), 0.0f);
        m_scratchPointers[c] = m_scratch[c].data();
    }
    // Its own stream, at the defaults until the first block fills it.
    qvStreamInfo* info = &m_info;
    m_instance = std::make_unique<K7VexaInstance>(info);
    m_instance->setOwner(this);
    // The length counts the closing zero byte.
    m_patch = m_instance->createPatch(patchXml, int(std::strlen(patchXml)) + 1);
    if (!m_patch)
        return;
    m_part = m_patch->partModule(0);
    m_tracker = dynamic_cast<MIDITracker*>(m_patch->partModule(1));
    if (isBuilt()) {
        m_tracker->setCallback(&K7MidiPartEventCollector::trackerCallback, &m_collector);
        setDSP(m_part);
    }
    m_instance->prepare(info);
    m_patch->prepare(info);
    m_preparedRate = m_info.sampleRate();
    m_preparedBlock = m_info.blockSize();
    // The instance owns the patch from here on, built or not.
    m_instance->setPatchAt(0, m_patch, K7SlotMixer::KeepOld, K7Removal::Now);
    if (!isBuilt()) {
        m_part = nullptr;
        m_tracker = nullptr;
        return;
    }
    m_noteEvent[0] = kProcessorNote;
    const float full = 1.0f;
    std::memcpy(m_noteEvent + kProcessorNoteGainByte, &full, sizeof full);
    m_noteOffEvent[0] = kProcessorNoteOff;
    // No audio reaches the processor yet: its first, empty block hands the
    // parts their places in the patch, so that MIDI reaches the module from
    // the first real block on.
    unsigned flags = 0;
    m_patch->process(m_scratchPointers, m_scratchPointers, 0, &flags, 0);
}

MIDIProcessor::~MIDIProcessor()
{
    for (const qel::refptr<Property>& property : m_observed)
        property->removeObserver(this);
    m_observed.clear();
    // The wrapper leaves the module before the patch goes; no block runs any
    // more (the control releases a processor only after the audio thread has
    // left it).
    setDSP(nullptr);
    if (m_tracker)
        m_tracker->setCallback(nullptr, nullptr);
    m_instance->voiceManager().setAudioRunning(false);
    m_instance.reset();
}

void MIDIProcessor::finishConstruction()
{
    if (!isBuilt())
        return;
    createStates();
    observe(m_onProperty, OnPath);
    observe(m_latch, LatchPath);
    observe(m_scaleType, ScaleTypePath);
    observe(m_scaleRoot, ScaleRootPath);
    notifyStates(false);
}

void MIDIProcessor::setModuleParameter(int index, float value)
{
    if (m_patch && m_part)
        m_patch->setPartParameterAt(0, index, value);
}

void MIDIProcessor::applyLatch(int index)
{
    setModuleParameter(index, controllers::isOn(m_latch.get()) ? 1.0f : 0.0f);
}

float MIDIProcessor::moduleParameter(int index) const
{
    return m_patch && m_part ? m_patch->partParameter(0, index) : 0.0f;
}

void MIDIProcessor::observe(qel::refptr<Property>& slot, const char* path)
{
    slot = stateMap()->getProperty(path);
    if (!slot)
        return;
    m_observed.push_back(slot);
    slot->addObserver(this, true);
}

void MIDIProcessor::idleWork()
{
    if (m_patch)
        m_patch->idle();
}

void MIDIProcessor::stopObservingOwnStates()
{
    for (const qel::refptr<Property>& state : states())
        state->removeObserver(this);
}

void MIDIProcessor::stateChanged(Property* property)
{
    if (property == m_onProperty.get()) {
        reactToOn(property);
        return;
    }
    K7ParamWrapper::stateChanged(property);
}

void MIDIProcessor::reactToOn(Property* property)
{
    const bool on = controllers::isOn(property);
    // Ending the notes and stopping the module is the audio thread's work:
    // the next block does it (the module still runs that one block).
    if (m_on.load(std::memory_order_relaxed) && !on)
        m_stopRequested.store(true, std::memory_order_release);
    m_on.store(on, std::memory_order_release);
}

// -- MIDI input thread ---------------------------------------------------------------

int32_t MIDIProcessor::processMidiInput(qelMidiInDevice*, int32_t count, qelMidiMessage* messages)
{
    if (!m_on.load(std::memory_order_acquire))
        return count;
    if (!m_part)
        return 0;
    int32_t kept = 0;
    {
        DoubleBuffer<RawMidiMessage>::WriteGuard write(m_input);
        for (int32_t i = 0; i < count; ++i) {
            RawMidiMessage raw{};
            if (raw.assign(messages[i]) && (raw.status & 0xF0) != uint8_t(MidiStatus::PitchBend)
                && write.half().size() < MaxQueuedInput)
                write.half().push_back(raw);
        }
        // Note-ons with a velocity are the module's; everything else passes
        // on. The byte vectors are swapped, not copied: nothing allocates.
        for (int32_t i = 0; i < count; ++i) {
            const qelMidiMessage& message = messages[i];
            const bool swallowed = message.isNoteOn() && message.bytes.size() > 2 && message.noteVelocity() != 0;
            if (swallowed)
                continue;
            if (i != kept)
                messages[kept].bytes.swap(messages[i].bytes);
            ++kept;
        }
    }
    return kept;
}

// -- Audio thread ----------------------------------------------------------------------

void MIDIProcessor::processBlock(int32_t frames)
{
    if (m_tracker)
        m_tracker->setPosition(0);
    const bool on = m_on.load(std::memory_order_acquire);
    // A stop asked for while the module rested has nothing left to end.
    const bool stopRequested = m_stopRequested.exchange(false, std::memory_order_acq_rel);
    if (!isBuilt() || (!on && !m_wasOn))
        return;
    if (stopRequested)
        endNotesAndStop();
    followStream(false);
    VEXAConductor* conductor = m_conductor.get();
    const bool changedBefore = conductor && conductor->hasTransportChanged();
    std::vector<RawMidiMessage>& input = m_input.takeForConsuming();
    for (const RawMidiMessage& message : input) {
        const uint8_t kind = message.status & 0xF0;
        if (kind == uint8_t(MidiStatus::NoteOn) && message.data2 != 0) {
            m_noteEvent[1] = message.data1;
            m_noteEvent[2] = message.data2;
            m_part->receiveMidi(m_noteEvent);
        } else if (kind == uint8_t(MidiStatus::NoteOn) || kind == uint8_t(MidiStatus::NoteOff)) {
            m_noteOffEvent[1] = message.data1;
            m_part->receiveMidi(m_noteOffEvent);
        } else if (kind == uint8_t(MidiStatus::ControlChange)) {
            m_part->receiveMidi(message.bytes());
        }
    }
    input.clear();
    // A module that started or stopped the transport while it took the
    // input hears of it before it renders.
    if (conductor && !changedBefore && conductor->hasTransportChanged()) {
        followStream(conductor->hasFormatChanged());
        m_patch->streamInfoChanged(int(conductor->getTransportFlags()), conductor->getRelocationDelta());
    }
    for (int32_t done = 0; done < frames; done += ScratchFrames) {
        const int32_t piece = std::min<int32_t>(ScratchFrames, frames - done);
        unsigned flags = 0;
        m_patch->process(m_scratchPointers, m_scratchPointers, piece, &flags, 0);
    }
    m_wasOn = on;
}

void MIDIProcessor::followStream(bool force)
{
    if (!m_conductor || !m_patch)
        return;
    copyStream(m_info, *m_conductor->getStreamInfo());
    if (!force && m_info.sampleRate() == m_preparedRate && m_info.blockSize() == m_preparedBlock)
        return;
    m_preparedRate = m_info.sampleRate();
    m_preparedBlock = m_info.blockSize();
    m_instance->prepare(&m_info);
    m_patch->prepare(&m_info);
}

bool MIDIProcessor::setStreamInfo(const qvStreamInfo* info)
{
    if (info && m_patch) {
        copyStream(m_info, *info);
        m_preparedRate = m_info.sampleRate();
        m_preparedBlock = m_info.blockSize();
        m_instance->prepare(&m_info);
        m_patch->prepare(&m_info);
    }
    return true;
}

void MIDIProcessor::transportChanged(int flags, double relocationDelta)
{
    if (m_patch && m_part)
        m_patch->streamInfoChanged(flags, relocationDelta);
}

void MIDIProcessor::stop()
{
    if (m_part)
        m_part->setData(int(qvFourCC("stop")), nullptr, 0);
}

void MIDIProcessor::releaseHeldNotes()
{
    m_collector.clearEvents(false);
    m_collector.releaseHeldNotes(0);
}

void MIDIProcessor::endNotesAndStop()
{
    releaseHeldNotes();
    stop();
}

void MIDIProcessor::setTransport(bool play, float wish)
{
    m_transport.setTransport(play, wish);
}
