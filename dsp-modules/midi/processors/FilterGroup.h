#pragma once
// "FilterGroup": a container part whose nested parts receive only the notes
// that pass up to three conditions (A, B, C). Each condition measures one
// quantity (key, velocity, a pedal, playing speed, ...) and maps it through
// a band with soft edges to a level 0..1; a note passes when every active
// condition's level is above 0, with the product of the levels as its gain,
// so that bands with fades cross-fade between groups.
//
// The group makes its notes at one of four moments: the key press (Note
// On), the key release after the sustain pedal (Note Off: release notes
// whose level and velocity fall with the time the key was held), the key
// release whatever the pedal (Key Up), or when condition A becomes fully
// true (every held note is struck again). It transposes and retunes what
// passes, can override the bend ranges, and mixes its nested parts' audio
// into an output bus with level, pan and four sends (K7SendAndOutput).
//
// Threads: MIDI and blocks on the audio thread, which owns every note and
// condition (parameters arrive there through applyParameter). The control
// thread reads the conditions' current values (getData 48) through atomics
// and gets the per-instance descriptor rows; an import of a patch's
// settings is read on the control thread and handed over whole
// (K7ListHandover): the next block applies the newest one.

#include "processors/FilterCondition.h"

#include "K7Midi/K7MidiPart.h"

#include "K7Engine/HeldNotes.h"
#include "K7Engine/K7ListHandover.h"
#include "K7Engine/K7SendAndOutput.h"

#include "K7Base/k7Random.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct K7PatchState;

class FilterGroup : public K7MidiPart
{
public:
    enum Parameter {
        Filtering = 0,
        FirstCondition = 1,
        SendNoteOn = 22,
        NoteOnVelocity,
        HoldTimeToLevel,
        HoldTimeToVelocity,
        HoldTimeKeytrack,
        Octave,
        Transpose,
        FineTune,
        BendRangeUp,
        BendRangeDown,
        Level,
        Pan,
        OutputBus,
        Send1On,
        ParameterCount = 47,
    };
    /// The seven rows of each condition, from FirstCondition + 7 x c.
    enum ConditionRow { Type, RangeLow, RangeHigh, FadeLow, FadeHigh, Active, CustomCC, ConditionRows };
    static constexpr int Conditions = 3;
    static constexpr int conditionParameter(int condition, ConditionRow row)
    {
        return FirstCondition + ConditionRows * condition + row;
    }

    enum class Trigger { NoteOn, NoteOff, KeyUp, ConditionATrue };
    enum class VelocitySource { NoteOn, NoteOff };

    /// getData: the current values of A, B and C (three floats; -1 before
    /// anything was measured).
    static constexpr int CurrentValuesData = 48;
    /// setData 49 (or "reci"): takes a patch's key and velocity zones,
    /// transposition, level, pan, output and sends as this part's settings.
    static constexpr int ImportData = 49;
    /// The message of an import: the patch to read, handed over in-process
    /// (the length must be sizeof(ImportSource)). Its values are read at
    /// once; the group's part takes them at the next block.
    struct ImportSource
    {
        const qvDSP* module;
    };
    /// Tracked notes at most (one per key).
    static constexpr int MaxTracked = 128;

    FilterGroup(qel::INode* parent, qvStreamInfo* info);
    ~FilterGroup() override;

    /// Control thread: this instance's rows; the type of a condition's row
    /// and its bounds' display follow the condition's stored type.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;
    /// Control thread: CurrentValuesData.
    const void* getData(int id, int& length) override;

    /// Tests: the seed of this group's random values.
    void seedRandom(uint32_t seed) { m_random.setSeed(seed); }
    // Audio thread (tests read these on the thread that drives the module).
    float conditionLevel(int condition) const { return m_conditions[condition].level; }
    int trackedCount() const { return m_trackedCount; }
    const K7SendAndOutput& sendAndOutput() const { return m_output; }

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    /// 'K7ps' (the patch-state block) and the import.
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void onPrepare() override;

private:
    enum class EventKind { NoteOn, NoteOff, ModWheel, Sustain, SoftPedal, Knob, Keyswitch, Other };
    /// What the conditions see of an event.
    struct Classified
    {
        EventKind kind = EventKind::Other;
        int first = 0;
        int second = 0;
        /// The engine note that struck, or null.
        const uint8_t* source = nullptr;
        bool passedOn = true;
        /// The controller number of a first-channel controller message.
        int controller = -1;
    };
    struct TrackedNote
    {
        uint8_t key = 0;
        uint8_t velocity = 0;
        bool hasSource = false;
        /// The sample count at the strike (ages follow from it).
        int64_t struckAt = 0;
        float gain = 0.0f;
        K7NoteHead source;
    };
    /// The stored controllers and their resend order.
    enum StoredController { ModWheelValue, SustainValue, SoftPedalValue, StoredControllers };

