#pragma once
// "SliceSequencer": plays the slices of a sliced loop as a step pattern.
// Twelve variations of up to 208 steps; keys 36..47 pick and start a
// variation, higher keys transpose it or (in "Play Slices") reach the
// slice player directly. Each step goes out as one note with values (key
// slice + 48, pitch, pan, filter, decay, reverse length) to the slice
// player nested under it, with quantise, groove and the patch's accents.
//
// One step at a time waits in the queue: emitting it schedules the next.
//
// Threads. The audio thread plays (process, receiveMidi, streamInfoChanged,
// the queue). The control thread answers setData/getData and idles.
// Patterns are published whole (K7PatternBank) and taken at the start of
// each block; triggers, releases and the transport commands from the
// control thread are pending values and request bits the next block
// executes, so the queue and the MIDI output stay on the audio thread. The
// play state the answers show is published in atomics.

#include "slice/SlicePattern.h"

#include "qelBase/BoundedMpscQueue.h"

#include "K7Midi/K7MidiSequencer.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternBank.h"
#include "K7Midi/PatternNames.h"
#include "K7Engine/HeldNotes.h"

#include <atomic>
#include <cstdint>
#include <memory>

class SliceSequencer final : public K7MidiSequencer
{
public:
    static constexpr int Variations = 12;
    /// The base key: the first variation key.
    static constexpr int BaseKey = 36;
    /// Slice n sounds as this key + n.
    static constexpr int FirstSliceKey = 48;
    static constexpr int NameBytes = 128;
    static constexpr int TagBytes = 208;

    enum Parameter {
        Active,
        Latch,
        Speed,
        Sync,
        Keytrack,
        GrooveDepth,
        GrooveMode,
        HQDepth,
        HQGrid,
        Dummy1,
        Dummy2,
        ViewVari,
        ViewShift,
        ViewZoom,
        ViewKey,
        ViewParam,
        AutoGrid,
        KeyFollow,
        PosFollow,
        EditTool,
        RandParamDepth,
        RandParamReorder,
        RandParamLev,
        RandParamPit,
        RandParamFil,
        RandParamDec,
        RandParamPan,
        RandParamRev,
        NoteRange,
        FirstVariationRow = 29,
        SliceTags = 41,
        FirstVariationName = 42,
        ImportRexFile = 54,
        ResetNonSaveable = 55,
        ParameterCount,
    };
    static constexpr int AutomatableCount = 9;

    enum DataId {
        RestoreData = 0,
        MidiImportData = 57,
        MidiImportAllData = 58,
        MidiMergeData = 59,
        MidiImportPathData = 60,
        MidiImportAllPathData = 61,
        StepParamsData = 62,
        RecordData = 63,
        PlayData = 64,
        StopData = 65,
        TransportData = 66,
        TriggerData = 67,
        ReleaseData = 68,
        RandomiseData = 69,
        VariationBackData = 70,
        VariationForwardData = 71,
        VariationStepsData = 72,
        CopyData = 73,
        PasteData = 74,
        ClearData = 75,
        GestureData = 79,
        ViewData = 80,
        PositionData = 81,
        LoopFractionData = 82,
        StepInFlightData = 83,
        LoopRangeData = 85,
        ZoomToFitData = 86,
        PatternModelData = 87,
        ExportData = 88,
    };

    /// An editing gesture (setData 79).
    struct Gesture
    {
        enum Op : int32_t {
            BeginDrag = 0,
            Drag = 1,
            SetValue = 3,
            Insert = 4,
            Delete = 5,
            AuditionStep = 6,
            AuditionSlice = 7,
            Reset = 9,
            ToggleMute = 10,
            LoopStart = 11,
            LoopEnd = 12,
            EndGesture = 13,
        };
        /// Bits of `d`.
        enum Flag : int32_t { Unsnapped = 1 << 1 };
        int32_t op = 0;
        int32_t a = 0;
        float b = 0.0f;
        float c = 0.0f;
        int32_t d = 0;
    };
    static_assert(sizeof(Gesture) == 20, "gesture message layout");

    enum class KeyMode { TriggerLoop, TransposeLoop, PlaySlices };
    enum class ShownParameter { Level, Pitch, Filter, Decay, Pan, Reverse };

    /// The view table (getData 80) as it is laid out for the editor.
    struct View
    {
        static constexpr int Cells = slice::SliceSeqPattern::MaxSteps;
        int32_t unused = 0;
        int32_t count = 0;
        int32_t slices = 0;
        float loopEnd = 0.0f;
        float loopStart = 0.0f;
        float start[Cells] = {};
        float width[Cells] = {};
        int32_t slice[Cells] = {};
        int32_t shown[Cells] = {};
        int32_t flags[Cells] = {};
    };
    static_assert(sizeof(View) == 4180, "view table layout");

    SliceSequencer(qel::INode* parent, qvStreamInfo* info);
    ~SliceSequencer() override;

    const void* getData(int id, int& length) override;
    void idle() override;

