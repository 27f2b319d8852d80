#pragma once
// One sounding note of one element, and the engine's list of active voices.
//
// The engine owns 64 voice records for its whole life; a voice is started on
// an element slot (QVPlexa::activateVoice), renders into the engine's mix
// through its render routine while it is in the active list, and leaves the
// list once its release has faded or its sample data has ended.
//
// The modulation part of the record: once per control tick of 32 frames
// (updateModulation) the voice advances LFO 3 and its three envelopes,
// resets its modulation words to their bases and runs its routes over them;
// the renderers turn the words into pitch, filter and gain. What a note sets
// at its start (the per-note words, the peaks, the bases) is set by the
// engine's voice start.
//
// Audio thread only.

#include "PlexaLfo.h"
#include "PlexaModRoute.h"

#include <cstdint>

class K7Rand15;
class QVPlexaElement;
struct PlexaEnvelopeValues;

/// Envelope 1: straight segments through the element's five levels.
struct PlexaLinearEnvelope
{
    float value = 0.0f;
    /// Change per control tick at rate factor 1.
    float slope = 0.0f;
    /// Control ticks spent in the stage (times the rate factor) and its
    /// length.
    float elapsed = 0.0f;
    float length = 0.0f;
    /// The stage entered last + 1: the stage that follows it.
    int stage = 0;
};

/// Envelopes 3 (filter) and 4 (amplitude): exponential segments towards a
/// target, each ending when the value leaves its bounds.
struct PlexaExpEnvelope
{
    float value = 0.0f;
    float coefficient = 0.0f;
    float target = 0.0f;
    float upper = 0.0f;
    float lower = 0.0f;
    /// The stage entered last + 1: the stage that follows it.
    int stage = 0;
    /// The level the attack rises to.
    float peak = 0.0f;
};

class QVPlexaVoice
{
public:
    /// Adds `frames` interleaved stereo frames of this voice into `mix`.
    using Render = void (*)(QVPlexaVoice& voice, float* mix, int frames, void* context);

    static constexpr int RouteCount = 16;

    /// The envelopes envelopeStage addresses.
    enum Envelope : int { ModEnvelope = 1, FilterEnvelope = 3, AmpEnvelope = 4 };
    /// Stages of the filter and amplitude envelopes. Restart runs the attack
    /// again from the current value.
    enum Stage : int { Restart = -1, Attack = 0, Decay = 1, Sustain = 2, Release = 4, SecondRelease = 5 };
    /// The amplitude envelope's end flag.
    enum End : int { Running = 0, Released = 1, Faded = 2 };

    /// The routine the voice renders with and its context; a voice without
    /// one renders nothing.
    Render render = nullptr;
    void* renderContext = nullptr;
    /// Render codes 2 and 16 and above play sample data.
    int renderCode = 0;
    /// The content data the voice plays (type, ECO flag, bank, program as in
    /// QVH::queueForUnload); 0 for none.
    uint32_t contentCode = 0;
    /// Set once the voice is released; with the amplitude below 0.0001 the
    /// release has finished.
    bool releasing = false;
    float amplitude = 0.0f;
    /// The voice's current left and right output levels.
    float outputLevel[2] = {0.0f, 0.0f};
    /// False once a sample voice has played its last frame.
    bool hasSampleData = false;

    /// Whether the render code is one that plays sample data.
    bool playsSample() const { return renderCode == 2 || renderCode >= 16; }

    // -- Modulation ----------------------------------------------------------------

    /// The element the voice plays; its values drive the envelopes.
    const QVPlexaElement* element = nullptr;

    /// The words the routes modulate, by route destination code: each tick
    /// sets 1..10 to their bases before the routes run; 0 and 11..15 are
    /// scratch words nobody reads.
    float modulation[PlexaRoute::DestinationCount] = {};

