#pragma once
// One element slot of the engine: slots 0 to 63 are the patch's elements,
// 64 to 67 its four effect slots. An element has a kind (Effect, Drawbar,
// Sample, Wavetable, FM, Analog, Model; 7..15 store values and play
// nothing), 256 raw parameters (normalised 0..1, what the patch stores and
// the texts show) and the values derived from them that the engine reads at
// note-on and the voices while they sound (values()).
//
// Parameters: 0..16 and 49..171 are common to every kind; 17..48 mean what
// the kind gives them (one table of 32 slots per kind); 172..251 are the 16
// modulation-route rows, five columns each. Two knob inputs (fed by the
// patch's knobs) reach up to four parameters through the knob routes: a
// routed parameter is derived from its raw value plus the routes'
// contributions.
//
// What an element holds: an Effect element its effect, a Sample element a
// sample entry, Drawbar, Wavetable and Analog elements a second entry (a
// drawbar set or a wavetable). Acquiring them allocates, so it is the main
// thread's: prepareParameter works out, from the raw values, what the
// element should hold, acquires or builds it and hands it to the audio
// thread as a swap (PlexaHandover.h); what it replaces is released once no
// voice plays it (content) or disposed of by the content (effects). The
// audio thread never acquires anything itself; where it moved a parameter
// that needs it, it asks the main thread through the engine.
//
// Threads: raw values may be read and stored on any thread (single atomic
// floats); setParameter, applyParameter, the note test and everything
// derived are the audio thread's; names, texts and prepareParameter are the
// main thread's.

#include "PlexaElementValues.h"
#include "PlexaModRoute.h"
#include "QVH.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

class FX;
class QVPlexa;
class QVPlexaContent;
struct QVPlexaData;

class QVPlexaElement : public QVH
{
public:
    static constexpr int ParameterCount = 256;
    static constexpr int NameSize = 32;
    static constexpr int KnobRouteCount = 4;
    static constexpr int RouteRowCount = 16;
    /// The effect code of "no effect"; content codes use 0 for nothing.
    static constexpr int NoEffect = 128;
    /// Natural-log frequency of ten octaves' worth of a cutoff parameter
    /// (0.1 of the value is an octave): 10 ln 2.
    static constexpr float CutoffSpan = 6.931472f;

    enum class Kind : int { Effect = 0, Drawbar = 1, Sample = 2, Wavetable = 3, FM = 4, Analog = 5, Model = 6 };

    /// Parameter indexes the engine and the element address by meaning.
    enum Parameter : int {
        Mute = 0,
        ElementType = 1,
        ReceiveControllers = 2,
        EcoMode = 3,
        KnobMode1 = 4,
        KnobMode2 = 5,
        KnobDest1 = 6,
        KnobDepth1 = 7,
        KnobInput1 = 14,
        KnobInput2 = 15,
        /// The null knob target.
        NoTarget = 16,
        FirstKindSlot = 17,
        /// Sample kind: the role that picks the sample.
        SampleRole = 17,
        /// The kind's bank (Drawbar, Sample, Wavetable).
        KindBank = 18,
        /// The kind's data selector (effect code, sample, wavetable); 1.0
        /// releases what it holds.
        KindData = 19,
        /// Effect kind: where the element's mix goes besides the patch mix.
        AuxOut = 20,
        /// Sample kind: drum selection or formant, moved by the "Wave" knob.
        SampleShift = 22,
        /// Rotary-speaker speeds of a single-element patch's knob 2.
        RotaryFast = 23,
        RotarySlow = 26,
        /// Effect kind: the effect's twelve parameters.
        FirstEffectParameter = 25,
        /// Analog kind: the wavetable entry.
        AnalogWavetable = 34,
        LastKindSlot = 48,
        KeyLow = 49,
        KeyHigh = 50,
        KeyFade = 51,
        VelocityLow = 52,
        VelocityHigh = 53,
        VelocityFade = 54,
        MonoMode = 57,
        Octave = 70,
        Semitones = 71,
        Cents = 72,
        StartPoint = 67,
        GlideTime = 78,
        LfoRate = 87,
        Wave = 98,
        FilterType = 103,
        Resonance = 104,
        Cutoff = 106,
        FilterEnvelope = 110,
        FilterAttack = 111,
        FilterDecay = 112,
        FilterSustain = 113,
        FilterRelease = 115,
        FilterVelocityToDecay = 119,
        FilterKeytrack = 120,
        FilterVelocityToRelease = 121,
        FilterReleaseKeytrack = 122,
        Attack = 126,
        Decay = 127,
        Sustain = 128,
        Release = 130,
        DecayKeytrack = 135,
        ReleaseKeytrack = 137,
        OutputLevel = 139,
        KnobSource1 = 145,
        KnobSource2 = 146,
        SampleContentKind = 152,
        FirstRouteParameter = 172,
        LastRouteParameter = 251,
    };

