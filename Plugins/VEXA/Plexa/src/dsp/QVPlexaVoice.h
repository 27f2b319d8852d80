#pragma once
// One sounding note of one element, and the engine's list of active voices.
//
// The engine owns 64 voice records for its whole life. A note starts a voice
// on an element slot (QVPlexa::startVoice fills the record from the element,
// the note and the engine's performance state); while it is in the active
// list the engine calls its render routine once per block, and it leaves the
// list once its release has faded.
//
// Every render routine shares one frame: the start delay, the refresh from
// the element when the element changed, a control tick every 32 frames, the
// source sample, the resonant filter and the panned, ramped output. The
// routine is chosen by the render code (renderRoutine): the element kind
// gives it, an Analog element picks one of four by its oscillator set and
// filter, codes without a routine render nothing.
//
// The control tick: the modulation (updateModulation: LFO 3, the three
// envelopes, the glide, the modulation words set to their bases and the
// routes run over them), then the words turned into the phase increment,
// the filter coefficients (with the resonance limiter) and the output gains,
// which ramp linearly to their new values over the next 32 frames; then the
// renderer's own per-tick work.
//
// Audio thread only.

#include "PlexaLfo.h"
#include "PlexaModRoute.h"

#include "K7Dsp/BlepBuffer.h"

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

/// One channel of the state-variable filter: the first stage's low, band and
/// (negated) high taps and its previous input, the second stage's low and
/// band.
struct PlexaFilterChain
{
    float low = 0.0f;
    float band = 0.0f;
    float high = 0.0f;
    float previous = 0.0f;
    float low2 = 0.0f;
    float band2 = 0.0f;
};

/// The voice's filter: the state-variable filter of two stages (or, for the
/// Analog element's ladder option, four one-pole stages) and the words the
/// control tick computes for it.
struct PlexaVoiceFilter
{
    /// Band coefficient, cutoff coefficient, second-stage coefficient,
    /// damping.
    float f1 = 0.0f;
    float f = 0.0f;
    float g = 0.0f;
    float d = 1.0f;
    /// The cutoff coefficient of the tick before an audio-rate cutoff
    /// modulation moves it, and the most it may become.
    float baseF = 0.0f;
    float limit = 1.0f;
    /// The ladder's stage coefficient (and 1 - 2 × it) and feedback gain.
    float ladderCoefficient = 0.0f;
    float ladderKeep = 1.0f;
    float ladderResonance = 0.0f;
    /// The second stage's cutoff relative to the first's.
    float stageRatio = 0.63f;
    /// Where the resonance limiter pulls the damping when the cutoff passes
    /// the stable range.
    float limitTarget = 0.77f;
    bool bandFollowsCutoff = true;
    /// Whether the output listens to the second stage.
    bool secondStage = false;
    /// Output = 2 × input − tap (the first stage's low tap is twice its
    /// input at DC).
    bool invert = false;
    /// The limiter's smoothed energy of the first stage.
    float energy = 0.0f;
    PlexaFilterChain chain[2];
    /// The ladder's four stages and the previous input of each.
    float ladder[4] = {};
    float ladderInput[4] = {};
    /// The output as weights of the words it is read from: the input, the
    /// first stage's low, band and high taps, the second stage's low and
    /// band (the tap the filter type chooses, or 2 × input − tap for the
    /// inverting types; 2 × input for "Off"). Weights rather than a pointer
    /// to the tap: the filter's words then stay in registers through a run
    /// of frames.
    float dryWeight = 2.0f;
    float tapWeight[5] = {};
    /// The ladder stage heard (0, 1 or 3); the render routine picks its
    /// loop by it.
    int ladderStage = 3;
};

/// The tonewheel organ: three read positions into the drawbar set's table
/// (main, fifth, third), nine drawbars with their lanes, percussion and key
/// click.
struct PlexaDrawbarState
{
    /// The drawbar set's block: 32-bit words, of which 1 is a tuning (float,
    /// natural-log pitch), 4..15 the start and 16..27 the length of each
    /// semitone's table (16-bit elements from the block's start, whole
    /// frames); the tables follow. A table loops over its length and holds
    /// one more frame past it (the next frame of the last one).
    static constexpr int TuningWord = 1;
    static constexpr int StartWord = 4;
    static constexpr int LengthWord = 16;
    static constexpr int HeaderBytes = 28 * 4;
    static constexpr int Lanes = 8;
    /// Below this a table cannot hold its tonewheels' cycles.
    static constexpr int MinimumLength = 64;

