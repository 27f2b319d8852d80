#pragma once
// One strip of the audio-thread mixer. Per block it sums its input routes
// into a working buffer with gain ramps, runs its fixed row of slots over
// that buffer (an instrument in the first slot of an instrument channel,
// insert effects after it), crossfades a slot into and out of bypass, and
// meters the result. The mixer (Mixer) pulls the channels in type order, so
// a channel's output buffer is read by the channels downstream of it in the
// same block.
//
// Threads. The mixer-channel controllers build and edit a channel on the GUI
// thread; every edit changes the GUI thread's own list (routes or slot row)
// and publishes a copy of it (PublishedCopy.h). The audio thread prepares,
// processes and tells of transport changes, reading only the published
// copies, the buffers and the few atomics below; it never allocates, frees,
// locks or waits, except that prepare may size the buffers (a format
// change). Lists the audio thread has left are freed on the GUI thread, by
// the next edit or by idle.
//
// Per-slot state the audio thread keeps (whether the processor in the slot
// has been prepared, whether bypass is in effect) lives apart from the
// published rows, keyed by the slot record, so that publishing one slot's
// change neither prepares the other processors again nor sends a bypassed
// slot through its bypass crossfade once more.
//
// A processor the slot takes in is prepared on the audio thread only when
// its last prepare was for another format: the instrument node prepares a
// new processor on the GUI thread before anyone holds it (a first prepare
// sizes the DSP's buffers, which the audio thread must not).

#include "dsp/AudioEventProcessor.h"
#include "dsp/Buffer.h"
#include "dsp/ChannelDelegate.h"
#include "handover/PublishedCopy.h"

#include "qelBase/Refcounted.h"

#include <atomic>
#include <cstdint>
#include <unordered_set>
#include <vector>

class VEXAConductor;
class qvStreamInfo;

/// What a channel's working buffer and first slot are (see process).
enum class MixerChannelType : int32_t {
    /// Renders an instrument; its routes feed the Master and AUX channels.
    Instrument = 0,
    /// Sums sends and runs shared effects; feeds the Master channels.
    Aux = 1,
    /// Sums the instrument and AUX routes; feeds the Out channel.
    Master = 2,
    /// Sums the Master route straight into the device outputs.
    Out = 3,
};

/// One entry of a channel's slot row, as the GUI thread edits it and as the
/// audio thread reads its published copies. A copy adds a reference to the
/// processor.
struct MixerChannelSlot
{
    /// What the slot runs; may be empty.
    qel::refptr<AudioEventProcessor> processor;
    /// The bypass state the controller asked for.
    bool bypassRequested = false;
    /// The record's number, given at construction; it moves with the record
    /// and keys the audio thread's state of the slot.
    int32_t id = 0;
    /// A new value with every processor put in: the audio thread prepares
    /// the processor once per value, before its first process.
    uint32_t processorSerial = 0;
};

class MixerChannel : public virtual qel::refcounted
{
public:
    /// A metered peak above this is audible: -92 dBFS, just below the
    /// smallest step of 16-bit audio.
    static constexpr float AudibleLevel = 0.000025f;

    /// GUI thread. Creates both buffers (stereo, 1024 frames), `slotCount`
    /// empty slots, and publishes the empty routes and the slot row. The
    /// conductor (not owned; it outlives its mixer's channels) supplies the
    /// stream information when a slot prepares its processor.
    MixerChannel(MixerChannelType type, int slotCount, VEXAConductor* conductor);
    /// Destruction through the count; on the GUI thread, where the published
    /// copies are freed.
    ~MixerChannel() override;

    MixerChannelType getType() const { return m_type; }
    int slotCount() const { return int(m_slots.size()); }
    /// The channel's own output; the source of its routes.
    Buffer* outputBuffer() const { return m_outputBuffer.get(); }

    // -- GUI thread -------------------------------------------------------------

    /// The route that carries this channel's output downstream.
    void setOutputDelegate(ChannelDelegate* route);
    ChannelDelegate* outputDelegate() const { return m_routes.output.get(); }

    /// Puts `processor` (may be null) into slot `index`; it is prepared
    /// before its first block unless it is prepared for the stream's format
    /// already. Nothing when the index is out of range or the slot holds
    /// that processor already.
    void setSlotProcessor(AudioEventProcessor* processor, unsigned index);
    /// Asks for slot `index` to be bypassed or not; the change crossfades
    /// over the first block after it. Nothing for an out-of-range index or
    /// an unchanged request.
    void setSlotBypass(bool bypass, unsigned index);
    /// Moves the slot holding `processor` (with its bypass state) to
    /// `newIndex`, counted after taking it out; the slots between shift.
    /// Nothing when no slot holds it or newIndex is out of range.
    void moveProcessor(AudioEventProcessor* processor, unsigned newIndex);
    /// The processor in slot `index` of the GUI thread's row; null when the
    /// slot is empty or out of range.
    AudioEventProcessor* slotProcessor(unsigned index) const;

