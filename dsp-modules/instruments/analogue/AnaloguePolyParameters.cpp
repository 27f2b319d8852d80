/*
 * Converts between knob positions of 0 to 1 and the texts shown for them, and holds the static
 * table that describes the synth's parameters. In the two display types, format or toValue goes
 * from a position to a text or value and parse goes back, so a change to one side needs the
 * matching change on the other. The table's rows point to the type objects defined just above it.
 * The functions at the end hand out this static data by pointer or reference, so callers don't own
 * it and it stays valid for the life of the program.
 */
#include "analogue/AnaloguePolyParameters.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// The wave type

qvParameterTypeValvetoneWave::qvParameterTypeValvetoneWave(const char* zeroLabel)
    : qvParameterTypeFloat(0.0f, 300.0f, nullptr, zeroLabel)
{
}

// Rounds the position to a step of 0 to 300 and names that step. Position 0.334 gives 100.2, so
// step 100 and "Saw". Above 200 the integer division lets two steps share one pulse width: step
// 260 reads 50 - 30 = 20% Pulse, and 298 and 299 both read 1% Pulse. Step 300 has a branch of its
// own because the same formula would print 0% there.
void qvParameterTypeValvetoneWave::format(char* out, float x) const
{
    const int n = int(std::lround(300.0 * double(x)));
    if (n <= 0)
        std::snprintf(out, TextSize, "%s", formatOr(""));
    else if (n < 100)
        std::snprintf(out, TextSize, "%d%% Saw", n);
    else if (n == 100)
        std::snprintf(out, TextSize, "Saw");
    else if (n < 200)
        std::snprintf(out, TextSize, "%d%% Sqr", n - 100);
    else if (n == 200)
        std::snprintf(out, TextSize, "Square");
    else if (n < 300)
        std::snprintf(out, TextSize, "%d%% Pulse", 50 - (n - 200) / 2);
    else
        std::snprintf(out, TextSize, "1%% Pulse");
}

// The wave name is already part of format's text, so the unit stays an empty string.
void qvParameterTypeValvetoneWave::unit(char* out, float) const
{
    out[0] = '\0';
}

// Reads the texts that format writes and returns the position. For "40% Saw", strtol stops at the
// percent sign, the search for a space finds "Saw", and step 40 becomes 40 / 300 = 0.133. Text
// that fits no pattern returns current, so a typing mistake leaves the knob where it was.
float qvParameterTypeValvetoneWave::parse(const char* text, float current) const
{
    if (!text)
        return current;
    // The word comparisons below start at the first letter, so leading spaces would make them
    // fail.
    while (*text == ' ')
        ++text;
    // The label is compared only when it isn't empty: strncmp over a length of 0 reports a match
    // for any text, and each entry would then end at position 0.
    const char* zero = formatOr("");
    if (*zero && std::strncmp(text, zero, std::strlen(zero)) == 0)
        return 0.0f;
    // The full saw and the square carry no number, so they have to be caught before strtol, which
    // would find no digits and give up.
    if (std::strncmp(text, "Saw", 3) == 0)
        return 100.0f / 300.0f;
    if (std::strncmp(text, "Square", 6) == 0)
        return 200.0f / 300.0f;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text)
        return current;
    // Without a space the word is taken to start right after the number, so "40Saw" is understood
    // as well.
    const char* word = std::strchr(end, ' ');
    word = word ? word + 1 : end;
    long n;
    // Reverses format's steps. A 20% pulse gives 200 + 2 x 30 = 260, which format shows as 20%
    // again. Widths of 1 and below go to the last step, and widths above 50 end at 201, so a pulse
    // entry can't turn into the square or the saw range.
    if (std::strncmp(word, "Saw", 3) == 0)
        n = v;
    else if (std::strncmp(word, "Sqr", 3) == 0)
        n = 100 + v;
    else if (std::strncmp(word, "Pulse", 5) == 0)
        n = v <= 1 ? 300 : std::max(201L, 200 + 2 * (50 - v)); // 50 % is just past the square
    else
        return current;
    // Typed numbers can lie outside the scale: "250% Sqr" gives 350 here and is brought back to
    // 300.
    if (n < 0)
        n = 0;
    if (n > 300)
        n = 300;
    return float(n) / 300.0f;
}

