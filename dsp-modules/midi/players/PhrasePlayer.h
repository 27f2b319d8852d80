#pragma once
// "PhrasePlayer": plays the chosen slot's phrase in a loop, transposed by
// the keys held: every phrase note sounds once for each held key k, moved by
// k - 36 (or only for the latest key with Polyphonic off). The first key
// starts the phrase; later keys join the transposition without restarting
// it, except within the phrase's first 0.05 beat. The file's controllers
// go out as they are, its bends added to the bend held at the input.
//
// The queue holds one phrase event and a marker at the same frame, queued
// after it: when the marker goes out, the next phrase event is queued. A
// phrase note is queued once, with the keys transposing when it was queued
// beside it (m_noteKeys); when it comes it sounds once for each of them that
// is still there (letting a key go takes it out), in the order they came.
// Queuing one copy per key instead cost a queue write and an emission per
// key for each phrase note. Keys that come together in the restart window
// restart the phrase once; each further one only joins the note queued.
// The phrase keeps its time even while no key is left to sound it (every
// key let go under Latch). A phrase note-off is queued once and ends, when
// it comes, every note its phrase key is sounding (SoundingNotes).
//
// Threads: see PhraseSlotModule.h. Latch and CurPhrase act on the audio
// thread at the next block or key.

#include "players/LoopingSlotPlayer.h"

#include "K7Engine/HeldNotes.h"

class PhrasePlayer final : public players::LoopingSlotPlayer
{
public:
    enum Parameter {
        Latch,
        CurPhrase,
        Polyphonic,
        SwingDepth,
        SwingMode,
        FirstFileRow,
        FirstNameRow = FirstFileRow + players::SlotCount,
        ParameterCount = FirstNameRow + players::SlotCount,
    };
    static constexpr int AutomatableCount = 5;
    /// The key that plays the phrase as written.
    static constexpr int UntransposedKey = 36;

    PhrasePlayer(qel::INode* parent, qvStreamInfo* info);
    ~PhrasePlayer() override;

protected:
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;
    void queuePhraseEvent(const players::SlotEvent& event, int frame) override;
    void emitPhraseEvent(const uint8_t* event, int id) override;
    void currentPhraseReplaced() override;

private:
    void keyDown(int inputKey, int key);
    void keyUp(int inputKey);
    /// Ends the notes key k started and drops its queued copies.
    void releaseKey(int key);
    /// The phrase from position `beats` on, queue emptied; what was
    /// sounding ends. An empty slot stops the player.
    void relocate(double beats);
    /// The queued phrase note came: its copy for each key of m_noteKeys.
    void soundPhraseNote(const uint8_t* event);
    /// Beats into the current pass of the phrase at the block's first frame.
    double passPosition() const;

    HeldNotes m_held;
    HeldNotes m_transposing;
    /// The keys the queued phrase note sounds for.
    HeldNotes m_noteKeys;
    /// For each key at the input, the key it was taken as (its note's key
    /// offset applied), so that its release finds it; -1 when up.
    int16_t m_inputKeys[128];

    bool m_latch = false;
    bool m_polyphonic = true;
    // The base's m_queueUntouched means here: a key restarted the phrase
    // and nothing was emitted, scheduled, let go or changed since (the keys
    // before a block all come at its start).
};
