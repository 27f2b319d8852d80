#pragma once
// "MonoPianoRoll": plays one of twelve monophonic phrases drawn in a piano
// roll, each note with its own velocity, filter, decay, pan and glide, as
// one ParamNoteEvent per note for a monophonic instrument after it.
//
// Keys 36..47 start phrase key - 36; keys above transpose the running
// phrase (key 60 plays it untransposed), leave it as it is, or pass
// through, as the note range says. The phrase follows the host's tempo
// times the speed, placed by the sync mode when it starts, and each note
// is shaped by the groove, the velocity humanisation and the scale. A note
// that glides into the next one (no gap, another pitch) keeps sounding 10
// frames into it; every other note ends 5 frames before its grooved end. A
// long single note is transposed in place with a TransposeEvent. The
// queue holds one note and its note-off at a time; each note emitted
// schedules the next.
//
// Live recording writes played keys into the playing phrase on the edit
// grid (replacing the notes it passes over) and lets them through.
//
// For the other parts of its patch the module answers the phrase position
// ("curp"), the samples to the phrase's end ("lpfr") and its groove table
// ("grve"), from what the audio thread published after its last block.
//
// Threads. The audio thread plays (process, receiveMidi, streamInfoChanged,
// the queue, the parameters' effects). The control thread sets phrases and
// names and idles: a phrase set is published whole (K7PatternBank) and
// taken at the next block; host requests are request bits; what the
// control thread shows comes from a view the audio thread publishes after
// each block (K7SeqLock), and its notifications from flags. Recording
// writes into the audio thread's own copy of the phrase, which it hands to
// the control thread (K7SeqLock) for idle to publish as the phrase's next
// version.

#include "pianoroll/PianoRollMidi.h"
#include "pianoroll/PianoRollPhrase.h"

#include "phrase/TriggeredPhraseSequencer.h"

#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternBank.h"
#include "K7Midi/PatternRings.h"

#include "K7Engine/HeldNotes.h"
#include "K7Engine/K7SeqLock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class SequencerEditHistory;
class MidiTrackReader;
class K7MidiFileWriter;
template <class Module>
class SequencerUndoModel;

class MonoPianoRoll final : public TriggeredPhraseSequencer
{
public:
    enum Parameter {
        Active = 0,
        Latch = 1,
        Speed = 2,
        Sync = 3,
        GrooveDepth = 4,
        GrooveMode = 5,
        HumanizeVelo = 6,
        HumanizeTime = 7,
        Scale = 8,
        Grid = 11,
        KeyFollow = 12,
        PosFollow = 13,
        ViewPhrase = 14,
        ViewKey = 15,
        ViewBar = 16,
        ViewPage = 17,
        NoteRange = 18,
        EditTool = 19,
        VeldoDepth = 20,
        VeldoPhrase = 21,
        VeldoLevel = 22,
        VeldoCutoff = 23,
        VeldoDecay = 24,
        VeldoPan = 25,
        VeldoGlide = 26,
        FirstPhraseRow = 27,
        FirstNameRow = 39,
        FirstFillMode = 51,
        ResetNonSaveable = 63,
        ParameterCount = 64,
    };
    enum DataId {
        ViewReset = 63,
        RecordData = 72,
        HostPlayData = 73,
        HostStopData = 74,
        TransportData = 75,
        TriggerData = 76,
        ReleaseData = 77,
        PositionData = 80,
        FractionData = 86,
        PhraseEndData = 88,
        PhraseStartData = 89,
        ResetAllData = 90,
        ViewData = 79,
        EditCommandData = 78,
        SoundingData = 91,
        PatternModelData = 93,
        /// A MIDI file image into the edit phrase; the next id also copies
        /// the result into every phrase. Then the same from a file path.
        /// The playing phrase as a MIDI file.
        ExportMidiData = 85,
        /// The editor's selected note and the note it inserted last (int32).
        SelectedNoteData = 81,
        LastInsertedData = 83,
        ImportImageData = 65,
        ImportImageToAllData = 66,
        ImportFileData = 67,
        ImportFileToAllData = 68,
        /// A file image into every phrase (as 66).
        ImportImageToAllAgainData = 70,
        /// The records beside an exported file (44 bytes a note): getData
        /// answers those of the playing phrase; setData keeps them for the
        /// next import.
        ExportRecordsData = 71,
    };
    /// The split key: keys SplitKey + p start phrase p.
    static constexpr int SplitKey = 36;
    static constexpr int NameBytes = 128;
    /// The editor's view of the edit phrase (data ViewData): a header of
    /// seven words, then six arrays of ViewEntries (start, length, pitch,
    /// sounding pitch, the view page's value, flags).
    static constexpr int ViewEntries = 4096;
    static constexpr int ViewBytes = 7 * 4 + 6 * ViewEntries * 4;

    /// The transport block (data TransportData and "tran").
    using Transport = TransportBlock;