    // Per-note words, set at note-on; routes read them.
    float zero = 0.0f;
    float one = 1.0f;
    float random = 0.0f;              // -1..1
    float velocity = 0.0f;            // -1..1 for velocities 1..127
    float key = 0.0f;                 // natural-log pitch from note 60
    float sustainPedal = 0.0f;
    float softPedal = 0.0f;
    float scale2 = 0.0f;
    float noteOnBend = 0.0f;
    float noteOnModWheel = 0.0f;
    float noteOnKnob6 = 0.0f;
    /// The modulated pitch of the last tick (route source "Pitch").
    float lastPitch = 0.0f;

    /// The two patch LFOs' values of this tick, read from the engine's
    /// control buffer (pairs, one per tick of the block).
    float globalLfo[2] = {0.0f, 0.0f};
    const float* lfoBuffer = nullptr;
    int lfoBufferSize = 0;
    int lfoRead = 0;

    /// LFO 3: its rate (phase per tick at rate factor 1) and its output after
    /// the depth.
    PlexaLfo lfo3;
    float lfo3Rate = 0.0f;
    float lfo3Output = 0.0f;

    // Bases of the modulation words, from the element and the note.
    float glidePitch = 0.0f;
    float glideTarget = 0.0f;
    float glideCoefficient = 1.0f;
    const float* bend = &zero;
    float pitchOffset = 0.0f;
    float oscillatorABase = 0.0f;
    float oscillatorBBase = 0.0f;
    float resonanceBase = 0.0f;
    float cutoffBase = 0.0f;
    float cutoffOffset = 0.0f;
    float filterEnvelopeAmount = 0.0f;
    float panBase = 0.5f;
    float lfoDepthBase = 1.0f;
    /// Ticks left in which the cutoff and the filter-envelope amount glide to
    /// the element's values after it changed.
    int elementGlide = 0;

    PlexaLinearEnvelope modEnvelope;
    PlexaExpEnvelope filterEnvelope;
    PlexaExpEnvelope ampEnvelope;
    int endFlag = Running;

    int routeCount = 0;
    ModRoute routes[RouteCount];
    /// The element's routing change count the routes were bound at.
    uint32_t routingSeen = 0;

    QVPlexaVoice() { clearRoutes(); }
    QVPlexaVoice(const QVPlexaVoice&) = delete;
    QVPlexaVoice& operator=(const QVPlexaVoice&) = delete;
    /// Back to a free record: every field as constructed.
    void clear();
    /// Every route reads 0 and writes the scratch word.
    void clearRoutes();

    /// Enters `stage` of envelope 1, 3 or 4 (the modulation envelope's
    /// stages 0..4 run through its levels; see Stage for the others).
    void envelopeStage(int envelope, int stage);
    /// The amplitude envelope's release at the element's mute fade time; the
    /// end flag becomes Faded.
    void muteFade();
    /// One control tick of the modulation: LFO 3, the element-change glide,
    /// the envelopes and the glide move on, the modulation words are set to
    /// their bases and the routes run over them.
    void updateModulation(K7Rand15& random);
    /// The routes run once over `start` as oscillator parameter A (the other
    /// words at their bases), leaving their memory and the words as they
    /// were: the value a note starts its wave or start point with.
    float noteOnValue(float start, K7Rand15& random);
    /// The same for the amplitude factor starting at 1.
    float noteOnLevel(K7Rand15& random);

private:
    void enterExpStage(PlexaExpEnvelope& envelope, const PlexaEnvelopeValues& values, int stage, bool amplitude);
    void setModulationBases();
    void runRoutes(K7Rand15& random);
    float evaluateOnce(int word, float start, K7Rand15& random);
};

/// An entry of the active voice list: which voice, on which element slot, for
/// which note. The list is sorted by element slot; the entries past the
/// active count hold the free voice indexes.
struct PlexaActiveVoice
{
    uint8_t voice = 0;
    uint8_t elementSlot = 0;
    uint8_t note = 0;
    /// 0 released; otherwise the key is still held or sustained.
    uint8_t keyDown = 0;
    int32_t muteGroup = 0;
    int32_t retrigger = 0;
};
static_assert(sizeof(PlexaActiveVoice) == 12, "the active list is a packed array of small records");