    /// The set's block, read as 16-bit samples (little-endian), eight lanes
    /// per frame (eight octaves of one semitone).
    const uint8_t* samples = nullptr;
    int32_t position[3] = {};
    int32_t end[3] = {};
    int32_t length[3] = {};
    /// Which position each drawbar (lane order) reads, and its offset from
    /// that position in elements (lanes past the frame fold back).
    uint8_t source[9] = {};
    int32_t lane[9] = {};
    /// 16.16 fraction between two frames and its step per sample.
    uint32_t fraction = 0;
    uint32_t step = 0;
    /// Sounding and target weights (drawbar weight units), and the drawbar
    /// whose weight glides now.
    int32_t weight[9] = {};
    int32_t target[9] = {};
    int glide = 0;
    /// Percussion level (weight units; added to the 4' or 2 2/3' drawbar),
    /// its decay factor per tick and which harmonic it is on (0 second, 1
    /// third).
    float percussion = 0.0f;
    float percussionDecay = 1.0f;
    int percussionHarmonic = 0;
    /// Sample value × weight to output.
    float gain = 0.0f;
    /// Key click: samples left, smoothed noise, its coefficient and depth.
    int clickCounter = 0;
    float click = 0.0f;
    float clickCoefficient = 0.0f;
    float clickDepth = 0.0f;
};

/// The wavetable reader and its second oscillator.
struct PlexaWavetableState
{
    /// The wavetable's block: 64 waves from byte 16456 on, each as its seven
    /// levels of resolution one after the other (257, 129, 65, 33, 17, 9 and
    /// 5 points of 16 bits; the last point of a level repeats its first).
    static constexpr int DataOffset = 16456;
    static constexpr int WaveCount = 64;
    static constexpr int LevelCount = 7;
    static constexpr int WaveStride = 515;
    static constexpr int BlockSize = DataOffset + WaveCount * WaveStride * 2;
    /// Phase units of one cycle at level 0: 256 points of 15 fractional
    /// bits.
    static constexpr uint32_t Cycle = 1u << 23;
    /// The fastest step: half a cycle per sample.
    static constexpr uint32_t MaxIncrement = 0x400000;

    /// 64 waves at their levels of resolution (16-bit, little-endian); null
    /// reads nothing.
    const uint8_t* waves = nullptr;
    /// Phase units per cycle: 2^23 with a wavetable, 0 without.
    float scale = 0.0f;
    /// Position in the wave (15 fractional bits below the point index, at
    /// the resolution of level 0) and its step per sample.
    uint32_t phase = 0;
    uint32_t increment = 0;
    int level = 0;
    int wave = 0;
    /// The wave's points are XOR-ed with it (the aliasing setting).
    uint16_t xorWord = 0;
    /// The element's first-oscillator ratio.
    float ratio = 1.0f;
    /// The second oscillator: phase -0.5..0.5, its sign-alternating level,
    /// shape, output scale and mix.
    float phase2 = 0.0f;
    float sign2 = 1.0f;
    int mode = 0;
    float modeGain = 0.5f;
    float mix = 0.0f;
};

/// Two phase-modulating operators on a carrier.
struct PlexaFmState
{
    /// 23-bit modulator phases, their steps per sample, and each operator's
    /// frequency factor (ratio × 2^22, per unit of the voice's increment).
    uint32_t phase[2] = {};
    int32_t increment[2] = {};
    float factor[2] = {};
    /// Carrier phase -1..1, fixed carrier step (negative: follows the note).
    float carrier = 0.0f;
    float fixedIncrement = -1.0f;
    /// Modulation index of the tick.
    float index = 0.0f;
    float feedback = 0.0f;
    float depth[2] = {};
    float depthTarget = 0.0f;
    float smoothing = 1.0f;
};

/// One slave oscillator of the analog set.
struct PlexaAnalogSlave
{
    int mode = 0;
    /// Phase 0..1 and the increment it runs with (latched at each cycle).
    float phase = 0.0f;
    float increment = 0.0f;
    float latched = 0.0f;
    /// The element's frequency ratio and the mixing level.
    float ratio = 1.0f;
    float level = 0.0f;
    /// Sync ratio (mode 1) or pulse width (mode 2) of the tick.
    float shape = 1.0f;
    /// Square modes: whether the wave stands in its upper half.
    bool high = true;
    /// Saw Unison: six sub-phases.
    float sub[6] = {};
    /// Per-frame slope of the integrated wave (negative for saws).
    float slope = 0.0f;
};