    MonoPianoRoll(qel::INode* parent, qvStreamInfo* info);
    ~MonoPianoRoll() override;

    const void* getData(int id, int& length) override;
    void streamInfoChanged(int flags, double value) override;
    void idle() override;

    /// Control thread: phrase n as last set.
    const pianoroll::PianoRollPhrase& phrase(int n) const { return m_bank.latest(n); }

    // Undo of the edit phrase (control thread; the pattern model calls these).
    bool canUndoEdit();
    bool canRedoEdit();
    void undoEdit();
    void redoEdit();
    /// The clock the undo histories time their entries by (null: the wall
    /// clock); tests make edits far apart without waiting.
    void setUndoClock(double (*clock)());

protected:
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void handleRequests(uint32_t requests) override;
    void onQueuePrepare() override;
    void scheduleBlock(const K7MidiBlock& block) override;
    void emitDueEvent(const uint8_t* event, int position) override;
    void finishBlock(const K7MidiBlock& block) override;

private:
    /// What the audio thread shows the other threads after each block.
    struct Shown
    {
        bool running = false;
        int32_t phrase = 0;
        /// Play position minus the phrase start, and wrapped into the
        /// phrase.
        float fromStart = 0.0f;
        float wrapped = -1.0f;
        float fraction = -1.0f;
        int32_t toEnd = 0;
        int32_t inFlight = -1;
        int32_t firstSounding = -1;
        int32_t beat = 0;
        int32_t transposition = 0;
        int32_t scaleStep = 0;
        /// The stream's tempo (0 before the first block).
        float tempo = 0.0f;
        float groove[16] = {};
        Transport transport;
    };
    enum Request : uint32_t {
        HostPlayRequest = 1,
        HostStopRequest = 2,
        TriggerRequest = 4,
        ReleaseRequest = 8,
        PendingActionsRequest = 16,
        ResetRequest = 32,
        RecordRequest = 64,
        /// The editor applied the transposition to the stored pitches.
        ClearTranspositionRequest = 128,
    };
    /// A phrase the audio thread recorded into, for the control thread.
    struct Recorded
    {
        int32_t phrase = -1;
        uint32_t serial = 0;
        pianoroll::PianoRollPhrase notes;
    };

    // Audio thread.
    bool input(const uint8_t* event);
    void noteOn(int key, int velocity, uint8_t status);
    void noteOff(int key);
    void runPendingActions(bool reset);
    void stopSequence() override;
    void relocate() override;
    void scheduleNote(int b);
    /// Sends note b, due at `position`, on output key k (0..127).
    void soundNote(const pianoroll::PianoRollNote& n, int b, int k, uint8_t velocity, int position, float lateness);
    double syncStart(bool start, bool keep) const;
    int outputKey(int pitch) const;
    void releaseKey(int key);
    void recomputeState() override;
    void takePhrases();
    void updateGrooveTable();
    void publishShown();
    /// Control thread: the notes of a MIDI file into the edit phrase (and
    /// every phrase with `toAll`); false, nothing changed, when the file
    /// cannot be read.
    bool importMidi(MidiTrackReader& file, bool toAll);
    /// Control thread: undo (back) or redo on the shown phrase's history.
    void stepEditHistory(bool back);
    /// Control thread: the phrase the editor shows and edits.
    int shownPhrase();
    /// Control thread: the view of the edit phrase (ViewData).
    void rebuildView();
    /// Control thread: the velocity of a drawn note, the instance's
    /// "dfvl" (0..127) when it answers one, else full.
    float defaultVelocity() const;
    /// Audio thread: the editor's audition note and its release.
    void runAudition(bool reset);
    /// Control thread: one editor command on the edit phrase; false for
    /// a command it does not know.
    bool editPhrase(int phrase, const int32_t (&command)[5]);
    const pianoroll::PianoRollPhrase& playing() const
    {
        return m_workPhrase == m_phrase ? m_work : m_bank.playing(m_phrase);
    }

    // Live recording (audio thread; MonoPianoRollRecording.cpp).
    void setRecording(bool on);
    void recordKeyDown(int key, int velocity);
    void recordKeyUp(int key);
    /// Where a recorded note begins or ends now, in phrase beats.
    double recordingPosition() const;
    /// Inserts a note, deleting the notes that start inside it and
    /// shortening (or deleting, when less than a grid would remain) the
    /// note it overlaps; -1 when the phrase is full.
    int insertNote(const pianoroll::PianoRollNote& note);
    void deleteNote(int index);
    void stretchRecordedNote();
    /// Hands the phrase recorded into to the control thread.
    void publishRecorded();
    /// The playing phrase, to be written: the audio thread's own copy.
    pianoroll::PianoRollPhrase& work();

