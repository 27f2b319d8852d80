#pragma once
// "MonoStepSequencer": twelve patterns of eight lanes that each run on
// their own clock (step length, loop range, forward or ping-pong), so
// lanes of different lengths drift against each other. Note lanes play a
// note or a chord a step, with its velocity, gate and pitch, corrected to
// a scale; automation lanes keep their values in time and send nothing.
// Keys 36..47 pick and start a pattern, keys from 60 transpose it.
//
// Every active lane keeps one event in the queue while playing; emitting
// it schedules the lane's next step.
//
// Threads. The audio thread plays (process, receiveMidi, streamInfoChanged,
// the queue). The control thread answers setData/getData and idles.
// Patterns are published whole (K7PatternBank) and taken at the start of
// each block; the output selection and the master groove are handed over
// value by value in atomics; "K7zz" is a request bit for the next block.

#include "step/MonoStepPattern.h"

#include "K7Midi/K7MidiSequencer.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternBank.h"
#include "K7Midi/PatternNames.h"
#include "K7Engine/HeldNotes.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace step {
class MonoStepEditor;
}

class MonoStepSequencer final : public K7MidiSequencer
{
public:
    static constexpr int Patterns = 12;
    static constexpr int Lanes = step::MonoStepPattern::Lanes;
    static constexpr int FirstTriggerKey = 36;
    static constexpr int FirstTransposeKey = 60;
    static constexpr int NameBytes = 62;
    static constexpr double Idle = -100.0;

    enum Parameter {
        Active,
        Latch,
        MasterGrooveDepth,
        GrooveMode,
        GrooveDepth,
        HumanizeDepth,
        Pitch,
        ScaleRoot,
        ScaleType,
        FirstLaneActive = 9,
        FirstLaneType = 17,
        Speed = 25,
        FirstPatternRow = 26,
        FirstPatternName = 38,
        ViewStep = 50,
        ViewLane,
        ViewPattern,
        CurOutputs,
        ResetNonSaveable,
        ParameterCount,
    };
    static constexpr int AutomatableCount = 26;

    enum DataId {
        MidiFileData = 56,
        MidiPathData = 57,
        MasterGrooveData = 59,
        /// A gesture of the built-in editor: command, x, y, a spare word.
        EditData = 60,
        /// The output destination table (copied).
        DestinationData = 61,
    };

    MonoStepSequencer(qel::INode* parent, qvStreamInfo* info);
    ~MonoStepSequencer() override;

    const void* getData(int id, int& length) override;
    void idle() override;

    // -- Control thread ---------------------------------------------------------------
    const step::MonoStepPattern& pattern(int n) const { return m_bank.latest(n); }
    void setPattern(int n, const step::MonoStepPattern& p);
    const step::MonoStepEditor& editor() const { return *m_editor; }

    // -- Audio thread (tests read these on the thread that drives the module) --
    bool playing() const { return running(); }
    int currentPattern() const { return m_current; }
    double lanePosition(int lane) const { return m_pos[lane]; }

protected:
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void parameterStored(int index, float value) override;
    void handleRequests(uint32_t requests) override;
    void scheduleBlock(const K7MidiBlock& block) override;
    void emitDueEvent(const uint8_t* event, int position) override;

private:
    // The sequencer's hooks.
    void stopPlaying() override;
    void advance(double beats) override;
    void publishShown() override;
    /// The lanes run on their own clocks: the host's moves do not move them.
    void followHost(const HostMove&) override {}
    /// Counts the frames run (the editor's drag pause).
    void blockEnded(int frames) override;

    void takePatterns();
    void restartLanes();
    void schedule(int lane);
    void advance(int lane);
    void playStep(int lane, int stepIndex, int position);
    int correctedKey(int key) const;
    double stepLength(int lane) const;
    double loopLength(int lane) const;

    // Control thread: the built-in editor.
    bool editorData(int id, const void* data, int length);
    const void* editorAnswer(int id, int& length);
    void editGesture(int command, int x, int y);
    void selectOutput(int lane, int which, int32_t value);
    int viewStep() const;
    int viewLane() const;
    void rebuildEditor();

    K7PatternBank<step::MonoStepPattern, Patterns> m_bank;

    // -- Audio thread ---------------------------------------------------------------
    bool m_latch = true;
    float m_masterDepth = 1.0f;
    SequencerGroove m_groove = SequencerGroove::Swing32;
    float m_grooveDepth = 0.0f;
    float m_humanize = 0.0f;
    int m_scaleRoot = 0;
    int m_scaleType = 0;
    bool m_laneEnabled[Lanes] = {true, true, true, true, true, true, true, true};

    bool m_deferredStop = false;
    int m_current = 0;
    int m_transpose = 0;
    double m_pos[Lanes];
    bool m_backward[Lanes] = {};
    int m_step[Lanes] = {};
    /// The step each lane played last: the editor's playhead.
    int m_sounding[Lanes] = {};
    HeldNotes m_held;

    // -- Between the threads ---------------------------------------------------------
    std::atomic<int32_t> m_outputs[2 * Lanes];
    std::atomic<float> m_masterGroove[MasterGrooveSteps];
    std::atomic<int> m_shownPattern{0};
    std::atomic<bool> m_shownPlaying{false};
    // Lanes whose type parameter changed; idle puts the types into the pattern.
    std::atomic<uint32_t> m_laneTypesChanged{0};
    std::atomic<int> m_shownSteps[Lanes];
    /// Frames run so far: the clock of the editor's drag pause.
    std::atomic<int64_t> m_framesRun{0};

    // -- Control thread ---------------------------------------------------------------
    step::MonoStepPattern m_saved[Patterns];
    PatternNames<Patterns, NameBytes> m_names{"Pattern"};
    int32_t m_outputAnswer[2 * Lanes] = {};
    uint8_t m_resetAnswer = 1;
    std::unique_ptr<step::MonoStepEditor> m_editor;
    int64_t m_dragPauseUntil = 0;
    int m_editorPattern = -1;
};
