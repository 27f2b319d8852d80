#pragma once
// The common part of the MIDI processors (chord processor, phrase player,
// arpeggiator): a small engine patch of two parts in an engine instance of
// the processor's own. Part 0 is the processing module, part 1 a tracker
// nested under it that reports every event the module emits, with its frame
// in the block, to the processor's event collector. The concrete processors
// (MidiProcessors.h) add the patch text, their states and how those drive
// the module; this class builds the patch, hands live MIDI to the audio
// thread and runs the block step.
//
// The processor control (MidiProcessorControl.h) drives a processor:
// - MIDI input thread: processMidiInput swallows the note-ons the module
//   takes and queues the module's input in `m_input` (a DoubleBuffer: the
//   writer locks, the audio thread reads without locking);
// - audio thread: processBlock feeds the queued input to the module and runs
//   the patch; the collector then holds the block's events; stop,
//   endNotesAndStop, clearCollectedEvents, setStreamInfo and
//   transportChanged come from the control's block step too;
// - GUI thread: construction, the state reactions, idleWork, destruction.
// Switching "On" off is a request the next block acts on (the held notes
// are ended and the module told "stop" on the audio thread), so the GUI
// thread never touches the collector or the module's held notes while a
// block runs. The control thread touches the audio side only while it holds
// the control's processing gate.
//
// The engine instance reads a stream information of the processor's own,
// which the block step fills from the conductor's at the start of every
// block (and again when a module moved the transport): the GUI thread that
// builds a processor never reads the conductor's, which the audio thread
// writes, and a module's own position moves during its block stay its own.
// The instance and the patch are prepared again (on the audio thread) when
// the rate or the block size differ from what they were prepared for.
//
// A module may start or stop the song transport from inside the block: its
// "wish" and "play" messages reach the instance, whose owner (this
// processor, through setTransport) passes them to the conductor.

#include "MidiProcessor/ConductorTransport.h"
#include "MidiProcessor/K7MidiPartEventCollector.h"

#include "dsp/DoubleBuffer.h"
#include "dsp/SequencerEvent.h"

#include "K7Engine/K7ParamWrapper.h"
#include "K7Engine/qvStreamInfo.h"
#include "K7Instance/K7VexaInstance.h"
#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class K7Patch;
class MIDITracker;
class Property;
class VEXAConductor;
class qelMidiInDevice;
class qelMidiMessage;

