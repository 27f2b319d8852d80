/*
 * Runs one exchangeable MIDI processor between live input and an output unit, with the work split
 * over three threads that pass pointers through atomic slots. The GUI thread builds a processor
 * when the "Processor" value changes and requests a switch; processAudio carries it out over two
 * blocks, or completeSwitchHere does so at once when no blocks come. Within a block processAudio
 * produces events, processEvents hands them to the output and the recorder, and
 * clearActiveCollectedEvents comes last. Old processors and outputs are not freed where they are
 * dropped: idle releases them once no other thread names them.
 */
#include "MidiProcessor/MidiProcessorControl.h"

#include "MidiProcessor/InstrumentStateMapper.h"
#include "MidiProcessor/MidiProcessors.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"
#include "dsp/AudioEventProcessor.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QtDebug>

#include <algorithm>

// The position in this list is the value of "Processor" and the text is what createProcessor
// compares with, so a renamed or moved entry must be followed there and in kPhraseIndex.
const QStringList MidiProcessorControl::ProcessorNames{"Chord", "Phrase", "Arp"};

namespace {

constexpr int kControlStateFlags = StateNode::Observe | StateNode::Listed;
constexpr int kPhraseIndex = 1;
// How often the audio thread re-reads a requested output that the GUI
// thread replaced while it was taking it; the next block tries again.
constexpr int kOutputTakeAttempts = 4;

/// Counts a call into the gate for its scope.
class AudioEntry
{
public:
    // The gate is asked once and its answer kept, because the destructor must call leaveAudio only
    // for an entry that was really admitted.
    explicit AudioEntry(K7ProcessingGate& gate) : m_gate(gate), m_admitted(gate.enterAudio()) {}
    ~AudioEntry()
    {
        if (m_admitted)
            m_gate.leaveAudio();
    }
    AudioEntry(const AudioEntry&) = delete;
    AudioEntry& operator=(const AudioEntry&) = delete;
    bool admitted() const { return m_admitted; }

private:
    K7ProcessingGate& m_gate;
    const bool m_admitted;
};

void releaseProcessor(MIDIProcessor* processor)
{
    if (processor)
        processor->release();
}

} // namespace

SequencerEvent MidiProcessorControl::midiEventFromMessage(const qelMidiMessage& message)
{
    // The leading :: picks the free function; without it the member would call itself without end.
    return ::midiEventFromMessage(message);
}

MidiProcessorControl::MidiProcessorControl(VEXAConductor* conductor, UndoManager* undoManager, qel::INode* parent,
                                           const std::string& name, StateMap* map)
    : StateNode(parent, name, map, true), m_conductor(conductor)
{
    m_mapper = new InstrumentStateMapper(undoManager, this, "mapper", map);
    m_mapper->setFixed(true);
    if (parent)
        if (auto* session = dynamic_cast<SessionController*>(parent->child("Session"))) {
            QObject::connect(session, &SessionController::sessionWillBeSaved, m_mapper.get(),
                             &InstrumentStateMapper::updateCurrentKey);
            QObject::connect(session, &SessionController::sessionWillBeReset, m_mapper.get(),
                             &InstrumentStateMapper::clear);
        }
    createStates();
    for (Property* state : {m_on.get(), m_latch.get(), m_processor.get()})
        m_mapper->addMappedState(state);
    // m_audioRunning is still false here, so a processor made from this notification takes the
    // direct way through completeSwitchHere instead of waiting for two blocks.
    notifyStates(false);
}

MidiProcessorControl::~MidiProcessorControl()
{
    // No block and no MIDI call runs any more. Outputs first, then the
    // processors, the mapper last.
    m_outputInUse.store(nullptr);
    m_outputTaking.store(nullptr);
    m_outputRequest.store(nullptr);
    m_heldOutputs.clear();
    for (MIDIProcessor* processor : m_releaseList)
        releaseProcessor(processor);
    m_releaseList.clear();
    releaseProcessor(m_retired.exchange(nullptr));
    releaseProcessor(m_pending.exchange(nullptr));
    releaseProcessor(m_active.exchange(nullptr));
    // Of the four states these are the two created with StateNode::Observe, so they are the ones
    // that could still call stateChanged on this object.
    for (Property* state : {m_processor.get(), m_stopAll.get()})
        if (state)
            state->removeObserver(this);
    m_mapper = nullptr;
}