/// A Sample element's source: the block it reads, where, its end and loop,
/// and the interpolation and adaptive-delta decoder words per channel.
/// Positions count elements (one channel's sample or code) from the first
/// sample of the block.
struct PlexaSampleState
{
    const uint8_t* samples = nullptr;
    /// The block itself, for the adaptive-delta restart table.
    const uint8_t* block = nullptr;
    int32_t position = 0;
    int32_t end = 0;
    int32_t loopLength = 0;
    /// Looped 16-bit: where the loop wraps (elements) and the fraction of a
    /// sample it wraps early.
    int32_t loopEnd = 0;
    float loopFraction = 0.0f;
    /// Natural-log pitch added to the base at every wrap.
    float loopPitchStep = 0.0f;
    /// Fraction between the current and the next sample; its step is the
    /// voice's increment.
    float phase = 0.0f;
    float value[2] = {0.0f, 0.0f};
    float delta[2] = {0.0f, 0.0f};
    int32_t shift[2] = {0, 0};
};

/// The analog oscillators: a master (the element's third oscillator) and
/// one or two slaves, built from band-limited steps summed by leaky
/// integrators. The steps' rings are the voice's (analogSteps), apart from
/// these words, which a run of frames keeps in registers.
struct PlexaAnalogState
{
    int masterWave = 0;
    float masterPhase = 0.0f;
    float masterLatched = 0.0f;
    int masterHalf = 0;
    float masterLevel = 0.0f;
    /// Per-frame slope of the master's wave.
    float masterSlope = 0.0f;
    bool masterMuted = false;
    /// Master and slave integrators and their leaks.
    float integrator[2] = {};
    float leak[2] = {1.0f, 1.0f};
    float highpass = 1.0f;
    int slaveCount = 1;
    PlexaAnalogSlave slave[2];
    float minimumPulseWidth = 0.001f;
    float noise = 0.0f;
    float filterModulation = 0.0f;
    float filterDistortion = 0.0f;
    /// Slave mode 6 reads the element's wavetable.
    PlexaWavetableState table;
};

class QVPlexaVoice
{
public:
    /// Adds `frames` interleaved stereo frames of this voice into `mix`.
    using Render = void (*)(QVPlexaVoice& voice, float* mix, int frames, void* context);

    static constexpr int RouteCount = 16;
    /// Frames from one control tick to the next.
    static constexpr int TickFrames = 32;
    static constexpr int FirstRenderCode = -4;
    static constexpr int LastRenderCode = 24;

    /// The envelopes envelopeStage addresses.
    enum Envelope : int { ModEnvelope = 1, FilterEnvelope = 3, AmpEnvelope = 4 };
    /// Stages of the filter and amplitude envelopes. Restart runs the attack
    /// again from the current value.
    enum Stage : int { Restart = -1, Attack = 0, Decay = 1, Sustain = 2, Release = 4, SecondRelease = 5 };
    /// The amplitude envelope's end flag.
    enum End : int { Running = 0, Released = 1, Faded = 2 };
    /// Render codes by the source they play.
    enum RenderCode : int {
        AnalogFullLadder = -4,
        AnalogFull = -3,
        AnalogLadder = -2,
        Drawbar = 1,
        SampleAdpcm = 2,
        Wavetable = 3,
        Fm = 4,
        Analog = 5,
        FirstSampleFormat = 16,
    };
    /// Filter types (the element's "Mode").
    enum FilterType : int {
        FilterOff = 0,
        Low24 = 1,
        Low12 = 2,
        Band18 = 3,
        Band12 = 4,
        High12 = 5,
        PeakEq = 6,
        Presence = 7,
        Damper = 8,
    };

    /// The routine of a render code; null for codes that render nothing
    /// (Effect elements, free voices, Model elements, unknown codes).
    static Render renderRoutine(int renderCode);

    // -- Dispatch --------------------------------------------------------------------

    /// The routine the voice renders with and its context; a voice without
    /// one renders nothing.
    Render render = nullptr;
    void* renderContext = nullptr;
    int renderCode = 0;
    /// The content data the voice plays (type, ECO flag, bank, program as in
    /// QVH::queueForUnload); 0 for none.
    uint32_t contentCode = 0;
    /// Frames still to wait before the voice sounds; negative: it waits for
    /// its note-off.
    int startDelay = 0;
    /// Frames left until the next control tick (0: the next frame ticks).
    int controlCounter = 0;
    /// Sample sources: elements advanced per source sample, 0 once a
    /// one-shot source has ended.
    int sourceStep = 0;

    /// Whether the render code is one that plays sample data.
    bool playsSample() const { return renderCode == SampleAdpcm || renderCode >= FirstSampleFormat; }

    // -- Note --------------------------------------------------------------------------