    /// Route-row columns (parameter 172 + 5 × row + column).
    enum RouteColumn : int { RouteSource = 0, RouteMod = 1, RouteParam = 2, RouteDest = 3, RouteDepth = 4 };

    /// What the engine tells the note test about a note (alternation flags).
    enum NoteFlag : int {
        /// The patch's note parity bit.
        PatchNoteOdd = 1,
        ModWheelUp = 2,
        SustainDown = 4,
        /// The arpeggiator played the note.
        FromArpeggiator = 8,
    };

    /// prepareParameter's index for "the effect was built for another rate".
    static constexpr int EffectRateChanged = -1;

    /// `slot`: 0..67, the element's place in the engine.
    QVPlexaElement(QVPlexaContent* content, QVPlexa* engine, float* context, int outputPairs, int slot);
    /// Main thread, no audio running: gives back what the element holds.
    ~QVPlexaElement() override;
    QVPlexaElement(const QVPlexaElement&) = delete;
    QVPlexaElement& operator=(const QVPlexaElement&) = delete;

    // -- Any thread ----------------------------------------------------------------

    float raw(int index) const { return m_raw[index].load(std::memory_order_relaxed); }
    void storeRaw(int index, float value) { m_raw[index].store(value, std::memory_order_relaxed); }
    /// The knob (1 to 6) feeding knob input 1 or 2, from the raw sources; 0
    /// for none.
    int knobSource(int input) const;

    // -- Audio thread ----------------------------------------------------------------

    /// Stores and applies one parameter.
    void setParameter(int index, float value);
    /// Applies the stored raw value of `index` again.
    void applyParameter(int index);
    /// Rates, every parameter again, the effect's tempo and rate.
    void setSampleRate(float rate);
    /// The patch's mono-mode override (0..4); Mono Mode is applied again.
    void setMonoOverride(int mode);
    /// Tempo for the element's effect.
    void setTempo(double tempo, double beatsPerSample);
    /// Runs the element's effect in place on `frames` interleaved stereo
    /// frames; `silent` says whether the mix is silence, before and after.
    /// An element without effect leaves the mix alone. Answers whether the
    /// effect still runs its tail (FX::ringing).
    bool processEffect(float* mix, int frames, double position, uint8_t& silent);
    /// Whether and how strongly the element plays `note` (already
    /// transposed) at `velocity`: 0 for not at all, else key weight ×
    /// velocity weight (key weight × 10000 for a legato note). `flags` are
    /// NoteFlags; `firstCall` is false when the engine asks again for the
    /// next zone of a multi-zone sample.
    int32_t noteWeight(int note, int velocity, int flags, bool legato, bool firstCall);
    /// Whether a note may play more than one zone of the element's sample
    /// data (a Sample element over a multi-zone table): the engine then asks
    /// noteWeight again after each voice it starts.
    bool multiZone() const;