void MidiProcessorControl::createStates()
{
    m_on = addState("On", TwoStateTranslator::createInitialState(false, false, "Off", "On"), StateNode::Listed);
    m_latch = addState("Latch", TwoStateTranslator::createInitialState(false, false, "Off", "On"), StateNode::Listed);
    m_processor = addState("Processor",
                           StringListTranslator::createInitialState(kPhraseIndex, kPhraseIndex, ProcessorNames), kControlStateFlags);
    m_stopAll = addState("StopAll", ActionTriggerTranslator::createInitialState(false, false, "Off,", "On"),
                         StateNode::Observe | StateNode::Force);
}

// -- GUI thread -----------------------------------------------------------------------

qel::refptr<MIDIProcessor> MidiProcessorControl::createProcessor(const QString& name)
{
    qel::refptr<MIDIProcessor> processor;
    VEXAConductor* conductor = m_conductor.get();
    StateMap* map = stateMap();
    if (name == "Chord")
        processor = new VEXAChordProcessor(conductor, this, VEXAChordProcessor::NodeName, map);
    else if (name == "Phrase")
        processor = new VEXAPhrasePlayer(conductor, this, VEXAPhrasePlayer::NodeName, map);
    else if (name == "Arp")
        processor = new VEXAArpeggiator(conductor, this, VEXAArpeggiator::NodeName, map);
    // An unknown or empty name ends here before anything is mapped or attached;
    // applyWantedProcessor then parks null, which switches to no processor at all.
    if (!processor)
        return processor;
    // Its settings, not the node's own cloning mark.
    for (const qel::refptr<Property>& state : processor->states())
        if (state.get() != processor->cloningProperty())
            m_mapper->addMappedState(state.get());
    processor->applyInstrumentDefaults();
    // An older processor of the same kind may still be a child (it goes
    // with its last reference): the name is freed first.
    if (qel::INode* older = child(processor->name()))
        removeChildNode(older);
    addChildNode(processor.get(), "Node", 0);
    processor->setFixed(true);
    return processor;
}

void MidiProcessorControl::stateChanged(Property* property)
{
    if (property == m_processor.get()) {
        processorChanged();
    } else if (property == m_stopAll.get()) {
        // The request goes from 0 to 1 only, so several triggers before the next ordinary block
        // count as one; processAudio sets it back to 0 after stopping the notes.
        int32_t expected = 0;
        if (controllers::isOn(property))
            m_stopAllRequest.compare_exchange_strong(expected, 1);
    }
}

void MidiProcessorControl::processorChanged()
{
    const int index = controllers::listIndex(m_processor.get());
    const QStringList names = controllers::entries(m_processor.get());
    m_wantedName = index >= 0 && index < names.size() ? names.at(index) : QString();
    // m_currentName already names the processor being switched to, not the one still playing. With
    // a switch to "Arp" under way, writing "Chord" and then "Arp" ends in this branch, and the
    // "Chord" in between is forgotten.
    if (m_wantedName == m_currentName) {
        // The same value again re-applies the instrument's defaults.
        applyInstrumentDefaults();
        return;
    }
    applyWantedProcessor();
}

void MidiProcessorControl::applyWantedProcessor()
{
    // One switch at a time: m_pending and m_retired hold one processor each, so a new request has
    // to wait until the status is 0. Then idle calls this again and picks up the name last
    // written.
    if (m_wantedName == m_currentName || m_switchStatus.load() != NoSwitch)
        return;
    // Empties m_retired before the request, because the second switch block overwrites that slot
    // without looking and would lose the reference in it.
    collectRetired();
    if (MIDIProcessor* active = m_active.load())
        active->stopObservingOwnStates();
    m_currentName = m_wantedName;
    qel::refptr<MIDIProcessor> created = createProcessor(m_currentName);
    if (created.get() == nullptr && !m_currentName.isEmpty())
        qWarning().noquote() << "No MIDI processor is called" << m_currentName;
    // The audio thread has moved the last pending processor into m_active
    // (the status is 0): the slot is empty.
    MIDIProcessor* pending = created.get();
    if (pending)
        pending->addRef();
    releaseProcessor(m_pending.exchange(pending));
    int32_t expected = NoSwitch;
    // The status is raised after m_pending is filled: once the audio thread has seen it, it goes
    // on to take the pending pointer, so the other order could make null the active processor.
    if (!m_switchStatus.compare_exchange_strong(expected, SwitchRequested))
        qWarning() << "Couldn't set _activeSwitchStatus from 0 to 1! _activeSwitchStatus now is" << expected;
    applyInstrumentDefaults();
    if (!m_audioRunning.load())
        completeSwitchHere();
}

void MidiProcessorControl::applyInstrumentDefaults()
{
    MIDIProcessor* pending = m_pending.load();
    if (MIDIProcessor* processor = pending ? pending : m_active.load())
        processor->applyInstrumentDefaults();
}

