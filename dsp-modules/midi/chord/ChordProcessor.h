#pragma once
// "ChordProcessor": turns the keys a player holds into a chord, voices it for
// one of eight instrument layouts, and plays it through one of twelve chord
// patterns in time with the host.
//
// Keys: below 36 swallowed; 36..47 select pattern 0..11 (pressed while
// playing, the switch waits for that pattern's next step); 48 and up are
// chord keys. Only the first channel's notes are keys; other channels pass.
// The chord engine (ChordEngine.h) makes the chord; once it is voiced, its
// notes are queued and the first one out starts the pattern, whose steps
// then play the chord's notes (ChordSteps.h) until the keys are let go
// (100 frames of grace), a stop, or, with Latch, for ever.
//
// In Manual mode the chord's notes sound as they are, as long as the keys
// are held; no pattern plays.
//
// Evaluation: a chord is built at each key press, or, when players press
// chords as quick bursts of keys, after a wait learnt from the spread of
// their last bursts (so a chord is heard whole rather than key by key).
//
// Threads:
// - audio thread: receiveMidi, process (the block-start step, the queue,
//   the per-block timers), emitDueEvent, streamInfoChanged and the
//   parameters' effects (applyParameter). It owns the chord, the held keys,
//   the playback state and the queue;
// - control thread: setData, getData, idle, the export and the
//   pattern-set operations. Patterns go to the audio thread through
//   ChordPatternBank (a new copy per edit); stops, auditions and resets
//   are requests the next block takes; what the control thread shows (the
//   chord, the playing state, the positions) the audio thread publishes at
//   the end of each block.
// Nothing on the audio thread locks, waits or allocates.

#include "chord/ChordEngine.h"
#include "chord/ChordPattern.h"
#include "chord/ChordSteps.h"

#include "K7Midi/K7MidiPartArp.h"
#include "K7Midi/MidiTiming.h"

#include "K7Base/k7Random.h"
#include "K7Engine/HeldNotes.h"
#include "K7Engine/K7SeqLock.h"

#include <atomic>
#include <cstdint>
#include <memory>

class K7MidiFileWriter;
class ChordSeqPatternModel;
class ChordSeqMultiPatternModel;
namespace chord {
class ChordSeqRandomize;
}

class ChordProcessor : public K7MidiPartArp
{
public:
    enum Parameter {
        Active, Latch, Speed, Sync, ChordModeParameter, Scale, Root, Add76, Add9, ChordLayout, Transpose, Mode,
        ChordTime, GrooveMode, GrooveDepth, HumanizeDepth, HumanizeMode, CorrectMode, BassLimit, AutoInversion,
        Dummy1, Dummy2, FirstPatternRow, LastPatternRow = FirstPatternRow + 11, RandDepth, RandParamReorder,
        RandParamVelo, RandParamType, Grid, ParameterCount,
    };
    static constexpr int AutomatableCount = 20;

    /// Data ids besides the pattern rows (FirstPatternRow..LastPatternRow).
    enum DataId {
        BlockData = 40,
        ChordNameData = 41,
        BurstData = 42,
        ImportData = 43,
        AuditionStartData = 44,
        AuditionStopData = 45,
        TransportData = 46,
        PositionData = 47,
        PatternModelData = 48,
        PatternSetModelData = 49,
        PatternNameData = 50,
    };

    using SyncMode = SequencerSync;
    using GrooveModeValue = SequencerGroove;
    enum class HumanizeModeValue { Velocity, Timing, VelocityAndTiming };
    /// "Playing Mode": the chord itself while the keys are held, or played
    /// through the patterns.
    enum class PlayingMode { Manual, Arpeggio };
    enum class CorrectModeValue { Kept, Choked, Retuned };

    /// Frames after the last key is let go during which steps still sound.
    static constexpr int ReleaseGrace = 100;
    /// A burst of key presses: the notes within this many frames of its
    /// first.
    static constexpr int BurstFrames = 5000;
    /// A voicing that has sounded this long becomes the reference, which
    /// is forgotten this long after the keys were let go.
    static constexpr int ReferenceCapture = 5000;
    static constexpr int ReferenceForget = 70000;
    /// Bytes of the export's file buffer.
    static constexpr int ExportCapacity = 65536;

    ChordProcessor(qel::INode* parent, qvStreamInfo* info);
    ~ChordProcessor() override;

    // -- Control thread ------------------------------------------------------------

    const void* getData(int id, int& length) override;
    /// Chord name and "tran" notifications, then the module base's idle.
    void idle() override;
    /// The audio thread's part of a stream change.
    void streamInfoChanged(int flags, double value) override;

    /// The pattern as a Standard MIDI File, played with the chord sounding
    /// now; the bytes stay valid until the next export. Null when the file
    /// does not fit the export buffer.
    const uint8_t* exportPatternMidi(int pattern, int& length);
    /// Exports into a writer of the caller's (fresh).
    const uint8_t* exportPatternMidi(int pattern, K7MidiFileWriter& writer, int& length);

