#pragma once
// "SuperAnalog": the synth base with a super-saw source of six detuned
// oscillators and a master, each a stream of band-limited impulses (saw,
// square and sub-octave steps) that one leaky integrator turns into the
// waveform, through the ladder filter.
//
// The oscillator runs in cycles of the master (C5 for a pitch of 0). Every
// master cycle and every reset of an oscillator adds an impulse of height
// saw level + the oscillator's square value (+-0.707, the master's +-1) +
// its sub value times the sub level; the square flips at each reset and
// the sub at every second. The integrator's slope takes the saws' ramp
// away again, so the saw part is a sawtooth at the master's pitch and the
// square part a square an octave below it (the note's own pitch, which the
// fundamental follows), the sub another octave down. "Shape" fades the saw
// steps and the ramp out, "Sub" fades the sub in, "Detune" spreads the six
// oscillators' rates.
//
// Threads: as the synth base.

#include "common/LadderFilter.h"
#include "synths/DetuneSynth.h"

struct SuperAnalogVoice : DetuneVoice
{
    static constexpr int Oscillators = 6;
    /// The master's index.
    static constexpr int Master = Oscillators;
    static constexpr int RingSize = 32;

    /// The oscillator state at a note's start: empty ring, integrator at
    /// -3, the master next at time 1, the six oscillators' first resets at
    /// random times within the first cycle, squares and subs at their start
    /// values.
    void reset();
    /// One output sample at pitch q (master cycles per sample).
    float next(float q);
    /// Adds an impulse of height h that happened `ago` samples before the
    /// current one (0 ... 1).
    void addImpulse(float ago, float h);

    int32_t ringPosition = 0;
    float ring[RingSize] = {};
    float integrator = 0.0f;
    /// The oscillators' spread of rates.
    float spread = 0.0f;
    float sawLevel = 1.0f;
    float subMix = 0.0f;
    float slope = 0.0f;
    /// In master cycles.
    float time = 1.0f;
    int32_t nextIndex = Master;
    float nextTime = 1.0f;
    float nextReset[Oscillators] = {};
    float square[Oscillators + 1] = {};
    float sub[Oscillators + 1] = {};
    LadderFilter filter;
};

class SuperAnalog : public DetuneSynth
{
public:
    /// The impulse table: Taps taps x Phases phases; entry (k, p) is the
    /// impulse's value (64 k + p) / 64 samples after it, followed by a 0.
    static constexpr int Taps = 32;
    static constexpr int Phases = 64;
    static const float* impulseTable();
    /// The six oscillators' rate offsets per unit of spread.
    static const float DetuneFactors[SuperAnalogVoice::Oscillators];

    SuperAnalog(qel::INode* parent, qvStreamInfo* streamInfo);

protected:
    void startNote(const uint8_t* event, bool glide) override;
    void afterControlTick(K7SynthVoice& voice) override;
    bool renderVoice(K7SynthVoice& voice, float* left, float* right, int frames) override;
};
