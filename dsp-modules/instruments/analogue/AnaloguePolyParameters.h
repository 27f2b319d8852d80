#pragma once
// The analogue polysynth's parameter rows and the two display types of its
// own: the oscillator wave ("Tri"/"Noise", "40% Saw", "Square", "20% Pulse")
// and the envelope times, an exponential scale warped so that the knob's
// middle covers the useful times.

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

/// The wave shape over 0 ... 300 steps of the knob: 0 the zero label, then
/// percent of saw, saw, percent of square, square, and narrowing pulse widths.
class qvParameterTypeValvetoneWave : public qvParameterTypeFloat
{
public:
    explicit qvParameterTypeValvetoneWave(const char* zeroLabel);
    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;
    float parse(const char* text, float current) const override;
};

/// The exponential type of min ... max read through w = (2x - 1)|2x - 1|
/// (its texts follow toValue).
class qvParameterTypeWarpedExp : public qvParameterTypeExp
{
public:
    qvParameterTypeWarpedExp(float min, float max, const char* unit);
    float toValue(float x) const override;
    float parse(const char* text, float current) const override;

    /// The exponential type's position of knob position x.
    static float warp(float x);
};

namespace analoguepoly {

enum Parameter : int {
    EasyComplexity = 0,
    EasyTone,
    EasyPunch,
    EasyLength,
    EasyFat,
    EasyContour,
    EasyMod,
    EasyEmphasis,
    Polyphony,
    Doubling,
    DoublingDetune,
    GlideTime,
    Osc1Range,
    Osc1Fine,
    Osc1Shape,
    Osc1EnvShape,
    Osc1Quad,
    Osc1QuadDetune,
    Osc2Range,
    Osc2Fine,
    Osc2Shape,
    Osc2EnvShape,
    Osc2Quad,
    Osc2QuadDetune,
    Osc2Sync,
    Osc2Phase,
    MixOsc1,
    MixOsc2,
    MixRing,
    MixDrive,
    LpfCutoff,
    LpfReso,
    LpfSlope,
    LpfDrive,
    LpfEnv,
    LpfKey,
    Env1Att,
    Env1Dec,
    Env1Sus,
    Env1Rel,
    Env2Att,
    Env2Dec,
    Env2Sus,
    Env2Rel,
    Env3StartLevel,
    Env3AttackTime,
    Env3Slope1,
    Env3Slope2,
    Env3Dest,
    Lfo1Dest,
    Lfo1Depth,
    Mod1Source,
    Mod1Depth,
    Mod1Dest,
    Mod2Depth,
    Mod2Dest,
    Lfo1DepthFade,
    Lfo2DepthFade,
    Lfo1Rate,
    Lfo1Mode,
    Lfo2Rate,
    Lfo2Mode,
    AmpShape,
    AmpLevel,
    Width,
    Velo2Amp,
    Velo2Hpf,
    Velo2Lpf,
    ParameterCount
};

/// The static rows, one per parameter.
const ParameterDescriptor* parameterRows();

/// The types the fine and rate rows switch to with their settings.
const qvParameterType& wideFineType();     // linear -70 ... 70 semi
const qvParameterType& lowFineType();      // squared 0.01 ... 20 Hz
const qvParameterType& noteLengthType();   // 8/4 ... 1/32
/// Note lengths in beats, in the order of noteLengthType's items.
extern const float noteLengths[20];

} // namespace analoguepoly
