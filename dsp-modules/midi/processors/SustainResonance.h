#pragma once
// "SustainResonance": drives the string-resonance layer of a sampled piano
// (the parts nested under it). When the sustain pedal goes down, every key
// still held sounds again as resonance, weaker and softer the longer ago
// it was struck (higher keys fade sooner); notes struck while the pedal is
// down sound too. Lifting the pedal silences the layer.
//
// Threads: MIDI and blocks on the audio thread, which owns the settings.

#include "K7Midi/K7MidiPart.h"

#include "K7Engine/HeldNotes.h"

#include <cstdint>

class SustainResonance : public K7MidiPart
{
public:
    enum Parameter { TimeToLevel, TimeToVelocity, TimeKeytrack, SlowDelay, SlowDecay, ParameterCount };

    SustainResonance(qel::INode* parent, qvStreamInfo* info);
    ~SustainResonance() override;

    // Audio thread (tests).
    bool pedalDown() const { return m_pedal; }
    int heldCount() const { return m_held.count; }

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;
    void onPrepare() override;

private:
    struct Struck
    {
        uint64_t at = 0;
        uint8_t velocity = 0;
        int32_t keyOffset = 0;
        float pitchOffset = 0.0f;
        float gain = 1.0f;
    };

    void resonateHeldKeys();

    /// Per second (negative): the level in log units and the velocity.
    double m_levelRate = 0.0;
    double m_velocityRate = 0.0;
    /// Per semitone above key 60: how much faster time runs.
    double m_keytrack = 0.0;
    /// Seconds after which time runs slower, by the slope.
    double m_slowDelay = 0.0;
    double m_slowSlope = 1.0;
    Struck m_struck[128];
    HeldNotes m_held;
    bool m_pedal = false;
    uint64_t m_counter = 0;
    double m_secondsPerSample = 1.0 / 44100.0;
};
