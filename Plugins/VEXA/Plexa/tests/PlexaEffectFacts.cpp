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
    return FX::BaseTail;
}
template <int Milliseconds>
int lineTail(float rate, const FX&)
{
    return int(double(float(Milliseconds) / 1000.0f) * double(rate)) + FX::BaseTail;
}
template <int Tenths>
int rateTail(float rate, const FX&)
{
    return int(float(Tenths) / 10.0f * rate);
}
int lookAheadTail(float rate, const FX&)
{
    return int(0.025f * rate);
}
int reverseTail(float, const FX& effect)
{
    return static_cast<const FX_ReverseVerb&>(effect).length();
}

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
    {70, "Vintage Filter", Pattern::Clearing, &baseTail},
    {71, "Wah Pedal", Pattern::Clearing, &baseTail, 1},
    {72, "TalkBox", Pattern::Clearing, &baseTail, 1},
    {80, "Shelf EQ", Pattern::Clearing, &rateTail<5>},
    {81, "Parametric EQ", Pattern::Clearing, &rateTail<5>},
    {82, "Hi/Lo Filter", Pattern::Clearing, &rateTail<5>},
    {85, "Enhancer", Pattern::Clearing, &rateTail<5>},
    {90, "Limiter", Pattern::Clearing, &rateTail<1>},
    {91, "Compressor", Pattern::Clearing, &rateTail<1>},
    {92, "Multiband Comp", Pattern::Clearing, &rateTail<5>},
    {93, "Punch", Pattern::Clearing, &rateTail<1>},
    {94, "Maximizer", Pattern::Clearing, &lookAheadTail},
    {95, "Gate", Pattern::Clearing, &rateTail<1>},
    {100, "Distortion", Pattern::Clearing, &rateTail<1>, -1, true},
    {101, "Overdrive", Pattern::Clearing, &rateTail<1>, -1, true},
    {102, "Bit Reduction", Pattern::Clearing, &rateTail<1>, -1, true},
    {103, "Amp Simulator", Pattern::Clearing, &rateTail<1>, -1, true},
    {104, "Tube Drive", Pattern::Clearing, &rateTail<1>},
    {105, "Waveshaper", Pattern::Clearing, &rateTail<1>, -1, true},
    {110, "Modulate L->R", Pattern::Clearing, &rateTail<5>},
};

} // namespace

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
        if (std::unique_ptr<FX>(createFX(code)))
            codes.push_back(code);
    }
    return codes;
}

} // namespace plexafxtest
