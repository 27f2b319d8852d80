// An element's parameters on the audio thread: the common parameters, the
// knob inputs and routes, the kind change, the rate and the note test.
#include "QVPlexaElement.h"

#include "PlexaFX.h"
#include "PlexaGlobalState.h"
#include "PlexaValues.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include "qelBase/ByteOrder.h"
#include "qelBase/Clamp.h"

#include <algorithm>
#include <cmath>

using plexa::scaled;

namespace {

// The raw values of a new element; all others start at 0. A new element is
// muted, receives the patch's controllers and plays the full key and
// velocity range; its kind slots hold no selection (19 and 34 at 1.0) and
// its route rows are neutral (Param and Depth at the middle).
constexpr plexa::InitialRange kElementDefaults[] = {
    {0, 0, 1.0f},     {2, 3, 1.0f},     {4, 5, 0.67f},    {7, 7, 0.5f},     {9, 9, 0.5f},     {11, 11, 0.5f},
    {13, 15, 0.5f},   {19, 19, 1.0f},   {25, 26, 0.5f},   {27, 27, 1.0f},   {29, 29, 1.0f},   {33, 33, 0.5f},
    {34, 34, 1.0f},   {50, 50, 1.0f},   {53, 53, 1.0f},   {58, 58, 1.0f},   {61, 62, 0.5f},   {65, 65, 0.5f},
    {68, 68, 0.5f},   {70, 73, 0.5f},   {75, 75, 1.0f},   {78, 78, 0.25f},  {79, 82, 0.5f},   {83, 84, 1.0f},
    {85, 85, 0.16f},  {86, 86, 0.5f},   {87, 87, 0.75f},  {89, 89, 0.5f},   {91, 91, 0.5f},   {92, 92, 0.25f},
    {93, 93, 1.0f},   {94, 97, 0.5f},   {99, 100, 0.5f},  {103, 103, 0.16f}, {104, 104, 0.12f}, {105, 105, 0.5f},
    {106, 106, 1.0f}, {107, 108, 0.5f}, {110, 110, 0.5f}, {112, 112, 0.5f}, {113, 113, 0.25f}, {114, 115, 0.5f},
    {117, 120, 0.5f}, {127, 127, 0.5f}, {128, 128, 1.0f}, {129, 129, 0.5f}, {130, 130, 0.1f}, {132, 132, 0.875f},
    {133, 135, 0.5f}, {137, 137, 0.5f}, {138, 138, 1.0f}, {139, 141, 0.5f}, {143, 144, 0.5f}, {147, 147, 1.0f},
    {149, 149, 1.0f},
};

// Route rows start with Param and Depth in the middle (a = 0, depth 0).
void storeRouteDefaults(std::atomic<float>* raw)
{
    // Writes the raw values alone. The constructor's later setSampleRate call applies them, so
    // nothing is derived here. Row r starts at FirstRouteParameter + 5 * r; its columns other than
    // Param and Depth keep the 0 stored before.
    for (int row = 0; row < QVPlexaElement::RouteRowCount; ++row) {
        const int base = QVPlexaElement::FirstRouteParameter + 5 * row;
        raw[base + QVPlexaElement::RouteParam].store(0.5f, std::memory_order_relaxed);
        raw[base + QVPlexaElement::RouteDepth].store(0.5f, std::memory_order_relaxed);
    }
}

// Middle C in Hz: the cutoff's and the oscillators' reference.
constexpr float kMiddleC = 261.62558f;
// Below this an element's level cannot be heard: it starts no notes.
constexpr float kInaudibleLevel = 0.0001f;

// The element parameters each knob destination moves; the engine applies
// them again when a destination value changes (parameter with controller
// offsets).
enum ElementDestination : int {
    // These numbers are offsets into two context arrays, KnobContributions and PatchOffsets, so
    // they must match the layout of both. 12 is not used here.
    DestWave = 0,
    DestLfoRate = 1,
    DestCutoff = 2,
    DestResonance = 3,
    DestFilterEnvelope = 4,
    DestFilterAttack = 5,
    DestFilterDecay = 6,
    DestAttack = 7,
    DestDecay = 8,
    DestRelease = 9,
    DestStart = 10,
    DestGlide = 11,
    DestSustain = 13,
    DestFilterSustain = 14,
};

// "F. Fade Up/Down" and "Fade Up/Down": seconds of a fade back up (from 0.52)
// or down (to 0.48); 0 holds in between.
float fadeSeconds(float x)
{
    // The sign carries the direction, the size the seconds. 0.52 gives e^4.6, about 99.5 s, and
    // 1.0 gives e^-5, about 0.007 s. Downwards mirrors this: 0.48 gives about -99.5 and 0 about
    // -0.007.
    if (x >= 0.52f)
        return std::exp(15.0f - 20.0f * x);
    if (x <= 0.48f)
        return -std::exp(20.0f * x - 5.0f);
    return 0.0f;
}

// The receive-controllers flag changes what these parameters derive: every
// one that takes the patch's controller offsets (the Sample kind's shift
// among them), the mono mode and the ECO switch.
constexpr int kControllerDependent[] = {98,  106, 104, 126, 127, 130, 110, 111, 112, 57,
                                        3,   115, 113, 128, 67,  78,  87,  22};

// Builds a key or velocity range table unless it stands built from these
// three raw values.
void rangeTable(float low, float high, float fade, float (&built)[3], int16_t (&weights)[128])
{
    // Exact comparison is right here, because the same stored raw values come back unchanged. When
    // all parameters are applied in a row, the low, high and fade cases each call this, and the
    // table is built at most once for one set of values.
    if (built[0] == low && built[1] == high && built[2] == fade)
        return;
    built[0] = low;
    built[1] = high;
    built[2] = fade;
    plexa::keyRangeTable(low, high, fade, weights);
}

} // namespace