// ---------------------------------------------------------------------------
// The warped exponential type

qvParameterTypeWarpedExp::qvParameterTypeWarpedExp(float min, float max, const char* unit)
    : qvParameterTypeExp(min, max, unit, nullptr)
{
}

// A signed square around the middle. The positions 0, 0.5 and 1 stay where they are, and the
// others move towards 0.5: 0.75 gives 0.5 x 0.5 = 0.25 and so 0.625, while 0.25 gives 0.375. The
// knob therefore moves slowest through the middle of the scale and fastest at its ends.
float qvParameterTypeWarpedExp::warp(float x)
{
    const float w = (2.0f * x - 1.0f) * std::fabs(2.0f * x - 1.0f);
    return 0.5f * (w + 1.0f);
}

float qvParameterTypeWarpedExp::toValue(float x) const
{
    return qvParameterTypeExp::toValue(warp(x));
}

// Lets the base type parse on its own, unwarped scale and then undoes the warp. The current
// position has to be warped first so that the base type gets its fallback on the scale it works
// in.
float qvParameterTypeWarpedExp::parse(const char* text, float current) const
{
    const float before = warp(current);
    const float r = qvParameterTypeExp::parse(text, before);
    // A result equal to the fallback means no change. Returning current itself avoids a trip
    // through the square root, whose rounding could shift the stored position slightly.
    if (r == before)
        return current;
    // The inverse of warp: 0.625 gives u = 0.25, a root of 0.5 and so 0.75. The root is taken of
    // the magnitude and the sign put back, because the square root of a negative number is NaN.
    const float u = 2.0f * r - 1.0f;
    const float root = std::sqrt(std::fabs(u));
    return 0.5f * ((u < 0.0f ? -root : root) + 1.0f);
}

// ---------------------------------------------------------------------------
// The rows

