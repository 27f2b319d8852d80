#pragma once
// A MIDI module that plays twelve looping automation lanes. A running lane
// walks its steps at its step length in time with the host and publishes
// each set step's value to the patch's AutoLane source of the lane, whose
// assignments carry it to parameters of other parts or of the patch. A lane
// runs constantly, while its trigger key is held, or once per key press; it
// can ramp from one set step to the next, play back and forth, and restart
// with the phrase of a sequencer in the patch ("curp", "lpfr" from the
// patch). MIDI passes through unchanged.
//
// Threads. The audio thread plays (process, receiveMidi, streamInfoChanged
// and the parameters' effects, applied at the start of a block). The
// control thread edits: setData builds a new pattern and publishes it
// (K7PatternBank); the audio thread takes it at its next block and restarts
// the lanes the edit names. What the audio thread shows the editor (lanes
// running, current steps, activity) it publishes in atomics; what it has to
// announce, idle announces.

#include "automation/AutomationPattern.h"

#include "K7Midi/K7MidiPartArp.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternBank.h"
#include "K7Midi/PatternModels.h"

#include <atomic>
#include <cstdint>
#include <memory>

class UndoSnapshotRing;
class LoopAutomator;

/// Where a loop automator's lanes go: the patch's AutoLane sources
/// (K7Patch::setAutoLaneValue / setAutoLaneActive). Audio thread.
class K7AutoLaneTarget
{
public:
    virtual ~K7AutoLaneTarget() = default;
    virtual void setAutoLaneValue(int lane, float value) = 0;
    virtual void setAutoLaneActive(int lane, bool active) = 0;
};

class LoopAutomator : public K7MidiPartArp
{
public:
    enum Parameter {
        Active = 0,
        FirstLaneActive = 1,
        Speed = 13,
        FirstLaneMode = 16,
        FirstLaneKey = 28,
        PatternRow = 40,
        FirstLaneName = 41,
        ViewLane = 53,
        EditTool = 54,
        ResetNonSaveable = 55,
        ParameterCount = 56,
    };
    enum DataId {
        ViewReset = 55,
        Reserved57 = 57,
        EditData = 58,
        ViewBlock = 59,
        SelectionRects = 60,
        SelectionCount = 61,
        VisibleSteps = 62,
        ToggleConstant = 63,
        EditState = 64,
        RunningFlags = 65,
        ModelData = 66,
    };
    enum class RunMode { Constant = 0, KeyHeld = 1, KeyTriggered = 2 };
    static constexpr int NameBytes = 64;
    static constexpr int ViewBlockBytes = 3440;
    static constexpr int MaxSelections = 16;

    LoopAutomator(qel::INode* parent, qvStreamInfo* info);
    ~LoopAutomator() override;

    const void* getData(int id, int& length) override;
    void streamInfoChanged(int flags, double value) override;
    void idle() override;

    /// Tests: lanes go to `target` instead of the patch (null: the patch).
    /// Set before audio runs.
    void setLaneTarget(K7AutoLaneTarget* target) { m_target = target; }
    /// Audio thread: the frame of the block the lanes act at now (an
    /// event's frame while it is emitted, else 0); tests time what the
    /// lanes send by it.
    int frameNow() const { return m_frameNow; }
    /// Any thread: whether a lane runs, as of the last block.
    bool laneRunning(int lane) const;
    /// Control thread: the pattern as edited last.
    const automation::AutomationPattern& pattern() const { return m_edit; }
    /// The undo history of the pattern, for its editor.
    SequencerUndoModel<LoopAutomator>& model() { return m_model; }
    /// Control thread: undo and redo of the pattern (the undo model calls
    /// these).
    bool canUndoEdit() const;
    bool canRedoEdit() const;
    void undoEdit() { restoreFromHistory(false); }
    void redoEdit() { restoreFromHistory(true); }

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
    struct Lane;
    struct Selection;
    /// What the control thread asks of the audio thread (request bits).
    enum Request : uint32_t { ResetRequest = 1, StartAtRequest = 2 };

