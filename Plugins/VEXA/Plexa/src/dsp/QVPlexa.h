#pragma once
// The synth engine: one per Plexa DSP object. It holds the patch (252
// global parameters, 64 elements, 4 effect slots, names and texts, the
// controller map), 64 voices, the arpeggiator, and renders stereo audio
// block by block.
//
// Parameters are addressed by group: 0 the globals, 1 to 64 the patch's
// elements (element slot = group - 1), 65 to 68 the effect slots (element
// slots 64 to 67). Values are normalised 0..1 on every crossing.
//
// Threads. The main thread (the DSP object's user-interface calls) and the
// audio thread meet here, and the main thread never writes what the render
// reads (see PlexaHandover.h): setParameter stores the raw value and posts
// the change, anything that allocates is built on the main thread and
// published as a swap, and the audio thread takes both at the start of each
// block. What the audio thread publishes back (the content codes its voices
// play, the commands it has applied) is read by processUnloadQueue. The
// audio thread never allocates, frees, locks or waits, except in
// setSampleRate, which a format change runs.
//
// Phrases are the main thread's: it keeps the blocks (a patch's, the one a
// phrase global loads), selects and releases them. A select stores the
// knob, arpeggiator and step globals the block carries as raw values and
// publishes one swap that has the audio thread derive them all in the same
// block, with the block's events for the arpeggiator; the audio thread never
// writes a global from a phrase, so the main thread reads the knobs a
// phrase set at once (the DSP object's knob states follow at its idle).

#include "PlexaFX.h"
#include "PlexaGlobalState.h"
#include "PlexaHandover.h"
#include "QVH.h"
#include "QVPlexaArpeggiator.h"
#include "QVPlexaVoice.h"

#include "K7Base/k7Random.h"

#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class QVPlexaContent;
class QVPlexaElement;
struct PlexaPatch;

class QVPlexa : public QVH
{
public:
    static constexpr int GlobalCount = PlexaGlobal::Count;
    static constexpr int ElementCount = 64;
    static constexpr int EffectSlotCount = 4;
    static constexpr int ElementSlotCount = ElementCount + EffectSlotCount;
    static constexpr int GroupCount = ElementSlotCount + 1;
    static constexpr int ElementParameterCount = 256;
    static constexpr int VoiceCount = 64;
    static constexpr int ControllerCount = 128;
    static constexpr int PhraseSlotCount = 65;

    /// Name indexes of getName and setName: 0 the patch name, -10 to -7 the
    /// patch texts, -6 to -1 the knob names, 1 to 68 the element names.
    static constexpr int PatchNameSize = 32;
    static constexpr int KnobNameSize = 16;
    static constexpr int PatchTextSizes[4] = {64, 128, 128, 64};

    /// `shared`: an engine whose effect slots this one may use (none here).
    QVPlexa(QVPlexaContent* content, int outputPairs, QVPlexa* shared = nullptr);
    /// Main thread, no audio running.
    ~QVPlexa() override;
    QVPlexa(const QVPlexa&) = delete;
    QVPlexa& operator=(const QVPlexa&) = delete;

    // -- Any thread ----------------------------------------------------------------

    /// The raw value of a parameter; 0 for an unknown group or index.
    float getParameter(int group, int index) const;
    int outputPairs() const { return m_outputPairs; }
    /// The rate, tempo and beats per sample the audio thread took last, for
    /// what the main thread builds (effects).
    float publishedRate() const { return m_publishedRate.load(std::memory_order_relaxed); }
    float publishedTempo() const { return m_publishedTempo.load(std::memory_order_relaxed); }
    float publishedBeatsPerSample() const { return m_publishedBeatsPerSample.load(std::memory_order_relaxed); }
    /// How the elements create effects.
    PlexaEffectFactory effectFactory() const { return m_effectFactory; }

    // -- Main thread -----------------------------------------------------------------