namespace analoguepoly {

namespace {

const qvParameterTypeInt kVoices(1, 8, "voices", nullptr);
const qvParameterTypeSquared kDoublingDetune(0.0f, 1.0f, "Semi", "%.2f");
const qvParameterTypeExp kGlide(0.01f, 2.0f, "s", nullptr);
const qvParameterTypeString kRangeA("Wide|32'|16'|8'|4'|2'");
const qvParameterTypeString kRangeB("Lo|32'|16'|8'|4'|2'");
const qvParameterTypeString kQuad("Single|Quad");
// The items stand in the order of the cases on env3Destination in controlTick: Off is 0, Pitch 1,
// and so on to Ring Vol at 10. Reordering the names would make the text and the sound disagree.
const qvParameterTypeString kEnv3Destinations("Off|Pitch|Osc 2 Pitch|LFO 1 Rate|LFO 2 Rate|Osc1 Quad Det.|"
                                              "Osc 1 Shape|Osc 2 Shape|Osc 1 Vol|Osc 2 Vol|Ring Vol");
const qvParameterTypeString kLfo1Destinations("Off|Pitch|Filter|Level|Pan");
// The voice numbers these from 1: sources 1 and 2 are read once per control tick, 3 and 4 modulate
// at audio rate.
const qvParameterTypeString kModSources("Env 1|Env 2|Osc 1|Osc 2");
const qvParameterTypeString kModDestinations("Pitch|Osc 1 Shape|Osc 2 Shape|Osc 1 Pitch|Osc 2 Pitch|LPF|"
                                             "Quad Detune");
const qvParameterTypeString kLfoModes("Free|Sync|Drift");
const qvParameterTypeBiSquared kFine(12.0f, nullptr, "%.3f");
// The two wave types differ only in the text of step 0.
const qvParameterTypeValvetoneWave kWave1("Tri");
const qvParameterTypeValvetoneWave kWave2("Noise");
const qvParameterTypeInt kPhase(0, 360, "deg", nullptr);
const qvParameterTypeFloat kSlope(0.0f, 24.0f, "dB/oct", "%.0f");
const qvParameterTypeWarpedExp kEnvelopeTime(0.001f, 100.0f, "s");
// A free-running LFO computes 0.01 + 19.99 r x r in controlTick, about 5.5 Hz at r = 0.524. Change
// the limits here and there together, or the shown rate is no longer the one heard.
const qvParameterTypeSquared kRate(0.01f, 20.0f, "Hz", "%.2f");
const qvParameterTypedB kAmpLevel(12.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeFloat kWideFine(-70.0f, 70.0f, "semi", "%.2f");
// Runs parallel to noteLengths, item by item.
const qvParameterTypeString kNoteLength("8/4|6/4|5/4|4/4|7/8|3/4|5/8|2/4|1/4D|1/2T|1/4|1/8D|1/4T|1/8|1/16D|"
                                        "1/8T|1/16|1/32D|1/16T|1/32");

const qvParameterType* const kBipolar = &k7types::bipolarPercent;
const qvParameterType* const kPercent = &k7types::percent;
const qvParameterType* const kOnOff = &k7types::onOff;

// Short names for the last column. The two range rows and the four destination rows carry
// kStructure.
constexpr int32_t kStructure = ParameterDescriptor::StructureFlags;
constexpr int32_t kRouting = ParameterDescriptor::RoutingFlags;

// index, id, kind, default, label, type, tooltip, flags
const ParameterDescriptor kRows[ParameterCount] = {
    {EasyComplexity, "EASY_COMPLEXITY", 0, 0.5f, "Complexity", kBipolar, nullptr, 0},
    {EasyTone, "EASY_TONE", 0, 0.5f, "Tone", kBipolar, nullptr, 0},
    {EasyPunch, "EASY_PUNCH", 0, 0.5f, "Punch", kBipolar, nullptr, 0},
    {EasyLength, "EASY_LENGTH", 0, 0.5f, "Length", kBipolar, nullptr, 0},
    {EasyFat, "EASY_FAT", 0, 0.5f, "Fatness", kBipolar, nullptr, 0},
    {EasyContour, "EASY_CONTOUR", 0, 0.5f, "Contour", kBipolar, nullptr, 0},
    {EasyMod, "EASY_MOD", 0, 0.5f, "Modulation", kBipolar, nullptr, 0},
    {EasyEmphasis, "EASY_EMPH", 0, 0.5f, "Emphasis", kBipolar, nullptr, 0},
    {Polyphony, "Polyphony", 0, 1.0f, "Polyphony", &kVoices, nullptr, kRouting},
    {Doubling, "Doubling", 0, 1.0f, "Doubling", kOnOff, nullptr, kRouting},
    {DoublingDetune, "DoublingDetune", 0, 0.4f, "Doubling Detune", &kDoublingDetune, nullptr, 0},
    {GlideTime, "GlideTime", 0, 0.1f, "Glide Time", &kGlide, nullptr, 0},
    {Osc1Range, "Osc1Range", 0, 0.6f, "Osc 1 Range", &kRangeA, nullptr, kStructure},
    {Osc1Fine, "Osc1Fine", 0, 0.5f, "Osc 1 Fine", &kFine, nullptr, 0},
    {Osc1Shape, "Osc1Shape", 0, 0.334f, "Osc 1 Shape", &kWave1, nullptr, 0},
    {Osc1EnvShape, "Osc1EnvShape", 0, 0.5f, "Osc 1 Env Shape", kBipolar, nullptr, 0},
    {Osc1Quad, "Osc1Quad", 0, 0.0f, "Osc 1 Quad", &kQuad, nullptr, kRouting},
    {Osc1QuadDetune, "Osc1QuadDetune", 0, 0.25f, "Osc 1 Quad Detune", kPercent, nullptr, 0},
    {Osc2Range, "Osc2Range", 0, 0.6f, "Osc 2 Range", &kRangeB, nullptr, kStructure},
    {Osc2Fine, "Osc2Fine", 0, 0.5f, "Osc 2 Fine", &kFine, nullptr, 0},
    {Osc2Shape, "Osc2Shape", 0, 0.334f, "Osc 2 Shape", &kWave2, nullptr, 0},
    {Osc2EnvShape, "Osc2EnvShape", 0, 0.5f, "Osc 2 Env Shape", kBipolar, nullptr, 0},
    {Osc2Quad, "Osc2Quad", 0, 0.0f, "Osc 2 Quad", &kQuad, nullptr, kRouting},
    {Osc2QuadDetune, "Osc2QuadDetune", 0, 0.125f, "Osc 2 Quad Detune", kPercent, nullptr, 0},
    {Osc2Sync, "Osc2Sync", 0, 0.0f, "Osc 2 Sync", kOnOff, nullptr, kRouting},
    {Osc2Phase, "Osc2Phase", 0, 0.0f, "Osc 2 Phase", &kPhase, nullptr, 0},
    {MixOsc1, "MixOsc1", 0, 1.0f, "Osc 1 Mix", kPercent, nullptr, 0},
    {MixOsc2, "MixOsc2", 0, 1.0f, "Osc 2 Mix", kPercent, nullptr, 0},
    {MixRing, "MixRing", 0, 0.0f, "Ring Mod Mix", kPercent, nullptr, 0},
    {MixDrive, "MixDrive", 0, 0.0f, "Mixer Drive", kPercent, nullptr, 0},
    {LpfCutoff, "LpfCutoff", 0, 1.0f, "LPF Cutoff", kPercent, nullptr, 0},
    {LpfReso, "LpfReso", 0, 0.0f, "LPF Reso", kPercent, nullptr, 0},
    {LpfSlope, "LpfSlope", 0, 1.0f, "LPF Slope", &kSlope, nullptr, 0},
    {LpfDrive, "LpfDrive", 0, 0.0f, "LPF Saturation", kPercent, nullptr, 0},
    {LpfEnv, "LpfEnv", 0, 0.5f, "LPF Env", kBipolar, nullptr, 0},
    {LpfKey, "LpfKey", 0, 1.0f, "LPF Keytrack", kPercent, nullptr, 0},
    {Env1Att, "Env1Att", 0, 0.0f, "Env 1 Attack", &kEnvelopeTime, nullptr, 0},
    {Env1Dec, "Env1Dec", 0, 0.5f, "Env 1 Decay", &kEnvelopeTime, nullptr, 0},
    {Env1Sus, "Env1Sus", 0, 0.0f, "Env 1 Sustain", kPercent, nullptr, 0},
    {Env1Rel, "Env1Rel", 0, 0.25f, "Env 1 Release", &kEnvelopeTime, nullptr, 0},
    {Env2Att, "Env2Att", 0, 0.0f, "Env 2 Attack", &kEnvelopeTime, nullptr, 0},
    {Env2Dec, "Env2Dec", 0, 0.5f, "Env 2 Decay", &kEnvelopeTime, nullptr, 0},
    {Env2Sus, "Env2Sus", 0, 1.0f, "Env 2 Sustain", kPercent, nullptr, 0},
    {Env2Rel, "Env2Rel", 0, 0.0f, "Env 2 Release", &kEnvelopeTime, nullptr, 0},
    {Env3StartLevel, "Env3StartLevel", 0, 0.5f, "Env 3 Start Level", kBipolar, nullptr, 0},
    {Env3AttackTime, "Env3AttackTime", 0, 0.0f, "Env 3 Start Time", kPercent, nullptr, 0},
    {Env3Slope1, "Env3Slope1", 0, 0.5f, "Env 3 Slope 1", kBipolar, nullptr, 0},
    {Env3Slope2, "Env3Slope2", 0, 0.5f, "Env 3 Slope 2", kBipolar, nullptr, 0},
    {Env3Dest, "Env3Dest", 0, 0.0f, "Env 3 Destination", &kEnv3Destinations, nullptr, kStructure},
    {Lfo1Dest, "LFO1Dest", 0, 0.333f, "LFO 1 Dest", &kLfo1Destinations, nullptr, kStructure},
    {Lfo1Depth, "LFO1Depth", 0, 0.0f, "LFO 1 Depth", kPercent, nullptr, 0},
    {Mod1Source, "Mod1Source", 0, 0.0f, "Mod 1 Source", &kModSources, nullptr, 0},
    {Mod1Depth, "Mod1Depth", 0, 0.5f, "Mod 1 Depth", kBipolar, nullptr, 0},
    {Mod1Dest, "Mod1Dest", 0, 0.0f, "Mod 1 Dest", &kModDestinations, nullptr, kStructure},
    {Mod2Depth, "Mod2Depth", 0, 0.0f, "LFO 2 Depth", kPercent, nullptr, 0},
    {Mod2Dest, "Mod2Dest", 0, 1.0f, "LFO 2 Dest", &kModDestinations, nullptr, kStructure},
    {Lfo1DepthFade, "LFO1DepthFade", 0, 0.5f, "LFO 1 Depth Fade", kBipolar, nullptr, 0},
    {Lfo2DepthFade, "LFO2DepthFade", 0, 0.5f, "LFO 2 Depth Fade", kBipolar, nullptr, 0},
    {Lfo1Rate, "ModLfoRate", 0, 0.524f, "LFO 1 Rate", &kRate, nullptr, 0},
    {Lfo1Mode, "ModLfoMode", 0, 0.0f, "LFO 1 Mode", &kLfoModes, nullptr, 0},
    {Lfo2Rate, "ModLfo2Rate", 0, 0.524f, "LFO  2 Rate", &kRate, nullptr, 0},
    {Lfo2Mode, "ModLfo2Mode", 0, 0.0f, "LFO 2 Mode", &kLfoModes, nullptr, 0},
    {AmpShape, "AmpShape", 0, 0.0f, "Amp Shape", kPercent, nullptr, 0},
    {AmpLevel, "AmpLevel", 0, 0.5f, "Amp Level", &kAmpLevel, nullptr, 0},
    {Width, "Width", 0, 0.7f, "Stereo Width", kPercent, nullptr, 0},
    {Velo2Amp, "Velo2Amp", 0, 0.0f, "Velo 2 Amp", kPercent, nullptr, 0},
    {Velo2Hpf, "Velo2Hpf", 0, 0.0f, "Velo 2 HPF", kPercent, nullptr, 0},
    {Velo2Lpf, "Velo2Lpf", 0, 0.0f, "Velo 2 LPF", kPercent, nullptr, kRouting},
};

} // namespace

// A quarter note is 1 beat, a dotted length is 1.5 times and a triplet 2/3 of the plain one: 1/8D
// is 0.5 x 1.5 = 0.75. The voice indexes this table directly with 0 to 19, so its size and order
// are fixed. The extern declaration in the header is what gives this const array external linkage.
const float noteLengths[20] = {8.0f, 6.0f,         5.0f, 4.0f,  3.5f,   3.0f,         2.5f,  2.0f,   1.5f, 4.0f / 3.0f,
                               1.0f, 0.75f, 2.0f / 3.0f, 0.5f, 0.375f, 1.0f / 3.0f, 0.25f, 0.1875f, 1.0f / 6.0f, 0.125f};

// The table has ParameterCount entries and lists them in the order of the enum, so a parameter's
// number is also its row index. A new enum value without a row still compiles and leaves an entry
// without data at the end.
const ParameterDescriptor* parameterRows()
{
    return kRows;
}

// Unlike kFine, which spans 12 semitones to either side, this type is linear: position 0.75 reads
// 35 semitones.
const qvParameterType& wideFineType()
{
    return kWideFine;
}

// Shares its type object with the LFO rate rows, so a change of kRate reaches both.
const qvParameterType& lowFineType()
{
    return kRate;
}

const qvParameterType& noteLengthType()
{
    return kNoteLength;
}

} // namespace analoguepoly
