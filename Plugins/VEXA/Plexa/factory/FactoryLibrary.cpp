// The factory patches, as a sound designer writes them down: elements,
// their oscillators or samples, filters, envelopes, LFOs and routes, the
// effects after them, and the performance knobs a player turns. Levels are
// left to the generator, which sets each patch's loudness by playing it.
//
// The knobs come in one order: the tone first ("Cutoff" where the filter
// is the sound, "Brightness" or "Tone" where it shades it), "Resonance"
// beside a cutoff, then the envelope ("Attack", "Decay" on a struck sound,
// "Release"), then the effects' mixes ("Chorus", "Echo", "Reverb") or what
// drives them ("Drive"). A knob's middle is the patch as made, where the
// patch leaves it; a knob that would do nothing, or whose one end would
// cost the patch its level at every position, is not made (the dance
// kit's punch: turned up it compresses, no louder; further, 7 dB louder).
#include "FactoryContent.h"

#include "FactoryPatchMaker.h"
#include "FactorySamples.h"

namespace plexafactory {

namespace {

using E = QVPlexaElement;
using Kind = QVPlexaElement::Kind;

/// Effect parameter `index` (0..11) of an Effect element.
ElementMaker& fx(ElementMaker& e, int index, float x)
{
    return e.value(E::FirstEffectParameter + index, x);
}

/// A reverb after the elements: `type` as listed, its mix, time (0..1 on
/// its curve: 0 half a second, 0.5 1.7 s) and damping.
ElementMaker reverb(PatchMaker& p, const char* type, float mix, float time, float damping = 0.5f)
{
    ElementMaker e = p.addEffect(type, "Reverb");
    fx(e, 0, mix);
    fx(e, 2, time);
    fx(e, 3, 0.05f);
    fx(e, 4, 1.0f - damping);
    fx(e, 5, 0.5f);
    fx(e, 6, 0.5f);
    return e;
}

/// A chorus-like effect (Chorus, Ensemble, Phaser): mix, rate (0.5 is one
/// second a cycle), depth.
ElementMaker modulation(PatchMaker& p, const char* type, float mix, float rate, float depth)
{
    ElementMaker e = p.addEffect(type, type);
    fx(e, 0, mix);
    fx(e, 2, rate);
    fx(e, 3, depth);
    fx(e, 4, 0.5f);
    fx(e, 5, 0.8f);
    fx(e, 6, 0.5f);
    return e;
}

ElementMaker stereoDelay(PatchMaker& p, float mix, float time, float feedback)
{
    ElementMaker e = p.addEffect("Stereo Delay", "Delay");
    fx(e, 0, mix);
    fx(e, 1, 0.0f);
    fx(e, 2, time);
    fx(e, 3, 0.5f + 0.5f * feedback);
    fx(e, 4, 0.5f);
    fx(e, 5, 0.4f);
    return e;
}

/// How far the knobs move what they drive either way of the patch as made:
/// the cutoff three octaves, the resonance 0.3 of its range, an envelope
/// time 0.3 on its curve (an attack of none to a third of a second, a
/// release of 0.45 s from 5 ms to 3 s), an effect's drive half its range.
constexpr float kToneRange = 0.6f;
constexpr float kResonanceRange = 0.6f;
constexpr float kTimeRange = 0.6f;
constexpr float kDriveRange = 1.0f;

/// The voice knobs besides the tone.
enum VoiceKnob : unsigned { Resonance = 1, Attack = 2, Decay = 4, Release = 8 };

/// The patch's voice knobs from knob `first`: its tone, the filter's
/// cutoff, named `tone` (none for a patch whose filter has little to take)
/// and moved `toneRange`, then those of `more`. The next free knob.
int voiceKnobs(PatchMaker& p, int first, const char* tone, unsigned more, float toneRange = kToneRange)
{
    int k = first;
    if (tone)
        p.knob(k++, tone, PlexaDestination::Cutoff, toneRange);
    if (more & Resonance)
        p.knob(k++, "Resonance", PlexaDestination::Resonance, kResonanceRange);
    if (more & Attack)
        p.knob(k++, "Attack", PlexaDestination::Attack, kTimeRange);
    if (more & Decay)
        p.knob(k++, "Decay", PlexaDestination::Decay, kTimeRange);
    if (more & Release)
        p.knob(k++, "Release", PlexaDestination::Release, kTimeRange);
    return k;
}

/// Knob `knob`, named `name`, scaling an effect's mix: dry at its bottom,
/// as made at its middle, twice as wet at its top. The next free knob.
int mixKnob(PatchMaker& p, int knob, ElementMaker effect, const char* name)
{
    effect.knobScales(1, knob, E::FirstEffectParameter);
    p.knob(knob, name);
    return knob + 1;
}

/// Knob `knob`, "Chorus", scaling a chorus's mix and depth with it (a
/// chorus is heard as much by how far its copies wander as by how loud
/// they are). The next free knob.
int chorusKnob(PatchMaker& p, int knob, ElementMaker chorus)
{
    chorus.knobScales(1, knob, E::FirstEffectParameter + 3);
    return mixKnob(p, knob, chorus, "Chorus");
}

/// An organ's brightness on knob 1: its 2' and 1' drawbars pulled out
/// further, or pushed in.
void drawbarBrightness(PatchMaker& p, ElementMaker& e)
{
    e.knobMoves(1, 1, E::FirstKindSlot + slot::FirstDrawbar + 5, 1.0f);
    e.knobMoves(1, 1, E::FirstKindSlot + slot::FirstDrawbar + 8, 1.0f);
    p.knob(1, "Brightness");
}

/// A Sample element over the set's keys with a struck envelope: no sustain,
/// decaying over `decay` seconds while held (at middle C).
ElementMaker struck(PatchMaker& p, int bank, const char* name, float decay, float release)
{
    ElementMaker e = p.addSamples(bank, 0, name);
    e.envelope(0.0f, decay, 0.0f, release);
    return e;
}

/// A string's decay keyed as a real one's: half as long two octaves up.
ElementMaker& shorterUp(ElementMaker& e)
{
    return e.value(E::DecayKeytrack, 0.625f);
}

/// A drawbar element on the tonewheel set: the nine drawbars (0..8, 16'
/// first, as an organist writes them), no key click.
ElementMaker drawbars(PatchMaker& p, const char* registration)
{
    ElementMaker e = p.add(Kind::Drawbar, "Tonewheels");
    e.value(E::KindBank, 0.5f / 128.9f).value(E::KindData, 0.5f / 128.9f);
    // Lane order of the slots: 16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5',
    // 1 1/3', 1'.
    static constexpr int kSlotOfFoot[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int foot = 0; foot < 9; ++foot)
        e.kindValue(slot::FirstDrawbar + kSlotOfFoot[foot], (float(registration[foot] - '0') + 0.5f) / 8.9f);
    e.kindValue(slot::KeyClick, 0.0f).kindValue(slot::Percussion, 0.0f);
    e.envelope(0.004f, 1.0f, 1.0f, 0.06f);
    drawbarBrightness(p, e);
    return e;
}

/// Two analog oscillators of `wave` a few cents apart, panned apart: the
/// width of an ensemble without moving the pitch.
void spreadPair(PatchMaker& p, const char* wave, float cents, float pan, void (*shape)(ElementMaker&))
{
    for (int side : {-1, 1}) {
        ElementMaker e = p.addAnalog(wave, side < 0 ? "Left" : "Right");
        e.tune(0, 0, float(side) * cents).pan(float(side) * pan);
        shape(e);
    }
}

ElementMaker kit(PatchMaker& p, SampleBank bank, int low, int high)
{
    ElementMaker e = p.addSamples(bank, 0, "Kit");
    // Every key its own drum at its own pitch; the note-off lets it ring.
    e.kindValue(slot::DrumSelect, 1.0f).keys(low, high);
    // The high drums to the right, the low ones to the left.
    e.bipolar(element::PanKeytrack, 25.0f);
    e.envelope(0.0f, 1.0f, 1.0f, 2.0f);
    // A filter above what the drums hold (untracked: every key its own
    // drum), for the tone knob to close.
    e.filter("Low 12", 6.3f, 0.0f, false);
    voiceKnobs(p, 1, "Tone", Release);
    return e;
}

const std::vector<FactoryPatch> kPatches = {
    // -- Keys ---------------------------------------------------------------------------
    {"Grand Piano", Category::AcousticKeys, 21, 108,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, PianoBank, "Strings", 12.0f, 0.45f);
         shorterUp(e);
         // Brighter the harder it is played, darker as the strings ring;
         // low notes to the left.
         e.filter("Low 12", 2.5f, 0.0f).value(element::FilterVelocity, 0.65f);
         e.filterEnvelope(30.0f, 0.0f, 1.2f, 0.0f, 0.5f);
         e.bipolar(element::PanKeytrack, 30.0f);
         const int k = voiceKnobs(p, 1, "Brightness", Attack | Decay | Release);
         mixKnob(p, k, reverb(p, "Hall Reverb", 0.16f, 0.35f), "Reverb");
     }},
    {"Bright Piano", Category::AcousticKeys, 21, 108,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, PianoBank, "Strings", 10.0f, 0.35f);
         shorterUp(e);
         // Plays the brighter hammers sooner.
         e.kindText(slot::VelocityOffset, "+24");
         e.filter("Low 12", 2.75f, 0.05f).value(element::FilterVelocity, 0.6f);
         e.filterEnvelope(25.0f, 0.0f, 0.9f, 0.0f, 0.4f);
         const int k = voiceKnobs(p, 1, "Brightness", Attack | Decay | Release);
         mixKnob(p, k, reverb(p, "Plate Reverb", 0.12f, 0.2f, 0.2f), "Reverb");
     }},
    {"Electric Piano", Category::ElectricKeys, 28, 103,
     [](PatchMaker& p) {
         // No tone knob: the tines are nearly sines, a filter has little
         // to take.
         struck(p, ElectricPianoBank, "Tines", 9.0f, 0.3f);
         const int k = voiceKnobs(p, 1, nullptr, Attack | Decay | Release);
         // A shallow ensemble: a deep one on a dying note lets the delayed,
         // louder copy pull the pitch. Not a single chorus: its one delay
         // combs the low notes' fundamentals (12 ms takes 6 dB out of E1),
         // so a soft layer, nearly all fundamental, would sound much
         // quieter there than the brighter layer above it.
         chorusKnob(p, k, modulation(p, "Ensemble", 0.25f, 0.4f, 0.25f));
     }},
    {"FM Piano", Category::ElectricKeys, 28, 103,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, FmKeysBank, "Operators", 5.0f, 0.3f);
         e.filter("Low 12", 2.0f, 0.0f).value(element::FilterVelocity, 0.7f);
         e.filterEnvelope(30.0f, 0.0f, 0.8f, 0.0f, 0.3f);
         const int k = voiceKnobs(p, 1, "Brightness", Attack | Decay | Release);
         mixKnob(p, k, stereoDelay(p, 0.12f, 0.45f, 0.3f), "Echo");
     }},
    // -- Organs -------------------------------------------------------------------------
    {"Jazz Organ", Category::Organ, 24, 96,
     [](PatchMaker& p) {
         drawbars(p, "888000000");
         voiceKnobs(p, 2, nullptr, Attack | Release);
         ElementMaker v = p.addEffect("Scanner Vibrato", "Vibrato");
         v.text(E::FirstEffectParameter, "C3");
         fx(v, 2, 0.4f);
         fx(v, 3, 0.4f);
         fx(v, 4, 0.3f);
         fx(v, 5, 0.0f);
     }},
    {"Full Organ", Category::Organ, 24, 96,
     [](PatchMaker& p) {
         drawbars(p, "888888888");
         const int k = voiceKnobs(p, 2, nullptr, Attack | Release);
         mixKnob(p, k, reverb(p, "Reverb", 0.25f, 0.6f), "Reverb");
     }},
    {"Mellow Organ", Category::Organ, 24, 96,
     [](PatchMaker& p) {
         drawbars(p, "008400000");
         const int k = voiceKnobs(p, 2, nullptr, Attack | Release);
         mixKnob(p, k, reverb(p, "Plate Reverb", 0.2f, 0.4f), "Reverb");
     }},
    {"Gospel Organ", Category::Organ, 24, 96,
     [](PatchMaker& p) {
         // Played harder into the drive, which takes back some of it.
         drawbars(p, "868800004").value(element::VelocityToLevel, 1.0f);
         const int k = voiceKnobs(p, 2, nullptr, Attack | Release);
         ElementMaker d = p.addEffect("Overdrive", "Drive");
         fx(d, 0, 0.4f);
         fx(d, 2, 0.3f);
         fx(d, 3, 0.5f);
         fx(d, 4, 0.6f);
         d.knobMoves(1, k, E::FirstEffectParameter + 2, kDriveRange);
         p.knob(k, "Drive");
         mixKnob(p, k + 1, reverb(p, "Reverb", 0.15f, 0.3f), "Reverb");
     }},
    // -- Basses -------------------------------------------------------------------------
    {"Round Bass", Category::Bass, 24, 67,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Saw", "Saw");
         e.kindValue(slot::Sub, 0.6f);
         e.filter("Low 24", 1.2f, 0.15f).filterEnvelope(25.0f, 0.0f, 0.25f, 0.0f, 0.1f);
         e.envelope(0.002f, 1.5f, 0.7f, 0.08f);
         voiceKnobs(p, 1, "Cutoff", Resonance | Attack | Release);
     }},
    {"Acid Bass", Category::Bass, 21, 72,
     [](PatchMaker& p) {
         ElementMaker e = p.addSamples(AcidBassBank, 0, "Bassline");
         e.envelope(0.0f, 1.4f, 0.0f, 0.08f);
         e.filter("Low 12", 2.5f, 0.1f);
         voiceKnobs(p, 1, "Cutoff", Resonance | Decay | Release);
     }},
    {"Sub Bass", Category::Bass, 24, 67,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Tri", "Sub");
         e.filter("Low 12", 1.0f, 0.0f);
         e.envelope(0.004f, 1.0f, 1.0f, 0.1f);
         // No cutoff knob: a triangle has little for the filter to take. A
         // little drive instead, up to the overtones a small speaker shows
         // a sub bass by.
         ElementMaker d = p.addEffect("Overdrive", "Drive");
         fx(d, 0, 0.5f);
         fx(d, 2, 0.2f);
         fx(d, 3, 0.5f);
         fx(d, 4, 0.6f);
         d.knobMoves(1, 1, E::FirstEffectParameter + 2, kDriveRange);
         p.knob(1, "Drive");
         voiceKnobs(p, 2, nullptr, Attack | Release);
     }},
    {"Picked Bass", Category::Bass, 21, 72,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, PickedBassBank, "String", 4.0f, 0.12f);
         e.filter("Low 12", 2.0f, 0.0f);
         // Opened less far: its pick's click, all let through, would cost
         // the bass its level at every position.
         voiceKnobs(p, 1, "Brightness", Decay | Release, 0.3f);
     }},
    // -- Pads ---------------------------------------------------------------------------
    {"Slow Pad", Category::Pad, 24, 108,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 70.0f, [](ElementMaker& e) {
             e.filter("Low 24", 2.5f, 0.1f).lfo("Sine", 0.3f).route(0, "LFO 3", "Cutoff", 6.0f);
             e.envelope(0.6f, 1.0f, 0.9f, 1.2f);
         });
         int k = voiceKnobs(p, 1, "Cutoff", Resonance | Attack | Release);
         k = chorusKnob(p, k, modulation(p, "Ensemble", 0.5f, 0.35f, 0.4f));
         mixKnob(p, k, reverb(p, "Hall Reverb", 0.25f, 0.5f), "Reverb");
     }},
    {"Warm Pad", Category::Pad, 24, 108,
     [](PatchMaker& p) {
         spreadPair(p, "Square", 0.4f, 60.0f, [](ElementMaker& e) {
             e.filter("Low 12", 1.8f, 0.05f);
             e.envelope(0.45f, 1.0f, 0.85f, 0.9f);
         });
         const int k = voiceKnobs(p, 1, "Cutoff", Resonance | Attack | Release);
         chorusKnob(p, k, modulation(p, "Chorus", 0.4f, 0.3f, 0.2f));
     }},
    {"Glass Pad", Category::Pad, 24, 108,
     [](PatchMaker& p) {
         for (int side : {-1, 1}) {
             ElementMaker e = p.add(Kind::FM, side < 0 ? "Glass L" : "Glass R");
             e.kindText(slot::FmCoarse, "3.0").kindValue(slot::FmDepth, 0.35f);
             e.value(element::OscillatorB, 0.7f).tune(0, 0, float(side) * 1.0f).pan(float(side) * 65.0f);
             e.envelope(0.35f, 2.0f, 0.7f, 1.5f);
         }
         // No tone knob: at these keys the operator's key scaling leaves
         // the modulation nearly none, and there is no filter.
         int k = voiceKnobs(p, 1, nullptr, Attack | Release);
         k = mixKnob(p, k, stereoDelay(p, 0.2f, 0.55f, 0.4f), "Echo");
         mixKnob(p, k, reverb(p, "Plate Reverb", 0.3f, 0.55f), "Reverb");
     }},
    {"Sweep Pad", Category::Pad, 24, 108,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 60.0f, [](ElementMaker& e) {
             e.filter("Low 24", 1.0f, 0.35f).filterEnvelope(35.0f, 2.0f, 2.0f, 0.5f, 1.0f);
             e.envelope(0.5f, 1.0f, 0.9f, 1.0f);
         });
         voiceKnobs(p, 1, "Cutoff", Resonance | Attack | Release);
         modulation(p, "Phaser", 0.4f, 0.3f, 0.35f);
     }},
    // -- Leads --------------------------------------------------------------------------
    {"Saw Lead", Category::Lead, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Saw", "Saw");
         e.kindText(slot::SlaveMode, "Saw Pitch").kindValue(slot::Osc1Mix, 0.8f).value(E::Wave, 0.505f);
         e.filter("Low 24", 3.0f, 0.2f).filterEnvelope(20.0f, 0.0f, 0.3f, 0.3f, 0.2f);
         e.lfo("Sine", 0.72f, 1.3f).route(0, "LFO 3", "Pitch", 3.0f);
         e.envelope(0.005f, 0.5f, 0.85f, 0.15f);
         const int k = voiceKnobs(p, 1, "Cutoff", Resonance | Attack | Release);
         mixKnob(p, k, stereoDelay(p, 0.15f, 0.45f, 0.35f), "Echo");
     }},
    {"Square Lead", Category::Lead, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Square", "Square");
         e.filter("Low 12", 3.5f, 0.1f);
         e.envelope(0.005f, 0.5f, 0.9f, 0.12f);
         const int k = voiceKnobs(p, 1, "Cutoff", Resonance | Attack | Release);
         chorusKnob(p, k, modulation(p, "Chorus", 0.3f, 0.5f, 0.3f));
     }},
    {"Sync Lead", Category::Lead, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Saw", "Sync");
         e.kindText(slot::SlaveMode, "Saw Sync").kindValue(slot::Osc1Mix, 1.0f).kindValue(slot::MasterMix, 0.3f);
         e.value(E::Wave, 0.35f).route(0, "Filt Env", "Osc1 Wave", 40.0f);
         e.filter("Low 24", 3.5f, 0.1f).filterEnvelope(0.0f, 0.0f, 0.6f, 0.0f, 0.2f);
         e.envelope(0.004f, 0.6f, 0.8f, 0.12f);
         const int k = voiceKnobs(p, 1, "Cutoff", Resonance | Attack | Release);
         mixKnob(p, k, reverb(p, "Plate Reverb", 0.12f, 0.2f), "Reverb");
     }},
    {"Soft Lead", Category::Lead, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Tri", "Flute");
         e.kindValue(slot::Noise, 0.08f);
         e.filter("Low 12", 3.0f, 0.0f);
         e.lfo("Sine", 0.7f, 1.3f).route(0, "LFO 3", "Pitch", 2.0f);
         e.envelope(0.06f, 0.5f, 0.9f, 0.2f);
         // No tone knob: a triangle has little for the filter to take.
         const int k = voiceKnobs(p, 1, nullptr, Attack | Release);
         mixKnob(p, k, reverb(p, "Hall Reverb", 0.2f, 0.4f), "Reverb");
     }},
    // -- Plucks and bells ---------------------------------------------------------------
    {"Harp", Category::PluckBell, 24, 103,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, HarpBank, "Strings", 6.0f, 0.6f);
         shorterUp(e);
         // A filter well above the strings, for the brightness knob to close.
         e.filter("Low 12", 4.5f, 0.0f);
         const int k = voiceKnobs(p, 1, "Brightness", Decay | Release);
         mixKnob(p, k, reverb(p, "Hall Reverb", 0.2f, 0.45f), "Reverb");
     }},
    {"Bell", Category::PluckBell, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.add(Kind::FM, "Bell");
         e.kindText(slot::FmCoarse, "3.5").kindValue(slot::FmDepth, 0.5f);
         e.value(element::OscillatorB, 0.85f);
         e.envelope(0.0f, 4.0f, 0.0f, 1.5f);
         // No tone knob, as on the glass pad.
         const int k = voiceKnobs(p, 1, nullptr, Decay | Release);
         mixKnob(p, k, reverb(p, "Plate Reverb", 0.2f, 0.5f), "Reverb");
     }},
    {"Music Box", Category::PluckBell, 48, 108,
     [](PatchMaker& p) {
         ElementMaker e = p.add(Kind::FM, "Comb");
         e.kindText(slot::FmCoarse, "5.0").kindValue(slot::FmDepth, 0.3f);
         e.value(element::OscillatorB, 0.75f);
         e.envelope(0.0f, 1.6f, 0.0f, 0.8f);
         // No tone knob, as on the glass pad.
         const int k = voiceKnobs(p, 1, nullptr, Decay | Release);
         mixKnob(p, k, stereoDelay(p, 0.18f, 0.4f, 0.3f), "Echo");
     }},
    {"Synth Pluck", Category::PluckBell, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Saw", "Pluck");
         e.filter("Low 24", 1.5f, 0.25f).filterEnvelope(40.0f, 0.0f, 0.2f, 0.0f, 0.15f);
         e.envelope(0.001f, 1.5f, 0.0f, 0.25f);
         const int k = voiceKnobs(p, 1, "Cutoff", Resonance | Decay | Release);
         mixKnob(p, k, stereoDelay(p, 0.2f, 0.4f, 0.35f), "Echo");
     }},
    // -- Strings and brass --------------------------------------------------------------
    {"String Ensemble", Category::StringsBrass, 28, 103,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 60.0f, [](ElementMaker& e) {
             e.filter("Low 12", 2.8f, 0.05f);
             e.envelope(0.3f, 1.0f, 0.9f, 0.6f);
         });
         const int k = voiceKnobs(p, 1, "Brightness", Attack | Release);
         chorusKnob(p, k, modulation(p, "Ensemble", 0.5f, 0.4f, 0.25f));
     }},
    {"Slow Strings", Category::StringsBrass, 28, 103,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 50.0f, [](ElementMaker& e) {
             e.filter("Low 12", 2.2f, 0.0f);
             e.envelope(0.9f, 1.0f, 0.9f, 1.2f);
         });
         const int k = voiceKnobs(p, 1, "Brightness", Attack | Release);
         mixKnob(p, k, reverb(p, "Hall Reverb", 0.3f, 0.6f), "Reverb");
     }},
    {"Brass Section", Category::StringsBrass, 28, 96,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 40.0f, [](ElementMaker& e) {
             e.filter("Low 24", 1.2f, 0.1f).filterEnvelope(30.0f, 0.08f, 0.5f, 0.55f, 0.2f);
             e.envelope(0.03f, 0.8f, 0.85f, 0.2f);
         });
         const int k = voiceKnobs(p, 1, "Brightness", Attack | Release);
         mixKnob(p, k, reverb(p, "Reverb", 0.15f, 0.3f), "Reverb");
     }},
    {"Synth Brass", Category::StringsBrass, 28, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Square", "Brass");
         e.kindText(slot::SlaveMode, "Saw Pitch").kindValue(slot::Osc1Mix, 0.7f).value(E::Wave, 0.505f);
         e.filter("Low 24", 1.5f, 0.2f).filterEnvelope(40.0f, 0.02f, 0.35f, 0.3f, 0.15f);
         e.envelope(0.01f, 0.6f, 0.8f, 0.15f);
         const int k = voiceKnobs(p, 1, "Cutoff", Resonance | Attack | Release);
         chorusKnob(p, k, modulation(p, "Chorus", 0.3f, 0.45f, 0.3f));
     }},
    // -- Drums and percussion -----------------------------------------------------------
    {"Standard Kit", Category::Drums, 35, 81, [](PatchMaker& p) { kit(p, KitBank, 35, 81); }},
    {"Room Kit", Category::Drums, 35, 81,
     [](PatchMaker& p) {
         kit(p, KitBank, 35, 81);
         mixKnob(p, 3, reverb(p, "Early Reflections", 0.25f, 0.1f), "Reverb");
     }},
    {"Dance Kit", Category::Drums, 35, 81,
     [](PatchMaker& p) {
         // Played harder into the punch, which takes back some of it.
         kit(p, DanceKitBank, 35, 81).value(element::VelocityToLevel, 1.0f);
         ElementMaker c = p.addEffect("Punch", "Punch");
         fx(c, 0, 0.5f);
         fx(c, 2, 0.3f);
         fx(c, 3, 0.3f);
         fx(c, 4, 0.3f);
         fx(c, 5, 0.4f);
     }},
    {"Latin Percussion", Category::Percussion, 54, 81,
     [](PatchMaker& p) {
         kit(p, LatinKitBank, 54, 81);
         mixKnob(p, 3, reverb(p, "Reverb", 0.3f, 0.3f), "Reverb");
     }},
};

} // namespace

const std::vector<FactoryPatch>& factoryPatches()
{
    return kPatches;
}

} // namespace plexafactory