    /// Creates effects with `factory` from now on (createFX by default): set
    /// before any effect is built.
    void setEffectFactory(PlexaEffectFactory factory) { m_effectFactory = factory; }
    /// Clamps the value to 0..1 (NaN to 0), stores it and has the audio
    /// thread apply it at its next block; what the value needs from the
    /// content, or an effect it selects, is prepared here first. Unknown
    /// groups and indexes are ignored.
    void setParameter(int group, int index, float value);
    /// The display text of `value` (a negative value: the current one) into
    /// `out`, cut to `size` and terminated; "" for an unknown parameter.
    void getParameterText(int group, int index, char* out, size_t size, float value = -1.0f) const;
    /// The text `index` selects into `out` (cut to `size`); "" for an
    /// unknown index.
    void getName(int index, char* out, size_t size) const;
    /// Copies `text` into the field `index` selects, cut to the field's size
    /// and terminated; an unknown index is ignored.
    void setName(int index, const char* text);
    /// A MIDI message for the engine, applied at the next block.
    void postMidi(const uint8_t message[3]);
    /// A scale-tuning step, applied at the next block.
    void postScaleTuning(int pitchClass, float cents);
    /// Hands a built swap to the audio thread.
    void publish(std::unique_ptr<PlexaHandover::Swap> swap);
    /// Replaces the patch with the one in `block` (a null block: the empty
    /// patch). The whole block is checked first: false, with the patch
    /// unchanged and one warning, for a block that is not whole.
    bool loadPatch(const QByteArray& block);
    /// Applies a patch checked whole before (plexa::readPatch); null: the
    /// empty patch.
    void applyPatch(const PlexaPatch* patch);
    /// Frees what the audio thread has handed back and prepares what it
    /// asked for.
    void idle();
    /// Makes phrase `index` (0..64) current when its slot holds a block:
    /// the knob globals when the block's flags have bit 0, the arpeggiator
    /// settings and the step table with bit 1, the arpeggiator's events when
    /// the int32 at 500 is not 0. A part the block is too short for is left
    /// out with one warning. Nothing for an empty slot or another index.
    void selectPhrase(int index);
    /// Empties phrase slot `index` (0..63) and lowers the highest phrase
    /// index past empty slots, not below 1. An arpeggiator playing the
    /// slot's events lets them go.
    void releasePhrase(int index);
    /// `block` (its size field first) becomes phrase `index` (0..64) in
    /// place of the slot's, and the highest index rises to it; an empty
    /// block or another index changes nothing.
    void storePhrase(int index, QByteArray block);
    /// The phrase block of slot `index` (its size field first), null for
    /// none.
    const QByteArray* phrase(int index) const;
    int highestPhrase() const { return m_highestPhrase; }
    int currentPhrase() const { return m_currentPhrase; }
    /// Appends a content code whose data voices may still play; it is
    /// released once no voice plays it (processUnloadQueue).
    void queueForUnload(uint32_t code) override;
    /// Main thread, after the content opened a new location: every element
    /// takes its entries again from the new banks (what it held goes back
    /// to the old ones through the unload queue), and the tunings and the
    /// phrase are read again.
    void contentChanged();
    /// Releases the oldest queued code when the audio thread has applied
    /// every change made before it was queued and no voice it publishes
    /// plays it; at most one per call.
    void processUnloadQueue();
    int pendingUnloads() const { return int(m_unloadQueue.size()); }
    /// Nothing the engine was handed waits for the main thread: the content
    /// has loaded (or given up) every entry asked for, and every change is
    /// in the queue that the next block, or a MIDI message before it, takes
    /// whole.
    bool isSettled() const;
    PlexaHandover& handover() { return m_handover; }

    // -- Audio thread ----------------------------------------------------------------

