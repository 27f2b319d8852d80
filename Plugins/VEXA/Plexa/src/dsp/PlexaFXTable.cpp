// The synth's effect types by code: the menu an Effect element offers and
// the effect each code makes. A new effect is one row here (and its own
// files); a row without a maker names an effect this build does not make
// yet.
#include "PlexaFX.h"

#include "PlexaValues.h"
#include "effects/FXAmpSim.h"
#include "effects/FXChoruses.h"
#include "effects/FXDelays.h"
#include "effects/FXDistortion.h"
#include "effects/FXDynamics.h"
#include "effects/FXEqualizers.h"
#include "effects/FXFilters.h"
#include "effects/FXFlangers.h"
#include "effects/FXModLR.h"
#include "effects/FXNetworkReverbs.h"
#include "effects/FXPitch.h"
#include "effects/FXRoomReverbs.h"
#include "effects/FXRotary.h"
#include "effects/FXStereo.h"
#include "effects/FXTapeGrain.h"

#include <new>

namespace {

// Gives each effect class a plain function that fits FXType::create. The nothrow form turns a
// failed allocation of the object into null instead of an exception; the caller owns what it gets.
template <class Effect>
FX* make()
{
    return new (std::nothrow) Effect;
}

// The codes have gaps, so a code is not a row position: code 19 sits at position 17, right after
// code 16. Rows must stay in ascending code order, because fxTypes hands the table out as being in
// that order. The codes are what callers pass to createFX, so renumbering a row changes which
// effect an existing code makes.
constexpr FXType kTypes[] = {
    {0, "Reverb", &make<FX_Reverb>},
    {1, "Hall Reverb", &make<FX_HallRev>},
    {2, "Plate Reverb", &make<FX_PlateRev>},
    {3, "Room Reverb", &make<FX_Fennverb>},
    {4, "Reverse Reverb", &make<FX_ReverseVerb>},
    {5, "Non-Linear Reverb", &make<FX_NonLinRev>},
    {6, "Early Reflections", &make<FX_EarlyRef>},
    {7, "Tuned Resonators", &make<FX_Resonators>},
    {8, "Overheads", &make<FX_Overheads>},
    {9, "NuVerb", &make<FX_NuVerb>},
    {10, "Delay", &make<FX_Delay>},
    {11, "Stereo Delay", &make<FX_StereoDel>},
    {12, "Long Delay", &make<FX_LongDel>},
    {13, "Tape Delay", &make<FX_TapeDel>},
    {14, "Ducking Delay", &make<FX_DuckDelay>},
    {15, "Grain Delay", &make<FX_GrainDel>},
    {16, "Diffuser Delay", &make<FX_DiffuserDel>},
    {19, "Chorus + Reverb", &make<FX_ChoRev>},
    {20, "Chorus", &make<FX_Chorus>},
    {21, "Quad Chorus", &make<FX_QuadChorus>},
    {22, "Space Chorus", &make<FX_SpaceChorus>},
    {23, "Ensemble", &make<FX_Ensemble>},
    {30, "Flanger", &make<FX_Flanger>},
    {31, "Step Flanger", &make<FX_StepFlange>},
    {40, "Phaser", &make<FX_Phaser>},
    {41, "Deep Phaser", &make<FX_DeepPhaser>},
    {42, "Bi-Phaser", &make<FX_BiPhaser>},
    {50, "Pan / Tremolo", &make<FX_PanTrem>},
    {51, "Stereo Width", &make<FX_Stereo>},
    {52, "Stereo Enhancer", &make<FX_StereoEnh>},
    {54, "Scanner Vibrato", &make<FX_ScannerVib>},
    {55, "Rotary Speaker", &make<FX_Rotary>},
    {56, "Rotary Speaker 2", &make<FX_Rotary2>},
    {60, "Pitch Shift", &make<FX_Pitch>},
    {61, "Detune", &make<FX_Detune>},
    {70, "Vintage Filter", &make<FX_Filter>},
    {71, "Wah Pedal", &make<FX_Wah>},
    {72, "TalkBox", &make<FX_TalkBox>},
    {80, "Shelf EQ", &make<FX_ShelfEQ>},
    {81, "Parametric EQ", &make<FX_ParaEQ>},
    {82, "Hi/Lo Filter", &make<FX_HiLoFilter>},
    {85, "Enhancer", &make<FX_Enhancer>},
    {90, "Limiter", &make<FX_Limiter>},
    {91, "Compressor", &make<FX_Compressor>},
    {92, "Multiband", &make<FX_MultiBand>},
    {93, "Punch", &make<FX_Punch>},
    {94, "Maximizer", &make<FX_Maximizer>},
    {95, "Gate", &make<FX_Gate>},
    {100, "Distortion", &make<FX_Distort>},
    {101, "Overdrive", &make<FX_Overdrive>},
    {102, "Bit Reduction", &make<FX_Degrade>},
    {103, "Amp Simulator", &make<FX_AmpSim>},
    {104, "Tube Drive", &make<FX_TubeDrive>},
    {105, "Waveshaper", &make<FX_Waveshaper>},
    {110, "Modulate L/R", &make<FX_Mod_L_R>},
};
// Taken from the array itself, so adding a row needs no second edit.
constexpr int kTypeCount = int(sizeof kTypes / sizeof kTypes[0]);

// Searches row by row, since the gaps rule out indexing by code. If two rows shared a code, the
// first would win and the second could never be reached.
const FXType* findType(int code)
{
    // The loop variable has to be a reference: the address returned is that of the table row,
    // which lives as long as the program, whereas a copy would be gone on return.
    for (const FXType& type : kTypes) {
        if (type.code == code)
            return &type;
    }
    return nullptr;
}

} // namespace

// Returns the table itself, not a copy, so the caller must not free it and may keep the pointer.
const FXType* fxTypes(int& count)
{
    count = kTypeCount;
    return kTypes;
}

FX* createFX(int code, char* menuName, size_t size)
{
    const FXType* type = findType(code);
    if (!type)
        return nullptr;
    // A given name buffer makes this a pure lookup: code 40 writes "Phaser" and still returns
    // null. The result therefore cannot tell a known code from an unknown one such as 17; only a
    // changed buffer does, so a caller should set it beforehand.
    if (menuName) {
        plexa::copyText(type->menuName, menuName, size);
        return nullptr;
    }
    // Each call builds a separate effect that has not been prepared, so it needs setSampleRate
    // before it processes anything.
    return type->create ? type->create() : nullptr;
}