// The context must already be readable when an element is built, because applying the parameters
// reads overrides, offsets and flags from it.
QVPlexaElement::QVPlexaElement(QVPlexaContent* content, QVPlexa* engine, float* context, int outputPairs,
                               int slot)
    : m_content(content), m_engine(engine), m_context(context), m_slot(slot)
{
    for (auto& value : m_raw)
        value.store(0.0f, std::memory_order_relaxed);
    plexa::storeInitialRanges(kElementDefaults, [this](int i, float value) { storeRaw(i, value); });
    storeRouteDefaults(m_raw);
    // Must come last: it sets the tick period that several parameters need, then applies every
    // parameter from the raw values stored above.
    setSampleRate(44100.0f);
}

int QVPlexaElement::knobSource(int input) const
{
    // The raw value is read directly, so knob routes do not affect which source an input listens
    // to. A step outside 1 to 6 counts as no source.
    const int source = scaled(raw(input == 1 ? KnobSource1 : KnobSource2), 7.9f);
    return source >= 1 && source <= 6 ? source : 0;
}

// -- Setting parameters -------------------------------------------------------------------------

void QVPlexaElement::setParameter(int index, float value)
{
    if (index < 0 || index >= ParameterCount)
        return;
    // Clamping before the store keeps the raw value within 0 to 1, which the formulas that derive
    // the working values rely on. What is stored is the value without knob routes; they are added
    // afresh at each application.
    storeRaw(index, qel::clamp01(value));
    applyParameter(index);
}

// Derives the working value again from the stored raw value. Called for a new value and also
// whenever something else the value depends on has moved: a knob input, a controller offset, the
// element kind or the sample rate.
void QVPlexaElement::applyParameter(int index)
{
    if (index < 0 || index >= ParameterCount)
        return;
    const float x = applyKnobRoutes(index, raw(index));
    if (index >= FirstRouteParameter && index <= LastRouteParameter)
        applyRouteColumn(index, x);
    else if (index >= FirstKindSlot && index <= LastKindSlot)
        applyKind(index, x);
    else
        applyCommon(index, x);
}

float QVPlexaElement::applyKnobRoutes(int index, float x) const
{
    // One bit per route that lands on this parameter. Most calls find no bit set and leave at
    // once.
    const uint8_t routes = m_knobRouting[index];
    if (!routes)
        return x;
    for (int r = 0; r < KnobRouteCount; ++r) {
        // Routes 0 and 1 take knob input 0, routes 2 and 3 take input 1. A raw depth of 0.5 is
        // neutral: with depth 0.75 and input 0.5 the parameter moves by (1.5 - 1) * 0.5 = 0.25.
        if (routes & (1 << r))
            x += (2.0f * raw(KnobDepth1 + 2 * r) - 1.0f) * m_knobInput[r / 2];
    }
    // Clamped after the sum, so two opposed routes on one parameter can cancel even when one alone
    // would leave the range.
    return qel::clamp01(x);
}

// Adds the knob contribution first, then lets the patch offset w pull the result towards an end of
// the range: w = 1 gives 1, w = -1 gives 0, and w = 0 leaves it alone. With v = 0.4, w = 0.5 gives
// 0.4 * 0.75 + 0.25 = 0.55, and w = -0.5 gives 0.3. For w within -1 to 1 the result stays within 0
// to 1.
float QVPlexaElement::withControllerOffsets(int destination, float x) const
{
    if (!m_receivesControllers)
        return x;
    const float v = qel::clamp01(x + m_context[PlexaContext::KnobContributions + destination]);
    const float w = m_context[PlexaContext::PatchOffsets + destination];
    const float up = std::max(w, 0.0f);
    return v * (1.0f - w * w) + up * up;
}