    // The pattern set's operations (pattern 0..11; others do nothing).
    void copyPattern(int pattern);
    void pastePattern(int pattern);
    void clearPattern(int pattern);
    /// Presses pattern n's key at the next block (not held while the
    /// audition hold is on); release lets the last pressed one go.
    void auditionPress(int pattern);
    void auditionRelease();

    /// Seeds the module's random source (humanising, random strums and
    /// pointers); tests make runs repeatable with it.
    void seedRandom(uint32_t seed);

    // -- Control thread: what the pattern models use ------------------------------

    ChordSeqPatternModel& patternModel() { return *m_patternModel; }
    ChordSeqMultiPatternModel& patternSetModel() { return *m_patternSetModel; }
    /// The pattern playing or selected.
    int shownPattern() const { return m_shownPattern.load(std::memory_order_relaxed); }
    /// The newest version of pattern n (n clamped into 0..11).
    const chord::ChordPattern& editedPattern(int pattern) const { return m_bank.latest(pattern); }
    /// The version last loaded through the data rows or an import.
    const chord::ChordPattern& storedPattern(int pattern) const;
    /// Publishes an edited pattern (playback resynchronises at its next
    /// block) and tells the pattern model; outside 0..11 nothing.
    void replacePattern(int pattern, const chord::ChordPattern& edited);
    /// Randomises a pattern with the randomisation parameters as they are.
    void randomizePattern(chord::ChordPattern& pattern);
    /// The play position as a fraction of the current pattern's loop; -1
    /// when not playing.
    float playFraction() const;
    /// The cells (start ordinals) sounding at the play position, at most
    /// `capacity`; answers their number.
    int soundingCells(int32_t* out, int capacity) const;

    // -- Audio thread (tests read these on the thread that drives the module) ---------

    bool playing() const { return m_playing; }
    chord::Chord chord() const { return m_engine.chord(); }
    int currentPattern() const { return m_pattern; }
    /// The chord's notes, lowest first.
    int chordNoteCount() const { return m_chordNotes.count; }
    int chordNote(int i) const { return m_chordNotes.notes[i]; }
    const int* voices() const { return m_voices; }
    const chord::ChordEngine& engine() const { return m_engine; }
    /// Frames the audio thread waits before building a chord.
    int playingWait() const { return m_waitPlaying; }
    int stoppedWait() const { return m_waitStopped; }

protected:
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void parameterStored(int index, float value) override;
    void handleRequests(uint32_t requests) override;
    void scheduleBlock(const K7MidiBlock& block) override;
    void emitDueEvent(const uint8_t* event, int position) override;
    void finishBlock(const K7MidiBlock& block) override;
    void onQueuePrepare() override;

private:
    /// What the control thread reads of the audio thread's state, published
    /// whole at the end of each block.
    struct View
    {
        int32_t playing = 0;
        int32_t holdState = 0;
        int32_t chordRoot = 0;
        int32_t chordType = 0;
        /// Rises with each chord the name should show.
        int32_t chordGeneration = 0;
        int32_t notes[chord::MaxVoices] = {};
        int32_t noteCount = 0;
        int32_t voicedCount = 0;
        int32_t playedVelocity = 0;
        int32_t burstSpread = 0;
        float position = 0.0f;
        int32_t hasCurrentPosition = 0;
        float currentPosition = 0.0f;
        int32_t loopFrames = 0;
        float sampleRate = 44100.0f;
        float samplesPerBeat = 22050.0f;
        float tempo = 120.0f;
        float barBeats = 4.0f;
        float speed = 1.0f;
    };

    /// The chord's notes, lowest first, each once.
    struct ChordNotes
    {
        int notes[chord::MaxVoices] = {};
        int count = 0;
        void clear() { count = 0; }
        void add(int note);
    };

    using SoundingNote = chord::SoundingSteps::Note;

    // Keys and chords.
    void noteOn(int key, int velocity, bool auditionFeed);
    void noteOff(int key);
    void evaluate();
    void buildChord();
    /// Ends the notes the chord sounds itself (Manual mode).
    void releaseDirectChord();
    void correctSoundingNotes();
    void measureBurst();
    void updateWaits();
    chord::ChordSettings chordSettings() const;
    void reevaluate();
    void markChordName() { ++m_chordGeneration; }
    int holdState() const;

    // Playback.
    void blockStartStep(bool reset);
    void stop();
    void startPlayback(int frame);
    void resync();
    void schedule(int step);
    void scheduleWithEnd(int step);
    void playStep(int key, int strumType, int velocity, int frame);
    void releaseStepKey(int key);
    void soundNote(int stepKey, int note, int velocity);
    /// A chord note as it is (Manual mode).
    void soundDirect(int note, int velocity);
    void sendNote(int key, int velocity);
    void recordSounding(int stepKey, int note, int key);
    /// Makes pattern n current and tells its name; true when it changed.
    bool changePattern(int pattern);
    /// Beats from the position to pattern n's next playable step; -1 when
    /// it has none ahead.
    double beatsToNextStep(int pattern) const;
    int firstPlayableStep(const chord::ChordPattern& pattern) const;
    double groove(double beats);
    /// The position (block-start based) that puts the pattern in step with
    /// the host, at `frame` of the block.
    double synchronisedPosition(bool restart, int frame) const;
    double hostBeatsAt(int frame) const;
    void takeTempo();
    int dueFrames(double beats) const;
    const chord::ChordPattern& playingPattern() const { return m_bank.playing(m_pattern); }