    /// Rate and block size; a rate at or below 0 (or NaN) is refused (false)
    /// and the engine stays silent until a valid one comes. Sizes the buffers.
    bool setSampleRate(float rate, int maxBlockSize);
    /// Tempo, beats per sample, beats per bar, position and bar start in
    /// beats, transport flags (bit 0 playing). A tempo at or below 0 keeps
    /// the previous one.
    void setTransport(double tempo, double beatsPerSample, double beatsPerBar, double position, double barStart,
                      uint32_t flags);
    /// Writes `frames` frames into each output pair's two channels from
    /// index 0 (`offset` is the segment's place in the block and only times
    /// events). Takes the main thread's changes first. An idle engine, and
    /// one not prepared, writes silence; false when the whole block was such
    /// silence.
    bool render(float** outputs, int frames, double position, int offset);
    /// One MIDI message (three bytes; the arpeggiator's note-ons carry a
    /// fourth, a signed pitch offset in semitones). A message from outside
    /// first takes the main thread's changes, as the block's render does:
    /// a note at a block's first frame meets the patch posted before it. `fromArpeggiator` marks
    /// the arpeggiator's own, the only ones whose note byte may name an
    /// internal release (0x80..0xFE). Other messages with a data byte past
    /// 0x7F are dropped (false).
    bool midi(const uint8_t* message, bool fromArpeggiator);
    /// Maps controller 0..127 to the parameter group × 256 + index (-1: the
    /// built-in handling again).
    void mapController(int controller, int key);
    /// The elements the patch plays: slots 0 .. count - 1 (0..64; a patch
    /// load sets it).
    void setElementCount(int count);
    /// Sets a parameter from the audio thread (a controller, the MIDI
    /// filter): stored and applied at once.
    void applyParameter(int group, int index, float value);
    /// Applies the stored raw value of a parameter.
    void applyStoredParameter(int group, int index);
    /// Applies every stored parameter of a group again.
    void reapplyGroup(int group);
    /// Cents of pitch class 0..11 (taken modulo 12); the scale becomes
    /// tuning table A, and sounding voices of that pitch class move at once.
    void setScaleTuning(int pitchClass, float cents);

    /// A list position for a new voice on `elementSlot`: a free voice, or a
    /// stolen one (a soft steal fades the victim and delays the new voice by
    /// 32 frames).
    int allocateVoice(int elementSlot);
    /// Fills the voice at list `position` for `note` (before the patch's
    /// transpose) with a pitch offset of `cents`, at `velocity` (1..127) and
    /// `gain`, on `elementSlot`; `unisonIndex` 1..32 places a unison voice,
    /// 0 none.
    void startVoice(int note, int cents, int velocity, float gain, int elementSlot, int position, int unisonIndex);
    /// Moves the sounding voice at `position` to `note`; `mode` 0 restarts
    /// everything, 1 the modulation, 2 the filter and amplitude envelopes,
    /// 3 the filter envelope, 4 only the pitch.
    void retuneVoice(int note, int cents, int velocity, int position, int mode);
    /// Releases the voice at `position` at once (its mute fade).
    void releaseVoice(int position);
    /// Releases voices by an element's Mute Condition (1 the same note, 2
    /// other elements, 3 all, n >= 4 mute group n).
    void releaseByCondition(int condition, int elementSlot, int note);
    /// The held key a mono element plays (by its mono mode); -1 for none.
    int priorityKey(int elementSlot) const;
    /// Cents of tuning for `note` from tables A and B; `scale2` gets B's
    /// entry over 100 (0 without table B).
    float tuningOffset(int note, float* scale2) const;
    /// Sets the speed of the rotary-speaker effects of the patch.
    void setRotarySpeed(float value);
    /// Starts a voice on an element slot: the next free voice record, reset
    /// and entered into the active list after the voices of the same slot,
    /// with the content code it plays published. Null when every voice plays.
    QVPlexaVoice* activateVoice(int elementSlot, int note, uint32_t contentCode = 0);
    /// The engine's random numbers (every random draw of the synth); seeded
    /// alike, two engines draw alike.
    K7Rand15& random() { return m_random; }
    void seedRandom(uint32_t seed) { m_random.setSeed(seed); }
    /// The word a route with source code `code` reads for `voice` (the
    /// voice's own words, the engine's controllers); the voice's constant 0
    /// for codes without a source.
    const float* routeSource(int code, QVPlexaVoice& voice);
    /// The modulation word of `voice` a route with destination code `code`
    /// writes; a scratch word for codes without one.
    float* routeDestination(int code, QVPlexaVoice& voice);
    /// Binds the element's route rows in use to `voice` (at note-on).
    void bindRoutes(QVPlexaVoice& voice, const QVPlexaElement& element);
    /// Binds again the rows the element changed since the voice looked.
    void rebindChangedRoutes(QVPlexaVoice& voice, const QVPlexaElement& element);
    /// Starts patch LFO 0 or 1 again at its phase setting (a random phase
    /// above 0.9) at the next block.
    void restartGlobalLfo(int lfo);
    /// The block's patch-LFO values: pairs (LFO 1, LFO 2), one per control
    /// tick, which the voices read as they tick.
    const float* controlBuffer() const { return m_controlBuffer.get(); }
    int controlBufferSize() const { return m_controlBufferSize; }

