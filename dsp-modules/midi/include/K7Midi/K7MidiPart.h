#pragma once
// The base of every MIDI module: a part of a K7 patch that takes MIDI from
// the patch (or from the part above it), passes what it makes to the parts
// nested under it, and runs those parts' audio itself.
//
// The entry points are the base's, and modules cannot skip them: each does
// the common checks and bookkeeping once, then calls one protected step.
//
//   entry (public, final)     step the module implements (protected)
//   process                   render            audio thread
//   receiveMidi               handleMidi        audio thread
//   setData                   handleData        control thread ('K7pc' on
//                                               the audio thread)
//   setParameter              applyParameter    any thread -> audio thread
//   prepare                   applyParameter for every parameter, then
//                             onPrepare         audio thread, or no audio
//
// Parameters. setParameter stores the normalised value and marks it; the
// audio thread applies every marked value (applyParameter, converting it
// into the module's own units) at the start of its next process or
// receiveMidi call, and prepare applies them all. So a module's derived
// settings belong to the audio thread alone and need no atomics.
//
// Requests. What the control thread asks of the audio thread ("stop",
// trigger, relocate) is raised with request() (bits of the module's own
// choosing) and handed to handleRequests at the start of the next process,
// before render: the audio thread's state is never touched from elsewhere.
//
// Transport position. During render the stream's position is the block's
// first frame; renderNested moves it to the first frame of each piece it
// runs (the nested parts see the start of their piece, as the playback
// engine's event sequencer shows a module the start of each segment), and
// process sets it back when render returns.
//
// Until the patch has sent the part its entry ('K7pc'), process does
// nothing and receiveMidi answers false. Nothing here locks or allocates.

#include "K7Engine/K7PartEntry.h"
#include "K7Engine/qvDSP.h"

#include <atomic>
#include <cstdint>

class K7Patch;

/// One audio block as a MIDI part runs it: the buffers its nested parts
/// render into in place, from frame `offset` on.
struct K7MidiBlock
{
    float** buffers;
    int frames;
    /// Never null (the entry point supplies a word of its own).
    unsigned* flags;
    int offset;
};

class K7MidiPart : public qvDSP
{
public:
    /// Parameters whose changes are marked for the audio thread: the first
    /// this many rows of a module's table.
    static constexpr int MaxAppliedParameters = 256;

    /// Finds the patch through the parent ('K7pp'); a part created
    /// elsewhere has none and sends its MIDI without the solo rule.
    K7MidiPart(qel::INode* parent, qvStreamInfo* info);
    ~K7MidiPart() override;

    // -- Entry points -----------------------------------------------------------

    /// Audio thread: frames <= 0 does nothing; null flags read as none.
    /// Takes the marked parameters and the requests, then renders.
    void process(float** in, float** out, int frames, unsigned* flags, int offset) final;
    /// Audio thread: false for a null event or before 'K7pc'; otherwise
    /// applies the marked parameters and answers handleMidi.
    bool receiveMidi(const uint8_t* event) final;
    /// 'K7pc' keeps the part's entry (true); every other id goes to
    /// handleData.
    bool setData(int id, const void* data, int length) final;
    /// Stores the value (the module base tells the listener) and marks it
    /// for the audio thread.
    void setParameter(int index, float value) final;
    /// Keeps the stream, applies every stored parameter, then onPrepare.
    bool prepare(qvStreamInfo* info) final;

    // -- Read by tests and hosts --------------------------------------------------

    K7Patch* patch() const { return m_patch; }
    /// Null until 'K7pc'.
    const K7PartEntry* entry() const { return m_entry.load(std::memory_order_relaxed); }

protected:
    // -- Steps the modules implement ------------------------------------------------

    /// Audio thread: the block. The base runs the nested parts over it.
    virtual void render(const K7MidiBlock& block);
    /// Audio thread: one event from the patch or the part above (a 32-byte
    /// record at least). True when the module used it; the base forwards
    /// it and answers true.
    virtual bool handleMidi(const uint8_t* event);
    /// Control thread: a data message the base does not take; false.
    virtual bool handleData(int id, const void* data, int length);
    /// Audio thread (or prepare): a parameter's stored value, to be
    /// converted into the module's settings. The base ignores it.
    virtual void applyParameter(int index, float value);
    /// Audio thread, at the start of a block: the bits raised by request()
    /// since the last block. The base ignores them.
    virtual void handleRequests(uint32_t requests);
    /// After prepare applied the parameters: the module's reset. The base
    /// does nothing.
    virtual void onPrepare();
    /// On the thread that called setParameter, right after the value was
    /// stored: for what a module tells others of a change at once (the
    /// module's settings still change in applyParameter). The base does
    /// nothing.
    virtual void parameterStored(int index, float value);

    // -- Services --------------------------------------------------------------------

    /// Audio thread: passes an event to the parts nested under this one
    /// (K7MidiOutputs::send, with the patch's solo rule). False before
    /// 'K7pc'.
    bool send(const uint8_t* event) const;
    /// Audio thread: runs the nested parts over frames [from, from +
    /// frames) of the block, with the stream's position at `from`.
    void renderNested(const K7MidiBlock& block, int from, int frames);
    /// Any thread: raises request bits for the next block.
    void request(uint32_t bits) { m_requests.fetch_or(bits, std::memory_order_release); }
    /// Any thread that drives the module: hands a message to the K7
    /// instance above the patch (its setData); false without one. The
    /// instance may hand it on to every part of its patches, this one
    /// included: see hearingOwnMessage.
    bool tellInstance(uint32_t code, const void* data, int length) const;
    /// True while this thread is inside this module's own tellInstance: a
    /// message arriving now is the module's own, handed back by the
    /// instance, and must not act as if someone else sent it.
    bool hearingOwnMessage() const;
    /// The stream's position at the first frame of the block being
    /// rendered (audio thread).
    double blockStartBeats() const { return m_blockStart; }

private:
    void applyMarkedParameters();

    K7Patch* m_patch = nullptr;
    std::atomic<const K7PartEntry*> m_entry{nullptr};
    /// One bit per parameter whose value changed since the audio thread
    /// last applied it. setParameter stores the value, then sets the bit
    /// with release; the audio thread exchanges a word with acquire before
    /// it reads the values, so it sees each value its bit announced.
    std::atomic<uint64_t> m_marked[MaxAppliedParameters / 64] = {};
    /// Request bits: raised with release, taken with acquire (as above).
    std::atomic<uint32_t> m_requests{0};
    double m_blockStart = 0.0;
};