    // Audio thread.
    void takePattern();
    void refreshRates();
    double syncPosition() const;
    double startPosition(int lane) const;
    /// Starts (or restarts) a lane at frame `at` of the block, from
    /// `position` (beats) when given.
    void startLane(int lane, bool force, int at = 0, const double* position = nullptr);
    void stopLane(int lane);
    void stopAll();
    void scheduleStep(int lane, int at);
    void setUpRamp(int lane, int step, int at, double elapsedBeats);
    void advance(int lane, int at);
    void publishValue(int lane, float value);
    void followPhrase(const K7MidiBlock& block);
    void restartFollowers(int at);
    K7AutoLaneTarget& target();
    float groove(double t) const;
    int nextSetStep(int lane, int from, bool backward, int& distance) const;
    void publishShown();

    // Control thread (LoopAutomatorEditing.cpp).
    bool edit(const automation::LaneEditCommand& command);
    void commitPattern(uint32_t restartLanes, bool undoStep = true);
    void restoreFromHistory(bool forward);
    void rebuildView();
    void selectionReset();
    void selectionDrawnToRectangles();
    void transformSelection(int command);
    int firstVisibleLane() const;
    bool selectionContains(int lane, int step) const;

    SequencerUndoModel<LoopAutomator> m_model{*this};
    K7AutoLaneTarget* m_target = nullptr;
    std::unique_ptr<K7AutoLaneTarget> m_patchLanes;

    // -- Control thread ------------------------------------------------------------
    K7PatternBank<automation::AutomationPattern, 1> m_bank;
    automation::AutomationPattern m_edit;
    automation::AutomationPattern m_backup;
    automation::AutomationPattern m_dragCopy;
    automation::AutomationPattern m_scratch;
    std::unique_ptr<UndoSnapshotRing> m_undo;
    char m_names[automation::Lanes][NameBytes] = {};
    std::unique_ptr<Selection> m_selection;
    int32_t m_editCounter = 0;
    int32_t m_undoSteps = 0;
    int m_gestureStep = -1;
    int m_gestureLane = -1;
    float m_dragStart = 0.0f;
    int32_t m_dragDelta = 0;
    int32_t m_editState = 0;
    uint8_t m_viewBlock[ViewBlockBytes] = {};
    int32_t m_visibleSteps[12] = {};
    uint8_t m_runningAnswer[automation::Lanes] = {};
    int32_t m_intAnswer[5] = {};
    void* m_modelAnswer = nullptr;

    // -- Handed between the threads -----------------------------------------------------
    /// Lanes the audio thread restarts when it takes the newest pattern.
    std::atomic<uint32_t> m_restartLanes{0};
    std::atomic<float> m_startAt{0.0f};
    std::atomic<uint32_t> m_runningMask{0};
    std::atomic<int32_t> m_currentSteps[automation::Lanes];
    std::atomic<int32_t> m_activity{0};
    std::atomic<int32_t> m_scrollCooldown{0};
    std::atomic<bool> m_stepChanged{false};
    std::atomic<bool> m_laneCountChanged{false};
    std::atomic<bool> m_viewDirty{false};
    std::atomic<bool> m_viewResetRequested{false};
    std::atomic<bool> m_selectionChanged{false};

    // -- Audio thread ----------------------------------------------------------------------
    std::unique_ptr<Lane[]> m_lanes;
    const automation::AutomationPattern* m_playing = nullptr;
    bool m_active = true;
    bool m_laneActive[automation::Lanes] = {};
    RunMode m_mode[automation::Lanes] = {};
    int m_key[automation::Lanes] = {};
    double m_speed = 1.0;
    SequencerRates m_rates;
    bool m_following = false;
    int m_followRemaining = 1000000;
    float m_groove[16] = {};
    bool m_hasGroove = false;
    bool m_prepared = false;
    int m_frameNow = 0;
};