void QVPlexaElement::applyCommon(int index, float x)
{
    PlexaElementValues& v = m_values;
    PlexaEnvelopeValues& amp = v.amplitudeEnvelope;
    PlexaEnvelopeValues& filter = v.filterEnvelope;
    switch (index) {
    case Mute:
        m_muted = x > 0.5f;
        updateSilent();
        break;
    case ElementType:
        changeKind(scaled(x, 15.9f));
        break;
    case ReceiveControllers: {
        const bool receives = x > 0.5f;
        // The dependent parameters are applied again only when the flag flips. The flag is stored
        // before the loop because withControllerOffsets reads it.
        if (receives != m_receivesControllers) {
            m_receivesControllers = receives;
            for (int parameter : kControllerDependent)
                applyParameter(parameter);
        }
        break;
    }
    case EcoMode: {
        // The context's override wins over the element: 0 forces the mode on and 2 forces it off.
        // Otherwise the element decides, and its sense is inverted, a value up to 0.5 meaning on.
        const int override = scaled(m_context[PlexaContext::EcoOverride], 2.9f);
        m_eco = override == 0 || (override != 2 && x <= 0.5f);
        break;
    }
    case KnobMode1:
    case KnobMode2:
        applyKnobInput(index - KnobMode1);
        break;
    case 6:
    case 8:
    case 10:
    case 12:
        applyKnobDestination((index - KnobDest1) / 2, x);
        break;
    case 7:
    case 9:
    case 11:
    case 13:
        // Parameters 7 and 9 belong to input 0, 11 and 13 to input 1. The depth itself is read
        // from its raw value in applyKnobRoutes, so applying the input again is what brings the
        // new depth to the target parameters.
        applyKnobInput((index - KnobDepth1) / 4);
        break;
    case KnobInput1:
    case KnobInput2:
        applyKnobInput(index - KnobInput1);
        break;
    case KeyLow:
    case KeyHigh:
    case KeyFade:
        // A table needs all three values at once, so each of the three cases passes the stored raw
        // values and not x.
        rangeTable(raw(KeyLow), raw(KeyHigh), raw(KeyFade), m_keyRange, m_keyWeight);
        break;
    case VelocityLow:
    case VelocityHigh:
    case VelocityFade:
        rangeTable(raw(VelocityLow), raw(VelocityHigh), raw(VelocityFade), m_velocityRange, m_velocityWeight);
        break;
    case 55:
        v.triggerCondition = scaled(x, 15.9f);
        break;
    case 56:
        v.muteCondition = scaled(x, 15.9f);
        break;
    case MonoMode:
        applyMonoMode(x);
        break;
    case 58:
        v.maxVoices = 1 + scaled(x, 63.9f);
        break;
    case 59:
        v.envelopeResume = x > 0.5f;
        break;
    case 60:
        v.unisonVoices = scaled(x, 7.9f);
        // With no unison voices the spread is 0, which avoids dividing by zero; 4 voices give
        // 0.25.
        v.unisonSpread = v.unisonVoices ? 1.0f / float(v.unisonVoices) : 0.0f;
        break;
    case 61:
        // The cube gives fine control at the low end: 0.5 is an eighth of a semitone, 1.0 a full
        // one.
        v.unisonDetune = plexa::SemitonePitch * x * x * x;
        break;
    case 62:
        v.unisonPan = 2.0f * x;
        break;
    case 63:
        v.noteDelayMode = scaled(x, 7.9f);
        break;
    case 64:
        v.delayTime = x;
        break;
    case 65:
        v.velocityToDelay = 3.0f * x - 1.5f;
        break;
    case 66:
        v.randomDelay = x;
        break;
    case StartPoint:
        v.start = withControllerOffsets(DestStart, x);
        break;
    case 68:
        v.velocityToStart = 2.0f * x - 1.0f;
        break;
    case 69:
        v.randomStart = x;
        break;
    case Octave:
        // Whole octaves counted in semitones, rounded to the nearest of nine steps: 0.5 gives 48 -
        // 48 = 0, 0.625 gives 60 - 48 = 12, and the ends are -48 and 48.
        v.octave = 12 * int(8.0f * x + 0.5f) - 48;
        updatePitchOffset();
        break;
    case Semitones:
        v.semitones = int(24.0f * x + 0.5f) - 12;
        updatePitchOffset();
        break;
    case Cents:
        v.cents = 2.0f * plexa::centredSquare(x);
        updatePitchOffset();
        break;
    case 73:
        // The middle, 0.5, is normal tracking of one semitone per key; the range runs from -1
        // (inverted) to 3.
        v.pitchKeytrack = 4.0f * x - 1.0f;
        break;
    case 74:
        // x⁴ octaves.
        v.randomPitch = 0.6931472f * x * x * x * x;
        break;
    case 75:
        v.receivePitchBend = x > 0.5f;
        break;
    case 76:
        v.glideMode = scaled(x, 3.9f);
        break;
    case 77:
        v.glideResume = x > 0.5f;
        break;
    case GlideTime:
        v.glideCoefficient =
            plexa::onePoleCoefficient(plexa::timeCurve(withControllerOffsets(DestGlide, x)), m_tickPeriod);
        count();
        break;
    case 79:
        v.velocityToGlide = (x - 0.5f) * 6.931472f;
        break;
    case 80:
        v.attackBend = 8.317766f * plexa::centredSquare(x);
        break;
    case 81:
        v.velocityToBend = 2.0f * x - 1.0f;
        break;
    case 82:
        v.releaseBend = 8.317766f * plexa::centredSquare(x);
        break;
    case 83:
        v.legatoRetrigger = scaled(x, 4.9f);
        break;
    case 84:
        v.releaseRetrigger = scaled(x, 4.9f);
        break;
    case 85:
        v.lfoWave = scaled(x, 15.9f);
        break;
    case 86:
        v.lfoSync = scaled(x, 4.9f);
        break;
    case LfoRate: {
        // The controller offsets reach this rate only while the context flag is up; otherwise the
        // element's own value stands.
        const float y = m_context[PlexaContext::Lfo3FollowsRate] > 0.5f ? withControllerOffsets(DestLfoRate, x) : x;
        // The phase runs 2 per cycle: e^-2.70805 = 1/15 makes y = 0.5 one
        // cycle per second.
        v.lfoFreeRate = std::exp(6.8024f * y - 2.70805f) * m_tickPeriod;
        v.lfoTempoFactor = plexa::beatLength(y) * m_tickPeriod / 30.0f;
        count();
        break;
    }
    case 88:
        v.lfoPhase = x;
        break;
    case 89:
    case 91:
    case 93:
    case 95:
    case 97:
        // Levels and times alternate in the numbering: 89, 91 to 97 fill levels 0 to 4, and 90 to
        // 96 fill times 0 to 3, one time between each two levels.
        v.envelopeLevel[(index - 89) / 2] = 2.0f * x - 1.0f;
        break;
    case 90:
    case 92:
    case 94:
    case 96:
        // Stored in ticks, so it must be derived again when the sample rate changes. The added 1
        // leaves a stage about one tick long when its time comes close to zero.
        v.envelopeTime[(index - 90) / 2] = plexa::timeCurve(x) * m_ticksPerSecond + 1.0f;
        break;
    case Wave:
        // The Sample kind takes this value without controller offsets. The result therefore
        // depends on the element kind, and changeKind has to apply Wave again.
        v.oscillatorA = kind() == Kind::Sample ? x : withControllerOffsets(DestWave, x);
        count();
        break;
    case 99:
        v.keyToOscillatorA = 2.0f * x - 1.0f;
        break;
    case 100:
        v.velocityToOscillatorA = 3.0f * x - 1.5f;
        break;
    case 101:
        v.randomOscillatorA = x;
        break;
    case 102:
        v.oscillatorB = x;
        count();
        break;
    case FilterType:
        v.filterType = scaled(x, 15.9f);
        markStructureChanged();
        break;
    case Resonance:
        v.resonance = withControllerOffsets(DestResonance, x);
        count();
        break;
    case 105:
        v.velocityToResonance = 2.0f * x - 1.0f;
        break;
    case Cutoff:
        // The sum is the natural logarithm of a frequency divided by the sample rate. At 44100 Hz
        // the base is ln(261.62558 / 44100), about -5.127, and it shifts with the rate.
        v.cutoff = withControllerOffsets(DestCutoff, x) * CutoffSpan + m_logFrequencyBase;
        count();
        break;
    case 107:
        v.cutoffKeytrack = 4.0f * x - 1.0f;
        count();
        break;
    case 108:
        v.cutoffVelocity = x - 0.5f;
        break;
    case 109:
        v.randomCutoff = 0.5f * x * x;
        break;
    case FilterEnvelope:
        v.filterEnvelopeAmount = (2.0f * withControllerOffsets(DestFilterEnvelope, x) - 1.0f) * CutoffSpan;
        count();
        break;
    case FilterAttack:
        filter.attack = plexa::timeCurve(withControllerOffsets(DestFilterAttack, x));
        break;
    case FilterDecay:
        filter.decay = plexa::timeCurve(withControllerOffsets(DestFilterDecay, x));
        break;
    case FilterSustain:
        // Sustain is kept off both ends: a full value becomes 0.99 and a zero becomes 1e-8, so
        // code that uses it never sees exactly 0 or 1.
        filter.sustain = std::clamp(withControllerOffsets(DestFilterSustain, x), 1e-8f, 0.99f);
        break;
    case 114:
        filter.fade = fadeSeconds(x);
        break;
    case FilterRelease:
        // The release shares the decay's controller destination, so one controller moves both
        // together.
        filter.release = plexa::timeCurve(withControllerOffsets(DestFilterDecay, x));
        break;
    case 116:
        filter.decayCurve = std::exp(9.0f * x - 7.0f);
        break;
    case 117:
        filter.velocityToLevel = 4.0f * x - 2.0f;
        break;
    case 118:
        filter.velocityToAttack = 4.0f - 8.0f * x;
        break;
    case FilterVelocityToDecay:
        filter.velocityToDecay = 4.0f - 8.0f * x;
        // The release follows at half the strength: x = 1 gives a decay amount of -4, a release
        // raw value of 0.75 and so a release amount of -2. This overwrites the stored release
        // value, so a different one has to be set after this parameter.
        storeRaw(FilterVelocityToRelease, 0.5f * x + 0.25f);
        applyParameter(FilterVelocityToRelease);
        break;
    case FilterKeytrack:
        filter.decayKeytrack = 2.0f - 4.0f * x;
        // The release gets three tenths of the decay's keytrack: x = 1 gives -2 for the decay, a
        // raw value of 0.65 and so -0.6 for the release. The stored release value is replaced here
        // too.
        storeRaw(FilterReleaseKeytrack, 0.3f * x + 0.35f);
        applyParameter(FilterReleaseKeytrack);
        break;
    case FilterVelocityToRelease:
        filter.velocityToRelease = 4.0f - 8.0f * x;
        break;
    case FilterReleaseKeytrack:
        filter.releaseKeytrack = 2.0f - 4.0f * x;
        break;
    case 123:
        v.tempoToRates = x;
        break;
    case 124:
        v.muteFade = x * x;
        break;
    case 125:
        v.noteOnClick = x;
        break;
    case Attack:
        amp.attack = plexa::timeCurve(withControllerOffsets(DestAttack, x));
        break;
    case Decay:
        amp.decay = plexa::timeCurve(withControllerOffsets(DestDecay, x));
        break;
    case Sustain:
        amp.sustain = std::clamp(withControllerOffsets(DestSustain, x), 1e-8f, 0.99f);
        break;
    case 129:
        amp.fade = fadeSeconds(x);
        break;
    case Release:
        amp.release = plexa::timeCurve(withControllerOffsets(DestRelease, x));
        break;
    case 131:
        amp.decayCurve = std::exp(9.0f * x - 7.0f);
        break;
    case 132:
        amp.velocityToLevel = 4.0f * x - 2.0f;
        break;
    case 133:
        amp.velocityToAttack = 4.0f - 8.0f * x;
        break;
    case 134:
        amp.velocityToDecay = 4.0f - 8.0f * x;
        amp.velocityToRelease = 2.0f - 4.0f * x;
        break;
    case DecayKeytrack:
        amp.decayKeytrack = 2.0f - 4.0f * x;
        // A release keytrack switched off follows the decay keytrack.
        applyParameter(ReleaseKeytrack);
        break;
    case ReleaseKeytrack:
        // Must see the current decay keytrack, which is why the DecayKeytrack case applies this
        // one again. With the decay at -2 and this switched off, the result is -0.6.
        amp.releaseKeytrack = x > 0.01f ? 2.0f - 4.0f * x : 0.3f * amp.decayKeytrack;
        break;
    case 138:
        v.receiveVelocity = x > 0.5f;
        break;
    case OutputLevel:
        // Square law with unity gain near 0.707: 0.5 gives 0.5 and 1.0 gives 2. The level must be
        // stored before updateSilent, which compares it with the inaudible limit.
        v.level = 2.0f * x * x;
        updateSilent();
        count();
        break;
    case 140:
        v.pan = x;
        count();
        break;
    case 141:
        v.panKeytrack = 2.0f * x - 1.0f;
        break;
    case 142:
        v.randomPan = 0.5f * x;
        break;
    case 143:
        v.alternatingPan = 2.0f * x - 1.0f;
        break;
    case 144: {
        static constexpr int kRanks[3] = {0, 1, 6};
        // Maps three steps to the ranks 0, 1 and 6; the min keeps the index inside the table.
        v.priority = kRanks[std::min(scaled(x, 2.9f), 2)];
        break;
    }
    case 147:
        v.receiveAftertouch = x > 0.5f;
        break;
    case 148: {
        const int key = scaled(x, 128.9f);
        // Step 0 becomes 128, one above the highest key number 127, so that no key reaches the
        // limit.
        v.undampedFrom = key == 0 ? 128 : key;
        break;
    }
    case 149:
        v.receiveModWheel = x > 0.5f;
        break;
    case 150:
        v.lfoDepth = 1.0f - x;
        count();
        break;
    case 151:
        v.lfoDelay = plexa::timeCurve(x);
        break;
    case SampleContentKind:
        v.sampleContentKind = x >= 0.5f ? int(QVPlexaContent::Kind::UserSamples)
                                        : int(QVPlexaContent::Kind::Samples);
        break;
    default:
        // Stored only.
        break;
    }
}

