#pragma once
// "DrumPlayer": twelve drum loops on the twelve keys of a trigger octave.
// A key starts its slot's phrase from the beginning, as stored (the file's
// keys and velocities), and the phrase loops while the key is held, or,
// with Latch, until Latch goes off while no trigger key is held. Several
// slots play at once, each on its own timing. Keys outside the trigger
// octave, and everything else, pass to the nested parts unchanged.
//
// Each playing slot keeps one event in the queue (id = the slot); when it
// goes out, the slot's next one is queued. A slot remembers the notes it
// has sounding, so that letting its key go (Latch off) ends exactly those.
//
// Threads: see PhraseSlotModule.h. Latch off and the trigger octave act on
// the audio thread at the next block or key.

#include "players/PhraseSlotModule.h"

#include "K7Engine/HeldNotes.h"

class DrumPlayer : public players::PhraseSlotModule
{
public:
    enum Parameter {
        Latch,
        TriggerOctave,
        SwingDepth,
        SwingMode,
        FirstFileRow,
        FirstNameRow = FirstFileRow + players::SlotCount,
        ParameterCount = FirstNameRow + players::SlotCount,
    };
    static constexpr int AutomatableCount = 4;

    DrumPlayer(qel::INode* parent, qvStreamInfo* info);
    ~DrumPlayer() override;

    // Audio thread (tests read it on the thread that drives the module).
    bool slotPlaying(int slot) const { return slot >= 0 && slot < players::SlotCount && m_slots[slot].playing; }

protected:
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;
    void scheduleBlock(const K7MidiBlock& block) override;
    void emitDueEvent(const uint8_t* event, int position) override;
    void finishBlock(const K7MidiBlock& block) override;
    void stopPlaying() override;
    void phrasesReplaced(uint32_t slots) override;
    void rebasePlayheads(double beatsPerSample) override;

private:
    struct Slot
    {
        bool playing = false;
        players::PhrasePlayhead playhead;
        /// Keys of this slot's notes that went out without their note-off.
        HeldNotes sounding;
    };

    void trigger(int key);
    void release(int key);
    void schedule(int slot, int frame);
    /// Drops the slot's queued event and ends its sounding notes.
    void silence(int slot);
    bool anyPlaying() const;

    HeldNotes m_held;
    bool m_latch = true;
    /// The trigger octave's first key.
    int m_baseKey = 36;
    Slot m_slots[players::SlotCount];
};