    /// Appends `route` to the inputs, with this channel's ramp factor.
    void addInput(ChannelDelegate* route);
    /// addInput for each, published once (a session's channels are wired
    /// in one change, not in one copy of the inputs per channel).
    void addInputs(const std::vector<ChannelDelegate*>& routes);
    /// Removes the first entry equal to `route`; nothing when absent.
    void removeInput(ChannelDelegate* route);
    /// removeInput for each route in `routes`, published once when any left.
    void removeInputs(const std::unordered_set<ChannelDelegate*>& routes);
    bool hasInput(ChannelDelegate* route) const;

    /// The largest absolute sample of output channel `index` (0 or 1) since
    /// the previous call; the peak is 0 afterwards. 0 for other indexes.
    float takePeak(int index);
    /// The first slot with a processor gets an all-notes-off (controller
    /// 123) at the start of the next block.
    void requestAllNotesOff();
    /// Every processor of the GUI thread's row gets its idle call; lists the
    /// audio thread has left are freed.
    void idle();
    /// The mixer's addChannel: prepare this channel with the conductor's
    /// stream information before it is first processed.
    void requestPrepare();

    // -- Audio thread -----------------------------------------------------------

    /// Sizes the buffers for the block size, derives the gain-ramp factor
    /// (see ChannelDelegate), lands every route on its set gains (no ramp
    /// into the new render) and prepares every slot's processor. Always
    /// true.
    bool prepare(qvStreamInfo* info);
    /// prepare() with the conductor's stream information when requestPrepare
    /// was called since the last prepare.
    void prepareIfRequested();
    /// Takes the newest routes and slots without running them, as a block
    /// would at its start; on the GUI thread only while it holds the engine
    /// gate (Mixer::adoptBetweenBlocks).
    void adoptBetweenBlocks();
    /// Copies of the routes and of the slots not freed yet, the newest of
    /// each included (GUI thread).
    int copiesAlive() const { return m_publishedRoutes.listsAlive() + m_publishedSlots.listsAlive(); }
    /// Every slot's processor gets the transport flags and relocation delta.
    virtual void transportChanged(int flags, double delta);
    /// Renders one block. `inputs` are the device inputs (0, 1 or 2
    /// channels; only an instrument channel's first slot reads them),
    /// `outputs` the device outputs (the Out channel sums into them; two
    /// channels), `silentFlags` the mixer's flag word of the block, `offset`
    /// is handed to every processor unchanged. A block larger than the
    /// buffers (a channel not prepared for this block size) renders nothing.
    void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                 unsigned* silentFlags, int offset);

private:
    /// The GUI thread's routes, published together.
    struct Routes
    {
        std::vector<qel::refptr<ChannelDelegate>> inputs;
        qel::refptr<ChannelDelegate> output;
    };
    using SlotRow = std::vector<MixerChannelSlot>;

    /// The audio thread's state of one slot record (by MixerChannelSlot::id).
    struct SlotState
    {
        /// The processorSerial last prepared; 0: none.
        uint32_t preparedSerial = 0;
        /// The bypass state in effect.
        bool bypassActive = false;
    };

    void publishRoutes();
    void publishSlots();
    void mixInputs(float** working, int frames, unsigned* localFlags);
    void runSlots(int numInputs, float** inputs, float** working, int frames, unsigned* localFlags, int offset);
    /// Prepares the processor of a slot first seen unless it is prepared
    /// for `info`'s format already.
    void prepareSlot(const MixerChannelSlot& slot, SlotState& state, qvStreamInfo* info);
    void sendAllNotesOff(AudioEventProcessor* processor);
    void crossfadeBypass(float** working, int frames, bool bypassOn);
    void meter(float** working, int frames, unsigned localFlags, unsigned* silentFlags);

    const MixerChannelType m_type;
    VEXAConductor* const m_conductor;
    const qel::refptr<Buffer> m_outputBuffer;
    /// Receives a slot's output while the slot is bypassed or crossfading.
    const qel::refptr<Buffer> m_scratchBuffer;

    // GUI thread.
    Routes m_routes;
    SlotRow m_slots;
    uint32_t m_lastProcessorSerial = 0;

    // Handed over to the audio thread.
    PublishedCopy<Routes> m_publishedRoutes;
    PublishedCopy<SlotRow> m_publishedSlots;

    // Audio thread; sized on the GUI thread at construction.
    std::vector<SlotState> m_slotStates;

    // Shared. Lone values that carry no other data: relaxed. The ramp factor
    // is written by prepare and read by addInput; each peak is raised by the
    // audio thread (compare-exchange) and taken by the GUI thread (exchange);
    // each request is set by the GUI thread and taken by the audio thread
    // (exchange), so none is lost or acted on twice.
    std::atomic<float> m_rampFactor{0.0f};
    std::atomic<float> m_peaks[Buffer::MixerChannels] = {};
    std::atomic<bool> m_allNotesOffRequested{false};
    std::atomic<bool> m_prepareRequested{false};
};