// -- Knob inputs and routes -----------------------------------------------------------------------

void QVPlexaElement::applyKnobInput(int input)
{
    const float v = raw(KnobInput1 + input);
    float shaped = v;
    switch (scaled(raw(KnobMode1 + input), 3.9f)) {
    case 1: // Negative
        shaped = v - 1.0f;
        break;
    case 2: // Bipolar
        shaped = v - 0.5f;
        break;
    case 3: // Switch
        shaped = v > 0.5f ? 1.0f : 0.0f;
        break;
    default: // Positive
        break;
    }
    // Stored before the targets are applied, because applyKnobRoutes reads it from here.
    m_knobInput[input] = shaped;
    for (int r = 2 * input; r < 2 * input + 2; ++r)
        applyParameter(m_knobTarget[r]);
}

void QVPlexaElement::applyKnobDestination(int route, float x)
{
    const int input = route / 2;
    const uint8_t bit = uint8_t(1 << route);
    // The old target loses the route's contribution, the new one gains it.
    m_knobRouting[m_knobTarget[route]] &= uint8_t(~bit);
    // Runs while m_knobTarget still names the old target but its bit is already cleared, so that
    // parameter returns to its unrouted value. Changing the target first would leave the old
    // parameter stuck at its last moved value.
    applyKnobInput(input);
    m_knobTarget[route] = NoTarget + scaled(x, 235.9f);
    // Each route has its own bit, so several routes can share a target and leave it one at a time.
    m_knobRouting[m_knobTarget[route]] |= bit;
    applyKnobInput(input);
}

