/*
 * Holds the expected behaviour that the contract tests compare the effects with: one row per
 * effect code, with the tail given as a function because it may depend on the rate or on the
 * effect itself. The list of codes to test is found separately, by asking createFX, and each code
 * is then looked up in the table. An effect that can be made but has no row therefore still gets
 * its tests, and fails them.
 */
#include "PlexaEffectFacts.h"

#include "effects/FXRoomReverbs.h"

#include <memory>

namespace plexafxtest {

namespace {

using Pattern = FX::TailPattern;

// The tails: the base's 200000 samples, a line's length at the rate (its
// seconds a single-precision value) plus the base tail, or the length an
// effect has in use.
int baseTail(float, const FX&)
{
    // A sample count that ignores the rate, so it lasts about 4.5 s at 44100 Hz and 4.2 s at
    // 48000.
    return FX::BaseTail;
}
template <int Milliseconds>
int lineTail(float rate, const FX&)
{
    // The rounding matters, as tests compare the length exactly: 1510 ms as a float lies just
    // below 1.51, so at 44100 Hz the product is 66590.9996 and is cut to 66590, where 1.51 in
    // double precision would give about 66591.
    return int(double(float(Milliseconds) / 1000.0f) * double(rate)) + FX::BaseTail;
}
// The short tails (stereo, dynamics, drives, EQs; the maximizer's
// look-ahead): a length at the rate alone.
template <int Milliseconds>
int shortTail(float rate, const FX&)
{
    // Cut down in the same way, without the base tail: 10 ms at 44100 Hz gives 440, not 441.
    return int(double(float(Milliseconds) / 1000.0f) * double(rate));
}
int reverseTail(float, const FX& effect)
{
    // The cast is unchecked, so this function may only stand in the row whose code makes an
    // FX_ReverseVerb. The length is read from the live effect, so ask after its rate and
    // parameters are set.
    return static_cast<const FX_ReverseVerb&>(effect).length();
}

// OutputCheck rows expect the silent flag to follow the output, with the tail reloaded by each
// block still heard; Clearing rows expect the flag cleared on every block until the tail runs out.
// The fifth value is the sync parameter's index, with -1 for none, written out where the sixth,
// idle while parameter 0 is 0, must follow.
const EffectFacts kFacts[] = {
    {0, "Reverb", Pattern::OutputCheck, &baseTail},
    {1, "Hall Reverb", Pattern::OutputCheck, &baseTail},
    {2, "Plate Reverb", Pattern::OutputCheck, &baseTail},
    {3, "Fennverb", Pattern::OutputCheck, &baseTail},
    {4, "Reverse Reverb", Pattern::Clearing, &reverseTail, 1},
    {5, "Non-Linear Reverb", Pattern::Clearing, &baseTail},
    {6, "Early Reflections", Pattern::Clearing, &baseTail},
    {7, "Tuned Resonators", Pattern::OutputCheck, &baseTail},
    {8, "Overheads", Pattern::Clearing, &baseTail},
    {9, "NuVerb", Pattern::OutputCheck, &baseTail},
    {10, "Delay", Pattern::OutputCheck, &lineTail<1510>, 1},
    {11, "Stereo Delay", Pattern::OutputCheck, &lineTail<1500>, 1},
    {12, "Long Delay", Pattern::OutputCheck, &lineTail<4010>, 1},
    {13, "Tape Delay", Pattern::OutputCheck, &lineTail<3010>, 1},
    {14, "Ducking Delay", Pattern::OutputCheck, &lineTail<1510>, 1},
    {15, "Grain Delay", Pattern::OutputCheck, &lineTail<3000>, 1},
    {16, "Diffuser Delay", Pattern::OutputCheck, &lineTail<1510>, 1},
    {19, "Cho+Rev", Pattern::Clearing, &baseTail},
    {20, "Chorus", Pattern::Clearing, &baseTail},
    {21, "Quad Chorus", Pattern::Clearing, &baseTail},
    {22, "Space Chorus", Pattern::Clearing, &baseTail},
    {23, "Ensemble", Pattern::Clearing, &baseTail},
    {30, "Flanger", Pattern::Clearing, &baseTail},
    {31, "Step Flanger", Pattern::Clearing, &baseTail, 1},
    {40, "Phaser", Pattern::Clearing, &baseTail},
    {41, "Deep Phaser", Pattern::Clearing, &baseTail},
    {42, "Bi-Phaser", Pattern::Clearing, &baseTail},
    {50, "Pan / Tremolo", Pattern::Clearing, &shortTail<50>},
    {51, "Stereo Width", Pattern::Clearing, &shortTail<50>},
    {52, "Stereo Enhancer", Pattern::Clearing, &shortTail<50>},
    {54, "Scanner Vibrato", Pattern::Clearing, &shortTail<10>},
    {55, "Rotary", Pattern::Clearing, &shortTail<10>},
    {56, "Rotary Speaker 2", Pattern::Clearing, &shortTail<10>},
    {60, "Pitch Shift", Pattern::Clearing, &baseTail, 1},
    {61, "Detune", Pattern::Clearing, &baseTail},
    {70, "Vintage Filter", Pattern::Clearing, &baseTail},
    {71, "Wah Pedal", Pattern::Clearing, &baseTail, 1},
    {72, "TalkBox", Pattern::Clearing, &baseTail, 1},
    {80, "Shelf EQ", Pattern::Clearing, &shortTail<500>},
    {81, "Parametric EQ", Pattern::Clearing, &shortTail<500>},
    {82, "Hi/Lo Filter", Pattern::Clearing, &shortTail<500>},
    {85, "Enhancer", Pattern::Clearing, &shortTail<500>},
    {90, "Limiter", Pattern::Clearing, &shortTail<100>},
    {91, "Compressor", Pattern::Clearing, &shortTail<100>},
    {92, "Multiband Comp", Pattern::Clearing, &shortTail<500>},
    {93, "Punch", Pattern::Clearing, &shortTail<100>},
    {94, "Maximizer", Pattern::Clearing, &shortTail<25>},
    {95, "Gate", Pattern::Clearing, &shortTail<100>},
    {100, "Distortion", Pattern::Clearing, &shortTail<100>, -1, true},
    {101, "Overdrive", Pattern::Clearing, &shortTail<100>, -1, true},
    {102, "Bit Reduction", Pattern::Clearing, &shortTail<100>, -1, true},
    {103, "Amp Simulator", Pattern::Clearing, &shortTail<100>, -1, true},
    {104, "Tube Drive", Pattern::Clearing, &shortTail<100>},
    {105, "Waveshaper", Pattern::Clearing, &shortTail<100>, -1, true},
    {110, "Modulate L->R", Pattern::Clearing, &shortTail<500>},
};

} // namespace

// Returns a pointer into the static table, valid for the whole run, or null for a code without a
// row.
const EffectFacts* effectFacts(int code)
{
    for (const EffectFacts& row : kFacts) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

std::vector<int> madeCodes()
{
    std::vector<int> codes;
    for (int code = 0; code < 256; ++code) {
        // The temporary owner deletes each probed effect before the next code is tried.
        if (std::unique_ptr<FX>(createFX(code)))
            codes.push_back(code);
    }
    return codes;
}

} // namespace plexafxtest
