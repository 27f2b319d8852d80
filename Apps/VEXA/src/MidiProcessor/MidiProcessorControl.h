#pragma once
// The node "MIDIProcessor" under the client: owns the one MIDI processor
// between the live MIDI input and the instrument being edited (a chord
// processor, a phrase player or an arpeggiator, MidiProcessors.h), chosen
// with "Processor" and switched on with "On", and its child "mapper", which
// keeps the settings per instrument patch (InstrumentStateMapper.h).
//
// Switching processors. The GUI thread makes the new processor, parks it in
// `m_pending` and raises the switch status 0 -> 1. The audio thread then
// takes two blocks: in the first (1 -> 2) the old processor ends its held
// notes, stops and plays one last block, so its note-offs reach the output;
// in the second (2 -> 0) no processor runs, the old one moves to `m_retired`
// and the pending one becomes active. It runs from the third block on. The
// GUI thread never waits for this: a "Processor" written during a switch is
// remembered and applied by idle once the status is back at 0. Without audio
// (the host said so, or no block came for two idle ticks) idle, or the
// change itself, does both steps at once while holding the processing gate,
// which keeps any block that resumes meanwhile out (it is skipped).
//
// References across threads (nothing here is freed on the audio thread):
// - processors: `m_active`, `m_pending` and `m_retired` each own one
//   reference. The audio thread only moves pointers between them; the GUI
//   thread creates, and releases what idle takes out of `m_retired`. The
//   MIDI thread publishes the processor it is about to call in a hazard slot
//   and re-checks that it is still active before calling it; idle keeps a
//   retired processor while the slot names it. One MIDI thread at a time
//   (the client serialises its MIDI callers).
// - outputs: the GUI thread holds a reference to every output it handed
//   over; the audio thread works with plain pointers and publishes the one
//   it delivers to (`m_outputInUse`) and the one it is taking
//   (`m_outputTaking`, with the same re-check against the request); idle
//   releases an output that is none of these nor the requested one.
// All these words are sequentially consistent: the re-check depends on one
// total order of the hazard store, the pointer move and idle's reads.
//
// Threads: GUI thread for construction, the states, setOutput, idle,
// audioStopped and destruction; the MIDI input thread for processMidiInput;
// the audio thread for processAudio, processEvents and
// clearActiveCollectedEvents (in this order, once per block).

#include "client/ClientBlockParticipants.h"

#include "dsp/SequencerEvent.h"

#include "K7Engine/K7ProcessingGate.h"
#include "StateMap/StateNode.h"
#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <vector>

class AudioEventProcessor;
class InstrumentStateMapper;
class MIDIProcessor;
class UndoManager;
class VEXAConductor;

class MidiProcessorControl : public virtual qel::refcounted, public StateNode, public ClientMidiProcessingRole
{
public:
    /// The values of "Processor", in list order.
    static const QStringList ProcessorNames;
    /// Idle ticks without a block after which the audio counts as stopped.
    static constexpr int IdleTicksWithoutBlocks = 2;

    enum SwitchStatus : int32_t { NoSwitch = 0, SwitchRequested = 1, OldProcessorStopped = 2 };

    /// Where a test can hold a thread.
    enum class PausePoint {
        /// MIDI thread: the active processor is in the hazard slot and about
        /// to be called.
        MidiHoldsProcessor,
        /// Audio thread: a requested output is published as being taken and
        /// about to be checked against the request.
        OutputBeingTaken,
    };
    qel::PauseSlot<PausePoint> pause;

    /// Makes the mapper, the four states and, from the present "Processor",
    /// the first processor.
    MidiProcessorControl(VEXAConductor* conductor, UndoManager* undoManager, qel::INode* parent,
                         const std::string& name, StateMap* map);
    ~MidiProcessorControl() override;

    /// The conversion of a live message into an event record; see
    /// midiEventFromMessage in SequencerEvent.h.
    static SequencerEvent midiEventFromMessage(const qelMidiMessage& message);

    InstrumentStateMapper* mapper() const { return m_mapper.get(); }

    // -- GUI thread --------------------------------------------------------------------