    bool receive(const uint8_t* event);
    Classified classify(const uint8_t* event);
    void evaluate(int c, const Classified& e, float& gain);
    /// Measures the condition's quantity; false when the event is not one
    /// it measures or the level was set at once.
    bool measure(filtergroup::Condition& condition, const Classified& e, double& x);
    /// Sends an event on as it came, but for the transposition of engine
    /// notes and the tuning of pitch events (in a copy).
    void passOn(const uint8_t* event);
    /// The tracker's bookkeeping; for a note-off, whether the key was
    /// tracked.
    bool bookkeeping(const Classified& e, float gain);
    bool allActiveAbove0() const;
    /// Builds the generated note for index i; answers the notes still to
    /// make after it (0 or more), or -1 for none.
    int generate(int i, const Classified& e, bool releaseFound, float previousA);
    void fillFromTracked(int j);
    /// Velocity and decay gain of a strike of key k (tracked or not), or of
    /// a release (the last released note).
    void strikeValues(int key, int& velocity, float& decayGain) const;
    void releaseValues(int key, int offVelocity, int& velocity, float& decayGain) const;
    void decayed(int key, double seconds, int velocity, int& outVelocity, float& decayGain) const;
    float levelsProduct() const;
    void pitchEventOut(uint8_t* bytes) const;
    void markController(filtergroup::Quantity type);
    void recomputeSpeedSwitches();
    int trackedIndex(int key) const;
    double secondsSince(int64_t sample) const;
    void pollPatchState();
    struct ImportValues
    {
        float six[6];
        float fifteen[15];
        float keyZone[4];
        float velocityZone[4];
    };
    void applyImport(const ImportValues& values);
    void updateRows(int index) const;

    filtergroup::Condition m_conditions[Conditions];
    TrackedNote m_tracked[MaxTracked];
    int m_trackedCount = 0;
    int m_lastTrackedKey = -1;
    TrackedNote m_lastReleased;
    double m_keyTimers[128];
    bool m_speedTracking = false;
    bool m_speedRefresh = false;

    HeldNotes m_held;
    HeldNotes m_heldBack;
    bool m_sustain = false;
    int m_storedValue[StoredControllers] = {};
    bool m_resend[StoredControllers] = {};
    uint8_t m_lastPitch[12] = {uint8_t(K7MidiKind::Pitch)};
    bool m_resendPitch = false;

    int m_transposition = 0;
    float m_fineTune = 0.0f;
    int m_bendUpOverride = 0;
    int m_bendDownOverride = 0;
    Trigger m_trigger = Trigger::NoteOn;
    VelocitySource m_velocitySource = VelocitySource::NoteOn;
    double m_levelDecay = 1.0;
    double m_velocityDecay = 1.0;
    double m_keytrack = 0.0;
    bool m_filtering = true;
    K7NoteHead m_generated;

    std::atomic<K7PatchState*> m_state{nullptr};
    int32_t m_lastKnobCounter = 0;
    int32_t m_lastKeyswitch = -1;

    K7SendAndOutput m_output;
    bool m_toPatch = true;
    std::vector<float> m_buffers[8];
    float* m_pointers[8] = {};
    int m_capacity = 0;
    double m_secondsPerSample = 1.0 / 44100.0;
    int64_t m_now = 0;
    K7Rand15 m_random;

    // Shown to the control thread.
    std::atomic<float> m_shownValue[Conditions];
    float m_valuesAnswer[Conditions] = {};

    K7ListHandover<ImportValues, ImportValues> m_imports;

    /// This instance's descriptor rows (control thread).
    mutable ParameterDescriptor m_rows[ParameterCount];
};