void QVPlexaElement::applyMonoMode(float x)
{
    int mode = scaled(x, 4.9f);
    // A knob route on the mode itself takes precedence over the patch's override, and an element
    // that does not receive controllers ignores the override.
    if (!m_knobRouting[MonoMode] && m_receivesControllers) {
        // The patch's poly/mono override: 0 poly, 1 as the element says,
        // 2 mono (a poly element plays "Last Note").
        const int override = scaled(m_context[PlexaContext::PolyMonoOverride], 2.9f);
        if (override == 0)
            mode = 0;
        else if (override == 2 && mode == 0)
            mode = 4;
    }
    // Replaces one mono mode by another but never turns a poly element mono. It comes after the
    // patch's override, so an element made mono there takes this mode too.
    if (mode != 0 && m_monoOverride != 0)
        mode = m_monoOverride;
    m_values.monoMode = mode;
}

void QVPlexaElement::setMonoOverride(int mode)
{
    m_monoOverride = mode;
    applyParameter(MonoMode);
}

// -- Kind, rate, level ------------------------------------------------------------------------------

void QVPlexaElement::changeKind(int kind)
{
    // These resets stand before the test for an unchanged kind, so they happen each time the
    // element type is applied, also when setSampleRate applies everything again.
    m_values.sample.role = 0;
    m_values.amplitudeEnvelope.legatoAttack = 0.0f;
    m_values.filterEnvelope.legatoAttack = 0.0f;
    if (kind == m_kindNumber)
        return;
    // What the old kind held goes with the swap the main thread prepared
    // for the change; here the kind slots are read again as the new kind's.
    m_kindNumber = kind;
    // Cleared before the kind slots are applied, so that nothing from an earlier effect remains
    // beside the values they derive. The kind number is already the new one at this point, since
    // the same slot means something different for each kind.
    m_values.effect = PlexaEffectValues{};
    for (int i = FirstKindSlot; i <= LastKindSlot; ++i)
        applyParameter(i);
    applyParameter(Wave);
    updateSilent();
    markStructureChanged();
}