    /// A processor for a "Processor" value ("Chord", "Phrase", "Arp"), mapped
    /// and attached as a child; null for any other name.
    qel::refptr<MIDIProcessor> createProcessor(const QString& name);
    void stateChanged(Property* property) override;
    /// The unit the processors' events go to (null: none). Taken over by the
    /// next block.
    void setOutput(AudioEventProcessor* output);
    /// The output last requested by setOutput.
    AudioEventProcessor* requestedOutput() const { return m_outputRequest.load(std::memory_order_acquire); }
    /// Releases what the audio and MIDI threads have left, finishes a switch
    /// without audio, applies a remembered "Processor" and lets the active
    /// processor do its idle work.
    void idle();
    /// The device stopped: no block comes until it starts again. A switch
    /// under way completes here, and the processors' engines stop waiting
    /// for blocks.
    void audioStopped();
    /// The processor that runs in the audio thread (GUI thread: valid until
    /// the next idle).
    MIDIProcessor* activeProcessor() const { return m_active.load(std::memory_order_seq_cst); }
    MIDIProcessor* pendingProcessor() const { return m_pending.load(std::memory_order_seq_cst); }
    int32_t switchStatus() const { return m_switchStatus.load(std::memory_order_acquire); }
    /// Processors waiting to be released.
    int retiredCount() const { return int(m_releaseList.size()); }
    /// Outputs the control still holds (the requested one included).
    int heldOutputCount() const { return int(m_heldOutputs.size()); }
    bool audioRunning() const { return m_audioRunning.load(std::memory_order_acquire); }

    // -- ClientMidiProcessingRole ------------------------------------------------------

    bool processAudio(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                      float** outputs, int32_t frames) override;
    void processEvents(ClientRecorderRole* recorder) override;
    void clearActiveCollectedEvents() override;
    int32_t processMidiInput(qelMidiInDevice* device, int32_t count, qelMidiMessage* messages) override;

private:
    void createStates();
    void processorChanged();
    /// Makes the remembered processor pending when no switch is under way.
    void applyWantedProcessor();
    void applyInstrumentDefaults();
    /// Both switch steps on the GUI thread, under the gate; false when a
    /// block was inside.
    bool completeSwitchHere();
    /// Moves the retired processor (if any) into the release list.
    void collectRetired();
    void releaseWhatIsFree();
    /// Audio thread: the requested output, once per request.
    AudioEventProcessor* takeRequestedOutput();
    void deliver(MIDIProcessor* processor, ClientRecorderRole* recorder);

    qel::refptr<InstrumentStateMapper> m_mapper;
    qel::refptr<Property> m_on;
    qel::refptr<Property> m_latch;
    qel::refptr<Property> m_processor;
    qel::refptr<Property> m_stopAll;
    qel::refptr<VEXAConductor> m_conductor;

    // Processors (see the note above).
    std::atomic<MIDIProcessor*> m_active{nullptr};
    std::atomic<MIDIProcessor*> m_pending{nullptr};
    std::atomic<MIDIProcessor*> m_retired{nullptr};
    std::atomic<MIDIProcessor*> m_midiHazard{nullptr};
    std::atomic<int32_t> m_switchStatus{NoSwitch};
    std::atomic<int32_t> m_stopAllRequest{0};
    /// GUI thread: retired processors waiting for the MIDI thread to leave.
    std::vector<MIDIProcessor*> m_releaseList;
    /// GUI thread: the value of "Processor" last written, and the one the
    /// newest processor was made for.
    QString m_wantedName;
    QString m_currentName;

    // Outputs (see the note above).
    std::vector<qel::refptr<AudioEventProcessor>> m_heldOutputs;
    AudioEventProcessor* m_requestedOutput = nullptr;
    std::atomic<AudioEventProcessor*> m_outputRequest{nullptr};
    std::atomic<uint32_t> m_outputRequests{0};
    std::atomic<AudioEventProcessor*> m_outputInUse{nullptr};
    std::atomic<AudioEventProcessor*> m_outputTaking{nullptr};
    // Audio thread only.
    AudioEventProcessor* m_output = nullptr;
    uint32_t m_outputRequestsTaken = 0;

    // Whether blocks come.
    K7ProcessingGate m_gate;
    std::atomic<bool> m_audioRunning{false};
    std::atomic<uint64_t> m_blocks{0};
    uint64_t m_blocksAtLastIdle = 0;
    int m_idleTicksWithoutBlocks = 0;
};
