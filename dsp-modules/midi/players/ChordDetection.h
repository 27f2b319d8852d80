#pragma once
// "ChordDetection": recognises the chord the player holds (the chord
// engine's 26 types) and either
// - plays the current slot's phrase in a loop with every phrase note moved
//   into that chord (sequencer on): the phrase is written as if in C, each
//   pitch class is bent to the chord's type and moved to its root, within
//   the octave of the phrase's own note; or
// - sends one trigger note per chord (sequencer off): the root in the
//   octave of the lowest held key, with the chord's type in the note
//   record. A trigger window delays it, so that chords changing quickly
//   give one trigger note at the window's end.
// It also names the chord ("C#min7", ten characters) for getData 32.
//
// Sequencer on, a key changes the chord without restarting the phrase: the
// events ahead are queued again for the new chord, the note-offs already
// queued stay. A key that leaves the held set as it was costs no
// recognition, and one that leaves the chord as the phrase was last aimed
// at, with nothing played or moved since, no queue work (a fast player
// sends many keys a block). The queue holds one phrase event and a marker
// queued after it; when the marker goes out the next event is queued. A
// phrase note-off ends what its phrase key sounds as it comes
// (SoundingNotes), so a note started under one chord ends under the next.
//
// Threads: see PhraseSlotModule.h. Every parameter acts on the audio
// thread at the next block or key; the chord name is handed to the
// control thread as an atomic word.

#include "players/LoopingSlotPlayer.h"

#include "chord/ChordEngine.h"

#include "K7Engine/HeldNotes.h"

#include <atomic>
#include <cstdint>

class ChordDetection final : public players::LoopingSlotPlayer
{
public:
    enum Parameter {
        TriggerMode,
        Latency,
        SequencerOn,
        CurPhrase,
        Latch,
        SwingDepth,
        SwingMode,
        FirstFileRow,
        FirstNameRow = FirstFileRow + players::SlotCount,
        ParameterCount = FirstNameRow + players::SlotCount,
    };
    static constexpr int AutomatableCount = 7;
    /// getData: the chord's name, a 16-byte field.
    static constexpr int ChordNameData = 32;
    static constexpr int ChordNameBytes = 16;
    /// Trigger notes keep the chord's type as an int at this byte.
    static constexpr int TriggerTypeAt = 24;

    enum class TriggerModeValue { NoteOn, NoteOnAndOff };

    ChordDetection(qel::INode* parent, qvStreamInfo* info);
    ~ChordDetection() override;

    /// Control thread: the chord name, the phrase and name rows.
    const void* getData(int id, int& length) override;

    /// The key a phrase key becomes under a chord (type -1: unchanged).
    static int mapKey(int key, chord::Chord chord);

    // Audio thread (tests read these on the thread that drives the module).
    /// Type -1 and root -1 while no key is held.
    chord::Chord chord() const { return m_chord; }

protected:
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;
    void finishBlock(const K7MidiBlock& block) override;
    void stopPlaying() override;
    void queuePhraseEvent(const players::SlotEvent& event, int frame) override;
    void emitPhraseEvent(const uint8_t* event, int id) override;
    void currentPhraseReplaced() override;

private:
    void keyDown(int key, int velocity);
    void keyUp(int key);
    void recognise();
    void showChord();
    void trigger();
    void releaseTrigger();
    /// The note-off of the trigger note, once, when it sounds.
    void endTriggerNote();
    /// The phrase from the current position on, for the chord now held
    /// (see Requeue).
    void resync(Requeue how);

    HeldNotes m_held;
    /// The held set's change count when m_chord was recognised.
    int32_t m_recognisedKeys = -1;
    chord::Chord m_chord{-1, -1};
    /// The chord phrases are bent to: the last one recognised.
    chord::Chord m_phraseChord{-1, -1};
    int m_octave = 0;
    int m_highestVelocity = 0;
    int m_lastTriggerKey = -1;
    /// The last trigger note went out and has not been ended: only such a
    /// note gets a note-off (one replaced while it waited never sounded).
    bool m_triggerSounds = false;
    /// Samples; the counter stops at a long pause's length.
    int m_window = 0;
    int m_windowCounter = 0;

    TriggerModeValue m_triggerMode = TriggerModeValue::NoteOn;
    bool m_sequencerOn = true;
    bool m_latch = false;
    /// While m_queueUntouched, the queue holds the phrase from the current
    /// position for this chord (set by resync).
    chord::Chord m_aimedChord{-1, -1};

    /// The chord for its name: bit 24 set once a key was seen, then type +
    /// 1 (bits 8..15) and root + 1 (bits 0..7). Audio thread writes,
    /// control thread reads.
    std::atomic<uint32_t> m_shownChord{0};
    // Control thread.
    char m_nameAnswer[ChordNameBytes] = {};
};
