#pragma once
// What the three phrase players share: twelve phrase slots saved with the
// patch as data rows (the file bytes, then the names), the tempo and swing
// they are played with, and the ways they stop.
//
// Rows: setData with a file row keeps the bytes and converts them
// (PhraseSlots.h); a name row takes a name of up to 125 characters. getData
// answers both as they are kept, so the patch saves them and loads them
// back byte for byte.
//
// Stops: the transport stopping, "stop" and 'K7zz' (requests the next block
// takes), controller 120 or 123 at the input, and prepare (the queue is
// emptied: what was timed for the old stream is gone).
//
// Threads: rows, "stop" and 'K7zz' arrive on the control thread; the
// players' MIDI, blocks, queue and parameters' effects belong to the audio
// thread. Converted phrases reach the audio thread at a block start or
// before a key acts; the control thread frees the ones it left at idle (or
// at the next file). The bar a new file is measured in is the last one the
// audio thread took from the stream, handed over as an atomic.

#include "players/PhraseSlots.h"

#include "K7Midi/K7MidiPartArp.h"

#include "K7Engine/HeldNotes.h"
#include "K7Engine/ParameterDescriptor.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

class qvParameterTypeInt;
class qvParameterTypeString;

namespace players {

/// The swing grid: "1/32|1/16/|1/8|1/4", steps of 0.125, 0.25, 0.5, 1 beat.
extern const qvParameterTypeString swingModeType;
/// A phrase slot: 0..12 (12 is no slot).
extern const qvParameterTypeInt phraseNumberType;

/// A player's parameter table: its own rows, then the twelve file rows
/// ("Phrase1".."Phrase12") and the twelve name rows ("PhraseName1"..),
/// numbered on from its own.
std::vector<ParameterDescriptor> slotTable(std::initializer_list<ParameterDescriptor> own);

/// Ids of the players' own queued events (trigger keys and slots are
/// 0..127).
enum PlayerQueueId : int32_t {
    /// A phrase's controller or bend: no trigger key drops it.
    UnkeyedEventId = -1,
    /// The marker after a phrase event's copies: the next one is due.
    PhraseClockId = 1000,
    /// A phrase note-off, ended on the notes its phrase key sounds.
    PhraseNoteOffId = 1001,
};

/// The notes a player has sent and not yet ended: for each, the phrase key
/// it plays and the trigger key it belongs to, in the order they started.
///
/// A phrase's note-off ends the notes its phrase key is sounding as when it
/// comes, whatever transposition or chord was in force when they started:
/// a note is never left hanging because the keys or the chord changed in
/// between. Owned by the audio thread.
class SoundingNotes
{
public:
    SoundingNotes();

    /// A note went out on `key`. A key sounding already now belongs to
    /// this note.
    void start(int key, int phraseKey, int owner);
    /// Calls off(key) for each note of the phrase key, and forgets them.
    template <class Off>
    void endPhraseKey(int phraseKey, Off&& off)
    {
        endWhere([&](int key) { return m_phraseKey[key] == phraseKey; }, off);
    }
    /// The same for the notes of a trigger key.
    template <class Off>
    void endOwner(int owner, Off&& off)
    {
        endWhere([&](int key) { return m_owner[key] == owner; }, off);
    }
    /// The same for all.
    template <class Off>
    void endAll(Off&& off)
    {
        endWhere([](int) { return true; }, off);
    }
    /// Forgets them all (an All Notes Off ended them).
    void clear() { m_keys.clear(); }
    int count() const { return m_keys.count; }

private:
    template <class Which, class Off>
    void endWhere(Which which, Off& off)
    {
        int kept = 0;
        for (int i = 0; i < m_keys.count; ++i) {
            const int key = m_keys.notes[i];
            if (which(key))
                off(key);
            else
                m_keys.notes[kept++] = uint8_t(key);
        }
        m_keys.count = kept;
        ++m_keys.changeCounter;
    }

    HeldNotes m_keys;
    int16_t m_phraseKey[128];
    int16_t m_owner[128];
};

class PhraseSlotModule : public K7MidiPartArp
{
public:
    /// Control thread: the file and name rows; other ids answer nothing.
    const void* getData(int id, int& length) override;
    /// Frees the phrases the audio thread has left, then the module base's
    /// idle.
    void idle() override;
    /// Audio thread: takes tempo and bar from the stream; stops at a
    /// transport stop.
    void streamInfoChanged(int flags, double value) override;

    /// Control thread: the length in beats of a slot's newest phrase.
    double phraseBeats(int slot) const { return m_slots.latest(slot).length; }
    /// Tests: the point where the audio thread holds a phrase's event.
    qel::PauseSlot<SlotPausePoint>& slotPausePoint() { return m_slots.pausePoint(); }

protected:
    /// The data ids of the first file row and of the first name row.
    struct Rows
    {
        int firstFile;
        int firstName;
    };

    PhraseSlotModule(qel::INode* parent, qvStreamInfo* info, PhraseContent content, Rows rows);

    bool handleData(int id, const void* data, int length) final;
    void handleRequests(uint32_t requests) override;
    void onQueuePrepare() override;

    // -- What each player does ----------------------------------------------------------

    /// Audio thread: every phrase stops; the queue is emptied, All Notes Off
    /// goes out.
    virtual void stopPlaying() = 0;
    /// Audio thread: new phrases of the slots in `slots` (a bit each) are
    /// now the ones played.
    virtual void phrasesReplaced(uint32_t slots) = 0;
    /// Audio thread: the tempo is about to change; positions so far count
    /// at `beatsPerSample`.
    virtual void rebasePlayheads(double beatsPerSample) = 0;

    // -- Services (audio thread) ---------------------------------------------------------

    /// Takes the phrases published since; answers the slots replaced.
    uint32_t adoptPhrases();
    const SlotPhrase& phrase(int slot) const { return m_slots.playing(slot); }
    /// Passed while the player holds an event of a phrase.
    void passScheduling() const { m_slots.passScheduling(); }

    const PhraseTiming& timing() const { return m_timing; }
    void setSwingDepth(float value) { m_timing.swingDepth = value; }
    /// The swing grid from the list's value.
    void setSwingMode(float value);
    /// Tempo and bar from the stream, when it has a tempo.
    void takeTempo();

    /// Controller 120 or 123 on any channel.
    static bool isAllNotesOff(const uint8_t* event);
    /// {0x80, key, 0} to the nested parts.
    void sendNoteOff(int key) const;
    /// Controller 123 to the nested parts.
    void sendAllNotesOff() const;
    /// Sends a pitch event (the first 12 bytes of `pitch`) to the nested
    /// parts.
    void sendPitch(const uint8_t* pitch) const;

    /// Queues the marker that makes the next phrase event due at `frame`.
    void queuePhraseClock(int frame);
    /// Queues a phrase note-off (its phrase key and velocity) at `frame`.
    void queuePhraseNoteOff(const SlotEvent& noteOff, int frame);
    /// A queued phrase note-off went out: ends what its phrase key sounds.
    void endPhraseNoteOff(const uint8_t* event, SoundingNotes& sounding) const;

private:
    Rows m_rows;
    PhraseSlots m_slots;
    PhraseTiming m_timing;
    /// The bar (beats) files are measured in: written by the audio thread,
    /// read by the control thread.
    std::atomic<double> m_fileBarBeats{4.0};
};

} // namespace players
