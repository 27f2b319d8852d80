#pragma once
// "TalkBox": both channels through an all-pole vowel filter (an order-20
// lattice) whose vowel moves with the Vowel control, an LFO and an envelope
// of the input. The vowel filters come from a table of 42; the working
// filter glides towards the entry at the current position, picked with a
// dither between the two nearest entries. The lattices run interleaved over
// S state sets (3 up to 64 kHz), so the table's filters keep their
// formants at every rate.
//
// Threads: setParameter, getData and getParameterDescriptor on the control
// thread; prepare, process and streamInfoChanged on the audio thread.

#include "K7Base/k7Random.h"
#include "K7Dsp/LatticeFilter.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "voice/TalkBoxVowels.h"

class TalkBox : public K7Effect
{
public:
    enum Parameter {
        Vowel = 0,
        Formant,
        LfoSync,
        LfoRate,
        LfoWave,
        LfoDepth,
        EnvThresh,
        EnvAttack,
        EnvRelease,
        EnvDepth,
        Mix,
        ParameterCount
    };
    enum class Wave { Sine = 0, Tri, Saw, Square, SampleAndHold, Random };
    /// getData code: the current vowel position (4 bytes, float 0 ... 1).
    static constexpr int VowelPositionData = 12;

    TalkBox(qel::INode* parent, qvStreamInfo* streamInfo);
    ~TalkBox() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Re-derives a synced LFO rate (the tempo may have changed).
    void streamInfoChanged(int flags, double value) override;
    /// LFO Rate shows a note value while this instance's LFO Sync is on.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;
    const void* getData(int id, int& length) override;

    /// The vowel position of the last modulation tick (any thread).
    float vowelPosition() const { return m_position.get(); }
    /// The lattices' state sets (tests).
    int stateSets() const { return m_sets; }
    /// The working filter: the gain, then the 20 coefficients (tests).
    const float* workingFilter() const { return m_working; }

    /// The LFO: one step per modulation tick; outputs lie in 0 ... 1.
    struct Lfo
    {
        Wave wave = Wave::Sine;
        double increment = 0.0;
        double phase = 0.0;
        float current = 0.0f;
        float previous = 0.0f;

        float step(K7Rand15& random);
        float value() const;
    };

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void applyRate();
    void tick();
    void followSong();

    /// Both channels' lattices, run as pairs (2 S state sets).
    LatticeFilter m_lattice;
    float m_working[TalkBoxVowelValues] = {};
    int m_sets = 3;
    bool m_highRate = false;
    Lfo m_lfo;
    K7Rand15 m_lfoRandom;
    K7Random16 m_dither;
    float m_peak = 0.0f;
    float m_envelope = 0.0f;
    int m_tickLength = 1;
    int m_tickCountdown = 1;
    float m_glide = 0.0f;
    K7Ramp m_mix;
    K7Relaxed<float> m_position{0.0f};
    float m_positionAnswer = 0.0f;

    K7Relaxed<float> m_vowelBase{0.0f};
    K7Relaxed<float> m_stretch{1.0f};
    K7Relaxed<bool> m_sync{false};
    K7Relaxed<double> m_increment{0.0};
    K7Relaxed<double> m_cyclesPerBeat{0.0};
    K7Relaxed<int> m_wave{0};
    K7Relaxed<float> m_lfoDepth{0.0f};
    K7Relaxed<float> m_threshold{0.0f};
    K7Relaxed<float> m_attack{0.0f};
    K7Relaxed<float> m_release{0.0f};
    K7Relaxed<float> m_envelopeGoal{1e-8f};
};
