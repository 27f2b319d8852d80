#pragma once
// "PolyStepSequencer": a drum-lane step sequencer of twelve patterns of
// twelve lanes. Each lane is a row of 128 steps of a 1/32 note (or of a
// 1/16 triplet) with its own loop in the pattern's loop; each step carries
// its velocity, micro-timing, decay, tuning, filter and pan, and sounds as
// a ParamNoteEvent of key 48 + lane on the parts nested under the module.
//
// Keys of the trigger octave (36..47) select and start a pattern; keys
// above transpose it, only start it, or pass through as pads, as the note
// range says. Latch keeps it running after the keys are let go. Every lane
// keeps one step in the event queue while the module runs; the step's
// emission schedules the next. Simplify drops the steps that matter least
// (their importance below the lane's threshold), Intensity bends the
// velocities, and the groove shifts each step by the chosen curve.
//
// Threads. The audio thread plays (process, receiveMidi, streamInfoChanged,
// the queue). The control thread answers setData/getData and idles. They
// meet only at hand-overs:
// - patterns: published whole (K7PatternBank); the audio thread takes them
//   at the start of each block and relocates when the playing one changed;
// - recording: the audio thread records the steps it hears into a queue;
//   idle applies them to the patterns and publishes, so the patterns have
//   one writer;
// - requests ("play", "stop", "patt", 124, 125, "prer", "K7zz", recording
//   switches): request bits and atomic values the next block takes;
// - what the control thread shows (running, position, transport block,
//   each lane's last scheduled step): atomic values the audio thread stores
//   after each block and input.
// The grid editor, the imports, the export and the randomisation
// (PolyStepSequencerEditing.cpp) are control-thread work that ends in a
// published pattern like any other edit.

#include "step/StepPattern.h"
#include "step/StepPausePoint.h"

#include "K7Midi/K7MidiSequencer.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternBank.h"
#include "K7Midi/PatternRings.h"
#include "K7Engine/HeldNotes.h"
#include "qelBase/BoundedMpscQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class K7MidiFileWriter;
class MidiTrackReader;
template <class Module>
class SequencerUndoModel;
class SequencerEditHistory;
class VariationRing;
namespace step {
class StepGridEditor;
struct DisplayEntry;
struct EditorView;
struct SideRecord;
} // namespace step


class PolyStepSequencer final : public K7MidiSequencer
{
public:
    static constexpr int Patterns = 12;
    static constexpr int Lanes = step::StepSeqPattern::Lanes;
    static constexpr int TriggerBase = 36;
    /// The key of lane 0 at the nested parts.
    static constexpr int FirstLaneKey = 48;
    /// A lane's position while it does not play.
    static constexpr double Idle = -100.0;

    enum Parameter {
        Active,
        Latch,
        Intensity,
        Complexity,
        GrooveMode,
        GrooveDepth,
        HumanizeMode,
        HumanizeDepth,
        MicroTimingDepth,
        Speed,
        Sync,
        FlamDistance,
        FlamBalance,
        RollSpeed,
        RollDecay,
        RollHumanize,
        FirstLoopStart = 16,
        FirstLoopEnd = 28,
        FirstSolo = 40,
        FirstMute = 52,
        Dummy1 = 64,
        Dummy2,
        ViewPatt,
        ViewPage,
        ViewBar,
        KeyFollow,
        PosFollow,
        ViewLane,
        RandomMode,
        RandParamReorder,
        RandParamLev,
        RandParamTim,
        RandParamPit,
        RandParamFil,
        RandParamDec,
        RandParamPan,
        RandParamFlm,
        NoteRange,
        EditTool,
        FirstPatternRow = 83,
        FirstLaneName = 95,
        ImportRexFile = 107,
        ImportRexFile2All,
        ResetNonSaveable,
        ParameterCount,
    };
    static constexpr int AutomatableCount = 64;

    /// Numeric data ids besides the rows.
    enum DataId {
        ViewBlockData = 117,
        LoopEndData = 122,
        LoopStartData = 123,
        TriggerData = 124,
        ReleaseData = 125,
        RecordData = 130,
        PlayData = 131,
        StopData = 132,
        ResetAllData = 140,
        ViewByteData = 145,
        PlayheadData = 120,
        LoopValuesData = 121,
        EditPatternData = 138,
        TransportData = 139,
        LaneStatesData = 143,
        LaneFlagsData = 144,
        StatusData = 146,
        PatternModelData = 147,
        // The editor and the exchange of patterns.
        ImportMidiData = 111,
        ImportMidiFileData = 112,
        ImportMidiAllData = 113,
        ImportMidiFileAllData = 114,
        ImportGrooveData = 115,
        ExportMidiData = 116,
        SideRecordsData = 118,
        EditCommandData = 119,
        RandomiseData = 126,
        RandomUndoData = 127,
        RandomRedoData = 128,
        RandomStateData = 129,
        HitTestData = 133,
        SelectionListData = 134,
        PlayheadListData = 135,
        GridListData = 136,
        OddToEvenData = 141,
        SelectionCountData = 142,
    };
    enum class NoteRangeMode { TriggerPattern, TransposePattern, PlayPads };
    /// The latch state of the transport block.
    enum class LatchState { None = 0, ByKey = 1, Latch = 2 };

