#pragma once
// The MIDI input of a patch: the channel and bus filter, the notes held at
// the input, note events carrying the key and velocity zones' gain and the
// transposition, the controllers the patch answers itself (registered
// parameters, all notes off, reset all controllers, mono/poly), pitch bend,
// and the routing of everything else to the parts. Control events the
// control thread queues (setData 129) arrive through it at the next block.
//
// Routing: a top-level part that receives MIDI gets an event unless it is
// muted or bypassed; a muted or bypassed MIDI processor passes the event on
// to the parts nested under it instead (K7MidiOutputs). While a part is
// soloed, notes reach only the soloed parts and groups.
//
// Threads: receive, sendPartNote, sendPitchState, releaseHeldNotes and
// drainQueue run on the audio thread, on the list it adopted; queueEvent on
// any thread; the settings are written by parameter changes on any thread
// and read per event (relaxed atomics). The held notes and the last
// controller reach other threads as whole copies (sequence locks the audio
// thread publishes after each change). Nothing here allocates after
// construction.

#include "K7Engine/HeldNotes.h"
#include "K7Engine/K7PartList.h"
#include "K7Engine/K7RangeFade.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/K7SeqLock.h"

#include "qelBase/BoundedMpscQueue.h"

#include <atomic>
#include <cstdint>

class K7PatchMidiRouter
{
public:
    /// What the router needs of its patch (audio thread).
    class Host
    {
    public:
        /// A parameter change the MIDI input asks for (registered parameter
        /// numbers, mono/poly mode).
        virtual void requestParameter(int index, float value) = 0;
        /// Whether the patch is muted, or silenced by another patch's solo.
        virtual bool silenced() const = 0;
        /// Whether one of the patch's parts was soloed in the last block.
        virtual bool partSoloActive() const = 0;
        /// Drives a CC source slot (controllers, pitch bend, pressure);
        /// false when the slot has no assignments.
        virtual bool driveController(int slot, float value) = 0;
        /// A note on keyswitch `index` (0..31): true when the keyswitch takes
        /// it (it has assignments or a name).
        virtual bool keyswitch(int index, int velocity, bool on) = 0;

    protected:
        ~Host() = default;
    };

    /// getData 135: the last controller that reached the input.
    struct LastControllerData
    {
        int32_t slot = -1;
        float value = 0.0f;
        int32_t counter = 0;
    };

    /// Control events waiting for the next block. Enough for a burst of
    /// events from the user interface between two blocks; a full queue
    /// refuses more.
    static constexpr int QueueSize = 32;
    /// Keyswitches, from the keyswitch start note up.
    static constexpr int KeyswitchCount = 32;

    /// Written by parameter changes on any thread, read per event.
    struct Settings
    {
        /// 0 omni, else 1..16.
        K7Relaxed<int> channel{0};
        K7Relaxed<int> bus{0};
        /// The patch takes no notes ("Disable Patch MIDI Input").
        K7Relaxed<bool> disabled{false};
        K7Relaxed<bool> keyswitchMidi{true};
        K7Relaxed<bool> sendAllCCs{false};
        K7Relaxed<int> keyswitchStart{24};
        /// Semitones added to every note (octave, transpose, master transpose).
        K7Relaxed<int> transposition{0};
        /// Semitones of the pitch state (live transpose and fine tunes).
        K7Relaxed<float> pitchOffset{0.0f};
        K7Relaxed<int> bendUp{2};
        K7Relaxed<int> bendDown{2};
        K7RangeFade keyZone;
        K7RangeFade velocityZone;
    };

    K7PatchMidiRouter(Host& host, K7PartHandover& parts);
    K7PatchMidiRouter(const K7PatchMidiRouter&) = delete;
    K7PatchMidiRouter& operator=(const K7PatchMidiRouter&) = delete;

    Settings& settings() { return m_settings; }
    const Settings& settings() const { return m_settings; }

    // -- Audio thread -----------------------------------------------------------

    /// One event at the input (three bytes); true when it was used.
    bool receive(const uint8_t* event);
    /// Whether events on `bus` are for this patch.
    bool acceptsBus(int bus) const { return bus == m_settings.bus; }
    /// A note on or off (short message) for the part at `index` alone.
    void sendPartNote(int index, const uint8_t* message);
    /// The pitch state (bend range, bend, pitch offset) to the top-level
    /// parts that are not bypassed.
    void sendPitchState();
    /// Ends every held note, then releases the sustain pedal.
    void releaseHeldNotes();
    /// Delivers the queued control events: a first byte below the number of
    /// parts is a note for that part, anything else a message at the input.
    void drainQueue();
    /// The status byte of a channel message kind on the patch's channel.
    uint8_t channelStatus(uint8_t kind) const;
    /// Forgets the held notes and the queued events (prepare).
    void reset();

    // -- Any thread -------------------------------------------------------------

    /// Queues a control event; false when the queue is full (unread events
    /// are never overwritten).
    bool queueEvent(uint8_t b0, uint8_t b1, uint8_t b2);

    /// Whole copies of the held notes and of the last controller as the
    /// audio thread last left them; false, with `out` unchanged, when the
    /// audio thread kept changing them during every try.
    bool copyHeldNotes(HeldNotes& out) const { return m_heldNotesCopy.read(out); }
    bool copyLastController(LastControllerData& out) const { return m_lastControllerCopy.read(out); }
    int32_t eventCount() const { return m_eventCounter.load(std::memory_order_relaxed); }

    // -- Audio thread (or a test on the one thread that drives it) --------------

    const HeldNotes& heldNotes() const { return m_heldNotes; }
    /// The last pitch bend, -1..1.
    float pitchBend() const { return m_pitchBend; }
    /// The pitch state event (bend range, bend, pitch offset).
    K7EngineEvent pitchState() const;

private:
    struct ShortEvent
    {
        uint8_t bytes[3];
    };

    bool channelFiltered(uint8_t status) const;
    bool receiveEvent(const uint8_t* event);
    void sendPartNoteEvent(int index, const uint8_t* message);
    /// Publishes the held notes when they changed since the last publish.
    void publishHeldNotes();
    bool receiveNote(int note, int velocity);
    bool receiveController(int controller, int value, const uint8_t* forward);
    void offerToTopLevel(const uint8_t* event);
    void offerNote(const uint8_t* event);
    bool buildNoteEvent(int note, int velocity, K7EngineEvent& event) const;
    /// A note the keyswitches may take; true when one did.
    bool keyswitchNote(int note, int velocity, bool on);
    /// Drives a controller slot and remembers it as the last controller;
    /// true when the controller is used up (the slot has assignments and
    /// assigned controllers do not also go to the parts).
    bool driveControllerSlot(int slot, float value);
    void applyRpn();

    Host& m_host;
    K7PartHandover& m_parts;
    Settings m_settings;
    qel::BoundedMpscQueue<ShortEvent> m_queue{QueueSize};
    std::atomic<int32_t> m_eventCounter{0};

    // Audio thread.
    HeldNotes m_heldNotes;
    float m_pitchBend = 0.0f;
    /// The selected registered parameter (data bytes 101/100); 0x3FFF none.
    int m_rpn = 0x3FFF;
    int m_dataEntry = 0;
    LastControllerData m_lastController;
    int32_t m_publishedNoteChanges = 0;

    // Written on the audio thread, copied out on any thread.
    K7SeqLock<HeldNotes> m_heldNotesCopy;
    K7SeqLock<LastControllerData> m_lastControllerCopy;
};