    /// 0 to 15; kinds above Model are stored but play nothing.
    Kind kind() const { return Kind(m_kindNumber); }
    int kindNumber() const { return m_kindNumber; }
    bool muted() const { return m_muted; }
    /// Muted, or too quiet to start notes.
    bool silent() const { return m_silent; }
    bool receivesControllers() const { return m_receivesControllers; }
    /// The effective alternate (reduced) data switch.
    bool eco() const { return m_eco; }
    /// Effect kind: 0 off, 1 split, n >= 2 the output n - 2 above the main
    /// pair.
    int auxOut() const { return m_values.effect.auxOut; }
    int monoOverride() const { return m_monoOverride; }
    const PlexaElementValues& values() const { return m_values; }
    /// The output level with the patch's expression.
    float effectiveLevel() const;
    float sampleRate() const { return m_sampleRate; }
    /// Natural-log frequency of middle C relative to the rate.
    float logFrequencyBase() const { return m_logFrequencyBase; }
    /// Seconds per control tick (32 frames).
    float tickPeriod() const { return m_tickPeriod; }
    /// How the tempo stretches the envelope times: 1 + (120 / tempo - 1) ×
    /// "Tempo to Env Rates".
    float tempoScale() const;
    /// The patch tempo in beats per minute.
    float tempo() const;
    /// The raw values of the kind slots that only the voices read (FM
    /// "Vel->Decay", Analog "Osc3 Mute").
    float kindRaw(int slot) const { return raw(FirstKindSlot + slot); }
    int16_t keyWeight(int key) const { return m_keyWeight[key & 127]; }
    int16_t velocityWeight(int velocity) const { return m_velocityWeight[velocity & 127]; }
    /// Knob input 1 or 2 (0, 1) after its mode; the targets of the four knob
    /// routes (16: none); the routes that target parameter `index`.
    float knobInput(int input) const { return m_knobInput[input]; }
    int knobTarget(int route) const { return m_knobTarget[route]; }
    uint8_t knobRouting(int index) const { return m_knobRouting[index]; }
    int noteCount() const { return m_noteCount; }
    bool drum() const { return m_drum.load(std::memory_order_relaxed); }

    /// The element's data: what the note test last chose (a user sample, or
    /// the drawbar set or wavetable); the zone record it found for a sample
    /// (null otherwise).
    const QVPlexaData* data() const { return m_data; }
    const uint8_t* zoneRecord() const;
    /// The content code of what a voice of this element plays (type, ECO
    /// flag, bank, entry as in QVH::queueForUnload); 0 for none.
    uint32_t contentCode() const;
    FX* effect() const { return m_effect.get(); }
    int effectCode() const { return m_effectCode; }

    /// Route row `row` as set and compiled; the rows in use (1 + the last
    /// row naming a source or function); the number of routing changes so
    /// far and the count at which `row` last changed.
    const PlexaRouteRow& routeRow(int row) const { return m_rows[row]; }
    int routeCount() const { return m_routeCount; }
    uint32_t routingChanges() const { return m_routingChanges; }
    uint32_t rowChanged(int row) const { return m_rowChanged[row]; }

    // -- Main thread -------------------------------------------------------------------

    const char* name() const { return m_name; }
    /// Copies `text`, cut to 31 bytes.
    void setName(const char* text);
    /// The name of parameter `index` under the element's kind; "" for one
    /// without a name.
    void parameterName(int index, char* out, size_t size) const;
    /// The display text of raw value `x` of parameter `index`.
    void parameterText(int index, float x, char* out, size_t size) const;
    /// What a new raw value of `index` needs from the main thread: a kind
    /// change releases the old kind's data selector; the content entries and
    /// the effect the raw values now select are acquired or built and
    /// handed over. EffectRateChanged rebuilds the effect.
    void prepareParameter(int index);
    /// Acquires and builds what the raw values (and the engine's globals)
    /// select now and hands over what changed.
    /// With `reacquire`, entries are taken again even under the same code
    /// (the content changed under them).
    void prepareHoldings(bool rebuildEffect = false, bool reacquire = false);
    /// Whether a change of parameter `index` can change what the element
    /// holds.
    static bool selectsHoldings(int index);
    /// The entry a Sample element plays for its role (0..15), its "Wave"
    /// entry and the patch's sample set (quality × 6 + mode): roles 1..8
    /// pick one of four entries of the set's quality, or none (128), by the
    /// set's mode.
    static int sampleEntry(int role, int wave, int sampleSet);
    /// The entry sampleEntry gives for the raw values and the patch's
    /// sample set now (128: none).
    int mainSampleEntry() const;

private:
    struct ContentSwap;
    struct EffectSwap;
    /// What the audio side reads of the content the element holds.
    struct ContentBinding
    {
        uint32_t sampleCode = 0;
        const std::atomic<const QVPlexaData*>* sampleSlot = nullptr;
        uint32_t secondCode = 0;
        const std::atomic<const QVPlexaData*>* secondSlot = nullptr;
        /// The sample bank's name has '2' as its seventh character: its
        /// velocity layers split at other velocities.
        bool secondSplit = false;
    };

