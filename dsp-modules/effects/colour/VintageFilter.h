#pragma once
// "VintageFilter": a resonant four-stage filter with five modes (LP24,
// LP18, LP12, BP, HP) run at twice the sample rate and decimated by a
// half-band filter. A mode change morphs through the modes between (LP24
// to HP passes LP18, LP12 and BP); the feedback goes through a soft
// saturator, and the cutoff follows an envelope of the input and a free or
// song-locked LFO, computed every 0.5 ms and interpolated between.
//
// Threads: setParameter and getParameterDescriptor on the control thread;
// prepare, process and streamInfoChanged on the audio thread.

#include "K7Dsp/FilterState.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class VintageFilter : public K7Effect
{
public:
    enum Parameter {
        Mode = 0,
        Cutoff,
        Resonance,
        Fat,
        EnvDepth,
        Attack,
        Release,
        LfoDepth,
        LfoRate,
        LfoSync,
        Output,
        ParameterCount
    };
    enum FilterMode { LP24 = 0, LP18, LP12, BP, HP, ModeCount };

    VintageFilter(qel::INode* parent, qvStreamInfo* streamInfo);
    ~VintageFilter() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Tempo changes (0x20) re-derive a synced LFO's increment.
    void streamInfoChanged(int flags, double value) override;
    /// LFO Rate shows a note value while this instance's LFO Sync is on.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    int currentMode() const { return m_currentMode; }
    float morphPosition() const { return m_position; }
    double lfoPhase() const { return m_phase; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Stages
    {
        float y[4] = {};
        float previous = 0.0f; // the previous stage-1 input
    };
    struct Channel
    {
        Stages stages;
        FilterState decimator;
        float dc = 0.0f;
    };
    // What a block's loop takes from its start.
    struct Block
    {
        double tickIncrement;
        float positionStep;
    };

    void apply(int index);
    void applyIncrement();
    double songPhase() const;
    template <int M, bool Morph>
    void render(float** in, float** out, int frames, int offset, const Block& b, bool ramping);

    K7Relaxed<int> m_targetMode{LP24};
    int m_currentMode = LP24;
    float m_position = 0.0f;
    K7Relaxed<float> m_cutoffTarget{0.0f};
    float m_cutoff = 0.0f;     // smoothed per tick
    float m_modulated = 0.45f; // cutoff with modulation, per sample
    float m_modulatedStep = 0.0f;
    K7Relaxed<float> m_resonance{0.5f}, m_fat{1.0f}, m_envDepth{0.0f};
    K7Relaxed<float> m_attack{0.0f}, m_release{0.0f}, m_lfoDepth{0.0f};
    K7Relaxed<double> m_syncFactor{2.0};
    K7Relaxed<bool> m_sync{false};
    K7Relaxed<double> m_increment{0.0};
    double m_phase = 0.0;
    K7Ramp m_output;
    float m_tracker = 0.0f;
    float m_trackerRate = 0.0f;
    float m_energy = 0.0001f;
    float m_envelope = 0.0001f;
    int m_tick = 1;
    int m_period = 1;
    float m_periodReciprocal = 1.0f;
    float m_dcRate = 0.0f;
    Channel m_channels[2];
};
