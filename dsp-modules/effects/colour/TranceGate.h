#pragma once
// "TranceGate": a step sequencer of gain, pan and filter locked to the
// song. Up to 32 patterns of up to 32 steps; each step carries a gate
// length, a filter offset, a resonance, a level and a pan. The filter of a
// step (low-pass, band-pass, high-pass or phaser) is modulated by the
// energy of the step before and a stepped LFO; the previous step's gain
// and filter ring on as its tail under the next. Swing and the patch's
// groove move the step boundaries.
//
// Only patterns that were edited (or loaded from a patch) are stored in a
// patch: getData answers a pattern row only while its modified flag is on.
//
// The step clock keeps the song's time itself: it takes the stream's
// position at prepare and whenever the transport starts, stops or jumps,
// and counts its samples in between.
//
// Threads: setParameter, setData, getData, getParameterDescriptor and idle
// on the control thread; prepare, process and streamInfoChanged on the
// audio thread. Pattern bytes are relaxed atomics (a step reads each byte
// whole, old or new), the groove crosses through a pending flag.

#include "K7Base/k7Random.h"
#include "K7Dsp/GrooveOffset.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

#include <cstdint>

class TranceGate : public K7Effect
{
public:
    enum Parameter {
        Pattern = 0,
        Rate,
        Swing,
        Attack,
        Gate,
        Release,
        FilterMode,
        Cutoff,
        Reso,
        EnvMod,
        LfoMod,
        LfoSteps,
        Mix,
        FirstPatternRow,
        ParameterCount = FirstPatternRow + 32
    };
    enum Filter { Off = 0, LowPass, BandPass, HighPass, Phaser };
    static constexpr int Patterns = 32;
    static constexpr int MaxSteps = 32;
    static constexpr int PatternBytes = 1 + 5 * MaxSteps;
    /// The neutral byte of a step (b / 150 = 0.5).
    static constexpr uint8_t Neutral = 75;
    /// Data codes beyond the pattern rows (13 + k).
    enum DataCode {
        AnyPattern = 50, // + k: pattern k, modified or not
        StepCountCode = '0',
        MarkModified = '1',
        CurrentStep = '.',
        ChangeCounter = '/',
    };
    /// Bytes of the groove asked of the parent: 16 floats.
    static constexpr int GrooveBytes = 16 * int(sizeof(float));

    TranceGate(qel::INode* parent, qvStreamInfo* streamInfo);
    ~TranceGate() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Bar length (0x40) re-read for the groove; start, stop and jumps
    /// re-take the song position.
    void streamInfoChanged(int flags, double value) override;
    /// The Pattern row shows the factory names once they are loaded.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;
    /// Every tenth call fetches the patch's groove ('grve') from the parent.
    void idle() override;
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;

    int currentPattern() const { return m_pattern; }
    int stepIndex() const { return m_stepIndex; }
    uint8_t patternByte(int pattern, int byte) const { return m_patterns[pattern][byte]; }
    bool isModified(int pattern) const { return m_modified[pattern]; }
    const GrooveOffset& groove() const { return m_groove; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    // One step's filter: coefficients and the states of a state-variable
    // filter and a phaser chain per channel.
    struct StepFilter
    {
        float f = 0.0f, q = 0.0f, allpass = 0.0f, feedback = 0.0f, blend = 0.0f;
        float band[2] = {}, low[2] = {};
        float stageIn[2][6] = {}, stageOut[2][6] = {};
        void clearStates();
    };

    void apply(int index);
    void freshPattern(int k);
    void startStep(int i, double blockBeat, float& level);
    void runBlock(float** in, float** out, int frames, int offset, bool write, Filter mode);
    double beatsPerSample() const;

    K7Relaxed<uint8_t> m_patterns[Patterns][PatternBytes];
    K7Relaxed<bool> m_modified[Patterns];
    K7Relaxed<bool> m_factoryNames{false};
    K7Relaxed<int> m_pattern{0};
    K7Relaxed<int> m_changes{1};
    int m_idleCountdown = 1;
    GrooveOffset m_groove;
    K7Relaxed<float> m_grooveIn[16];
    K7Relaxed<bool> m_groovePending{false};
    K7Relaxed<bool> m_resync{false};

    K7Relaxed<double> m_stepsPerBeat{1.0};
    K7Relaxed<float> m_swing{0.0f}, m_attackSpeed{1.0f}, m_hold{0.0f}, m_release{0.0f};
    K7Relaxed<int> m_mode{LowPass};
    K7Relaxed<float> m_cutoff{0.0f}, m_reso{0.0f}, m_envMod{0.0f}, m_lfoMod{0.0f};
    K7Relaxed<int> m_lfoSteps{0};
    K7Ramp m_mix;

    K7Rand15 m_random;
    double m_beat = 0.0; // the song position at the start of the block
    double m_position = 1.0;
    double m_increment = 1.0;
    K7Relaxed<int> m_stepIndex{0};
    float m_attackEnvelope = 1.0f;
    float m_level = 0.0f, m_pan = 0.0f, m_gateLength = 0.0f;
    float m_tail = 0.0f, m_previousPan = 0.0f;
    double m_energy = 1e-8;
    StepFilter m_current, m_previous;
    float m_previousInput[2] = {};
    float m_phaserBase = 0.0f; // ln(2 pi 100 / rate)
    int m_answer = 0;
    uint8_t m_out[PatternBytes] = {};
};