    // Audio thread.
    float applyKnobRoutes(int index, float x) const;
    float withControllerOffsets(int destination, float x) const;
    void applyCommon(int index, float x);
    void applyKind(int index, float x);
    void applyRouteColumn(int index, float x);
    void applyKnobInput(int input);
    void applyKnobDestination(int route, float x);
    void applyMonoMode(float x);
    void changeKind(int kind);
    void updateSilent();
    void updatePitchOffset();
    /// The oscillator fields the Wavetable and Analog kinds share, by the
    /// Wavetable slot.
    void applyOscillator(int slot, float x);
    void updateOscillatorRatio(float x, bool cents, bool second);
    void count() { ++m_values.changes; }
    void markStructureChanged();
    /// The Sample kind's part of the note test: finds the zone and its
    /// sample for the note; false when there is none.
    bool findSample(int note, int velocity);
    int velocitySplit(int velocity) const;

    // Main thread.
    void kindSlotName(int index, char* out, size_t size) const;
    void kindSlotText(int index, float x, char* out, size_t size) const;
    void routeName(int index, char* out, size_t size) const;
    void routeText(int index, float x, char* out, size_t size) const;
    void effectParameterText(int parameter, float x, char* out, size_t size) const;
    bool mainEco() const;
    /// Whether the sample bank of `code` splits its layers the second way.
    bool secondSplitBank(uint32_t code) const;
    std::unique_ptr<FX> buildEffect(int code, bool forAudio) const;

    QVPlexaContent* m_content;
    QVPlexa* m_engine;
    float* m_context;
    int m_slot;

    std::atomic<float> m_raw[ParameterCount];

    // Audio thread.
    float m_sampleRate = 44100.0f;
    float m_invRate = 1.0f / 44100.0f;
    float m_tickPeriod = 32.0f / 44100.0f;
    float m_ticksPerSecond = 44100.0f / 32.0f;
    float m_logFrequencyBase = 0.0f;
    int m_kindNumber = 0;
    bool m_muted = true;
    bool m_silent = true;
    bool m_receivesControllers = true;
    bool m_eco = false;
    int m_monoOverride = 0;
    PlexaElementValues m_values;
    uint8_t m_knobRouting[ParameterCount] = {};
    int m_knobTarget[KnobRouteCount] = {NoTarget, NoTarget, NoTarget, NoTarget};
    float m_knobInput[2] = {0.0f, 0.0f};
    int16_t m_keyWeight[128] = {};
    int16_t m_velocityWeight[128] = {};
    /// The raw low, high and fade each table was built from (not a number:
    /// none yet): every parameter applied again, for a patch or a rate,
    /// leaves most tables as they are.
    static constexpr float NoRange = std::numeric_limits<float>::quiet_NaN();
    float m_keyRange[3] = {NoRange, NoRange, NoRange};
    float m_velocityRange[3] = {NoRange, NoRange, NoRange};
    int m_noteCount = 0;
    /// The zone record the note test stands at (-1: none yet).
    int m_zone = -1;
    const QVPlexaData* m_data = nullptr;
    std::atomic<bool> m_drum{false};
    PlexaRouteRow m_rows[RouteRowCount];
    int m_routeCount = 0;
    uint32_t m_routingChanges = 0;
    uint32_t m_rowChanged[RouteRowCount] = {};
    ContentBinding m_binding;
    std::unique_ptr<FX> m_effect;
    int m_effectCode = NoEffect;

    // Main thread: what the element holds, as the main thread arranged it.
    int m_heldKind = 0;
    ContentBinding m_held;
    int m_heldEffectCode = NoEffect;
    /// An effect of the held code the audio thread never sees: names and
    /// texts come from it.
    std::unique_ptr<FX> m_display;
    char m_name[NameSize] = {};
};
