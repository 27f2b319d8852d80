#pragma once
// Making a factory patch through the engine itself: an engine of its own
// takes every setting as a user's edit would (setParameter, with the values
// the displays show), and the patch block is what it then holds. Settings
// are named by what the display shows ("Low 24", "LFO 3") or by the unit
// the parameter's curve maps (seconds, percent, dB), so a patch reads as a
// sound designer would write it down.
//
// Main thread; one maker per patch.

#include "PlexaGlobalState.h"
#include "QVPlexaElement.h"

#include <QByteArray>

#include <memory>
#include <string>

class QVPlexa;
class QVPlexaContent;

namespace plexafactory {

/// Element parameter indexes the element's enum does not name.
namespace element {
constexpr int LfoWave = 85;
constexpr int LfoSync = 86;
constexpr int LfoDepth = 150;
constexpr int LfoDelay = 151;
constexpr int UnisonVoices = 60;
constexpr int UnisonDetune = 61;
constexpr int UnisonPan = 62;
constexpr int RandomPitch = 74;
constexpr int AttackBend = 80;
constexpr int OscillatorB = 102;
constexpr int Pan = 140;
constexpr int PanKeytrack = 141;
constexpr int AlternatingPan = 143;
constexpr int VelocityToLevel = 132;
constexpr int CutoffKeytrack = 107;
constexpr int FilterVelocity = 108;
constexpr int MaxVoices = 58;
} // namespace element

/// The slots of each kind, as offsets from QVPlexaElement::FirstKindSlot.
namespace slot {
// Analog.
constexpr int AnalogLadder = 0;
constexpr int SlaveMode = 2;
constexpr int Osc1Mix = 4;
constexpr int Semitones = 5;
constexpr int Cents = 6;
constexpr int Osc2Semitones = 8;
constexpr int Osc2Cents = 9;
constexpr int Osc2Mode = 10;
constexpr int MasterWave = 11;
constexpr int MasterMix = 12;
constexpr int Sub = 13;
constexpr int Noise = 14;
constexpr int Osc2Mix = 16;
// FM: operator 1, operator 2 eight slots on.
constexpr int FmCoarse = 0;
constexpr int FmFine = 1;
constexpr int FmThru = 2;
constexpr int FmDepth = 3;
constexpr int FmVelocity = 4;
constexpr int FmSecond = 8;
constexpr int FmEnvelopeRate = 16;
constexpr int FmEnvelopeLevel = 17;
// Drawbar: the nine drawbars (16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5',
// 1 1/3', 1') and the percussion.
constexpr int Percussion = 4;
constexpr int PercussionLevel = 5;
constexpr int PercussionDecay = 6;
constexpr int PercussionHarmonic = 7;
constexpr int FirstDrawbar = 8;
constexpr int KeyClick = 17;
// Sample.
constexpr int ForceMono = 3;
constexpr int DrumSelect = 5;
constexpr int VelocitySpread = 6;
constexpr int RandomSpread = 7;
constexpr int VelocityOffset = 16;
constexpr int VelocityScale = 17;
// Effect.
constexpr int EffectCode = 2;
} // namespace slot

/// One element of the patch being made (group 1..64).
class ElementMaker
{
public:
    ElementMaker(QVPlexa& engine, int group) : m_engine(&engine), m_group(group) {}

