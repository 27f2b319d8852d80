#pragma once
// What the two sequencers that play one of twelve phrases from the keys of
// a trigger octave share (PolyPhraseSeq, MonoPianoRoll): the transport
// (a key or the host starts the phrase, the last key up or the host stops
// it, Latch keeps it running), the speed and its rates, the sync of a start
// to the song, the groove, the note range of the keys above the trigger
// octave, the scale exchanged with the instance ("scal"), and the data
// codes both answer alike ('K7zz', "keyr", "nwgr", "scal").
//
// Each sequencer keeps how it plays its own phrases: how it stops,
// relocates and reports its transport state (the three hooks), its
// patterns, its requests and notices, and its views.
//
// Threads. The audio thread owns the transport and the settings below; the
// control thread answers data. They meet at a request bit of the
// sequencer's own (its reset), the groove mark and the scale step last
// heard (relaxed atomics: each is a flag or a value taken whole, and orders
// nothing else), and the key range, which only the control thread reads
// and writes.

#include "K7Midi/K7MidiPartArp.h"
#include "K7Midi/MidiTiming.h"

#include "K7Engine/HeldNotes.h"

#include <atomic>
#include <cstdint>

class TriggeredPhraseSequencer : public K7MidiPartArp
{
public:
    /// What keys above the trigger octave do.
    enum class NoteRangeMode { TriggerPhrase = 0, TransposePhrase = 1, PlayNotes = 2 };
    /// The scale list's steps past Off (its values are step / ScaleSteps).
    static constexpr int ScaleSteps = 24;
    /// The transport block's state word.
    enum class TransportState { Stopped = 0, StartedFromHost = 1, Latched = 2 };

    /// The transport block (getData "tran" and the sequencer's own id).
    struct TransportBlock
    {
        int32_t reserved0 = 0;
        /// 1 while a phrase runs.
        int32_t running = 0;
        int32_t recording = 0;
        /// A TransportState.
        int32_t state = 0;
        int32_t reserved[3] = {};
    };
    static_assert(sizeof(TransportBlock) == 28, "transport block");

    /// Control thread: the highest key the patch plays ("keyr"; 127 until
    /// told).
    int keyRange() const { return m_keyRange; }

protected:
    /// `grooveMarked`: whether the groove counts as changed before any
    /// change.
    TriggeredPhraseSequencer(qel::INode* parent, qvStreamInfo* info, bool grooveMarked);

    // -- What each sequencer does (audio thread) ------------------------------------------

    /// Ends the phrase: the queue emptied, every note ended, the instance
    /// told.
    virtual void stopSequence() = 0;
    /// Queues the playing phrase again from the position.
    virtual void relocate() = 0;
    /// Derives the transport state (Latch, started from the host) and
    /// marks it for the control thread.
    virtual void recomputeState() = 0;

    // -- Settings (audio thread, from the parameters) ------------------------------------

    /// Latch on or off: turned off, a phrase no key holds stops, and one
    /// the host started is the keys' again.
    void setLatch(bool on);
    /// A speed factor: the rates follow, and a running phrase is placed
    /// again at the next block.
    void setSpeed(double speed);
    /// The groove's depth (0..1); the groove counts as changed.
    void setGrooveDepth(float depth);
    /// A note range step (0..2): Play Notes stops a phrase only keys above
    /// the trigger octave hold; only Transpose Phrase keeps a transposition.
    void setNoteRange(int step);
    /// A scale step (0 Off, 1..24): a change the instance did not ask for
    /// itself is announced to it ("scal").
    void setScaleStep(int step);
    /// The stream's rates at the speed.
    void refreshRates();
    /// The transport state the settings make now.
    TransportState transportState() const
    {
        return m_latch ? TransportState::Latched
                       : m_startedFromHost ? TransportState::StartedFromHost : TransportState::Stopped;
    }

    // -- Requests (audio thread) -------------------------------------------------------------

    /// A reset: the phrase stops; keys still held stop it again when they
    /// are let go.
    void resetTransport();
    /// The host started the phrase (the sequencer queues its trigger): the
    /// held keys are forgotten.
    void hostStarted();
    /// The host stopped the phrase.
    void hostStopped();
    /// The pending actions' reset: the phrase stops, a speed change is
    /// dropped and a host start ends. The sequencer drops its own pending
    /// triggers.
    void resetPendingActions();
    /// The start of the pending actions: a speed change places the phrase
    /// again; a stop asked for by a key goes out.
    void runPendingTransport();

    // -- Playing (audio thread) --------------------------------------------------------------

    /// Where a phrase of loop [loopStart, loopStart + loopLength) starts
    /// (start) or goes on after a switch (not start), placed by the sync mode
    /// in the song; `keep`: where it is (0 for a start).
    double syncStart(bool start, bool keep, double loopStart, double loopLength) const;
    /// The groove's offset (beats) at phrase position `y`, at full depth.
    float groove(double y) const;
    /// Whether a phrase of `count` events, the first `firstLength` beats
    /// long, plays as long notes: a transposition shifts what sounds
    /// instead of striking it again.
    static bool isLongNotePhrase(int count, float firstLength) { return count < 3 && firstLength > 3.0f; }
    /// Sends a long single note's shift to `transposition` (a
    /// TransposeEvent) instead of striking it again.
    void transposeLongNote(int transposition);

    // -- Data (control thread) ---------------------------------------------------------------

    /// 'K7zz' (requests `resetRequest`), "keyr", "nwgr" and "scal" (which
    /// moves parameter `scaleRow`); false for any other id. These codes
    /// answer true whatever their bytes.
    bool handleSharedData(int id, const uint8_t* bytes, int length, uint32_t resetRequest, int scaleRow);

    // -- Audio thread ----------------------------------------------------------------------------
    bool m_latch = false;
    double m_speed = 1.0;
    SequencerSync m_sync = SequencerSync::Bar;
    float m_grooveDepth = 1.0f;
    SequencerGroove m_grooveMode = SequencerGroove::Master;
    float m_masterGroove[MasterGrooveSteps] = {};
    bool m_hasMasterGroove = false;
    float m_humanize = 0.0f;
    int m_scaleStep = 0;
    NoteRangeMode m_noteRange = NoteRangeMode::TriggerPhrase;
    /// From the stream (speed-adjusted).
    SequencerRates m_rates;

    bool m_running = false;
    /// The play position in phrase beats.
    double m_x = 0.0;
    int m_transposition = 0;
    /// The phrase is one or two long notes, transposed in place.
    bool m_longNotes = false;
    bool m_transposedLongNote = false;
    bool m_startedFromHost = false;
    /// The last key went up: the next block stops the phrase.
    bool m_stopPending = false;
    bool m_speedChanged = false;
    /// A reset came while keys were held: their release stops again.
    bool m_resetWhileHeld = false;
    /// The trigger keys held.
    HeldNotes m_held;

    // -- Handed between the threads --------------------------------------------------------------
    std::atomic<bool> m_grooveMarked;
    /// The scale step the instance last asked for ("scal"), which the
    /// parameter change it causes must not announce back (-1: none).
    std::atomic<int> m_heardScaleStep{-1};

    // -- Control thread --------------------------------------------------------------------------
    int32_t m_keyRange = 127;
};