    /// Derived state, for the engine's parts and for tests.
    const PlexaGlobalState& globals() const { return m_globals; }
    const float* context() const { return m_context; }
    QVPlexaArpeggiator& arpeggiator() { return m_arpeggiator; }
    QVPlexaElement& element(int slot) { return *m_elements[slot]; }
    int elementCount() const { return m_elementCount; }
    int activeVoiceCount() const { return m_activeCount; }
    const PlexaActiveVoice& activeVoice(int i) const { return m_active[i]; }
    QVPlexaVoice& voice(int index) { return m_voices[index]; }
    /// Idle: no voice rendered in the last block, no effect rang on, and
    /// the arpeggiator is not running; until the next MIDI message every
    /// block is silence at no cost.
    bool isIdle() const { return m_idle; }
    int heldKeyCount() const { return m_heldCount; }
    /// Held key `i` in arrival order.
    int heldKey(int i) const { return m_heldArrival[i]; }
    uint32_t eventCounter() const { return m_eventCounter; }
    bool sustainDown() const { return m_sustain; }
    /// Pitch bend in semitones and bend plus fine tune in natural-log pitch.
    float bendSemitones() const { return m_bendSemitones; }
    float bendAndTune() const { return m_bendAndTune; }
    int controllerMapping(int controller) const { return m_controllerMap[controller & 127]; }
    float sampleRate() const { return m_sampleRate; }
    /// The output gains the next block ramps from.
    float currentGain(int channel) const { return m_currentGain[channel]; }
    float scaleTuning(int pitchClass) const { return m_scaleTuning[pitchClass % 12]; }

private:
    struct TuningSwap;
    struct PhraseSwap;
    struct PatchSwap;

    static bool validGroupIndex(int group, int index);
    float rawGlobal(int index) const { return m_raw[index].load(std::memory_order_relaxed); }

    // Main thread.
    void prepareGlobal(int index);
    void prepareTuning(int table);
    void preparePhrase();
    /// Has the arpeggiator let go of the events it took from a slot.
    void dropArpeggiatorPhrase();
    void globalText(int index, float x, char* out, size_t size) const;

    // Audio thread.
    void applyGlobal(int index);
    void applyKnob(int knob);
    float computeKnob(int knob);
    void applyDestination(int destination);
    void recomputeKnobs();
    void applyLfoRate(int lfo);
    void reapplyOnElements(int parameter, int firstSlot, int endSlot);
    void loadControllerModel(int model);
    /// False when the engine is idle and rendered nothing.
    bool renderVoices(float** outputs, int at, int frames, double position, int offset);
    /// Runs slot `slot`'s effect on the mix so far; answers whether the
    /// effect sounded (its tail) over a mix that was silent.
    bool closeSlot(int slot, float** outputs, int at, int frames, double position);
    void advanceGlobalLfos(int frames);
    void bindRoute(QVPlexaVoice& voice, const QVPlexaElement& element, int row);
    void removeActive(int entry);
    void publishVoiceCode(int voice, uint32_t code);
    void clearVoices();

