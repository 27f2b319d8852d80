// The factory patches, as a sound designer writes them down: elements,
// their oscillators or samples, filters, envelopes, LFOs and routes, and
// the effects after them. Levels are left to the generator, which sets each
// patch's loudness by playing it.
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
void reverb(PatchMaker& p, const char* type, float mix, float time, float damping = 0.5f)
{
    ElementMaker e = p.addEffect(type, "Reverb");
    fx(e, 0, mix);
    fx(e, 2, time);
    fx(e, 3, 0.05f);
    fx(e, 4, 1.0f - damping);
    fx(e, 5, 0.5f);
    fx(e, 6, 0.5f);
}

/// A chorus-like effect (Chorus, Ensemble, Phaser): mix, rate (0.5 is one
/// second a cycle), depth.
void modulation(PatchMaker& p, const char* type, float mix, float rate, float depth)
{
    ElementMaker e = p.addEffect(type, type);
    fx(e, 0, mix);
    fx(e, 2, rate);
    fx(e, 3, depth);
    fx(e, 4, 0.5f);
    fx(e, 5, 0.8f);
    fx(e, 6, 0.5f);
}

void stereoDelay(PatchMaker& p, float mix, float time, float feedback)
{
    ElementMaker e = p.addEffect("Stereo Delay", "Delay");
    fx(e, 0, mix);
    fx(e, 1, 0.0f);
    fx(e, 2, time);
    fx(e, 3, 0.5f + 0.5f * feedback);
    fx(e, 4, 0.5f);
    fx(e, 5, 0.4f);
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
         reverb(p, "Hall Reverb", 0.16f, 0.35f);
     }},
    {"Bright Piano", Category::AcousticKeys, 21, 108,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, PianoBank, "Strings", 10.0f, 0.35f);
         shorterUp(e);
         // Plays the brighter hammers sooner.
         e.kindText(slot::VelocityOffset, "+24");
         e.filter("Low 12", 2.75f, 0.05f).value(element::FilterVelocity, 0.6f);
         e.filterEnvelope(25.0f, 0.0f, 0.9f, 0.0f, 0.4f);
         reverb(p, "Plate Reverb", 0.12f, 0.2f, 0.2f);
     }},
    {"Electric Piano", Category::ElectricKeys, 28, 103,
     [](PatchMaker& p) {
         struck(p, ElectricPianoBank, "Tines", 9.0f, 0.3f);
         // A shallow ensemble: a deep one on a dying note lets the delayed,
         // louder copy pull the pitch. Not a single chorus: its one delay
         // combs the low notes' fundamentals (12 ms takes 6 dB out of E1),
         // so a soft layer, nearly all fundamental, would sound much
         // quieter there than the brighter layer above it.
         modulation(p, "Ensemble", 0.25f, 0.4f, 0.25f);
     }},
    {"FM Piano", Category::ElectricKeys, 28, 103,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, FmKeysBank, "Operators", 5.0f, 0.3f);
         e.filter("Low 12", 2.0f, 0.0f).value(element::FilterVelocity, 0.7f);
         e.filterEnvelope(30.0f, 0.0f, 0.8f, 0.0f, 0.3f);
         stereoDelay(p, 0.12f, 0.45f, 0.3f);
     }},
    // -- Organs -------------------------------------------------------------------------
    {"Jazz Organ", Category::Organ, 24, 96,
     [](PatchMaker& p) {
         drawbars(p, "888000000");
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
         reverb(p, "Reverb", 0.25f, 0.6f);
     }},
    {"Mellow Organ", Category::Organ, 24, 96,
     [](PatchMaker& p) {
         drawbars(p, "008400000");
         reverb(p, "Plate Reverb", 0.2f, 0.4f);
     }},
    {"Gospel Organ", Category::Organ, 24, 96,
     [](PatchMaker& p) {
         // Played harder into the drive, which takes back some of it.
         drawbars(p, "868800004").value(element::VelocityToLevel, 1.0f);
         ElementMaker d = p.addEffect("Overdrive", "Drive");
         fx(d, 0, 0.4f);
         fx(d, 2, 0.3f);
         fx(d, 3, 0.5f);
         fx(d, 4, 0.6f);
         reverb(p, "Reverb", 0.15f, 0.3f);
     }},
    // -- Basses -------------------------------------------------------------------------
    {"Round Bass", Category::Bass, 24, 67,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Saw", "Saw");
         e.kindValue(slot::Sub, 0.6f);
         e.filter("Low 24", 1.2f, 0.15f).filterEnvelope(25.0f, 0.0f, 0.25f, 0.0f, 0.1f);
         e.envelope(0.002f, 1.5f, 0.7f, 0.08f);
     }},
    {"Acid Bass", Category::Bass, 21, 72,
     [](PatchMaker& p) {
         ElementMaker e = p.addSamples(AcidBassBank, 0, "Bassline");
         e.envelope(0.0f, 1.4f, 0.0f, 0.08f);
         e.filter("Low 12", 2.5f, 0.1f);
     }},
    {"Sub Bass", Category::Bass, 24, 67,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Tri", "Sub");
         e.filter("Low 12", 1.0f, 0.0f);
         e.envelope(0.004f, 1.0f, 1.0f, 0.1f);
     }},
    {"Picked Bass", Category::Bass, 21, 72,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, PickedBassBank, "String", 4.0f, 0.12f);
         e.filter("Low 12", 2.0f, 0.0f);
     }},
    // -- Pads ---------------------------------------------------------------------------
    {"Slow Pad", Category::Pad, 24, 108,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 70.0f, [](ElementMaker& e) {
             e.filter("Low 24", 2.5f, 0.1f).lfo("Sine", 0.3f).route(0, "LFO 3", "Cutoff", 6.0f);
             e.envelope(0.6f, 1.0f, 0.9f, 1.2f);
         });
         modulation(p, "Ensemble", 0.5f, 0.35f, 0.4f);
         reverb(p, "Hall Reverb", 0.25f, 0.5f);
     }},
    {"Warm Pad", Category::Pad, 24, 108,
     [](PatchMaker& p) {
         spreadPair(p, "Square", 0.4f, 60.0f, [](ElementMaker& e) {
             e.filter("Low 12", 1.8f, 0.05f);
             e.envelope(0.45f, 1.0f, 0.85f, 0.9f);
         });
         modulation(p, "Chorus", 0.4f, 0.3f, 0.2f);
     }},
    {"Glass Pad", Category::Pad, 24, 108,
     [](PatchMaker& p) {
         for (int side : {-1, 1}) {
             ElementMaker e = p.add(Kind::FM, side < 0 ? "Glass L" : "Glass R");
             e.kindText(slot::FmCoarse, "3.0").kindValue(slot::FmDepth, 0.35f);
             e.value(element::OscillatorB, 0.7f).tune(0, 0, float(side) * 1.0f).pan(float(side) * 65.0f);
             e.envelope(0.35f, 2.0f, 0.7f, 1.5f);
         }
         stereoDelay(p, 0.2f, 0.55f, 0.4f);
         reverb(p, "Plate Reverb", 0.3f, 0.55f);
     }},
    {"Sweep Pad", Category::Pad, 24, 108,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 60.0f, [](ElementMaker& e) {
             e.filter("Low 24", 1.0f, 0.35f).filterEnvelope(35.0f, 2.0f, 2.0f, 0.5f, 1.0f);
             e.envelope(0.5f, 1.0f, 0.9f, 1.0f);
         });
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
         stereoDelay(p, 0.15f, 0.45f, 0.35f);
     }},
    {"Square Lead", Category::Lead, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Square", "Square");
         e.filter("Low 12", 3.5f, 0.1f);
         e.envelope(0.005f, 0.5f, 0.9f, 0.12f);
         modulation(p, "Chorus", 0.3f, 0.5f, 0.3f);
     }},
    {"Sync Lead", Category::Lead, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Saw", "Sync");
         e.kindText(slot::SlaveMode, "Saw Sync").kindValue(slot::Osc1Mix, 1.0f).kindValue(slot::MasterMix, 0.3f);
         e.value(E::Wave, 0.35f).route(0, "Filt Env", "Osc1 Wave", 40.0f);
         e.filter("Low 24", 3.5f, 0.1f).filterEnvelope(0.0f, 0.0f, 0.6f, 0.0f, 0.2f);
         e.envelope(0.004f, 0.6f, 0.8f, 0.12f);
         reverb(p, "Plate Reverb", 0.12f, 0.2f);
     }},
    {"Soft Lead", Category::Lead, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Tri", "Flute");
         e.kindValue(slot::Noise, 0.08f);
         e.filter("Low 12", 3.0f, 0.0f);
         e.lfo("Sine", 0.7f, 1.3f).route(0, "LFO 3", "Pitch", 2.0f);
         e.envelope(0.06f, 0.5f, 0.9f, 0.2f);
         reverb(p, "Hall Reverb", 0.2f, 0.4f);
     }},
    // -- Plucks and bells ---------------------------------------------------------------
    {"Harp", Category::PluckBell, 24, 103,
     [](PatchMaker& p) {
         ElementMaker e = struck(p, HarpBank, "Strings", 6.0f, 0.6f);
         shorterUp(e);
         reverb(p, "Hall Reverb", 0.2f, 0.45f);
     }},
    {"Bell", Category::PluckBell, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.add(Kind::FM, "Bell");
         e.kindText(slot::FmCoarse, "3.5").kindValue(slot::FmDepth, 0.5f);
         e.value(element::OscillatorB, 0.85f);
         e.envelope(0.0f, 4.0f, 0.0f, 1.5f);
         reverb(p, "Plate Reverb", 0.2f, 0.5f);
     }},
    {"Music Box", Category::PluckBell, 48, 108,
     [](PatchMaker& p) {
         ElementMaker e = p.add(Kind::FM, "Comb");
         e.kindText(slot::FmCoarse, "5.0").kindValue(slot::FmDepth, 0.3f);
         e.value(element::OscillatorB, 0.75f);
         e.envelope(0.0f, 1.6f, 0.0f, 0.8f);
         stereoDelay(p, 0.18f, 0.4f, 0.3f);
     }},
    {"Synth Pluck", Category::PluckBell, 36, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Saw", "Pluck");
         e.filter("Low 24", 1.5f, 0.25f).filterEnvelope(40.0f, 0.0f, 0.2f, 0.0f, 0.15f);
         e.envelope(0.001f, 1.5f, 0.0f, 0.25f);
         stereoDelay(p, 0.2f, 0.4f, 0.35f);
     }},
    // -- Strings and brass --------------------------------------------------------------
    {"String Ensemble", Category::StringsBrass, 28, 103,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 60.0f, [](ElementMaker& e) {
             e.filter("Low 12", 2.8f, 0.05f);
             e.envelope(0.3f, 1.0f, 0.9f, 0.6f);
         });
         modulation(p, "Ensemble", 0.5f, 0.4f, 0.25f);
     }},
    {"Slow Strings", Category::StringsBrass, 28, 103,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 50.0f, [](ElementMaker& e) {
             e.filter("Low 12", 2.2f, 0.0f);
             e.envelope(0.9f, 1.0f, 0.9f, 1.2f);
         });
         reverb(p, "Hall Reverb", 0.3f, 0.6f);
     }},
    {"Brass Section", Category::StringsBrass, 28, 96,
     [](PatchMaker& p) {
         spreadPair(p, "Saw", 0.4f, 40.0f, [](ElementMaker& e) {
             e.filter("Low 24", 1.2f, 0.1f).filterEnvelope(30.0f, 0.08f, 0.5f, 0.55f, 0.2f);
             e.envelope(0.03f, 0.8f, 0.85f, 0.2f);
         });
         reverb(p, "Reverb", 0.15f, 0.3f);
     }},
    {"Synth Brass", Category::StringsBrass, 28, 96,
     [](PatchMaker& p) {
         ElementMaker e = p.addAnalog("Square", "Brass");
         e.kindText(slot::SlaveMode, "Saw Pitch").kindValue(slot::Osc1Mix, 0.7f).value(E::Wave, 0.505f);
         e.filter("Low 24", 1.5f, 0.2f).filterEnvelope(40.0f, 0.02f, 0.35f, 0.3f, 0.15f);
         e.envelope(0.01f, 0.6f, 0.8f, 0.15f);
         modulation(p, "Chorus", 0.3f, 0.45f, 0.3f);
     }},
    // -- Drums and percussion -----------------------------------------------------------
    {"Standard Kit", Category::Drums, 35, 81, [](PatchMaker& p) { kit(p, KitBank, 35, 81); }},
    {"Room Kit", Category::Drums, 35, 81,
     [](PatchMaker& p) {
         kit(p, KitBank, 35, 81);
         reverb(p, "Early Reflections", 0.25f, 0.1f);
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
         reverb(p, "Reverb", 0.3f, 0.3f);
     }},
};

} // namespace

const std::vector<FactoryPatch>& factoryPatches()
{
    return kPatches;
}

} // namespace plexafactory