    struct TransportBlock
    {
        int32_t reserved0 = -1;
        int32_t running = 0;
        int32_t recording = 0;
        int32_t latch = 0;
        int32_t reserved[3] = {-1, -1, -1};
    };
    static_assert(sizeof(TransportBlock) == 28, "transport block");

    PolyStepSequencer(qel::INode* parent, qvStreamInfo* info);
    ~PolyStepSequencer() override;

    /// Control thread.
    const void* getData(int id, int& length) override;
    /// Control thread: applies recorded steps and loop changes, delivers
    /// notifications.
    void idle() override;

    // -- Control thread --------------------------------------------------------------
    /// The newest version of pattern n.
    const step::StepSeqPattern& pattern(int n) const { return m_bank.latest(n); }
    /// Publishes a new version of pattern n (active flags and thresholds
    /// recomputed); the player relocates when it plays it.
    void setPattern(int n, const step::StepSeqPattern& pattern);
    int editPattern() const;
    /// The undo model's operations, on the edit pattern's history.
    bool canUndoEdit() const;
    bool canRedoEdit() const;
    void undoEdit();
    void redoEdit();
    /// The clock the undo histories time their entries by (tests).
    void setUndoClock(double (*clock)());
    /// The slot's stored pattern: the copy taken when it was last replaced
    /// whole.
    const step::StepSeqPattern& storedPattern(int n) const;

    // -- Audio thread (tests read these on the thread that drives the module) --
    int playingPattern() const { return m_playing; }
    double lanePosition(int lane) const { return m_lanePos[lane]; }
    int laneStep(int lane) const { return m_laneStep[lane]; }

protected:
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void parameterStored(int index, float value) override;
    void handleRequests(uint32_t requests) override;
    void scheduleBlock(const K7MidiBlock& block) override;
    void emitDueEvent(const uint8_t* event, int position) override;

private:
    /// A step recorded on the audio thread, for idle to write.
    struct RecordedStep
    {
        int8_t pattern = 0;
        int8_t lane = 0;
        /// False: the step is erased (a low key held while it passed).
        bool on = false;
        uint8_t velocity = 0;
        int16_t step = 0;
        float timing = 0.0f;
    };

    // The sequencer's hooks (audio thread).
    void stopPlaying() override;
    void advance(double beats) override;
    void publishShown() override;
    void resyncToSong() override;
    /// The host's stop also ends a latch by key.
    void hostStopped() override;

    // Input (audio thread).
    bool input(const uint8_t* event);
    bool keyDown(const uint8_t* event, int key, int velocity);
    bool keyUp(const uint8_t* event, int key);
    void recordNote(int key, int velocity);
    void feedKey(uint8_t status, int key, int velocity);

    // Playback (audio thread).
    const step::StepSeqPattern& playingPatternData() const { return m_bank.playing(m_playing); }
    void takePatterns();
    bool laneActive(int lane) const;
    int firstActiveLane() const;
    step::LaneLoop loopOf(int lane) const;
    double laneLength(int lane) const;
    void start();
    void relocate();
    void schedule(int lane);
    double syncStart(bool useLoopStart, bool immediate) const;
    float groove(double beats) const;
    void takeMasterGroove();
    void recomputeLatch();

    // Control thread.
    void republishLoops();
    // Editing, import, export and randomisation (PolyStepSequencerEditing.cpp).
    bool handleEditData(int id, const uint8_t* bytes, int length, bool& result);
    const void* editAnswer(int id, int& length, bool& answered);
    bool editCommand(const int32_t* message);
    step::EditorView editorView() const;
    void loopBeats(int pattern, float& start, float& end) const;
    /// Publishes the edit of pattern p as one step of its undo history.
    void commitEdit(int p, step::StepSeqPattern& edited);
    /// The pattern's loop fields from the loop parameters, its flags and
    /// thresholds recomputed, published as pattern p.
    void publishWhole(int p, step::StepSeqPattern& pattern);
    void takeWhole(int slot, const step::StepSeqPattern& pattern, float lengthBeats);
    /// A parameter the module changes itself (an import's loop), told to
    /// the patch so that it is saved.
    void setOwnParameter(int index, float value);
    bool importRex(const char* path, bool toAll);
    bool importMidi(MidiTrackReader& file, bool toAll);
    bool importGroove(const char* path);
    void randomise();
    void stepRandomisation(bool back);
    void stepEditHistory(bool back);
    void simplifyOff();
    void moveOddSteps();
    int defaultVelocity() const;
    /// Sounds the lane at the next block.
    void audition(int lane);
    /// Tells idle that lanes changed ("lnct").
    void laneContentChanged();
    /// Stops playback at the next block.
    void requestStop();
    /// The typed step of a parameter's value, and setting it by step.
    int parameterStep(int index) const;
    void setParameterStep(int index, int step);
    void postStatus();
    void displayChanged();