    /// The element the voice plays; its values drive everything.
    const QVPlexaElement* element = nullptr;
    /// The element's change count the voice last read.
    uint32_t elementChangesSeen = 0;
    /// The engine's random numbers.
    K7Rand15* generator = nullptr;
    /// The engine's event count when the voice started or was released.
    uint32_t age = 0;
    int velocityValue = 0;
    int unisonIndex = 0;
    float gain = 0.0f;

    // -- Pitch and phase ------------------------------------------------------------

    /// Natural-log frequency of the source at pitch 0: increment =
    /// exp(base + pitch), at most maxIncrement.
    float baseLogFrequency = 0.0f;
    float maxIncrement = 1.0f;
    float increment = 0.0f;
    /// A 16-bit noise word in the low half of a float's bits: read as a
    /// float it lies in 128..129 (or 64..64.5).
    uint32_t noise = 0;

    // -- Filter and output ---------------------------------------------------------

    PlexaVoiceFilter filter;
    /// Element level × the per-note level factor; the note's own factors.
    float level = 0.0f;
    float levelFactor = 1.0f;
    float panOffset = 0.0f;
    float oscillatorAOffset = 0.0f;
    float resonanceOffset = 0.0f;
    /// The cutoff's key tracking (exp(pitch × keytrack + cutoff)).
    float cutoffKeytrack = 1.0f;
    /// The output's amplitude after the envelope, level and modulation.
    float amplitude = 0.0f;
    /// Left and right gains and their steps per frame.
    float outputGain[2] = {0.0f, 0.0f};
    float outputSlope[2] = {0.0f, 0.0f};

    // -- Sources -------------------------------------------------------------------

    PlexaDrawbarState drawbar;
    PlexaWavetableState wavetable;
    PlexaFmState fm;
    PlexaAnalogState analog;
    PlexaSampleState sample;
    /// The analog oscillators' band-limited steps: the master's, then each
    /// slave's.
    BlepBuffer analogSteps[3];

    // -- Modulation ----------------------------------------------------------------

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

    /// Whether the voice's release has run out (the engine then removes it).
    bool finished() const;

    /// Enters `stage` of envelope 1, 3 or 4 (the modulation envelope's
    /// stages 0..4 run through its levels; see Stage for the others).
    void envelopeStage(int envelope, int stage);
    /// The amplitude envelope's release at the element's mute fade time; the
    /// end flag becomes Faded.
    void muteFade();
    /// The amplitude envelope holds where it stands (a sustain pedal that
    /// catches a released voice).
    void holdAmplitude();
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

    /// Re-reads the element's values: everything at once but the cutoff and
    /// the filter-envelope amount, which glide there over 100 ticks.
    void refreshFromElement();
    /// The control tick (the modulation, then pitch, filter and gains);
    /// the render routines call it every 32 frames.
    void controlTick();
    /// The drawbar voice's copy of the element's drawbar settings.
    void drawbarTick();
    /// Sets the filter's taps, inversion, limiter target and band rule for
    /// a filter type.
    void selectFilter(int filterType, bool ladder);

    // The render routines of the oscillator kinds.
    static void renderDrawbar(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderWavetable(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderFm(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderAnalog(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderAnalogLadder(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderAnalogFull(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderAnalogFullLadder(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderSampleAdpcm(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderSamplePcm16(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderSampleFloat(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderSampleAdpcmStereo(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderSamplePcm16Stereo(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderSampleFloatStereo(QVPlexaVoice& voice, float* mix, int frames, void* context);
    static void renderSampleLooped(QVPlexaVoice& voice, float* mix, int frames, void* context);

private:
    void enterExpStage(PlexaExpEnvelope& envelope, const PlexaEnvelopeValues& values, int stage, bool amplitude);
    void setModulationBases();
    void runRoutes(K7Rand15& random);
    float evaluateOnce(int word, float start, K7Rand15& random);
    void updateFilter(float pitch);
    void updateGains();
};

/// An entry of the active voice list: which voice, on which element slot, for
/// which key. The list is sorted by element slot; the entries past the
/// active count hold the free voice indexes.
struct PlexaActiveVoice
{
    /// Held: the key is down; Sustained: only the sustain pedal holds the
    /// voice; Released: neither.
    enum KeyState : uint8_t { Released = 0, Held = 1, Sustained = 2 };

    uint8_t voice = 0;
    uint8_t elementSlot = 0;
    /// The key the voice plays now and the note it started on.
    uint8_t key = 0;
    uint8_t startNote = 0;
    uint8_t state = Released;
    uint8_t padding[3] = {};
    int32_t muteGroup = 0;
    /// Frames a stolen voice's successor waits while the victim fades.
    int32_t retrigger = 0;
};
static_assert(sizeof(PlexaActiveVoice) == 16, "the active list is a packed array of small records");