    /// A raw normalised value.
    ElementMaker& value(int index, float x);
    /// The value whose display text is `shown` (the middle of its run).
    ElementMaker& text(int index, const char* shown);
    /// A kind slot (offset from the first kind slot) by value or text.
    ElementMaker& kindValue(int slot, float x) { return value(QVPlexaElement::FirstKindSlot + slot, x); }
    ElementMaker& kindText(int slot, const char* shown) { return text(QVPlexaElement::FirstKindSlot + slot, shown); }
    /// A time parameter in seconds.
    ElementMaker& seconds(int index, float s);
    /// A 0..100 % parameter, and a -100..+100 % one.
    ElementMaker& percent(int index, float p) { return value(index, p / 100.0f); }
    ElementMaker& bipolar(int index, float p) { return value(index, 0.5f + p / 200.0f); }
    /// Output level in dB (-oo..+12).
    ElementMaker& level(float dB);
    ElementMaker& pan(float p) { return bipolar(element::Pan, p); }
    /// The amplitude envelope: seconds, the sustain 0..1.
    ElementMaker& envelope(float attack, float decay, float sustain, float release);
    /// The filter: its type as shown, the cutoff in octaves above the note
    /// (key tracking 100 %; with `tracking` false, above middle C), the
    /// resonance 0..1.
    ElementMaker& filter(const char* type, float octaves, float resonance, bool tracking = true);
    /// The filter envelope: its depth -100..+100 % and its stages.
    ElementMaker& filterEnvelope(float depth, float attack, float decay, float sustain, float release);
    /// The element's key and velocity ranges.
    ElementMaker& keys(int low, int high);
    ElementMaker& velocities(int low, int high);
    /// Transposition in octaves and semitones, fine tune in cents.
    ElementMaker& tune(int octaves, int semitones = 0, float cents = 0.0f);
    /// The element's own LFO (LFO 3): wave as shown, rate 0..1 on its
    /// curve (0.5 is 1 Hz), delay in seconds.
    ElementMaker& lfo(const char* wave, float rate, float delay = 0.0f);
    /// Route row `row` (0..15): source and destination as shown, depth
    /// -100..+100 %.
    ElementMaker& route(int row, const char* source, const char* destination, float depth);
    /// Performance knob `knob` (1..6) through the element's knob input
    /// `input` (1 or 2) to parameter `index`, which it moves by up to
    /// `range` / 2 either way of its value as made (the knob's middle).
    ElementMaker& knobMoves(int input, int knob, int index, float range);
    /// The same, scaling `index`: none at the knob's bottom, its value as
    /// made at the middle, twice that at the top (a value as made of at
    /// most 0.5).
    ElementMaker& knobScales(int input, int knob, int index);
    ElementMaker& name(const char* text);

    int group() const { return m_group; }

private:
    QVPlexa* m_engine;
    int m_group;
};

/// A patch being made: globals and up to 64 elements in an engine of its
/// own.
class PatchMaker
{
public:
    explicit PatchMaker(const char* name);
    ~PatchMaker();
    PatchMaker(const PatchMaker&) = delete;
    PatchMaker& operator=(const PatchMaker&) = delete;

    /// The next element, of `kind`, playing unmuted, through no filter, at
    /// 0 dB, over every key.
    ElementMaker add(QVPlexaElement::Kind kind, const char* name);
    /// A Sample element playing entry `entry` of sample bank `bank`, one
    /// zone per note (velocity chooses the zone as played).
    ElementMaker addSamples(int bank, int entry, const char* name);
    /// An Analog element: its master oscillator's wave ("Saw", "Square",
    /// "Tri") alone.
    ElementMaker addAnalog(const char* wave, const char* name);
    /// An Effect element running `effect` (as listed) over the elements
    /// before it; parameters by index 0..11.
    ElementMaker addEffect(const char* effect, const char* name);
    /// A global parameter by value.
    void global(int index, float x);
    /// Knob names shown by the program, knob 1 first.
    void knobName(int knob, const char* text);
    /// Performance knob `knob` (1..6), named `name`: it moves `destination`
    /// on every element that takes the patch's controllers by up to
    /// `range` / 2 (0..1) either way of its value as made, which it keeps at
    /// its middle, where the patch leaves it.
    void knob(int knob, const char* name, PlexaDestination destination, float range);
    /// Knob `knob` (1..6) named `name`, for the elements' own routes to
    /// drive (ElementMaker::knobMoves and knobScales).
    void knob(int knob, const char* name);

    /// The patch block as the engine now holds it.
    QByteArray block() const;
    QVPlexa& engine() { return *m_engine; }

private:
    std::string m_name;
    std::unique_ptr<QVPlexaContent> m_content;
    std::unique_ptr<QVPlexa> m_engine;
    int m_count = 0;
    char m_knobs[6][16] = {};
};

/// The version the factory patches carry.
constexpr int32_t PatchVersion = 200100000;

} // namespace plexafactory