void QVPlexaElement::updateSilent()
{
    // The level test leaves out effect elements, which are silenced by muting alone. For the other
    // kinds a level of 2x² falls below the limit at a raw value under about 0.007.
    m_silent = m_muted || (m_kindNumber != int(Kind::Effect) && m_values.level < kInaudibleLevel);
}

float QVPlexaElement::effectiveLevel() const
{
    return m_values.level * m_context[PlexaContext::Expression];
}

float QVPlexaElement::tempoScale() const
{
    // Blends between no tempo influence and the full tempo ratio: ratio 1.5 with an amount of 0.5
    // gives 1.25, and an amount of 0 gives 1.
    return 1.0f + (m_context[PlexaContext::TempoRatio] - 1.0f) * m_values.tempoToRates;
}

float QVPlexaElement::tempo() const
{
    return m_context[PlexaContext::Tempo];
}

void QVPlexaElement::updatePitchOffset()
{
    PlexaElementValues& v = m_values;
    v.pitchOffset = (float(v.octave + v.semitones) + v.cents) * plexa::SemitonePitch;
    count();
}

void QVPlexaElement::markStructureChanged()
{
    m_context[PlexaContext::StructureChanged] = 1.0f;
}

void QVPlexaElement::setSampleRate(float rate)
{
    m_sampleRate = rate;
    m_invRate = 1.0f / rate;
    // A tick is 32 frames: at 48000 Hz there are 1500 ticks per second. These derived rates must
    // be set before the loop below, whose glide, LFO, envelope and cutoff formulas use them.
    m_tickPeriod = 32.0f / rate;
    m_ticksPerSecond = rate / 32.0f;
    m_logFrequencyBase = std::log(kMiddleC / rate);
    for (int i = 0; i < ParameterCount; ++i)
        applyParameter(i);
    if (m_effect) {
        m_effect->setTempo(m_context[PlexaContext::Tempo], m_context[PlexaContext::BeatsPerSample]);
        m_effect->setSampleRate(rate);
    }
}