bool MidiProcessorControl::completeSwitchHere()
{
    if (m_switchStatus.load() == NoSwitch)
        return true;
    // A refusal changes nothing: the status stays raised, and a later idle tick or the resuming
    // audio thread finishes the switch.
    if (!m_gate.claimForControl())
        return false;
    // What the two switch blocks do, with no block to deliver the old
    // processor's note-offs: it still ends its notes and stops.
    MIDIProcessor* old = m_active.load();
    // With status 2 the first switch block has already ended the notes, so only status 1 needs it
    // here.
    if (m_switchStatus.load() == SwitchRequested && old)
        old->endNotesAndStop();
    if (old)
        old->clearCollectedEvents();
    // The references move with the pointers, from m_pending to m_active and from m_active to the
    // release list, so no count changes. The old processor is not released here, because the MIDI
    // thread may be inside it and does not pass the gate.
    m_active.store(m_pending.exchange(nullptr));
    if (old)
        m_releaseList.push_back(old);
    m_switchStatus.store(NoSwitch);
    m_gate.releaseFromControl();
    return true;
}

void MidiProcessorControl::collectRetired()
{
    if (MIDIProcessor* retired = m_retired.exchange(nullptr))
        m_releaseList.push_back(retired);
}

void MidiProcessorControl::releaseWhatIsFree()
{
    collectRetired();
    for (auto it = m_releaseList.begin(); it != m_releaseList.end();) {
        // The MIDI thread may still be inside it: it goes at a later tick.
        if (m_midiHazard.load() == *it) {
            ++it;
            continue;
        }
        // Reached only for a processor that has left m_active, so a MIDI call that publishes it
        // after the check above fails its own re-check and does not enter it.
        releaseProcessor(*it);
        it = m_releaseList.erase(it);
    }
    // m_outputTaking is read before m_outputInUse because processEvents writes them the other way
    // round: it sets the output in use, then clears the one being taken. Read in reverse, an
    // output could pass between the two reads unseen and be released while in use.
    AudioEventProcessor* const taking = m_outputTaking.load();
    AudioEventProcessor* const used = m_outputInUse.load();
    m_heldOutputs.erase(std::remove_if(m_heldOutputs.begin(), m_heldOutputs.end(),
                                       [&](const qel::refptr<AudioEventProcessor>& output) {
                                           const AudioEventProcessor* o = output.get();
                                           return o != m_requestedOutput && o != used && o != taking;
                                       }),
                        m_heldOutputs.end());
}

void MidiProcessorControl::setOutput(AudioEventProcessor* output)
{
    if (output == m_requestedOutput)
        return;
    if (output
        && std::none_of(m_heldOutputs.begin(), m_heldOutputs.end(),
                        [&](const qel::refptr<AudioEventProcessor>& held) { return held.get() == output; }))
        m_heldOutputs.emplace_back(output);
    m_requestedOutput = output;
    // Pointer first, count second: a reader that sees the new count also sees this pointer or a
    // later one.
    m_outputRequest.store(output);
    m_outputRequests.fetch_add(1);
}

void MidiProcessorControl::idle()
{
    const uint64_t blocks = m_blocks.load(std::memory_order_relaxed);
    if (blocks == m_blocksAtLastIdle) {
        // If the count stands at 100 for two ticks after its last change, the counter goes 1, 2
        // and the audio counts as stopped at the second tick. The next block sets the flag again.
        if (++m_idleTicksWithoutBlocks >= IdleTicksWithoutBlocks)
            m_audioRunning.store(false);
    } else {
        m_idleTicksWithoutBlocks = 0;
    }
    m_blocksAtLastIdle = blocks;
    if (!m_audioRunning.load())
        completeSwitchHere();
    releaseWhatIsFree();
    applyWantedProcessor();
    if (MIDIProcessor* active = m_active.load())
        active->idleWork();
}

void MidiProcessorControl::audioStopped()
{
    m_audioRunning.store(false);
    for (MIDIProcessor* processor : {m_active.load(), m_pending.load()})
        if (processor)
            processor->instance()->voiceManager().setAudioRunning(false);
    completeSwitchHere();
    applyWantedProcessor();
}

// -- Audio thread -------------------------------------------------------------------------

