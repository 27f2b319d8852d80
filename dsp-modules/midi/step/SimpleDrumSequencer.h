#pragma once
// "SimpleDrumSequencer": ten drum lanes (Kick, Snare, Rim, Clap, Closed
// Hihat, Open Hihat, Hi Tom, Lo Tom, Ride, Crash) of sixteen steps, in
// sixteen patterns. Lane n plays key 48 + n on the drum nested under it.
//
// Keys 60..75 select pattern key - 60 and start it; with Pattern Chaining
// on, the keys held together form a chain that plays in the order they
// were pressed, bar by bar. Keys 36..59 play the drums live through a
// fixed drum map. Play, Latch, "play" and the transport keep it running
// without keys; Stop, "stop", 'K7zz' and the transport's stop end it.
//
// Every lane keeps one step in the event queue while playing; the step's
// emission schedules the next.
//
// Threads. The audio thread plays (process, receiveMidi, streamInfoChanged,
// the queue). The control thread answers setData/getData, idles and runs
// the pattern models. Patterns are published whole (K7PatternBank) and
// taken at the start of each block; editor selections and the data
// messages that start or stop are request bits the next block takes; the
// play state the models show is published in atomics.

#include "step/DrumPattern.h"

#include "K7Midi/K7MidiSequencer.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternBank.h"
#include "K7Engine/HeldNotes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class SimpleDrumSeqPatternModel;
class SimpleDrumSeqMultiPatternModel;

/// The patterns chained by the pattern keys, in the order they joined.
class DrumPatternChain
{
public:
    static constexpr int Patterns = 16;

    void add(int p);
    void remove(int p);
    void clear();
    int count() const;
    bool contains(int p) const { return p >= 0 && p < Patterns && m_rank[p] >= 0; }
    /// The pattern that follows p: in joining order (ordered), else in
    /// index order, wrapping; p itself when nothing is chained after it.
    int next(int p) const;
    /// Bit n set when pattern n is chained.
    uint32_t mask() const;

private:
    int m_rank[Patterns] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int m_nextRank = 0;
    bool m_ordered = true;
};

class SimpleDrumSequencer final : public K7MidiSequencer
{
public:
    static constexpr int Patterns = 16;
    static constexpr int Lanes = step::DrumPattern::Lanes;
    static constexpr int FirstPatternKey = 60;
    static constexpr int FirstLiveKey = 36;
    static constexpr int FirstLaneKey = 48;
    static constexpr double Idle = -100.0;

    enum Parameter {
        Active,
        Play,
        Stop,
        Latch,
        GrooveDepth,
        Speed,
        Sync,
        Triplets,
        Dynamics,
        FirstSolo = 9,
        FirstMute = 19,
        Dummy1 = 29,
        Dummy2,
        PattChaining,
        NoteOffResponse,
        FirstPatternRow = 33,
        ResetNonSaveable = 49,
        ParameterCount,
    };
    static constexpr int AutomatableCount = 29;

    enum DataId {
        KeyPressData = 51,
        KeyReleaseData = 52,
        PlayData = 53,
        StopData = 54,
        UserWordData = 55,
        LaneStatesData = 56,
        PatternModelData = 67,
        PatternSetModelData = 68,
        TransportData = 69,
    };
    /// What keeps the pattern playing without a key.
    enum class Hold { None = 0, Play = 1, Latch = 2 };

    SimpleDrumSequencer(qel::INode* parent, qvStreamInfo* info);
    ~SimpleDrumSequencer() override;

    const void* getData(int id, int& length) override;
    void idle() override;

    // -- Control thread (the models) --------------------------------------------------
    const step::DrumPattern& pattern(int n) const { return m_bank.latest(n); }
    /// Publishes a new version of pattern n (active flags recomputed); the
    /// lanes restart when it plays.
    void setPattern(int n, const step::DrumPattern& pattern);
    /// The pattern playing or last played.
    int currentPattern() const { return m_shownPattern.load(std::memory_order_relaxed); }
    bool playingNow() const { return m_shownPlaying.load(std::memory_order_relaxed); }
    /// Lane l's current step while playing; -1 when stopped.
    int playheadStep(int lane) const;
    bool triplets() const;
    /// Patterns chained (bit n for pattern n), as the audio thread last left them.
    uint32_t chainedPatterns() const { return m_shownChain.load(std::memory_order_relaxed); }
    bool chaining() const;
    /// The next block selects pattern `index` (below 16: alone; from 16:
    /// index - 16 joins the chain).
    void selectPattern(int index);
    SimpleDrumSeqPatternModel& patternModel() { return *m_patternModel; }
    SimpleDrumSeqMultiPatternModel& patternSetModel() { return *m_patternSetModel; }

    // -- Audio thread (tests read these on the thread that drives the module) --
    bool playing() const { return running(); }
    int playingPattern() const { return m_current; }
    double lanePosition(int lane) const { return m_lanePos[lane]; }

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
    void resyncToSong() override;
    /// A new format ends the chain.
    void formatPrepared() override;

    bool patternKeyDown(int key, int velocity);
    bool patternKeyUp(int key);
    void takePatterns();
    void startPlaying();
    void restartLanes();
    void schedule(int lane);
    void recomputeHold();
    double syncedPosition(bool restart) const;
    double stepLength() const { return m_triplets ? step::DrumLane::Triplet : step::DrumLane::Straight; }
    int stepCount() const { return m_triplets ? 12 : step::DrumLane::Steps; }
    int velocityOf(int level) const;

    K7PatternBank<step::DrumPattern, Patterns> m_bank;
    std::unique_ptr<SimpleDrumSeqPatternModel> m_patternModel;
    std::unique_ptr<SimpleDrumSeqMultiPatternModel> m_patternSetModel;

    // -- Audio thread ---------------------------------------------------------------
    bool m_latch = false;
    float m_grooveDepth = 0.0f;
    SequencerSync m_sync = SequencerSync::Bar;
    bool m_triplets = false;
    float m_dynamics = 0.5f;
    bool m_solo[Lanes] = {};
    bool m_mute[Lanes] = {};
    int32_t m_laneStates[Lanes] = {};
    bool m_chaining = true;
    bool m_noteOffResponse = false;

    bool m_deferredStop = false;
    bool m_stopWanted = false;
    bool m_chainArmed = false;
    Hold m_hold = Hold::None;
    bool m_playHold = false;
    int m_current = 0;
    int m_lastVelocity = 100;
    double m_songPos = 0.0;
    double m_lanePos[Lanes];
    int m_laneStep[Lanes] = {};
    int m_lastStep[Lanes];
    HeldNotes m_held;
    DrumPatternChain m_chain;

    // -- Between the threads ---------------------------------------------------------
    std::atomic<int> m_pendingSelect{-1};
    std::atomic<bool> m_shownPlaying{false};
    std::atomic<int> m_shownPattern{0};
    std::atomic<int> m_shownHold{0};
    std::atomic<uint32_t> m_shownChain{0};
    std::atomic<double> m_shownLane0{Idle};
    std::atomic<double> m_shownSong{0.0};
    std::atomic<int> m_shownSteps[Lanes];

    // -- Control thread ---------------------------------------------------------------
    std::vector<uint8_t> m_packed;
    int32_t m_answerInts[Lanes] = {};
    int32_t m_transport[7] = {};
    int32_t m_beat = 0;
    int32_t m_userWord = 0;
};
