#pragma once
// What the two players that loop one slot's phrase from one playhead
// share (ChordDetection with its sequencer on, PhrasePlayer): the slot
// chosen, whether it plays, the playhead, the notes sounding and the
// input's own bend; how the phrase is (re)queued; the block upkeep; and the
// events they queue alike (the clock marker, the phrase note-offs).
//
// The queue holds one phrase event and a clock marker queued after it: when
// the marker goes out the next event is queued (queuePhraseEvent says how
// each player queues one). A player may skip queue work while the queue is
// as its last (re)queue left it: every entry point here that emits,
// schedules, moves the playhead or changes a setting ends that
// (queueUntouched).
//
// Threads: see PhraseSlotModule.h; everything here is the audio thread's.

#include "players/PhraseSlotModule.h"

#include <cstdint>

namespace players {

class LoopingSlotPlayer : public PhraseSlotModule
{
public:
    // Audio thread (tests read these on the thread that drives the module).
    bool playing() const { return m_playing; }
    int currentSlot() const { return m_current; }

protected:
    using PhraseSlotModule::PhraseSlotModule;

    void scheduleBlock(const K7MidiBlock& block) override;
    /// The clock marker and the phrase note-offs; a queued phrase event
    /// goes to emitPhraseEvent.
    void emitDueEvent(const uint8_t* event, int position) override;
    void finishBlock(const K7MidiBlock& block) override;
    /// Every note ends (All Notes Off), the queue is emptied, and the bend
    /// goes back to the input's own.
    void stopPlaying() override;
    void phrasesReplaced(uint32_t slots) override;
    void rebasePlayheads(double beatsPerSample) override;

    // -- What each player does ----------------------------------------------------------

    /// Queues phrase event `event` at `frame` as the player plays it.
    virtual void queuePhraseEvent(const SlotEvent& event, int frame) = 0;
    /// A queued phrase event (not a clock marker or phrase note-off) went
    /// out; `id` is its queue id.
    virtual void emitPhraseEvent(const uint8_t* event, int id) = 0;
    /// The playing slot's phrase was replaced.
    virtual void currentPhraseReplaced() = 0;

    // -- Services (audio thread) ---------------------------------------------------------

    /// How a requeue treats what was queued: the note-offs stay (a note
    /// started under the old queue ends in time), or the queue is emptied
    /// and what sounds ends now.
    enum class Requeue { KeepNoteOffs, EmptyQueue };
    /// The current slot's phrase queued again from `beats` on. An empty
    /// slot stops the player instead: false.
    bool requeue(double beats, Requeue how);
    /// Queues the phrase's next event from `frame` on (while playing).
    void schedule(int frame);
    /// CurPhrase's value: whether it chose another slot.
    bool chooseSlot(float value);
    /// An event that is no key: the input's bend is kept (the phrase's
    /// bends add to it, a stop goes back to it), an All Notes Off stops;
    /// the event goes on to the nested parts (what send answers).
    bool passInput(const uint8_t* event);
    /// The key offset a note record at the input carries.
    static int32_t keyOffsetOf(const uint8_t* note);
    /// Beats from the phrase start at the block's first frame.
    double playPosition() const { return m_playhead.at(0, timing().beatsPerSample); }

    int m_current = 0;
    bool m_playing = false;
    /// The queue is as the player's last (re)queue left it.
    bool m_queueUntouched = false;
    PhrasePlayhead m_playhead;
    SoundingNotes m_sounding;
    /// The input's last pitch event (its first 12 bytes).
    uint8_t m_inputPitch[12] = {};
};

} // namespace players