bool MidiProcessorControl::processAudio(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t frames)
{
    // Relaxed order is enough, because idle only compares the count with its last value. It is
    // raised ahead of the gate, so a block that is refused still shows that audio runs.
    m_blocks.fetch_add(1, std::memory_order_relaxed);
    m_audioRunning.store(true, std::memory_order_relaxed);
    const AudioEntry entry(m_gate);
    if (!entry.admitted())
        return false;
    MIDIProcessor* const processor = m_active.load();
    const int32_t status = m_switchStatus.load();
    if (status == SwitchRequested) {
        m_switchStatus.store(OldProcessorStopped);
        if (!processor)
            return false;
        // Its last block: the note-offs reach the old output.
        processor->endNotesAndStop();
    } else if (status == OldProcessorStopped) {
        // The GUI thread collects the retired slot before every request, so
        // it is empty here.
        m_retired.store(processor);
        m_active.store(m_pending.exchange(nullptr));
        m_switchStatus.store(NoSwitch);
        return false;
    } else if (m_stopAllRequest.load() != 0) {
        // This branch is passed over during a switch, so a request made then stays set and reaches
        // the new processor in its first block.
        if (processor)
            processor->endNotesAndStop();
        m_stopAllRequest.store(0);
    }
    if (!processor || !processor->isBuilt())
        return false;
    VEXAConductor& conductor = *m_conductor;
    if (conductor.hasFormatChanged())
        processor->setStreamInfo(conductor.getStreamInfo());
    if (conductor.hasTransportChanged())
        processor->transportChanged(int(conductor.getTransportFlags()), conductor.getRelocationDelta());
    processor->processBlock(frames);
    return true;
}

AudioEventProcessor* MidiProcessorControl::takeRequestedOutput()
{
    // The count is read before the pointer. If a request slips in between, the newer pointer may
    // be taken under the older count, and the next block merely takes the same output again.
    const uint32_t requests = m_outputRequests.load();
    if (requests == m_outputRequestsTaken)
        return m_output;
    for (int attempt = 0; attempt < kOutputTakeAttempts; ++attempt) {
        AudioEventProcessor* requested = m_outputRequest.load();
        // Published first, compared second: if the request has changed meanwhile, idle may already
        // have dropped this output, so the attempt is thrown away and the new pointer is tried.
        m_outputTaking.store(requested);
        pause.pass(PausePoint::OutputBeingTaken);
        // Still the request: the GUI thread keeps it from here on.
        if (m_outputRequest.load() == requested) {
            m_outputRequestsTaken = requests;
            return requested;
        }
    }
    // Replaced on every attempt: the old output stays until the next block.
    m_outputTaking.store(nullptr);
    return m_output;
}

void MidiProcessorControl::processEvents(ClientRecorderRole* recorder)
{
    const AudioEntry entry(m_gate);
    if (!entry.admitted())
        return;
    MIDIProcessor* const processor = m_active.load();
    if (recorder && recorder->takeStopRequest() && processor)
        processor->stop();
    AudioEventProcessor* const next = takeRequestedOutput();
    // Its sounding notes end on the output that is being replaced (without
    // one, nothing sounds that could end).
    const bool outputChanges = next != m_output && m_output;
    // In status 2 the processor has already ended its notes in this block's processAudio.
    if (outputChanges && processor && m_switchStatus.load() != OldProcessorStopped)
        processor->endNotesAndStop();
    if (processor)
        deliver(processor, recorder);
    if (next != m_output) {
        m_output = next;
        // Named as in use before the taking slot is cleared, so releaseWhatIsFree finds the output
        // in at least one of them.
        m_outputInUse.store(next);
    }
    m_outputTaking.store(nullptr);
}

void MidiProcessorControl::deliver(MIDIProcessor* processor, ClientRecorderRole* recorder)
{
    const K7MidiPartEventCollector& events = processor->collector();
    if (!m_output || events.count() == 0)
        return;
    m_output->addEvents(events.count(), events.events());
    if (recorder && recorder->isRecording())
        recorder->receiveProcessedEvents(events.count(), events.events());
}

void MidiProcessorControl::clearActiveCollectedEvents()
{
    const AudioEntry entry(m_gate);
    if (!entry.admitted())
        return;
    if (MIDIProcessor* processor = m_active.load())
        processor->clearCollectedEvents();
}

// -- MIDI input thread --------------------------------------------------------------------

int32_t MidiProcessorControl::processMidiInput(qelMidiInDevice* device, int32_t count, qelMidiMessage* messages)
{
    // During a switch live input bypasses the processors completely.
    if (m_switchStatus.load() != NoSwitch)
        return count;
    MIDIProcessor* const processor = m_active.load();
    if (!processor)
        return count;
    m_midiHazard.store(processor);
    // Moved meanwhile: the input passes on untouched.
    if (m_active.load() != processor) {
        m_midiHazard.store(nullptr);
        return count;
    }
    pause.pass(PausePoint::MidiHoldsProcessor);
    const int32_t kept = processor->processMidiInput(device, count, messages);
    m_midiHazard.store(nullptr);
    return kept;
}