class MIDIProcessor : public virtual qel::refcounted,
                      public StateNode,
                      public K7ParamWrapper,
                      public K7VexaInstance::Owner
{
public:
    /// The scratch block the patch renders into; longer blocks are run in
    /// pieces of this size.
    static constexpr int ScratchFrames = 2048;
    /// Live messages queued for the audio thread at most; more are dropped
    /// (input played while no block comes would otherwise grow the queue
    /// without end).
    static constexpr std::size_t MaxQueuedInput = 4096;
    /// The state every processor follows.
    static constexpr const char* OnPath = "/Client/MIDIProcessor/On";
    static constexpr const char* LatchPath = "/Client/MIDIProcessor/Latch";
    static constexpr const char* ScaleTypePath = "/Client/Conductor/ScaleType";
    static constexpr const char* ScaleRootPath = "/Client/Conductor/ScaleRoot";

    ~MIDIProcessor() override;

    /// Whether the patch and both parts exist (otherwise the processor
    /// passes everything through and generates nothing).
    bool isBuilt() const { return m_part && m_tracker; }
    qvDSP* module() const { return m_part; }
    K7Patch* patch() const { return m_patch; }
    K7VexaInstance* instance() const { return m_instance.get(); }
    bool isOn() const { return m_on.load(std::memory_order_acquire); }

    // -- GUI thread ------------------------------------------------------------------

    /// Picks the instrument's default category and pattern; nothing by
    /// default.
    virtual void applyInstrumentDefaults() {}
    /// Once per idle tick: the patch's idle work (the lists the audio thread
    /// left, the modules' idle, where their reports to the wrapper arrive)
    /// and what the processor publishes from the audio side.
    virtual void idleWork();
    /// A processor being replaced stops reacting to its own states.
    void stopObservingOwnStates();
    /// The observer callback of the node and the wrapper.
    void stateChanged(Property* property) override;

    // -- MIDI input thread --------------------------------------------------------------

    /// Queues what the module takes and compacts `messages` in place to what
    /// passes on to the instruments (everything but note-ons with a
    /// velocity); answers the number kept. Off: everything passes.
    int32_t processMidiInput(qelMidiInDevice* device, int32_t count, qelMidiMessage* messages);

    // -- Audio thread (or the GUI thread holding the control's gate) --------------------

    /// Feeds the queued input to the module and runs the patch for `frames`.
    void processBlock(int32_t frames);
    /// A format change: the instance and the patch take the stream again.
    bool setStreamInfo(const qvStreamInfo* info);
    void transportChanged(int flags, double relocationDelta);
    /// Tells the module "stop"; what it plays ends.
    void stop();
    /// Drops this block's events, ends every note sounding on the output at
    /// frame 0, then tells the module "stop".
    void endNotesAndStop();
    /// Forgets the block's events once they are delivered.
    void clearCollectedEvents() { m_collector.clearEvents(true); }
    const K7MidiPartEventCollector& collector() const { return m_collector; }

    /// From a module inside the block ("play" after an optional "wish"):
    /// starts the transport `wish` beats on, or stops it.
    void setTransport(bool play, float wish) override;

protected:
    /// GUI thread: builds the instance and the patch from `patchXml`. The
    /// concrete constructor then calls finishConstruction.
    MIDIProcessor(VEXAConductor* conductor, qel::INode* parent, const std::string& name, StateMap* map,
                  const char* patchXml);

    /// The concrete processor's states, fixed values and observers (only
    /// called when the patch is built).
    virtual void createStates() = 0;
    /// The concrete constructor's last step: the class's states, then the
    /// shared observers ("On" and what the class adds), then every state is
    /// replayed to its observers.
    void finishConstruction();
    /// Keeps `path` (created by its owner; reused here) in `slot`, then
    /// observes it: the observer is told the present value at once, with
    /// `slot` already set.
    void observe(qel::refptr<Property>& slot, const char* path);
    VEXAConductor* conductor() const { return m_conductor.get(); }
    /// Sets the module's parameter through the patch (as any host change).
    void setModuleParameter(int index, float value);
    /// The module's parameter as the patch holds it.
    float moduleParameter(int index) const;
    /// The module's latch parameter `index` follows "Latch" (1 on, 0 off).
    void applyLatch(int index);

    // The shared states every processor follows, observed in this order
    // after "On" (set by finishConstruction).
    qel::refptr<Property> m_latch;
    qel::refptr<Property> m_scaleType;
    qel::refptr<Property> m_scaleRoot;

private:
    void reactToOn(Property* property);
    /// Drops this block's events and ends every note sounding on the output
    /// at frame 0.
    void releaseHeldNotes();
    /// Audio thread: the conductor's stream into m_info; prepares again on
    /// a new format (or with `force`).
    void followStream(bool force);

    qel::refptr<VEXAConductor> m_conductor;
    ConductorTransport m_transport;
    // Live input for the audio thread: the MIDI thread appends, the block
    // consumes and empties.
    DoubleBuffer<RawMidiMessage> m_input{DoubleBufferCarry::Nothing};
    qvDSP* m_part = nullptr;
    MIDITracker* m_tracker = nullptr;
    qvStreamInfo m_info;
    float m_preparedRate = 0.0f;
    int m_preparedBlock = 0;
    std::unique_ptr<K7VexaInstance> m_instance;
    K7Patch* m_patch = nullptr;
    K7MidiPartEventCollector m_collector;
    uint8_t m_noteEvent[32] = {};
    uint8_t m_noteOffEvent[4] = {};
    std::vector<float> m_scratch[2];
    float* m_scratchPointers[2] = {};
    /// The last value of "On": written by the GUI thread.
    std::atomic<bool> m_on{false};
    /// "On" went off: the next block ends the held notes and stops the
    /// module.
    std::atomic<bool> m_stopRequested{false};
    /// On at the end of the previous block (audio thread).
    bool m_wasOn = false;
    std::vector<qel::refptr<Property>> m_observed;
    qel::refptr<Property> m_onProperty;
};
