#pragma once
// What the analogue polysynth derives from its parameters, read by its
// voices. setParameter may run on the control thread while the audio thread
// plays, so every value is a relaxed atomic: a voice reads the old or the
// new value, never a torn one, and nothing else is published with it.
// Frequencies are ln(frequency / sample rate); levels are linear gains.

#include "K7Engine/K7Relaxed.h"

#include <cstdint>

struct AnaloguePolyValues
{
    using F = K7Relaxed<float>;
    using I = K7Relaxed<int32_t>;
    using B = K7Relaxed<bool>;

    I polyphony{8};
    B doubling{true};
    /// Semitones added to the direct voice, and the delayed copy's rate.
    F doublingOffset{0.0f};
    F doublingRate{1.0f};
    /// Per-tick approach of the current pitch to the note's.
    F glide{1.0f};

    F osc1RangePitch{0.0f};
    B osc1Wide{false};
    F osc1Pitch{0.0f};
    F osc1Shape{0.0f};
    F osc1EnvShape{0.0f};
    B osc1Quad{false};
    F osc1QuadDetune{0.0f};
    F osc2RangePitch{0.0f};
    /// Oscillator 2 in its low range: a frequency of its own, not the key's.
    B osc2Low{false};
    F osc2Pitch{0.0f};
    F osc2Shape{0.0f};
    F osc2EnvShape{0.0f};
    B osc2Quad{false};
    F osc2QuadDetune{0.5f};
    B osc2Sync{false};
    F osc2Phase{0.0f};

    F osc1Level{1.0f};
    F osc2Level{1.0f};
    F ringLevel{0.0f};
    F driveGain{0.0f};
    F driveOffset{0.0f};

    F cutoff{0.0f};
    F resonance{1.0f};
    F slope{4.0f};
    F resonanceInput{1.021f};
    F preFilter{0.6366f};
    F saturation{0.0f};
    F filterEnvelope{0.0f};
    F keytrack{1.0f};

    F env1Attack{0.5f};
    F env1Decay{0.5f};
    F env1Sustain{0.0f};
    F env1Release{0.5f};
    F env2Attack{0.5f};
    F env2Decay{0.5f};
    F env2Sustain{1.0f};
    F env2Release{0.5f};

    F env3Start{0.0f};
    /// Milliseconds of the start segment; 0 skips it.
    F env3StartTime{0.0f};
    B env3Slope1Falling{false};
    F env3Slope1Time{30100.0f};
    B env3Slope2Falling{false};
    F env3Slope2Time{10020.0f};
    I env3Destination{0};

    /// Accumulator slot LFO 1 writes (0 none) and its scale.
    I lfo1Destination{0};
    F lfo1Scale{0.0f};
    F lfo1Depth{0.0f};
    I mod1Source{1};
    F mod1Depth{0.0f};
    I mod1Destination{1};
    F mod2Depth{0.0f};
    I mod2Destination{2};

    struct Lfo
    {
        F fade{0.5f};
        /// The rate knob's value as set (0 ... 1).
        F rate{0.5f};
        /// Phase per sample (the phase runs over 0 ... 2).
        F increment{0.0f};
        /// Beats of one cycle when synced.
        F length{1.0f};
        B synced{false};
        B drift{false};
        /// Milliseconds per drift step (the module clock's curve).
        I driftSteps{20};
    };
    Lfo lfo[2];

    F ampShape{0.0f};
    /// Amp Level squared times the controller gain.
    F ampLevel{0.25f};
    F width{0.7f};
    F velocityToAmp{0.0f};
    F velocityToHpf{0.0f};
    F velocityToLpf{0.0f};

    /// Pitch offset (bend) in log units; channel pressure.
    F pitchOffset{0.0f};
    F pressure{1e-8f};
};
