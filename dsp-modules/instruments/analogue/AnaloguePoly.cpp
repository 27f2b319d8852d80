/*
 * Turns parameters, MIDI events and the song position into the state its voices render from. A
 * parameter goes through derive(), where the macros bend it and the result is stored as an engine
 * value in m_values; some cases derive further parameters that depend on it. Notes go through
 * receiveMidi() to noteOn() and noteOff(), which start, retrigger, release or stop voices.
 * render() applies a changed polyphony, sums the voices and then moves the module's LFO clocks on.
 * Delay rings are lent to voices from a fixed stack and must come back exactly once, before the
 * voice record is given up.
 */
#include "analogue/AnaloguePoly.h"

#include "analogue/AnaloguePolyVoice.h"
#include "common/K7NoteRead.h"
#include "randomizer/PatchRandomizers.h"

#include "K7Base/k7Debug.h"
#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"
#include "K7Midi/K7MidiEvents.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace analoguepoly;

namespace {

constexpr float kSemitone = 0.057762265f; // ln 2 / 12
constexpr float kOctave = 0.693147181f;   // ln 2
// Pitch and cutoff are natural logarithms, so adding this much multiplies a frequency by 1000,
// which is about ten octaves.
constexpr float kLn1000 = 6.907755279f;
constexpr float kMiddleC = 261.62558f;
constexpr float kTwoPi = 6.283185307f;

// The shared exponential table of the audio-rate modulation.
struct ExpTable
{
    // Entry i holds exp(i / 1000 - 20): entry 0 is exp(-20), entry 20000 is 1 and entry 40000 is
    // exp(20). The array has one entry more than ExpTableSize so that interpolation can read the
    // neighbour above.
    ExpTable()
    {
        for (int i = 0; i <= AnaloguePoly::ExpTableSize; ++i)
            values[i] = float(std::exp(double(i) / 1000.0 - 20.0));
    }
    float values[AnaloguePoly::ExpTableSize + 1];
};

const ExpTable& expTable()
{
    // Built on the first call. The constructor makes that call, so the 40001 exponentials are not
    // computed while audio is running.
    static const ExpTable table;
    return table;
}

// The per-millisecond approach of envelopes and glide: the time base is
// 1/44100 whatever the rate, since the factor is applied once a tick.
float approach(float v)
{
    // A larger v gives a slower approach. v = 0 gives 1 - exp(-100000 / 44100), about 0.9 a tick;
    // v = 0.5 gives about 0.007; v = 1 gives about 0.00002. The signed square makes the control
    // finest around the middle.
    const float s = 2.0f * v - 1.0f;
    return 1.0f - std::exp(-(1.0f / 44100.0f) * std::exp(5.7564626f * (1.0f - s * std::fabs(s))));
}

// The macro shapes: m is the macro's value, 0.5 neutral.
float scaleBy(float x, float m, float g)
{
    // Below neutral x shrinks towards 0, above it x grows towards 1, and g sets how far. With g =
    // 1, x = 0.4 becomes 0.2 at m = 0.25 and 0.7 at m = 0.75. For x in 0 ... 1 and g up to 1 the
    // result stays in 0 ... 1.
    return m < 0.5f ? x - 2.0f * g * x * (0.5f - m) : x + 2.0f * g * (m - 0.5f) * (1.0f - x);
}

// Above neutral away from the centre by k; below neutral towards it.
float spreadBy(float x, float m, float k)
{
    // With k = 1 the upper half pushes x right to 0 or 1. An x of exactly 0.5 takes the upward
    // branch and jumps to 0.5 + 0.5 * k, which is why bipolar depths test inDeadZone() first.
    if (m >= 0.5f)
        return x < 0.5f ? x - k * x : x + k * (1.0f - x);
    // At m = 0 x lands on the centre; at m = 0.25 it goes halfway, so 0.9 becomes 0.7.
    return x + 2.0f * (m - 0.5f) * (x - 0.5f);
}

float windowBy(float x, float m)
{
    return x >= 0.4f && x <= 0.6f ? x + 2.0f * (m - 0.5f) * (x - 0.5f) : x;
}

// Marks a bipolar control resting at its centre, so that a macro does not turn "no modulation"
// into some.
bool inDeadZone(float x)
{
    return x > 0.49f && x < 0.51f;
}

float clamp01(float x)
{
    return x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x;
}

// The depth scale of a modulation destination (1 ... 7).
float destinationScale(int destination)
{
    // Pitch and filter slots work on logarithms and need a wide range; a depth of 1 on a pitch
    // slot is a factor of 1000. The depth cases in derive() multiply by this, so a new destination
    // needs its depth derived again.
    switch (destination) {
    case AnaloguePolyVoice::SlotPitch:
    case AnaloguePolyVoice::SlotOsc1Pitch:
    case AnaloguePolyVoice::SlotOsc2Pitch:
        return kLn1000;
    case AnaloguePolyVoice::SlotOsc1Shape:
        return 3.0f;
    case AnaloguePolyVoice::SlotFilter:
        return 2.0f * kLn1000;
    default:
        return 1.0f;
    }
}

// The parameters each macro bends, in the order they are applied again.
struct MacroLinks
{
    int count;
    int parameters[6];
};
// Indexed by the macro's own parameter index. In the sixth row LpfEnv has to precede LpfCutoff,
// because deriving LpfEnv writes the m_contourChange that the cutoff subtracts.
const MacroLinks kMacroLinks[8] = {
    {6, {Osc1QuadDetune, Osc2QuadDetune, Osc1Fine, Osc2Fine, MixOsc2, MixRing}},
    {1, {LpfCutoff}},
    {2, {Env1Att, Env2Att}},
    {5, {Env1Dec, Env2Dec, Env1Rel, Env2Rel, Env2Sus}},
    {3, {MixDrive, LpfDrive, AmpShape}},
    {2, {LpfEnv, LpfCutoff}},
    {6, {Mod1Depth, Mod2Depth, Env3Slope1, Env3Slope2, Env3StartLevel, Lfo1Depth}},
    {3, {LpfReso, MixOsc1, MixOsc2}},
};

const char kNoVoiceLine[] = "   FUCKEDDDDDD   !!!!!!!!!!!!!!!  ";

} // namespace

