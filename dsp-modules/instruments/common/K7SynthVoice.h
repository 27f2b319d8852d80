#pragma once
// The voice state every synth module's voice starts with. A module's voice
// type derives from it (adding its sound source) and lives in a record of
// the engine's voice pool (K7Voice::emplace checks that it fits).

#include "EnvelopeGenerator.h"
#include "K7ModRoute.h"

#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7Modulator.h"
#include "K7Engine/K7VoiceManager.h"

#include <cstdint>

class K7Synth;

struct K7SynthVoice : K7Voice
{
    /// Two fixed routes of the patch, then one per matrix row in use.
    static constexpr int RouteCapacity = 2 + K7ModMatrix::Rows;
    /// The modulators: LFO 1 and 2 (the patch's), LFO 3 and 4 (the synth's).
    static constexpr int LfoCount = 4;

    /// The levels a voice reports: its left and right gains.
    float firstLevel() const override { return leftGain; }
    float secondLevel() const override { return rightGain; }

    K7Synth* synth = nullptr;
    int32_t note = 0;
    /// Samples to the next control tick (0: at the next sample).
    int32_t controlCountdown = 0;
    /// Samples before the voice starts to sound.
    int32_t delayCountdown = 0;

    // Modulation sources of the voice.
    float polyPressure = 0.0f;
    float constant = 1.0f;
    /// Uniform -1 ... 1, drawn at the start.
    float random = 0.0f;
    /// 0 or 1, alternating over started notes.
    float alternate = 0.0f;
    /// 1 when other notes were held when the voice started.
    float legato = 0.0f;
    /// (velocity - 1) / 126.
    float velocity = 0.0f;
    /// 0.5 until released, then the release velocity likewise.
    float offVelocity = 0.5f;
    /// (note + transpose - 60) ln 2 / 12.
    float key = 0.0f;

    // Pitch in natural-log units: where a glide goes, and where it is.
    float targetPitch = 0.0f;
    float currentPitch = 0.0f;

    // What a control tick computes. Before the tick's exponentiation pitch
    // and cutoff are in natural-log units (what routes change); after it
    // pitch is the module's unit (cycles per sample for an oscillator) and
    // cutoff a frequency over the rate.
    float pitch = 0.0f;
    float cutoff = 0.0f;
    float resonance = 0.0f;
    float level = 0.0f;
    float pan = 0.5f;
    /// The normalised delay, read at the start (routes add to it).
    float delay = 0.0f;
    /// The note's gain from its zones and its event.
    float eventGain = 1.0f;
    /// The velocity's offset of the cutoff.
    float velocityCutoff = 0.0f;

    EnvelopeGenerator filterEnvelope;
    EnvelopeGenerator ampEnvelope;
    float filterEnvelopeOutput = 0.0f;
    float ampEnvelopeOutput = 0.0f;
    K7Modulator lfos[LfoCount];
    float lfoOutputs[LfoCount] = {};
    /// Rate modulation of LFO 3 and 4 (a factor e^value on the rate).
    float lfoRateModulation[2] = {};
    float buses[2] = {};
    /// What a route to no destination writes.
    float scratch = 0.0f;

    // The output gains, moved linearly over each control period.
    float leftGain = 0.0f;
    float rightGain = 0.0f;
    float leftStep = 0.0f;
    float rightStep = 0.0f;

    // Synth-wide values as of the voice's last block update.
    float glideCoefficient = 1.0f;
    float pitchOffset = 0.0f;
    float baseCutoff = 0.0f;
    float baseResonance = 0.0f;
    float gain = 0.0f;
    float basePan = 0.0f;
    float filterKeytrack = 0.0f;
    float filterEnvelopeDepth = 0.0f;
    uint32_t changesSeen = 0;
    uint32_t modulationSeen = 0;
    bool modulationBuilt = false;

    int32_t routeCount = 0;
    K7ModRoute routes[RouteCapacity];
};

static_assert(sizeof(K7SynthVoice) <= K7VoiceRecordSize / 2,
              "half a pool record is left for a module's sound source");
