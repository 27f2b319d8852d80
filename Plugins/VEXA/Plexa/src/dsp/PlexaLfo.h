#pragma once
// The synth's low-frequency oscillator: the two patch-wide LFOs of the
// engine and each voice's LFO 3 are one of these, advanced once per control
// tick of 32 frames.
//
// The phase runs 0..1 through each half of a cycle (so a cycle is 2 of
// phase), and `half` tells which half it is in: most shapes are a straight
// segment per half (value += slope × increment), restarted at each half-cycle
// boundary; the sine is computed from the phase. The random shapes draw from
// the generator they are given, the engine's own.
//
// Whoever advances it owns it: the engine's audio thread.

#include <cstdint>

class K7Rand15;

class PlexaLfo
{
public:
    /// Shapes as the parameters store them (an LFO wave of 0..15).
    enum class Wave : int {
        Off = 0,
        Constant = 1,
        Sine = 2,
        Triangle = 3,
        Sawtooth = 4,
        Square = 5,
        SampleHoldRandom = 6,
        SampleHoldAlternate = 7,
        RandomDrift = 8,
        SlowDrift = 9,
    };

    /// Starts the LFO at `phase` (0..1 of a cycle) with the stored shape
    /// number `wave` (numbers without a shape give 0) after `delaySamples`
    /// samples; returns the first value.
    float start(float phase, int wave, float delaySamples, K7Rand15& random);
    /// One control tick: while the delay lasts it shrinks by 32 samples and
    /// the output is 0; then the phase moves by `increment` (2 per cycle).
    float tick(float increment, K7Rand15& random);

    /// Sets the value the random shapes start from (a voice's LFO starts
    /// from a random value).
    void setValue(float value) { m_value = value; }

    float value() const { return m_value; }
    float phase() const { return m_phase; }
    int half() const { return m_half; }
    Wave wave() const { return m_wave; }
    float delay() const { return m_delay; }

private:
    void startSegment(K7Rand15& random);
    void nextSegment(K7Rand15& random);

    float m_phase = 0.0f;
    float m_value = 0.0f;
    float m_slope = 0.0f;
    Wave m_wave = Wave::Off;
    int m_half = 0;
    float m_delay = 0.0f;
};
