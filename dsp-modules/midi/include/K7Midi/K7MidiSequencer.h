#pragma once
// A queued MIDI part that plays patterns along the host's transport: the
// base of the step-like sequencers (the slice sequencer and the REX player,
// the drum, poly-step and mono-step sequencers).
//
// It keeps, once, what they share:
// - the stream's rates at the module's speed (SequencerRates), taken again
//   when the stream changes, the format is prepared or the speed moves;
// - the running state, and the host's: its stop stops the pattern; a jump,
//   a start or a tempo change while the pattern runs goes to followHost,
//   unless the module caused it itself by announcing its own start;
// - each block's end: a running pattern's clock moves on by the block's
//   beats, the retrigger window ages, the shown state is published;
// - a new format: the new rates, then a stop;
// - the Active switch (inactive, every event passes through untouched),
//   the retrigger window, notices for idle, and what the module announces
//   to its instance ("play", "strt").
// Input stays each module's own handleMidi (taking its patterns first, and
// passing every event through while inactive): it runs for every event, so
// it calls the module directly, not through the base.
// The module keeps what makes it that module, in the hooks below: its keys
// and latch, its patterns and lanes, how it finds its place in the song,
// what it stops and what it shows.
//
// Threads: as K7MidiPartArp. Everything here belongs to the audio thread
// except raise() (any thread) and takeNotices() (idle, control thread).

#include "K7Midi/K7MidiPartArp.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternRings.h"

#include <atomic>
#include <cstdint>

class K7MidiSequencer : public K7MidiPartArp
{
public:
    /// The request bits (request(), taken by handleRequests) the sequencers
    /// share; each acts on those it knows. A module's own bits start at
    /// FirstOwnRequest.
    enum SequencerRequest : uint32_t {
        /// Start without a key ("play").
        PlayRequest = 1u << 0,
        /// Stop ("stop").
        StopRequest = 1u << 1,
        /// A pattern key pressed from the control thread.
        TriggerRequest = 1u << 2,
        /// That key let go ("untr").
        ReleaseRequest = 1u << 3,
        /// The keys held are forgotten.
        DropKeysRequest = 1u << 4,
        /// The host resets before it plays ("prer").
        HostResetRequest = 1u << 5,
        /// The patch is reset ("K7zz").
        PatchResetRequest = 1u << 6,
        /// The patch's shared groove changed ("nwgr").
        GrooveRequest = 1u << 7,
        /// Sound a lane or a slice once.
        AuditionRequest = 1u << 8,
        FirstOwnRequest = 1u << 16,
    };

    /// What the host did besides stopping, as streamInfoChanged reports it.
    struct HostMove
    {
        /// The transport started.
        bool started = false;
        /// The song position jumped (by more than 0.01 beat).
        bool jumped = false;
        /// The stream's beats per sample changed (its tempo or its rate).
        bool tempoChanged = false;
    };

    /// `speed`: pattern beats per host beat until the module sets its own.
    K7MidiSequencer(qel::INode* parent, qvStreamInfo* info, double speed = 1.0);
    ~K7MidiSequencer() override;

    /// Audio thread: the rates taken again; the host's stop, start and
    /// jumps followed (see the note above).
    void streamInfoChanged(int flags, double jump) final;

    // -- Audio thread (tests read these on the thread that drives the module) --
    bool running() const { return m_running; }

protected:
    // -- Hooks: what each sequencer supplies (audio thread) -----------------------

    /// Stops the pattern: what the module resets, silence(), what it tells.
    virtual void stopPlaying() = 0;
    /// While running, after each block: the pattern's clock moves on by
    /// `beats` pattern beats.
    virtual void advance(double beats) = 0;
    /// Stores what the control thread shows.
    virtual void publishShown() = 0;
    /// The host moved while the pattern runs (not while the module announces
    /// its own start). The base resyncs to the song on a start or a jump.
    virtual void followHost(const HostMove& move);
    /// Puts the running pattern where the song now is and queues from there
    /// (the base's followHost).
    virtual void resyncToSong() {}
    /// The host's transport stopped: what the module forgets besides
    /// stopping (a start the host asked for, a latch by key).
    virtual void hostStopped() {}
    /// The stream's rates were taken again (a change or a new format).
    virtual void streamChanged() {}
    /// A new format, before the stop: what the module forgets.
    virtual void formatPrepared() {}
    /// Each block's end, running or not, before the clock moves.
    virtual void blockEnded(int frames) {}

    // -- Tools (audio thread) -----------------------------------------------------

    void setRunning(bool running) { m_running = running; }
    /// The Active switch: inactive, the module passes every event through.
    bool active() const { return m_active; }
    void setActive(bool active) { m_active = active; }
    /// The host's transport as its last start or stop left it.
    bool hostRunning() const { return m_hostRunning; }

    const SequencerRates& rates() const { return m_rates; }
    /// Takes the stream's rates at the current speed.
    void refreshRates();
    /// Sets the speed and takes the rates again.
    void setSpeed(double speed);
    /// setSpeed when `speed` differs from the current one; true then.
    bool changeSpeed(double speed);
    /// The pattern position matching the song now (syncedPatternPosition on
    /// the song position from the bar origin, at the speed).
    double songSyncedPosition(SequencerSync sync, double loopStart, double loopLength, double current,
                              bool restart) const;

    /// Empties the queue and sends all notes off.
    void silence();
    /// A stop that lets held keys finish (a patch reset): stops now, or with
    /// keys held only sets `stopAtRelease`, for their release to stop.
    void stopUnlessHeld(int keysHeld, bool& stopAtRelease);
    /// A controller 120 or 123: every note ends.
    static bool endsAllNotes(const uint8_t* event);
    /// A lane's queued step (a note event whose id is its lane, 0 to
    /// `lanes` - 1): the lane, with the event copied into `step`; else -1.
    static int laneStepOf(const uint8_t* event, int lanes, K7NoteEvent& step);

    RetriggerGuard& guard() { return m_guard; }
    /// Whether a changed value within the retrigger window sounds again.
    enum class Restrike { No, Yes };
    /// Sends `note` (of `key`) through the retrigger window at `offset`
    /// seconds into the block, keyed by `guardKey` and `value`: a new
    /// trigger goes out; the same key with another value ends the key first
    /// (a note-off at velocity 0x80) and, with Restrike::Yes, sends the note
    /// again; the same key and value again is dropped. The window's answer.
    RetriggerGuard::Result sendGuarded(float offset, int32_t guardKey, int32_t value, const uint8_t* note,
                                       uint8_t key, Restrike restrike);

    /// Tells the instance "play" with one byte (1 started, 0 stopped), as
    /// the module's own message: the transport it moves is not followed back.
    void announcePlaying(bool playing);
    /// Tells the instance "strt" with the pattern position the run starts
    /// at, as the module's own message.
    void announceStartAt(double position);

    /// Any thread: notices for idle to deliver. Release, and acquire in
    /// takeNotices: what was published before a notice is seen with it.
    void raise(uint32_t notices) { m_notices.fetch_or(notices, std::memory_order_release); }
    /// Idle: the notices raised since the last call.
    uint32_t takeNotices() { return m_notices.exchange(0, std::memory_order_acquire); }

private:
    void announce(uint32_t code, const void* data, int length);
    void finishBlock(const K7MidiBlock& block) final;
    void onQueuePrepare() final;

    SequencerRates m_rates;
    double m_speed;
    bool m_running = false;
    bool m_active = true;
    bool m_hostRunning = false;
    bool m_announcing = false;
    RetriggerGuard m_guard;
    std::atomic<uint32_t> m_notices{0};
};