    // -- Control thread --------------------------------------------------------------------
    K7PatternBank<pianoroll::PianoRollPhrase, pianoroll::Phrases> m_bank;
    uint32_t m_recordedSeen = 0;
    pianoroll::PianoRollPhrase m_backup[pianoroll::Phrases];
    /// The editor's copy of a phrase (empty until something is copied).
    pianoroll::PianoRollPhrase m_clipboard;
    /// One history per phrase, tagged by the edit counter (its serial).
    std::unique_ptr<SequencerEditHistory> m_history;
    std::unique_ptr<SequencerUndoModel<MonoPianoRoll>> m_patternModel;
    /// The randomisations of the current run, from the phrase before them.
    std::unique_ptr<VariationRing> m_randomRing;
    bool m_randomising = false;
    /// Holds the last exported file (made at the first export).
    std::unique_ptr<K7MidiFileWriter> m_exportWriter;
    // The editor's gesture state (control thread).
    /// The edit phrase as the gesture found it, and the phrase it came
    /// from (-1: none taken in this gesture).
    pianoroll::PianoRollPhrase m_dragBuffer;
    int m_dragPhrase = -1;
    bool m_gesture = false;
    bool m_dragApplied = false;
    int m_selected = -1;
    int m_lastInserted = -1;
    /// The records kept for the next import (setData ExportRecordsData),
    /// and those of the last export answered.
    std::vector<PhraseNoteRecord> m_importRecords;
    PhraseNoteRecord m_exportRecords[pianoroll::MaxNotes];
    /// The value of the last drawing step, for relative steps.
    int m_lastDrawnValue = 0;
    char m_names[pianoroll::Phrases][NameBytes] = {};
    uint8_t m_answer[2316] = {};
    std::unique_ptr<uint8_t[]> m_view;

    // -- Handed between the threads ----------------------------------------------------
    K7SeqLock<Shown> m_shown;
    K7SeqLock<Recorded> m_recorded;
    std::atomic<bool> m_recordedChanged{false};
    std::atomic<uint8_t> m_pendingRecording{0};
    std::atomic<int32_t> m_pendingTrigger{-1};
    std::atomic<int32_t> m_pendingRelease{-1};
    std::atomic<uint8_t> m_pendingActionsReset{0};
    std::atomic<bool> m_transportChanged{false};
    std::atomic<bool> m_phraseChanged{false};
    std::atomic<bool> m_contentChanged{false};
    std::atomic<bool> m_viewDirty{false};
    std::atomic<bool> m_viewResetRequested{false};
    /// The editor's audition for the next block, in one word so that the
    /// audio thread takes a key and its releases together, in the order
    /// they were asked: the low byte the key + 1 (0 none), then the release
    /// bits (AuditionBits). Control thread: compare-and-swap; audio
    /// thread: exchange.
    enum AuditionBits : uint32_t {
        AuditionKeyMask = 0xFF,
        /// Release the key auditioned before, ahead of any new key.
        ReleaseBefore = 0x100,
        /// Release the new key once it has sounded.
        ReleaseAfter = 0x200,
    };
    std::atomic<uint32_t> m_pendingAudition{0};
    /// Control thread: `change` applied to the pending audition word.
    template <class Change>
    void changeAudition(Change change);

    // -- Audio thread (the transport and shared settings: TriggeredPhraseSequencer) --
    bool m_active = true;
    bool m_posFollow = true;
    bool m_keyFollow = true;
    int m_editPhrase = 0;

    int m_phrase = 0;
    int m_next = -1;
    int m_inFlight = -1;
    bool m_wrapPending = false;
    int m_lastVelocity = 100;
    int m_pendingTriggerAudio = -1;
    int m_pendingReleaseAudio = -1;
    int m_lastHostTrigger = -1;
    bool m_notifying = false;
    bool m_runningShown = false;
    int m_state = 0;
    HeldNotes m_sounding;
    /// For each output key: the note sounding on it, and the key that was
    /// held to start the phrase it came from.
    int16_t m_noteOfKey[128] = {};
    int16_t m_triggerOfKey[128] = {};
    int m_triggerKey = -1;
    /// The last note played, whose values an audition takes, and the
    /// output key auditioned last (-1 none).
    K7ParamNoteEvent m_lastPlayed;
    int m_auditioned = -1;
    RetriggerGuard m_guard;
    float m_grooveTable[16] = {};
    float m_grid = 0.25f;

    // Recording (audio thread).
    bool m_recording = false;
    /// Bit 0: a recorded note is held; bit 1: a phrase key is held.
    int m_recordBits = 0;
    int m_recordNote = -1;
    float m_recordStart = 0.0f;
    int m_recordKey = -1;
    int m_passKey = -1;
    /// The audio thread's copy of the phrase it records into (-1: none);
    /// kept until the control thread's next version of it arrives.
    pianoroll::PianoRollPhrase m_work;
    int m_workPhrase = -1;
    uint32_t m_recordSerial = 0;
};