    // -- Control thread ---------------------------------------------------------------
    const slice::SlicePattern& pattern(int n) const { return m_bank.latest(n); }
    /// Publishes a new version of variation n (loop indexes recomputed).
    void setPattern(int n, const slice::SliceSeqPattern& image);
    bool runningNow() const { return m_shownRunning.load(std::memory_order_relaxed); }
    /// Undo and redo of the edit variation (control thread; the undo model
    /// calls these).
    bool undoEdit();
    bool redoEdit();
    bool canUndoEdit() const;
    bool canRedoEdit() const;
    /// The clock the undo histories time their steps by (tests).
    void setUndoClock(double (*clock)());

    // -- Audio thread (tests read these on the thread that drives the module) --
    int playVariation() const { return m_play; }
    double position() const { return m_x; }

protected:
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void parameterStored(int index, float value) override;
    void handleRequests(uint32_t requests) override;
    void scheduleBlock(const K7MidiBlock& block) override;
    void emitDueEvent(const uint8_t* event, int position) override;

private:
    // The sequencer's hooks (audio thread).
    void stopPlaying() override;
    void advance(double beats) override;
    void publishShown() override;
    void resyncToSong() override;
    /// The host's stop also ends the start it asked for.
    void hostStopped() override;
    /// The running indicator waits for the first block played.
    void blockEnded(int frames) override;

    // Audio thread.
    bool keyboard(const uint8_t* event);
    void variationKey(int key, int velocity, bool keep);
    void start(double x);
    void relocate();
    void scheduleStep(int b);
    double syncStart(bool restart, bool keep) const;
    double grooveAt(double beats) const;
    float accentAt(double beats) const;
    double quantised(double beats) const;
    void takePatterns();
    void runPendingActions();
    void recomputeState();

    // Audio thread: recording.
    bool recordKey(int key, int velocity);
    void audition(int slice);

    // Control thread.
    struct Editing;
    int editVariation() const;
    float defaultLevel() const;
    double editGrid() const;
    double barLength() const;
    template <class Edit>
    bool recorded(int variation, Edit&& edit);
    bool gesture(const Gesture& g);
    bool importRex(const char* path);
    bool importMidi(int id, const void* data, int length);
    const uint8_t* exportMidi(int& length);
    void refreshTagsFromInstrument();
    void zoomToFit();
    void takeRecorded();
    bool editedEveryVariation(uint32_t code, const void* data, int length);
    void stepHistory(bool forward);
    void edited(int n, const slice::SlicePattern& p);
    void buildView();
    float grooveDepthSetting() const;

    K7PatternBank<slice::SlicePattern, Variations> m_bank;

    // -- Audio thread ---------------------------------------------------------------
    bool m_latch = false;
    SequencerSync m_sync = SequencerSync::Bar;
    float m_grooveDepth = 1.0f;
    SequencerGroove m_grooveMode = SequencerGroove::Master;
    float m_quantiseDepth = 0.0f;
    double m_quantiseGrid = 0.25;
    bool m_keyFollow = true;
    KeyMode m_keyMode = KeyMode::TriggerLoop;
    int m_edit = 0;

    float m_masterGroove[MasterGrooveSteps] = {};
    bool m_hasMasterGroove = false;

    bool m_waiting = false;
    bool m_stopPending = false;
    bool m_fromHost = false;
    bool m_relocateWanted = false;
    bool m_stopOnRelease = false;
    bool m_runningShown = false;
    int m_play = 0;
    double m_x = 0.0;
    int m_inFlight = -1;
    int m_lastTrigger = -1;
    int m_triggerVelocity = 100;
    int m_transpose = 0;
    uint8_t m_keyOffset[128] = {};
    HeldNotes m_held;

    // -- Between the threads ---------------------------------------------------------
    std::atomic<int> m_pendingTrigger{-1};
    std::atomic<int> m_pendingRelease{-1};
    std::atomic<bool> m_shownRunning{false};
    std::atomic<bool> m_shownIndicator{false};
    std::atomic<int> m_shownPlay{0};
    std::atomic<int> m_shownInFlight{-1};
    std::atomic<int> m_shownState{0};
    std::atomic<double> m_shownX{0.0};
    std::atomic<double> m_shownSamplesPerBeat{22050.0};
    std::atomic<int> m_shownLastTrigger{-1};
    std::atomic<bool> m_recordingOn{false};
    std::atomic<int> m_pendingAudition{-1};
    /// A step recording adds (slice >= 0) or erases (erase set), for idle
    /// to write into the edit variation.
    struct RecordedHit
    {
        float start = 0.0f;
        int32_t slice = 0;
        bool erase = false;
    };
    qel::BoundedMpscQueue<RecordedHit> m_recorded{256};
    bool m_erasing = false;

    // -- Control thread ---------------------------------------------------------------
    slice::SliceSeqPattern m_backup[Variations];
    slice::SliceSeqPattern m_clipboard;
    uint8_t m_export[sizeof(slice::SliceSeqPattern)] = {};
    PatternNames<Variations, NameBytes> m_names{"Variation"};
    uint8_t m_tags[TagBytes] = {};
    View m_view;
    int32_t m_beat = 0;
    std::unique_ptr<Editing> m_editing;
    bool m_gridSet = false;
};
