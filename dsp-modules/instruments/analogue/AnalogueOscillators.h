#pragma once
// The analogue polysynth's oscillators. Every discontinuity of a waveform
// (and every slope change of the triangle) goes into a 16-slot BlepBuffer
// as a band-limited impulse at its exact place within the sample, and a
// leaky integrator per waveform turns the impulses back into the wave, so
// no corner is ever sampled naively.
//
// Oscillator 1 morphs triangle -> saw -> square -> narrow pulse; oscillator 2
// morphs noise -> saw -> square -> narrow pulse, can be hard-synced to
// oscillator 1 (it restarts where oscillator 1 wraps, with a band-limited
// jump back to its start value) and has a settable start phase. Each comes
// single or as a quad of four detuned copies sharing one shape, summed.
//
// Fractions ("ago") are measured back from the end of the current sample in
// samples: 0 at its end, 1 at its start. A wrap fraction handed from
// oscillator 1 to oscillator 2 is the other way round: where in the sample
// the wrap fell, from its start (0 < f <= 1), or -1 for none.
//
// Plain data inside a voice; audio thread; nothing allocates.

#include "K7Dsp/BlepBuffer.h"

#include <cstdint>

/// The shape every oscillator type shares, set from one value s in
/// -1 ... 1.99: below 0 a blend towards the triangle (oscillator 1) or noise
/// (oscillator 2); 0 ... 1 saw towards square; above 1 a narrowing pulse.
struct AnalogueShape
{
    void set(float s);
    /// The wave before the triangle or noise blend: a falling saw of amount
    /// `saw` plus a pulse of amount 1 - saw, high before `width`.
    float value(float phase) const;

    /// Triangle (oscillator 1) or noise (oscillator 2) amount.
    float slope = 0.0f;
    float saw = 1.0f;
    float width = 0.5f;
};

/// Oscillator 1's copies. N is 1 (AnalogueOscillator) or 4
/// (AnalogueQuadOscillator).
template <int N>
class AnalogueOscillatorCopies
{
public:
    static constexpr float OutputAtReset = 0.681337f;
    static constexpr float SlopeAtReset = -2.24575f;
    /// Rings and flags cleared, phase 0, integrators at their start values.
    void reset();
    void shape(float s) { m_shape.set(s); }
    const AnalogueShape& currentShape() const { return m_shape; }
    float phase(int copy) const { return m_phase[copy]; }

protected:
    /// One sample of every copy with increments d; wrap[k] receives copy
    /// k's wrap fraction (-1: no wrap). The sum of the copies.
    float run(const float* d, float* wrap);

private:
    BlepBuffer m_slopeRing[N];
    BlepBuffer m_edgeRing[N];
    uint8_t m_pulseHigh[N] = {};
    uint8_t m_slopeEdgeDue[N] = {};
    AnalogueShape m_shape;
    float m_phase[N] = {};
    float m_output[N] = {};
    float m_slope[N] = {};
};

class AnalogueOscillator : public AnalogueOscillatorCopies<1>
{
public:
    float tick(float increment, float& wrap) { return run(&increment, &wrap); }
};

class AnalogueQuadOscillator : public AnalogueOscillatorCopies<4>
{
public:
    float tick(const float (&increments)[4], float (&wraps)[4]) { return run(increments, wraps); }
};

/// The sample-and-hold noise oscillator 2 blends in: a new held value at
/// every whole cycle of its rate, read linearly between the last two.
struct AnalogueNoise
{
    void reset();
    /// One sample with input n; the interpolated noise.
    float tick(float n);

    float rate = 0.0f;
    /// 1 at reset, so the first sample takes a value.
    float phase = 1.0f;
    float input = 0.0f;
    float previous = 0.0f;
    float current = 0.0f;
};

/// Oscillator 2's copies: N is 1 (AnalogueSyncOscillator) or 4
/// (AnalogueQuadSyncOscillator); one noise generator for all.
template <int N>
class AnalogueSyncCopies
{
public:
    void shape(float s) { m_shape.set(s); }
    const AnalogueShape& currentShape() const { return m_shape; }
    /// The noise advances by `noiseRate` held values per sample.
    void setNoiseRate(float noiseRate) { m_noise.rate = noiseRate; }
    float phase(int copy) const { return m_phase[copy]; }

protected:
    void resetCopies(float output);
    /// Copy k starts at `phase`, its integrator at the wave's value there.
    void startCopy(int k, float phase);
    /// One sample: increments d, noise input n, sync fractions c (-1 none).
    float run(const float* d, float n, const float* c);

private:
    BlepBuffer m_ring[N];
    uint8_t m_pulseHigh[N] = {};
    AnalogueShape m_shape;
    float m_phase[N] = {};
    float m_output[N] = {};
    AnalogueNoise m_noise;
};

class AnalogueSyncOscillator : public AnalogueSyncCopies<1>
{
public:
    /// Ring cleared, phase 0, pulse high, integrator 0.5, noise at rest.
    void reset() { resetCopies(0.5f); }
    /// Starts at `phase` (0 ... 1).
    void start(float phase) { startCopy(0, phase); }
    float tick(float increment, float noise, float sync) { return run(&increment, noise, &sync); }
};

class AnalogueQuadSyncOscillator : public AnalogueSyncCopies<4>
{
public:
    void reset() { resetCopies(AnalogueOscillatorCopies<4>::OutputAtReset); }
    /// Each copy at its own random phase in 0.1 ... 0.9.
    void start();
    float tick(const float (&increments)[4], float noise, const float (&syncs)[4])
    {
        return run(increments, noise, syncs);
    }
};
