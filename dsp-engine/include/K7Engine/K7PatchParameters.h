#pragma once
// The patch's own parameters: indexes, the static table and the parameter
// types only the patch uses. Rows 0..72 are automatable and kept, like a
// part's parameters, in the patch's own part record; 73..128 are plain
// patch-wide values.

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

namespace K7PatchParameter {

enum Index : int {
    Mute = 0, Solo, LevelTrim, Level, Pan, OutputBus,
    Send1On, Send1Pre, Send1Level, Send2On, Send2Pre, Send2Level,
    Send3On, Send3Pre, Send3Level, Send4On, Send4Pre, Send4Level,
    PartSends, PartOutputs, MidiChannel, MidiBus, Octave, Transpose, LiveTranspose, FineTune,
    BendRangeUp, BendRangeDown, KeyLow, KeyLowFade, KeyHigh, KeyHighFade,
    VelLow, VelLowFade, VelHigh, VelHighFade, MonoMode, GlideMode, GlideTime, MaxPoly, Priority,
    Edit1, Edit2, Edit3, Edit4, Edit5, Edit6,
    Mod1On, Mod1Mode, Mod1Sync, Mod1Rate, Mod1Trig, Mod1Delay, Mod1Fade, Mod1RandomRate,
    Mod1RandomDepth, Mod1RandomStart, Mod1Source, Mod1Dest, Mod1Depth,
    Mod2On, Mod2Mode, Mod2Sync, Mod2Rate, Mod2Trig, Mod2Delay, Mod2Fade, Mod2RandomRate,
    Mod2RandomDepth, Mod2RandomStart, Mod2Source, Mod2Dest, Mod2Depth,
    MasterVolume, MasterTranspose, MasterFineTune, AutomationChannel, SendAllCCsToParts,
    KeyswitchStartNote, KeyswitchMidiEnable, CurrentKeyswitch, SoloSafe, AuxEffectPatch,
    AuxMasterSend, BypassAllFX, Disabled, SoloActive,
    Edit1Display, Edit2Display, Edit3Display, Edit4Display, Edit5Display, Edit6Display,
    MuteGroup1Poly, MuteGroup2Poly, MuteGroup3Poly, MuteGroup4Poly, MuteGroup5Poly,
    MuteGroup6Poly, MuteGroup7Poly, MuteGroup8Poly,
    Mod1Name, Mod1Data, Mod2Name, Mod2Data, Comment, Keywords, Author, Name, MetaData,
    LogoBitmap, UiRef, UiGroup, SFFiltMode,
    SFCutoff, SFReso, SFFiltEnvDepth, SFFiltAttack, SFFiltHold, SFFiltDecay, SFFiltSustain,
    SFFiltRelease, SFAmpAttack, SFAmpHold, SFAmpDecay, SFAmpSustain, SFAmpRelease, SFAmpVel,
    SFPartParamTable,
    Count
};

/// Rows 0..72.
constexpr int AutomatableCount = Mod2Depth + 1;
static_assert(Count == 129, "the patch has 129 parameters");

/// The static table of Count rows.
const ParameterDescriptor* table();

} // namespace K7PatchParameter

/// The LFO source mix: a float 0..100 whose text is "a:b" of (100 - a, a)
/// with a = int(100 x + 0.5); no unit.
class qvParameterTypeModSourceMix : public qvParameterTypeFloat
{
public:
    qvParameterTypeModSourceMix();
    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;
};

/// A smart knob's type while the knob's first assignment has a destination:
/// told that destination just before a host formats the knob, it prints the
/// destination parameter's own text for the destination's value ("On" below
/// 0.5, else "Mute" or "Solo", for a part's mute and solo); the destination
/// is forgotten after one use. Without one it prints the plain 0..1 value.
/// Control thread.
class qvParameterTypeMacroKnobDisplay : public qvParameterTypeFloat
{
public:
    /// What the destination is.
    enum class Shows { Parameter, Mute, Solo };

    qvParameterTypeMacroKnobDisplay();
    /// `type` is the destination parameter's type (ignored for Mute and
    /// Solo), `value` its value.
    void setDestination(Shows shows, const qvParameterType* type, float value) const;
    void format(char* out, float x) const override;
    /// The unit of the destination the last format showed.
    void unit(char* out, float x) const override;

private:
    mutable bool m_told = false;
    mutable const qvParameterType* m_unitType = nullptr;
    mutable Shows m_shows = Shows::Parameter;
    mutable const qvParameterType* m_type = nullptr;
    mutable float m_value = 0.0f;
};
