#pragma once
// "BeatCutter": a tempo-locked slicer. At every step of a 16-step (or, in
// triplets, 12-step) cycle it decides at random, weighted per step, whether
// to gate the step, repeat the previous one, play one of the last eight
// again (re-order), scratch it or freeze it, and plays the result through
// two slice players that cross-fade over 1 ms at each decision. The players
// read a history of the last 4 seconds of input. With every probability at
// 0 and no button held, the input passes straight through (less a DC
// tracker at 100 / rate) with cross-fades at step boundaries.
//
// Decisions fall 1 ms before each step boundary of the song position
// (shifted by the groove), so that the cross-fade ends on the boundary.
//
// Threads: setParameter, setData, getData and idle on the control thread;
// prepare, process and streamInfoChanged on the audio thread. Random draws
// come from the module's own generator, seeded at prepare.

#include "K7Base/k7Random.h"
#include "K7Dsp/GrooveOffset.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "spectral/GrooveSlot.h"

#include <atomic>
#include <memory>

class BeatCutter : public K7Effect
{
public:
    enum Parameter {
        Speed = 0,
        Repeat,
        RepeatNow,
        Reorder,
        ReorderNow,
        Gate,
        GateNow,
        GateTime,
        AutoPan,
        Scratch,
        ScratchNow,
        ScratchType,
        Freeze,
        FreezeNow,
        Rate,
        RandomRate,
        Sweep,
        RandomSweep,
        Steps,
        ParameterCount,
        AutomatableCount = Steps
    };
    /// Data codes: the 16 step weights (set and get), the step being heard.
    enum DataCode { StepWeightsData = 18, PlayingStepData = 20 };
    static constexpr int StepCount = 16;
    static constexpr int MaxWeight = 240;
    static constexpr int StepHistory = 8;
    static constexpr float HistorySeconds = 4.0f;

    BeatCutter(qel::INode* parent, qvStreamInfo* streamInfo);
    ~BeatCutter() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    void streamInfoChanged(int flags, double value) override;
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    /// Every tenth call loads the groove of the parent ('grve').
    void idle() override;

    /// Audio thread (tests): decisions made since prepare, and the beat
    /// position of the last one.
    long decisionCount() const { return m_decisions; }
    double lastDecision() const { return m_lastDecision; }
    double nextDecision() const { return m_nextDecision; }
    int currentStep() const { return m_currentStep; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum class Slice { Normal, Freeze, OctaveUp, OctaveDown, Scratch1 };

    struct Player
    {
        int remaining;
        float fade;
        float fadeStep;
        bool playing;
        bool freezing;
        int period;
        int periodCountdown;
        float randomFactor;
        int startIndex;
        float startFraction;
        int index;
        float fraction;
        float speed;
        float slope;
        float pitchFactor;
        float gainL, gainR;
        float dcL, dcR;
    };

    void apply(int index);
    void writeHistory(const float* inL, const float* inR, int frames);
    void render(float* outL, float* outR, int from, int to, int blockFrames);
    void renderPlayer(Player& p, float* outL, float* outR, int from, int to);
    void decide(double x, int writeIndex);
    void startPlayer(Player& p, int length, int offsetFrames, Slice type, int scratchType, float pan, int writeIndex);
    float weightAt(int step) const;
    int framesBetween(int older, int newer) const;
    int wrapIndex(int index) const;
    void readFrame(const Player& p, float& left, float& right) const;
    double stepBeats() const;
    int cycleSteps() const;
    double boundaryOrigin(const qvStreamInfo& info) const;

    std::unique_ptr<float[]> m_ring;
    int m_ringFloats = 0;
    int m_write = 0;
    K7Rand15 m_random;
    GrooveOffset m_groove;
    Player m_players[2] = {};
    int m_active = 0;
    double m_nextDecision = -1.0;
    double m_lastDecision = -1.0;
    long m_decisions = 0;
    int m_currentStep = 0;
    int m_stepStarts[StepHistory] = {};
    int m_stepStartIndex = 0;
    int m_stepStartCount = 0;
    int m_repeatCount = 0;
    float m_pan = 0.5f;
    int m_oneMs = 1;
    K7Relaxed<int> m_playingStep{0};
    int m_playingAnswer = 0;
    int m_idleCountdown = 10;

    // Step weights: written by setData, read per decision.
    std::atomic<uint8_t> m_weights[StepCount];
    uint8_t m_weightsAnswer[StepCount] = {};
    // A groove loaded by idle, taken by the next block.
    GrooveSlot m_grooveSlot;
};