void QVPlexaElement::setTempo(double tempo, double beatsPerSample)
{
    if (m_effect)
        m_effect->setTempo(float(tempo), float(beatsPerSample));
}

bool QVPlexaElement::processEffect(float* mix, int frames, double position, uint8_t& silent)
{
    if (!m_effect || m_kindNumber != int(Kind::Effect))
        return false;
    m_effect->process(mix, frames, position, &silent);
    return m_effect->ringing();
}

// -- The note test ------------------------------------------------------------------------------------

const uint8_t* QVPlexaElement::zoneRecord() const
{
    const QVPlexaData* table = m_binding.sampleSlot ? m_binding.sampleSlot->load(std::memory_order_acquire) : nullptr;
    // Null until the table is loaded and a zone has been chosen. The size test keeps a zone index
    // from reaching past the table: zone 3 needs at least 256 bytes.
    if (!table || m_zone < 0 || (m_zone + 1) * QVPlexaContent::ZoneRecordSize > table->size)
        return nullptr;
    return table->bytes + m_zone * QVPlexaContent::ZoneRecordSize;
}

uint32_t QVPlexaElement::contentCode() const
{
    switch (kind()) {
    case Kind::Sample:
        return m_binding.sampleCode;
    case Kind::Drawbar:
    case Kind::Wavetable:
    case Kind::Analog:
        return m_binding.secondCode;
    default:
        return 0;
    }
}

// Decides whether this element plays a note and how strongly; 0 means no voice. Apart from the
// weight it leaves the chosen zone in m_zone and the data to play in m_data. A first call starts
// the zone search afresh, and later calls for the same note carry on from the last zone.
int32_t QVPlexaElement::noteWeight(int note, int velocity, int flags, bool legato, bool firstCall)
{
    if (m_silent || kind() == Kind::Effect)
        return 0;
    const int32_t k = m_keyWeight[std::clamp(note, 0, 127)];
    if (k == 0)
        return 0;
    // Counted before the trigger condition, so the odd and even conditions alternate over notes
    // that hit the key range and not over those that passed. A silent element or a key outside the
    // range leaves the count alone.
    const int counter = ++m_noteCount;

    const QVPlexaData* table = m_binding.sampleSlot ? m_binding.sampleSlot->load(std::memory_order_acquire) : nullptr;
    if (firstCall) {
        m_zone = -1;
    } else {
        // The engine asks again after each voice it started: the next zone
        // of a multi-zone sample.
        if (!table)
            return 0;
        // The search in findSample begins at m_zone, so stepping past the zone just played keeps
        // it from being found again: after zone 2 it resumes at 3.
        if (m_zone >= 0)
            ++m_zone;
    }

    bool pass = true;
    switch (m_values.triggerCondition) {
    case 1:
        pass = flags & ModWheelUp;
        break;
    case 2:
        pass = !(flags & ModWheelUp);
        break;
    case 3:
        pass = !(flags & SustainDown);
        break;
    case 4:
        pass = flags & SustainDown;
        break;
    case 5:
        pass = flags & PatchNoteOdd;
        break;
    case 6:
        pass = !(flags & PatchNoteOdd);
        break;
    case 7:
        pass = counter % 2 == 1;
        break;
    case 8:
        pass = counter % 2 == 0;
        break;
    case 9:
        // "No Arp": only notes the player plays.
        pass = !(flags & FromArpeggiator);
        break;
    default:
        break;
    }
    if (!pass)
        return 0;

    switch (kind()) {
    case Kind::Drawbar:
    case Kind::Wavetable:
    case Kind::Analog:
        // These kinds have no zones and give one voice per note, so a repeated call ends the
        // engine's asking.
        if (!firstCall)
            return 0;
        m_data = m_binding.secondSlot ? m_binding.secondSlot->load(std::memory_order_acquire) : nullptr;
        // A drawbar element cannot start without its set. The other two kinds go on with m_data
        // null.
        if (kind() == Kind::Drawbar && !m_data)
            return 0;
        break;
    case Kind::Sample:
        if (!findSample(note, velocity))
            return 0;
        break;
    default:
        break;
    }
    // A legato note takes a fixed 10000 in place of the velocity weight, so the velocity range
    // cannot stop it.
    if (legato)
        return k * 10000;
    return k * m_velocityWeight[std::clamp(velocity, 0, 127)];
}

// Also false while the table is still loading, so the answer can change once the data arrives.
bool QVPlexaElement::multiZone() const
{
    if (kind() != Kind::Sample)
        return false;
    const QVPlexaData* table = m_binding.sampleSlot ? m_binding.sampleSlot->load(std::memory_order_acquire) : nullptr;
    return table && table->multiZone;
}