    K7PatternBank<step::StepSeqPattern, Patterns> m_bank;

    // -- Audio thread ---------------------------------------------------------------
    bool m_latch = false;
    float m_intensity = 0.0f;
    float m_simplify = 0.0f;
    SequencerGroove m_grooveMode = SequencerGroove::Master;
    float m_grooveDepth = 1.0f;
    float m_timingDepth = 1.0f;
    SequencerSync m_sync = SequencerSync::Bar;
    NoteRangeMode m_noteRange = NoteRangeMode::TriggerPattern;
    float m_loopStart[Patterns] = {};
    float m_loopEnd[Patterns] = {};
    bool m_solo[Lanes] = {};
    bool m_mute[Lanes] = {};
    int32_t m_laneStates[Lanes] = {};
    float m_masterGroove[16] = {};
    bool m_hasMasterGroove = false;

    bool m_latchedByKey = false;
    bool m_stopPending = false;
    bool m_resync = false;
    bool m_feedingPending = false;
    int m_playing = 0;
    int m_editPattern = 0;
    int m_transpose = 0;
    int m_lastVelocity = 100;
    int m_lastOn = -1;
    double m_freeRunning = 0.0;
    double m_lanePos[Lanes];
    int m_laneStep[Lanes] = {};
    int m_lastStep[Lanes] = {};
    bool m_laneHeld[Lanes] = {};
    /// The step each lane recorded last: its own hold does not erase it.
    int m_recordedStep[Lanes];
    /// Lanes recording made active that the published pattern does not
    /// show active yet.
    uint32_t m_recordedActive = 0;
    uint8_t m_lastPosition[12] = {};
    HeldNotes m_held;

    // -- Between the threads ---------------------------------------------------------
    std::atomic<int> m_pendingOn{-1};
    std::atomic<int> m_pendingOff{-1};
    std::atomic<int> m_pendingAudition{-1};
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_autoQuantize{true};
    qel::BoundedMpscQueue<RecordedStep> m_recorded{1024};
    /// Patterns whose loop parameters changed since idle last wrote them.
    std::atomic<uint32_t> m_loopsChanged{0};
    // Shown to the control thread.
    std::atomic<bool> m_shownRunning{false};
    std::atomic<int> m_shownPlaying{0};
    std::atomic<int> m_shownLatch{0};
    std::atomic<int> m_shownFollow{-1};
    std::atomic<double> m_shownPosition{Idle};
    std::atomic<double> m_shownFree{0.0};
    std::atomic<double> m_shownSamplesPerBeat{22050.0};

    // -- Control thread ---------------------------------------------------------------
    char m_laneNames[Lanes][64] = {};
    uint8_t m_viewBlock[64] = {};
    uint8_t m_viewByte = 0;
    int32_t m_status[3] = {};
    std::vector<uint8_t> m_blob;
    float m_answerFloat = 0.0f;
    float m_answerFloats[16] = {};
    int32_t m_answerInts[Lanes] = {};
    TransportBlock m_transport;
    bool m_resetViewWanted = false;

    // The editor, its undo and randomisation histories, the stored patterns
    // and what imports and exports keep between calls (control thread).
    std::unique_ptr<step::StepGridEditor> m_editor;
    std::unique_ptr<SequencerEditHistory> m_history;
    std::unique_ptr<VariationRing> m_randomRing;
    bool m_randomising = false;
    std::unique_ptr<step::StepSeqPattern> m_scratch;
    std::unique_ptr<step::StepSeqPattern> m_stored[Patterns];
    float m_storedLoop[Patterns][2] = {};
    std::vector<step::SideRecord> m_sideRecords;
    std::vector<step::SideRecord> m_exportRecords;
    std::unique_ptr<K7MidiFileWriter> m_exportWriter;
    std::unique_ptr<SequencerUndoModel<PolyStepSequencer>> m_patternModel;
    int32_t m_hitResult = 1;
    int32_t m_cads[40] = {};
    std::vector<step::DisplayEntry> m_gridList;
    std::vector<step::DisplayEntry> m_selectionList;
    std::vector<step::DisplayEntry> m_playheadList;
    /// The step each lane scheduled last while running, else -1 (audio
    /// thread -> display lists).
    std::atomic<int> m_shownStep[Lanes];
};