    // MIDI (audio thread).
    void noteOn(int note, int velocity, int cents, bool fromArpeggiator);
    /// A note-off: a key 0..127, an internal release of key 256 - byte for
    /// 0x80..0xFE (the held keys stay), or the sustain pedal's release (0xFF).
    void noteOff(int byte);
    /// Whether the element sounds the note (started or retuned voices).
    bool playPoly(int slot, int note, int cents, int velocity, float gain);
    bool playMono(int slot, int note, int cents, int velocity, float gain);
    void releaseHeldVoice(int position);
    /// The normal release of the voice at `position`: its envelopes to their
    /// release stages.
    void releaseEntry(int position);
    void controlChange(int controller, int value);
    void pitchBend(int lsb, int msb);
    void allSoundOff();
    void resetControllers();
    void addHeldKey(int key);
    void removeHeldKey(int key);
    void updateMonoPitch();
    void updateBendAndTune();
    bool otherGatedKeyHeld(int key) const;
    bool soundsOnElement(int slot) const;
    int positionOf(int voice) const;
    /// Takes the first free voice into the list at the end of `slot`'s run.
    int insertFree(int slot, int retrigger);
    /// Moves the entry at `position` to the end of `slot`'s run.
    int moveToRunEnd(int position, int slot);

    // Voice start (audio thread).
    void setupDrawbar(QVPlexaVoice& voice, const QVPlexaElement& element, int note, int velocity);
    void setupWavetable(QVPlexaVoice& voice, const QVPlexaElement& element, float velocity);
    void setupFm(QVPlexaVoice& voice, const QVPlexaElement& element, int note, float velocity);
    void setupAnalog(QVPlexaVoice& voice, const QVPlexaElement& element, float velocity, bool ringing);
    void setupSample(QVPlexaVoice& voice, const QVPlexaElement& element, float key, float velocity);
    float notePitch(const QVPlexaVoice& voice, const QVPlexaElement& element, float key, int cents);
    void startLfo3(QVPlexaVoice& voice, const QVPlexaElement& element);
    void setPeaks(QVPlexaVoice& voice, const QVPlexaElement& element, int velocity);
    void mixStereo(const float* source, int frames, float* left, float* right, bool add, float gainLeft,
                   float gainRight);
    void mixStereoRamp(const float* source, int frames, float* left, float* right, const float* target);

    /// Keeps the render clock odd while the audio thread may read content
    /// (a block, a message from outside); nested scopes count once.
    class ClockScope
    {
    public:
        explicit ClockScope(QVPlexa& engine);
        ~ClockScope();
        ClockScope(const ClockScope&) = delete;
        ClockScope& operator=(const ClockScope&) = delete;

    private:
        QVPlexa& m_engine;
    };

    QVPlexaContent* m_content;
    int m_outputPairs;
    PlexaEffectFactory m_effectFactory;
    PlexaHandover m_handover;

    // Raw parameter values: any thread.
    std::atomic<float> m_raw[256];