// Turns a velocity into layer 1, 2 or 3. For role 1 in a bank with the common split, 42 gives 1,
// 43 gives 2 and 86 gives 3; for role 5 with the second split the limits are 48 and 96.
int QVPlexaElement::velocitySplit(int velocity) const
{
    // The first velocity of layers 2 and 3, for the sample models the two
    // roles pick (1: the first, 5: the second), in banks that split the
    // common way and in those that split the second way.
    static constexpr int kLayerStarts[2][2][2] = {
        {{43, 86}, {56, 100}},
        {{64, 108}, {48, 96}},
    };
    const int* starts = kLayerStarts[m_values.sample.role == 5 ? 1 : 0][m_binding.secondSplit ? 1 : 0];
    return velocity < starts[0] ? 1 : velocity < starts[1] ? 2 : 3;
}

// Works out a key and a velocity to look up, finds the zone that holds both from m_zone on, and
// fetches that zone's user sample. False, and so no voice, when the table, a matching zone or the
// sample itself is not there.
bool QVPlexaElement::findSample(int note, int velocity)
{
    const QVPlexaData* table = m_binding.sampleSlot ? m_binding.sampleSlot->load(std::memory_order_acquire) : nullptr;
    const PlexaElementValues& v = m_values;
    const PlexaSampleValues& s = v.sample;
    K7Rand15& random = m_engine->random();
    const int recordSize = QVPlexaContent::ZoneRecordSize;

    // Velocity relative to the middle, 64. An element that ignores velocity acts as if each note
    // came with 72.
    int e = v.receiveVelocity ? velocity - 64 : 8;
    // m_zone is negative only on a note's first call, so the table-wide flags are read from the
    // first record once per note. Setting it to 0 makes the search start at that record.
    if (m_zone < 0 && table && table->size >= recordSize) {
        m_zone = 0;
        const uint32_t zoneFlags = qel::le::load<uint32_t>(table->bytes + 4);
        m_drum.store((zoneFlags & 0x200) != 0, std::memory_order_relaxed);
        if (zoneFlags & 0x400)
            e = 8 * int(m_context[PlexaContext::Controller130]) - 60;
    }
    const float spread = plexa::randomBipolar(random) * s.randomSpread + s.velocitySpread * float(e);
    int key;
    if (drum()) {
        // In a drum table a shift of 12 lets each key play its own sound. Another shift ties the
        // element to one sound whatever the note: shift 5 gives key 53, moved by the spread.
        key = s.shift == 12 ? note + int(spread) : s.shift + int(spread) + 48;
    } else {
        // The half in 60.5 rounds to the nearest key. With no transposition and normal tracking,
        // note 64 gives 64, and a shift of 2 looks up key 62.
        key = int(float(v.octave + v.semitones) + 60.5f + float(note - 60) * v.pitchKeytrack) - s.shift
              - int(spread);
    }
    key = std::clamp(key, 0, 127);

    if ((s.role == 3 || s.role == 7) && m_context[PlexaContext::Model2Source] < 0.285f)
        return false;
    int zoneVelocity;
    if (s.role == 1 || s.role == 5) {
        // For these roles the table's velocity ranges are matched against the layer number 1 to 3
        // and not against a MIDI velocity.
        zoneVelocity = velocitySplit(velocity);
    } else {
        // Velocity 100 gives e = 36; with scale 1, offset 64 and no random part the zones see 100
        // again. The clamp keeps large scales and offsets within 1 to 127.
        zoneVelocity = int(plexa::randomBipolar(random) * s.velocityRandom + float(e) * s.velocityScale)
                       + s.velocityOffset;
        zoneVelocity = std::clamp(zoneVelocity, 1, 127);
    }
    if (!table)
        return false;
    const int zone = m_content->findZone(*table, key, zoneVelocity, std::max(m_zone, 0));
    // The bounds test covers the whole record, because its fields are read just below.
    if (zone < 0 || (zone + 1) * recordSize > table->size)
        return false;
    // Remembered for zoneRecord and as the starting point of the next call for this note.
    m_zone = zone;
    const uint8_t* record = table->bytes + zone * recordSize;
    const uint32_t code = m_binding.sampleCode;
    // The code packs the kind in the top byte, the bank in bits 8 to 15 and the entry in the low
    // byte: 0x02000305 is kind 2, bank 3, entry 5.
    const int bank = int((code >> 8) & 0xFF);
    const int entry = int(code & 0xFF);
    const auto contentKind = QVPlexaContent::Kind(code >> 24);
    // User-sample banks are numbered by bank and entry together.
    const int sampleBank = contentKind == QVPlexaContent::Kind::UserSamples ? bank + 128 * entry : bank;
    // The zone record names its sample by number, little endian at byte 8. The lookup gives null
    // while that sample is not loaded, and the note then starts no voice here.
    m_data = m_content->userSample(contentKind, sampleBank, int(qel::le::load<uint32_t>(record + 8)));
    return m_data != nullptr;
}