    // Position: beats from the pattern's start at the current block's first
    // frame, kept as a base plus whole frames so that it reads the same
    // whatever the block sizes were.
    double position() const { return m_positionBase + double(m_positionFrames) * m_beatsPerSample; }
    void setPosition(double beats)
    {
        m_positionBase = beats;
        m_positionFrames = 0;
    }

    /// `frame`: where in the block the control thread's view is taken.
    void publish(int frame);
    void sendScale();

    // -- Audio thread ----------------------------------------------------------------

    // Settings (from the parameters).
    bool m_active = true;
    bool m_latch = false;
    /// Playing through the patterns (Arpeggio), or the chord itself (Manual).
    bool m_patternMode = true;
    double m_speed = 1.0;
    SyncMode m_sync = SyncMode::Bar;
    chord::ChordMode m_chordMode = chord::ChordMode::Create;
    chord::ScaleType m_scale = chord::ScaleType::Minor;
    int m_scaleRoot = 0;
    int m_createColumn = 4;
    chord::Layout m_layout = chord::Layout::Wide;
    int m_bassLimit = 29;
    bool m_autoInversion = true;
    int m_transposition = 24;
    double m_chordTime = 0.002;
    GrooveModeValue m_grooveMode = GrooveModeValue::Master;
    double m_grooveDepth = 1.0;
    HumanizeModeValue m_humanizeMode = HumanizeModeValue::Velocity;
    double m_timingHumanize = 0.0;
    float m_velocityHumanize = 0.0f;
    CorrectModeValue m_correctMode = CorrectModeValue::Choked;

    // Keys and the chord.
    HeldNotes m_held;
    int m_playedVelocity = 0;
    int m_lastVelocity = 100;
    bool m_allReleased = true;
    chord::ChordEngine m_engine;
    int m_voices[chord::MaxVoices] = {};
    ChordNotes m_chordNotes;
    /// The notes the chord sounds itself, in Manual mode.
    ChordNotes m_direct;
    int32_t m_chordGeneration = 0;
    bool m_evaluationPending = false;
    bool m_reevaluate = false;
    bool m_chordSounding = false;
    /// Frames; -1 while not running.
    int m_captureTimer = -1;
    int m_forgetTimer = -1;
    int m_releaseTimer = -1;

    // Bursts of key presses and the evaluation waits.
    int m_burstFrames = 5001;
    int m_burstNotes = 0;
    int m_burstSpread = 0;
    int m_burstRing[3] = {};
    int m_burstRingAt = 0;
    int m_waitPlaying = 0;
    int m_waitStopped = 0;

    // Playback.
    bool m_playing = false;
    bool m_playSent = false;
    bool m_ignoreRelocation = false;
    bool m_speedResync = false;
    bool m_auditionHold = false;
    bool m_inBlock = false;
    int m_pattern = 0;
    int m_currentStep = 0;
    int m_lastPressedPattern = 0;
    int m_postedPress = -1;
    bool m_postedRelease = false;
    int m_lastStrumKey = -1;
    chord::ChordArpeggio m_arpeggio;
    chord::SoundingSteps m_sounding;
    /// The pattern note each voice last sounded (-1 none).
    SoundingNote m_voiceSounding[chord::MaxVoices];
    double m_positionBase = 0.0;
    int64_t m_positionFrames = 0;
    K7Rand15 m_random;

    // Timing from the stream.
    double m_sampleRate = 44100.0;
    double m_beatsPerSample = 120.0 / (44100.0 * 60.0);
    double m_samplesPerBeat = 22050.0;
    double m_barBeats = 4.0;
    double m_tempo = 120.0;

    // -- Between the threads -------------------------------------------------------------

    chord::ChordPatternBank m_bank;
    K7SeqLock<View> m_view;
    /// The pattern playing or selected, for the control thread's answers.
    std::atomic<int> m_shownPattern{0};
    std::atomic<int> m_pressRequest{-1};

    // -- Control thread ----------------------------------------------------------------

    char m_chordName[16] = "C";
    int32_t m_shownChordGeneration = 0;
    int32_t m_shownTransport[2] = {-1, -1};
    char m_answerText[64] = {};
    int32_t m_answerWords[7] = {};
    uint8_t m_block40[64] = {};
    chord::ChordPattern m_clipboard;
    bool m_clipboardFull = false;
    std::unique_ptr<K7MidiFileWriter> m_exportWriter;
    K7Rand15 m_exportRandom;
    std::unique_ptr<chord::ChordPattern[]> m_stored;
    std::unique_ptr<chord::ChordSeqRandomize> m_randomize;
    std::unique_ptr<ChordSeqPatternModel> m_patternModel;
    std::unique_ptr<ChordSeqMultiPatternModel> m_patternSetModel;
    int m_notifiedPattern = 0;
    bool m_notifiedPlaying = false;
};