    // Audio thread.
    PlexaGlobalState m_globals;
    float m_context[PlexaContext::Size] = {};
    float m_sampleRate = 44100.0f;
    float m_invRate = 1.0f / 44100.0f;
    float m_tickPeriod = 32.0f / 44100.0f;
    float m_smoothingRate = 10.0f / 44100.0f;
    int m_maxBlock = 0;
    bool m_prepared = false;
    double m_tempo = 120.0;
    double m_beatsPerSample = 1.0 / 22050.0;
    int16_t m_controllerMap[ControllerCount];
    float m_scaleTuning[12] = {};
    float m_destinationValue[PlexaDestinationCount] = {};
    std::unique_ptr<QVPlexaElement> m_elements[ElementSlotCount];
    int m_elementCount = 0;
    QVPlexaVoice m_voices[VoiceCount];
    PlexaActiveVoice m_active[VoiceCount];
    int m_activeCount = 0;
    // Draws from m_random, declared below (it only keeps the reference).
    QVPlexaArpeggiator m_arpeggiator{m_random};
    std::unique_ptr<float[]> m_controlBuffer;
    int m_controlBufferSize = 0;
    K7Rand15 m_random;
    float* m_mix = nullptr;
    float* m_buses[8] = {};
    std::unique_ptr<float*[]> m_pieceOutputs;
    float m_currentGain[2] = {0.0f, 0.0f};
    bool m_snap = false;
    bool m_idle = false;
    bool m_mixEmpty = true;
    // Performance controllers the render smooths.
    float m_modWheel = 0.0f;
    float m_blockModWheel = 0.0f;
    float m_aftertouch = 0.0f;
    float m_smoothedAftertouch = 0.0f;
    /// Pitch bend -1..1, breath (CC 2), CC 3, foot (CC 4), the internal
    /// controllers 128 and 129 (-1..1) and the six knobs' values: what
    /// routes read.
    float m_pitchBend = 0.0f;
    float m_breath = 0.0f;
    float m_wheel3 = 0.0f;
    float m_foot = 0.0f;
    float m_internalController[2] = {0.0f, 0.0f};
    float m_knobValue[6] = {};
    /// The tuning tables A and B (cents per entry), set by swaps; the scale
    /// tuning stands in for A once it is set.
    std::unique_ptr<const float[]> m_tuning[2];
    int m_tuningSize[2] = {0, 0};
    bool m_scaleIsTableA = false;
    // Held keys: in arrival and in ascending order, each once; the pitch
    // offset (cents) each came with.
    uint8_t m_heldArrival[128] = {};
    uint8_t m_heldSorted[128] = {};
    int m_heldCount = 0;
    int16_t m_keyCents[128] = {};
    /// Counts note-ons and releases; stamps voices with their age.
    uint32_t m_eventCounter = 0;
    /// Poly voices from this count on may be restarted in place.
    uint32_t m_reuseThreshold = 0;
    bool m_sustain = false;
    float m_sustainValue = 0.0f;
    float m_softPedal = 0.0f;
    float m_bendSemitones = 0.0f;
    /// Natural-log pitch: the fine tune, and the bend plus the fine tune
    /// (what voices add).
    float m_tune = 0.0f;
    float m_bendAndTune = 0.0f;
    /// The pitch each element's last note started at (where a glide begins).
    float m_lastPitch[ElementSlotCount] = {};
    /// The global the mod wheel also sets (a patch chooses it), 0 for none.
    int m_modWheelTarget = 0;

    // Published by the audio thread.
    std::atomic<uint32_t> m_voiceCodes[VoiceCount];
    /// The content's render clock: odd while a ClockScope runs.
    std::atomic<uint32_t> m_renderClock{0};
    int m_clockDepth = 0;
    std::atomic<float> m_publishedRate{44100.0f};
    std::atomic<float> m_publishedTempo{120.0f};
    std::atomic<float> m_publishedBeatsPerSample{float(1.0 / 22050.0)};

    // Main thread.
    struct UnloadEntry
    {
        uint32_t code;
        uint64_t postedBefore;
    };
    std::deque<UnloadEntry> m_unloadQueue;
    /// Phrase blocks (empty: none), the current and the highest slot, and
    /// the slot whose events the arpeggiator was given last (-1: none).
    QByteArray m_phrases[PhraseSlotCount];
    int m_currentPhrase = 0;
    int m_highestPhrase = 0;
    int m_arpeggiatorPhrase = -1;
    char m_patchName[PatchNameSize] = {};
    char m_patchTexts[4][128] = {};
    char m_knobNames[6][KnobNameSize] = {};
};