// ---------------------------------------------------------------------------

EditStateBuffer::~EditStateBuffer() = default;

void EditStateBuffer::store(int32_t key, const void* data, int32_t length)
{
    std::vector<uint8_t>& block = m_blocks[key];
    // A null pointer or a length of zero or less still stores a block, made of a zero length word
    // alone. Three bytes of data make a block of seven.
    const int32_t n = data && length > 0 ? length : 0;
    block.assign(sizeof(int32_t) + std::size_t(n), 0);
    std::memcpy(block.data(), &n, sizeof n);
    if (n > 0)
        std::memcpy(block.data() + sizeof n, data, std::size_t(n));
}

const std::vector<uint8_t>* EditStateBuffer::find(int32_t key) const
{
    // The pointer goes into the map, so storing under the same key again changes what it points
    // to, while storing under other keys leaves it valid.
    const auto it = m_blocks.find(key);
    return it == m_blocks.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------

AnaloguePoly::AnaloguePoly(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7VoicedInstrument(parent, streamInfo), m_randomizer(std::make_unique<AnalogueRandomizer>(*this))
{
    // Builds the shared table here, ahead of the first voice that reads it.
    expTable();
    // The macros must be neutral before the parameters are derived, since nearly every bend reads
    // one and a macro of 0 would pull values down.
    for (K7Relaxed<float>& m : m_macro)
        m = 0.5f;
    // No clamped value equals -1, so the first derivation of each parameter counts as a change.
    for (K7Relaxed<float>& seen : m_seen)
        seen = -1.0f;
    const ParameterDescriptor* rows = parameterRows();
    setInstanceRows(std::vector<ParameterDescriptor>(rows, rows + ParameterCount), ParameterCount);
    // The rings live outside the voice records (a record holds 4 kB): one
    // guard slot before each ring's samples.
    m_rings.reset(new float[std::size_t(RingCount) * (AnaloguePolyVoice::RingLength + 1)]);
    // The free slots form a stack filled in reverse, so the first ring borrowed is slot 0.
    for (int i = 0; i < RingCount; ++i)
        m_freeRings[i] = RingCount - 1 - i;
    m_freeRingCount = RingCount;
    if (streamInfo)
        m_tempo = float(streamInfo->getTempo());
    m_rate = sampleRate();
    // Multiplied in once a sample, this factor falls by e in rate / 400 samples, which is 2.5 ms
    // at any sample rate.
    m_fastFade = std::exp(-400.0f / m_rate);
    // Matches the initial m_appliedPolyphony, so render() sets the polyphony again just when the
    // parameter differs from 8.
    setPolyphony(8);
    applyParameters(ParameterCount);
}

AnaloguePoly::~AnaloguePoly()
{
    // Before the rings go.
    retireVoices();
}

float AnaloguePoly::tableExp(float m)
{
    // Undoes the table's index formula: m = 0.5 gives position 20500. The remainder between two
    // entries is interpolated linearly.
    float position = (m + 20.0f) * 1000.0f;
    // Written as a negated comparison so that NaN also ends up at the first entry instead of
    // becoming an invalid index.
    if (!(position > 0.0f))
        position = 0.0f;
    // Stops at 39999, so that t[j + 1] is at most the last entry.
    if (position > float(ExpTableSize) - 1.0f)
        position = float(ExpTableSize) - 1.0f;
    const int j = int(position);
    const float f = position - float(j);
    const float* t = expTable().values;
    return t[j] + f * (t[j + 1] - t[j]);
}

float AnaloguePoly::effectiveValue(int index) const
{
    return index >= 0 && index < ParameterCount ? m_effective[index].get() : 0.0f;
}

float AnaloguePoly::envelopeFactor(int which, int stage) const
{
    return m_envelopeFactor[which][stage];
}

float AnaloguePoly::envelopeSustain(int which) const
{
    return which == 0 ? m_values.env1Sustain : m_values.env2Sustain;
}

bool AnaloguePoly::prepare(qvStreamInfo* info)
{
    K7VoicedInstrument::prepare(info);
    // Voices from the old stream go before the rate and clocks change under them.
    releaseAll();
    m_notes.clear();
    m_glidePending = false;
    m_rate = sampleRate();
    m_fastFade = std::exp(-400.0f / m_rate);
    if (info)
        m_tempo = float(info->getTempo());
    for (LfoClock& c : m_clock)
        c = LfoClock();
    m_displayLevel = 0.0f;
    // Pitches, cutoff and LFO increments are relative to the sample rate, so the parameters are
    // derived again although their stored values have not changed.
    applyParameters(ParameterCount);
    return true;
}

// ---------------------------------------------------------------------------
// Parameters

void AnaloguePoly::applyParameter(int index, float x)
{
    derive(index, x);
}

void AnaloguePoly::parameterEdited(int)
{
    // An edited sound ends a run of randomisations.
    m_randomizer->clearFirstSnapshot();
}

// Works from the stored value x, not from an earlier bent one, so moving a macro back to neutral
// restores the plain sound. The bent value goes to m_effective for the editor. Cases that pull in
// other parameters do so by calling derive() again.
void AnaloguePoly::derive(int index, float x)
{
    if (index < 0 || index >= ParameterCount)
        return;
    // A patch's value outside 0 ... 1 would index past the tables below.
    x = clamp01(x);
    // Recording x before the switch is what ends the recursion: when a dependent case comes back
    // to this index with the same value, changed is false and the chain stops.
    const float previous = m_seen[index].exchange(x);
    const bool changed = previous != x;
    const float fs = sampleRate();
    // Pitches are stored as the natural log of cycles per sample, so intervals can be added.
    const float middleC = std::log(kMiddleC / fs);
    const float s = 2.0f * x - 1.0f;
    const int step = parameterRows()[index].type ? parameterRows()[index].type->toStep(x) : 0;
    const float complexity = m_macro[0];
    float bent = x;
    AnaloguePolyValues& v = m_values;

    // The macros occupy the first indices, so index doubles as the macro's number. The new value
    // is stored first because the linked parameters read it while they are derived again.
    if (index <= EasyEmphasis) {
        m_macro[index] = x;
        m_effective[index] = x;
        const MacroLinks& links = kMacroLinks[index];
        for (int i = 0; i < links.count; ++i)
            derive(links.parameters[i], getParameter(links.parameters[i]));
        return;
    }

    switch (index) {
    case Polyphony:
        v.polyphony = std::clamp(step, 1, 8);
        break;
    case Doubling:
        v.doubling = x > 0.5f;
        break;
    case DoublingDetune:
        v.doublingOffset = 0.1f * x;
        // Full detune is a fifth of a semitone down: 2 to the power -0.2 / 12, about 0.9885.
        v.doublingRate = std::exp2(-0.2f * x / 12.0f);
        break;
    case GlideTime:
        v.glide = approach(x);
        break;
    case Osc1Range: {
        // Gives six positions, 0 ... 5. Position 3 is untransposed, so x = 0.6 (3.54, cut to 3)
        // sits at middle C; position 0 hands the whole range to the fine control.
        const int k = int(5.9f * x);
        v.osc1Wide = k == 0;
        v.osc1RangePitch = k == 0 ? 0.0f : float(k - 3) * kOctave + middleC;
        // The fine pitch includes the range just stored, so it has to be derived after it.
        derive(Osc1Fine, getParameter(Osc1Fine));
        break;
    }
    case Osc1Fine: {
        bent = windowBy(x, complexity);
        const float t = 2.0f * bent - 1.0f;
        // In the wide range Fine sweeps 70 semitones either way. Otherwise it covers 12 with a
        // signed square: x = 0.75 gives t = 0.5 and 12 * 0.25 = 3 semitones.
        v.osc1Pitch = v.osc1Wide ? kSemitone * 70.0f * t + middleC
                                 : kSemitone * 12.0f * t * std::fabs(t) + v.osc1RangePitch;
        break;
    }
    case Osc1Shape:
        v.osc1Shape = 2.99f * x - 0.9986f;
        break;
    case Osc1EnvShape:
        v.osc1EnvShape = 3.0f * s * std::fabs(s);
        break;
    case Osc1Quad:
        v.osc1Quad = x > 0.8f;
        break;
    case Osc1QuadDetune:
        bent = spreadBy(x, complexity, 2.0f * (complexity - 0.5f));
        v.osc1QuadDetune = bent;
        break;
    case Osc2Range: {
        const int k = int(5.9f * x);
        v.osc2Low = k == 0;
        // The extra 0.00123 octave puts this oscillator about 1.5 cents under the first at the
        // same range, so the two beat slowly instead of standing in fixed phase.
        v.osc2RangePitch = k == 0 ? 0.0f : (float(k) - 3.00123f) * kOctave + middleC;
        derive(Osc2Fine, getParameter(Osc2Fine));
        break;
    }
    case Osc2Fine: {
        bent = windowBy(x, complexity);
        const float t = 2.0f * bent - 1.0f;
        // The low range is an absolute frequency from 0.01 to 20 Hz: bent = 0.5 gives about 5 Hz.
        v.osc2Pitch = v.osc2Low ? std::log((0.01f + 19.99f * bent * bent) / fs)
                                : kSemitone * 12.0f * t * std::fabs(t) + v.osc2RangePitch;
        break;
    }
    case Osc2Shape:
        v.osc2Shape = 2.99f * x - 0.9986f;
        break;
    case Osc2EnvShape:
        v.osc2EnvShape = 3.0f * s * std::fabs(s);
        break;
    case Osc2Quad:
        v.osc2Quad = x > 0.8f;
        break;
    case Osc2QuadDetune:
        bent = spreadBy(x, complexity, 2.0f * (complexity - 0.5f));
        v.osc2QuadDetune = 32.0f * bent * bent + 0.5f;
        break;
    case Osc2Sync:
        v.osc2Sync = x > 0.8f;
        break;
    case Osc2Phase:
        v.osc2Phase = x;
        break;
    case MixOsc1:
    case MixOsc2: {
        // Complexity bends the second level just when the first oscillator is audible and the
        // second is already in use, so the macro does not bring in an oscillator that was turned
        // down.
        if (index == MixOsc2 && getParameter(MixOsc1) > 0.1f && x >= 0.001f)
            bent = scaleBy(x, complexity, 1.0f);
        // Only the upper half of this macro counts. At its top the factor is 1 - 0.6 * 0.5 = 0.7,
        // lowering both oscillators while the same macro raises the resonance.
        const float e = std::max(float(m_macro[7]), 0.5f);
        bent *= 1.0f - 0.6f * (e - 0.5f);
        (index == MixOsc1 ? v.osc1Level : v.osc2Level) = bent * bent + 1e-8f;
        // Stored here because this case returns early. A changed level can open or close the
        // conditions on MixOsc2 and MixRing, so the complexity group is derived again.
        m_effective[index] = bent;
        if (changed)
            derive(EasyComplexity, complexity);
        return;
    }
    case MixRing:
        if (getParameter(MixOsc1) + getParameter(MixOsc2) > 0.2f && x >= 0.001f)
            bent = scaleBy(x, complexity, 1.0f);
        v.ringLevel = 2.0f * bent * bent;
        break;
    case MixDrive:
        bent = scaleBy(x, m_macro[4], 1.0f);
        // Gain is 1 at the middle and 4 at the top; the offset enters from the middle upwards.
        v.driveGain = 4.0f * bent * bent;
        v.driveOffset = bent > 0.5f ? 0.8f * (bent - 0.5f) : 0.0f;
        break;
    case LpfCutoff:
        // Takes off what the contour macro added at the envelope's sustain, so a held note keeps
        // roughly its brightness. If LpfEnv moved from 0.6 to 0.8 and the sustain is 0.5, the
        // cutoff drops by 0.1.
        bent = clamp01(scaleBy(x, m_macro[1], 1.0f) - getParameter(Env1Sus) * m_contourChange);
        // The control covers 10 Hz to 20 kHz exponentially, with about 447 Hz at 0.5, stored as
        // the log of radians per sample.
        v.cutoff = std::log(kTwoPi * 10.0f * std::pow(2000.0f, bent) / fs);
        break;
    case LpfReso:
        bent = scaleBy(x, m_macro[7], 1.0f);
        // Runs backwards: 1 without resonance, 0 at full.
        v.resonance = (1.0f - bent) * (1.0f - bent);
        break;
    case LpfSlope:
        v.slope = 3.999999f * x;
        break;
    case LpfDrive:
        bent = scaleBy(x, m_macro[4], 1.0f);
        v.resonanceInput = 5.0f * bent + 1.021f;
        v.preFilter = (2.0f * bent + 4.0f) / kTwoPi;
        // No saturation up to the middle, then a square law reaching 8 at the top.
        v.saturation = bent > 0.5f ? 32.0f * (bent - 0.5f) * (bent - 0.5f) : 0.0f;
        break;
    case LpfEnv: {
        const float m = m_macro[5];
        if (!inDeadZone(x))
            bent = spreadBy(x, m, 2.0f * (m - 0.5f));
        // Must be written before the cutoff is derived below, which reads it. When x is unchanged
        // but the macro moved, the macro's own list derives the cutoff next.
        m_contourChange = bent - x;
        const float t = 2.0f * bent - 1.0f;
        v.filterEnvelope = t * std::fabs(t) * kLn1000;
        m_effective[index] = bent;
        if (changed)
            derive(LpfCutoff, getParameter(LpfCutoff));
        return;
    }
    case LpfKey:
        v.keytrack = x;
        break;
    case Env1Att:
    case Env2Att:
        bent = scaleBy(x, m_macro[2], 0.75f);
        // Half the factor that decay and release get for the same setting.
        m_envelopeFactor[index == Env1Att ? 0 : 1][0] = 0.5f * approach(bent);
        break;
    case Env1Dec:
    case Env2Dec:
        bent = scaleBy(x, m_macro[3], 0.5f);
        m_envelopeFactor[index == Env1Dec ? 0 : 1][1] = approach(bent);
        break;
    case Env1Rel:
    case Env2Rel:
        bent = scaleBy(x, m_macro[3], 0.75f);
        m_envelopeFactor[index == Env1Rel ? 0 : 1][2] = approach(bent);
        break;
    case Env1Sus:
        v.env1Sustain = x * x + 1e-8f;
        m_effective[index] = x;
        // The cutoff compensation is scaled by this sustain, so it has to follow a change.
        if (changed)
            derive(LpfCutoff, getParameter(LpfCutoff));
        return;
    case Env2Sus: {
        const float length = m_macro[3];
        // Shorter settings also lower the sustain, at 0.25 to half of x; longer ones leave it
        // alone.
        if (length < 0.5f)
            bent = 2.0f * length * x;
        v.env2Sustain = bent * bent + 1e-8f;
        break;
    }
    case Env3StartLevel: {
        const float m = m_macro[6];
        if (!inDeadZone(x))
            bent = spreadBy(x, m, 2.0f * (m - 0.5f));
        v.env3Start = 2.0f * (bent - 0.5f);
        break;
    }
    case Env3AttackTime:
        v.env3StartTime = 5000.0f * x * x;
        break;
    case Env3Slope1:
    case Env3Slope2: {
        const float m = m_macro[6];
        if (!inDeadZone(x))
            bent = spreadBy(x, m, 0.4f * (m - 0.5f));
        // The side of the centre gives the direction and the distance from it the speed. For the
        // first slope, 0.75 rises with d = 0.5 and a time of 7600; the centre gives the longest
        // time, 30100, and either end the shortest, 100.
        const float d = 1.0f - 2.0f * std::fabs(bent - 0.5f);
        if (index == Env3Slope1) {
            v.env3Slope1Falling = bent < 0.5f;
            v.env3Slope1Time = d * d * 30000.0f + 100.0f;
        } else {
            v.env3Slope2Falling = bent < 0.5f;
            v.env3Slope2Time = d * d * 10000.0f + 20.0f;
        }
        break;
    }
    case Env3Dest:
        v.env3Destination = std::clamp(step, 0, 10);
        break;
    case Lfo1Dest:
        // Five equal-looking zones, 0 ... 4; the scale stored with each destination is in that
        // slot's own unit, an octave for pitch and a factor of 1000 for the filter.
        switch (int(4.9f * x)) {
        case 1:
            v.lfo1Destination = AnaloguePolyVoice::SlotPitch;
            v.lfo1Scale = kOctave;
            break;
        case 2:
            v.lfo1Destination = AnaloguePolyVoice::SlotFilter;
            v.lfo1Scale = kLn1000;
            break;
        case 3:
            v.lfo1Destination = AnaloguePolyVoice::SlotLevel;
            v.lfo1Scale = 1.0f;
            break;
        case 4:
            v.lfo1Destination = AnaloguePolyVoice::SlotPan;
            v.lfo1Scale = 1.0f;
            break;
        default:
            v.lfo1Destination = AnaloguePolyVoice::SlotNone;
            v.lfo1Scale = 0.0f;
            break;
        }
        break;
    case Lfo1Depth:
        bent = scaleBy(x, m_macro[6], 1.0f);
        v.lfo1Depth = bent * bent + 1e-8f;
        break;
    case Mod1Source:
        v.mod1Source = std::clamp(step, 0, 3) + 1;
        break;
    case Mod1Depth: {
        const float m = m_macro[6];
        if (!inDeadZone(x))
            bent = spreadBy(x, m, m - 0.5f);
        const float t = 2.0f * bent - 1.0f;
        // A signed square around the centre: bent = 0.25 gives -0.25 times the scale of the
        // current destination.
        v.mod1Depth = t * std::fabs(t) * destinationScale(v.mod1Destination);
        break;
    }
    case Mod1Dest:
        v.mod1Destination = std::clamp(step, 0, 6) + 1;
        // The stored depth contains the destination's scale, so a new destination makes it stale.
        derive(Mod1Depth, getParameter(Mod1Depth));
        break;
    case Mod2Depth:
        bent = scaleBy(x, m_macro[6], 1.0f);
        v.mod2Depth = bent * std::fabs(bent) * destinationScale(v.mod2Destination);
        break;
    case Mod2Dest:
        v.mod2Destination = std::clamp(step, 0, 6) + 1;
        derive(Mod2Depth, getParameter(Mod2Depth));
        break;
    case Lfo1DepthFade:
        v.lfo[0].fade = x;
        break;
    case Lfo2DepthFade:
        v.lfo[1].fade = x;
        break;
    case Lfo1Rate:
    case Lfo2Rate:
        v.lfo[index == Lfo1Rate ? 0 : 1].rate = x;
        applyLfoRate(index == Lfo1Rate ? 0 : 1);
        break;
    case Lfo1Mode:
    case Lfo2Mode: {
        AnaloguePolyValues::Lfo& lfo = v.lfo[index == Lfo1Mode ? 0 : 1];
        // Three zones: free up to 0.1, synced up to 0.8 and drift above. Both flags are set in the
        // drift zone, and the code that reads them lets drift win.
        lfo.drift = x > 0.8f;
        lfo.synced = x > 0.1f;
        applyLfoRate(index == Lfo1Mode ? 0 : 1);
        break;
    }
    case AmpShape: {
        float m = m_macro[4];
        // The drive macro leaves the shape untouched between 0.5 and 0.8 and catches up over the
        // last fifth: 0.9 acts as 0.75 and 1 as 1.
        m = m < 0.5f ? m : m <= 0.8f ? 0.5f : 0.5f + 2.5f * (m - 0.8f);
        bent = scaleBy(x, m, 0.5f);
        v.ampShape = bent;
        break;
    }
    case AmpLevel:
        // The gain is folded in here, so whatever sets m_gain has to renew ampLevel as well.
        v.ampLevel = x * x * m_gain.get();
        break;
    case Width:
        v.width = x;
        break;
    case Velo2Amp:
        v.velocityToAmp = x;
        break;
    case Velo2Hpf:
        v.velocityToHpf = x;
        break;
    case Velo2Lpf:
        v.velocityToLpf = x;
        break;
    default:
        break;
    }
    m_effective[index] = bent;
}

// Turns the rate setting into a phase step per sample and a drift interval. It depends on mode,
// tempo and sample rate, and must run again when one of them changes.
void AnaloguePoly::applyLfoRate(int which)
{
    AnaloguePolyValues::Lfo& lfo = m_values.lfo[which];
    const float r = lfo.rate;
    const float fs = sampleRate();
    if (lfo.synced && !lfo.drift) {
        const int i = std::clamp(int(19.9f * r), 0, 19);
        const float length = noteLengths[i];
        // Example: 120 beats per minute, a length of 1 beat and 44100 Hz give 240 / 2646000 a
        // sample, which covers the range of 2 in 22050 samples, half a second.
        lfo.length = length;
        // One cycle (the phase range of 2) every `length` beats at the
        // song's tempo, at any rate.
        lfo.increment = 2.0f * m_tempo.get() / (60.0f * length * fs);
    } else {
        lfo.length = 1.0f;
        lfo.increment = 2.0f * (0.01f + 19.99f * r * r) / fs;
    }
    // Two straight lines that meet at r = 0.6 with y = 0.31. At 44100 Hz the cubed result runs
    // from 520 ticks at r = 0 to 20 at r = 1.
    const float y = r < 0.6f ? 1.0f - 1.15f * r : 1.0f - (0.69f + 0.775f * (r - 0.6f));
    lfo.driftSteps = int(fs * 500.0f / 44100.0f * y * y * y + 20.0f);
}

// The unit shown for a parameter can depend on another one: Fine changes meaning in position 0 of
// its range, and a rate becomes a note length when its LFO is synced.
const qvParameterType* AnaloguePoly::currentType(int index) const
{
    const ParameterDescriptor* rows = parameterRows();
    switch (index) {
    case Osc1Fine:
        return int(5.9f * getParameter(Osc1Range)) == 0 ? &wideFineType() : rows[index].type;
    case Osc2Fine:
        return int(5.9f * getParameter(Osc2Range)) == 0 ? &lowFineType() : rows[index].type;
    case Lfo1Rate:
    case Lfo2Rate: {
        // Relies on each LFO's mode directly following its rate in the parameter list.
        const float mode = getParameter(index + 1);
        return mode > 0.2f && mode < 0.8f ? &noteLengthType() : rows[index].type;
    }
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Stream, clock and data

void AnaloguePoly::streamInfoChanged(int flags, double jump)
{
    K7VoicedInstrument::streamInfoChanged(flags, jump);
    const qvStreamInfo* info = streamInfo();
    if (!info)
        return;
    // A zero or negative tempo is ignored and the last good one stays, which keeps the synced
    // increment positive.
    if (info->getTempo() > 0.0)
        m_tempo = float(info->getTempo());
    applyLfoRate(0);
    applyLfoRate(1);
    // Starting the transport or jumping further than 1.5 puts the LFOs where they would be had
    // they run from the song's start; smaller corrections leave the phases running.
    if ((flags & qelPlugin::TransportStarted) || ((flags & qelPlugin::PositionJumped) && std::fabs(jump) > 1.5)) {
        const double position = info->getPosition() * info->getSamplesPerBeat();
        for (int i = 0; i < 2; ++i) {
            m_clock[i].phase = float(std::fmod(position * double(m_values.lfo[i].increment.get()), 2.0));
            m_clock[i].counter = float(std::fmod(position, 2.0));
        }
        // Comes after both clocks are set, since the sounding voices take their new phases from
        // this module.
        forEachVoice<AnaloguePolyVoice>([&](AnaloguePolyVoice& v) { v.resyncLfos(*this); });
    }
}

float AnaloguePoly::syncedPhase(int which) const
{
    const qvStreamInfo* info = streamInfo();
    const double length = double(m_values.lfo[which].length.get());
    if (!info || !(length > 0.0))
        return m_clock[which].phase;
    // Position is counted from the bar origin: 5 beats in with a length of 4 leaves 1 beat, a
    // phase of 0.5.
    double p = std::fmod(info->getPosition() - info->getBarOrigin(), length);
    // fmod keeps the sign of its first argument, so a position before the origin is shifted into
    // range: -1 becomes 3.
    if (p < 0.0)
        p += length;
    return float(2.0 * p / length);
}

float AnaloguePoly::driftTarget(float counter)
{
    const float g = std::fmod(counter, 400.0f);
    const float h = std::fmod(counter, 800.0f);
    // The argument climbs for 400 steps and then runs back down, so the sequence repeats after
    // 800.
    const float l = std::fmod(1000.0f * std::sqrt(h > 400.0f ? 400.0f - g : g), 2.0f);
    // A parabolic sine over the range 0 ... 2, between -1 and 1.
    const float p = 4.0f * (l - 1.0f) * (1.0f - std::fabs(l - 1.0f));
    return 0.5f * (p + 1.0f);
}

void AnaloguePoly::advanceClock(int frames)
{
    // About a millisecond in whole samples, 44 at 44100 Hz, and at least 1 so that the loop below
    // ends.
    const int perTick = std::max(1, int(m_rate * 0.001f));
    const qvStreamInfo* info = streamInfo();
    for (int i = 0; i < 2; ++i) {
        const AnaloguePolyValues::Lfo& lfo = m_values.lfo[i];
        LfoClock& c = m_clock[i];
        if (lfo.drift) {
            c.countdown -= frames;
            // The remainder carries over, so the timing does not depend on the block size. With 44
            // frames a tick, a countdown of 1 and a block of 100 frames runs three ticks and
            // leaves 33.
            while (c.countdown <= 0) {
                c.countdown += perTick;
                if (--c.left <= 0) {
                    c.left = lfo.driftSteps;
                    c.previous = c.target;
                    c.target = driftTarget(c.counter);
                    c.counter += 1.0f;
                }
            }
        } else if (lfo.synced && info) {
            const double length = double(lfo.length.get());
            // Computed from the song position at the block's end instead of being accumulated, so
            // rounding cannot pull the phase away from the beat.
            double p = std::fmod(info->getPosition() - info->getBarOrigin() + frames * info->getBeatsPerSample(), length);
            if (p < 0.0)
                p += length;
            c.phase = float(2.0 * p / length);
        } else {
            c.phase = std::fmod(c.phase + float(frames) * lfo.increment, 2.0f);
        }
    }
}

void AnaloguePoly::raiseDisplayLevel(float level)
{
    m_displayLevel = std::max(m_displayLevel, std::min(1.0f, level));
}

const void* AnaloguePoly::getData(int id, int& length)
{
    switch (id) {
    case EffectiveValuesId:
        // Copies the atomics into a plain array the caller can read; the next request overwrites
        // it.
        for (int i = 0; i < ParameterCount; ++i)
            m_effectiveOut[i] = m_effective[i];
        length = int(sizeof m_effectiveOut);
        return m_effectiveOut;
    case int(qvFourCC("CADi")):
        m_displayInfo[0] = 2;
        m_displayInfo[1] = 2;
        m_displayInfo[2] = 1;
        m_displayInfo[3] = 1;
        m_displayInfo[4] = 6;
        length = int(sizeof m_displayInfo);
        return m_displayInfo;
    case int(qvFourCC("CADs")):
        m_displayValue = int(m_displayLevel * 9.0f);
        return &m_displayValue;
    case int(qvFourCC("esbf")):
        length = int(sizeof m_editState);
        return &m_editState;
    case int(qvFourCC("rand")):
        length = int(sizeof(AnalogueRandomizer));
        return m_randomizer.get();
    default:
        length = 0;
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Rendering

bool AnaloguePoly::render(const Block& block)
{
    // The polyphony parameter may be set on the control thread, so the voices are rearranged here,
    // on the audio thread. A change ends the sounding notes.
    const int polyphony = m_values.polyphony;
    if (polyphony != m_appliedPolyphony) {
        setPolyphony(polyphony);
        releaseAll();
        m_appliedPolyphony = polyphony;
    }
    // The meter falls by 3 a second, full scale in a third of a second, before the voices can
    // raise it again.
    m_displayLevel = std::max(0.0f, m_displayLevel - float(block.frames) * 3.0f / m_rate);
    const bool any = renderVoices<AnaloguePolyVoice>(
        [&](AnaloguePolyVoice& v) { return v.render(*this, block.left, block.right, block.frames); });
    // Moves the clocks after the voices, so a note starting before the next block picks up the
    // phase at its beginning.
    advanceClock(block.frames);
    return any;
}

float* AnaloguePoly::borrowRing(int32_t& slot)
{
    // Running out is an ordinary result: the caller gets null and slot -1, and giveRingBack() then
    // has nothing to return.
    if (m_freeRingCount == 0) {
        slot = -1;
        return nullptr;
    }
    slot = m_freeRings[--m_freeRingCount];
    float* ring = m_rings.get() + std::size_t(slot) * (AnaloguePolyVoice::RingLength + 1);
    // Clears the guard slot and the samples of the previous borrower, which would otherwise be
    // heard in the new note.
    std::fill(ring, ring + AnaloguePolyVoice::RingLength + 1, 0.0f);
    return ring;
}

void AnaloguePoly::giveRingBack(K7Voice* voice)
{
    auto* v = static_cast<AnaloguePolyVoice*>(voice);
    // Clearing the pointer and slot afterwards makes a second call harmless. A voice can pass
    // through both voiceReclaimed() and freeVoice(), and a slot pushed twice would be lent to two
    // voices at once.
    if (v && v->ring && v->ringSlot >= 0 && m_freeRingCount < RingCount) {
        m_freeRings[m_freeRingCount++] = v->ringSlot;
        v->ring = nullptr;
        v->ringSlot = -1;
    }
}

K7Voice* AnaloguePoly::stealVoice(K7Voice* voice, float*)
{
    if (!holds(voice))
        return nullptr;
    // The stolen voice keeps its ring while it fades, which is why there are 16 rings for 8
    // voices.
    static_cast<AnaloguePolyVoice*>(voice)->stop(m_fastFade);
    return voice;
}

void AnaloguePoly::voiceReclaimed(K7Voice* voice)
{
    // The record is read as this module's voice type, so ownership is checked first; the ring
    // comes back before the base class deals with the record.
    if (holds(voice))
        giveRingBack(voice);
    K7VoicedInstrument::voiceReclaimed(voice);
}

K7Voice* AnaloguePoly::freeVoice(K7Voice* voice)
{
    giveRingBack(voice);
    return K7VoicedInstrument::freeVoice(voice);
}

// ---------------------------------------------------------------------------
// MIDI

AnaloguePolyVoice* AnaloguePoly::firstHeldVoice()
{
    // Returns the first voice in the list whose note is still held, skipping released and stopped
    // ones; null if there is none.
    for (K7Voice* v = voices(); v; v = v->nextOfUser) {
        if (v->state > AnaloguePolyVoice::Released)
            return static_cast<AnaloguePolyVoice*>(v);
    }
    return nullptr;
}

void AnaloguePoly::noteOn(const uint8_t* event, const AnalogueExpression& expression)
{
    const K7NoteHead note = k7ReadNote(event);
    // Notes are remembered at any polyphony, so a switch to mono finds the keys already held.
    m_notes.push(event);
    m_lastNote = note.key;
    // In mono a held voice takes over the new note and no second voice starts. With just released
    // or fading voices left, a fresh one starts.
    if (m_values.polyphony == 1) {
        if (AnaloguePolyVoice* held = firstHeldVoice()) {
            held->retrigger(*this, note);
            m_glidePending = false;
            return;
        }
    }
    K7Voice* record = startVoice(0, nullptr);
    if (record) {
        AnaloguePolyVoice& v = *K7Voice::emplace<AnaloguePolyVoice>(record);
        // The glide source set by controller 84 serves one note; -1 means no source was given.
        v.start(*this, note, expression, m_glidePending ? m_glideSource : -1);
    } else {
        k7DebugPrint(128, "%s", kNoVoiceLine);
    }
    m_glidePending = false;
}

void AnaloguePoly::noteOff(const uint8_t* event)
{
    const int key = event[1];
    // A release velocity of 128 cannot occur in 7-bit MIDI, so it serves as an internal mark for
    // cutting the note quickly instead of releasing it.
    const bool kill = (event[0] & 0xF0) == 0x80 && event[2] == 128;
    const uint8_t* next = m_notes.release(key);
    uint8_t nextNote[MonoNoteStack::EventSize];
    // Copied out because next comes from the note stack, which the push below modifies.
    if (next)
        std::memcpy(nextNote, next, sizeof nextNote);
    const bool mono = m_values.polyphony == 1;
    forEachVoice<AnaloguePolyVoice>([&](AnaloguePolyVoice& v) {
        if (v.key != key || v.state <= AnaloguePolyVoice::Stopped)
            return;
        if (kill) {
            v.stop(m_fastFade);
        } else if (mono && next) {
            m_notes.push(nextNote);
            v.retrigger(*this, k7ReadNote(nextNote));
        } else {
            v.release();
        }
    });
}

void AnaloguePoly::stopAll()
{
    // Cleared first, so a later note-off finds no older key to go back to.
    m_notes.clear();
    forEachVoice<AnaloguePolyVoice>([&](AnaloguePolyVoice& v) { v.stop(m_fastFade); });
}

// Dispatches on the high four bits of the first byte and answers whether the event was taken.
// Multi-byte fields are read with memcpy, as the event pointer need not be aligned for them.
bool AnaloguePoly::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    const int type = event[0] & 0xF0;
    switch (type) {
    case 0x10:
        noteOn(event, AnalogueExpression());
        return true;
    case 0x60: {
        K7ParamNoteEvent e;
        std::memcpy(&e, event, sizeof e);
        // A negative lateness drops the note, together with a glide waiting for it.
        if (e.lateness < 0.0f) {
            m_glidePending = false;
            return false;
        }
        AnalogueExpression x;
        // Values that are not finite fall back to neutral ones: centre pan and factors of 1.
        x.pan = std::isfinite(e.pan) ? clamp01(e.pan) : 0.5f;
        x.filter = std::isfinite(e.filter) ? e.filter : 1.0f;
        x.decay = std::isfinite(e.decay) ? e.decay : 1.0f;
        noteOn(event, x);
        return true;
    }
    case 0x90:
        // A raw note-on with a velocity starts its note, as a note record of
        // unit gain; with velocity 0 it is a note-off.
        if (event[2] != 0) {
            K7NoteHead head;
            head.key = event[1] & 0x7F;
            head.velocity = event[2] & 0x7F;
            uint8_t record[MonoNoteStack::EventSize];
            std::memcpy(record, &head, sizeof record);
            noteOn(record, AnalogueExpression());
        } else {
            noteOff(event);
        }
        return true;
    case 0x80:
        noteOff(event);
        return true;
    case 0x20: {
        float semitones = 0.0f;
        std::memcpy(&semitones, event + 4, sizeof semitones);
        if (!std::isfinite(semitones))
            return true;
        // Semitones become a frequency ratio, so 12 gives 2; it goes to the voices playing that
        // key.
        const float factor = std::exp2(semitones / 12.0f);
        forEachVoice<AnaloguePolyVoice>([&](AnaloguePolyVoice& v) {
            if (v.key == event[1])
                v.pitchFactor = factor;
        });
        return true;
    }
    case 0x30: {
        float bend = 0.0f;
        float offset = 0.0f;
        std::memcpy(&bend, event + 4, sizeof bend);
        std::memcpy(&offset, event + 8, sizeof offset);
        if (!std::isfinite(bend) || !std::isfinite(offset))
            return true;
        // Kept apart from the bend so that controller 121 can take the bend away and leave the
        // offset.
        m_pitchOffsetSemitones = offset;
        // Up and down have their own ranges in semitones. A bend of -0.5 with a downward range of
        // 2 and an offset of 1 gives 0.
        const float range = float(bend > 0.0f ? event[1] : event[2]);
        m_values.pitchOffset = (offset + range * bend) * kSemitone;
        return true;
    }
    case 0xB0:
        switch (event[1]) {
        case 84:
            // Shifted by KeyOffset like the notes: key 60 becomes 36.
            m_glideSource = int(event[2]) + KeyOffset;
            m_glidePending = true;
            break;
        case 120:
        case 123:
            stopAll();
            break;
        case 121:
            m_values.pitchOffset = m_pitchOffsetSemitones * kSemitone;
            m_values.pressure = 0.0f;
            m_gain = 1.0f;
            // The level is renewed by hand because m_gain is part of it; with the gain at 1 the
            // square of the parameter is enough.
            m_values.ampLevel = getParameter(AmpLevel) * getParameter(AmpLevel);
            break;
        default:
            break;
        }
        return true;
    case 0xD0: {
        const float p = float(event[1]);
        // A square law scaled to reach 1 at full pressure: 127 * 127 * 0.000062 is about 1.
        m_values.pressure = p * p * 0.000062f + 1e-8f;
        return true;
    }
    default:
        return false;
    }
}
