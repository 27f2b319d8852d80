#include "EffectFacts.h"

#include <cstring>

namespace effecttest {

namespace {

// The contract's defaults: the 0.2 s tail of the effect base, ramped
// parameters, output independent of block boundaries, no feedback state.
constexpr EffectFacts kDefaultFacts = {"", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false};

const EffectFacts kFacts[] = {
    // Its gains glide in rotation, one of eleven per sample, each by 1.3 %
    // of the way at 48 kHz: steps of up to about 0.03 here. The low path's
    // state is dropped under 1e-4 after every block; its share of the
    // output is under 1e-4 x 0.318 x 4.
    {"GraphicEQ", 0.2, 0.05f, BlockSizes::Close, 2e-4f, false},
    // The crossovers re-tune at the next block without a glide: Freq Offset
    // moves both by an octave per sweep step, about 0.08 here.
    {"KillEQ", 0.2, 0.1f, BlockSizes::Identical, 0.0f, false},
    // Shelf states are dropped under 1e-8 after every block.
    {"ThreeBandEQ", 0.2, 0.01f, BlockSizes::Close, 1e-6f, false},
    // Delays. The echoes ring on until they are inaudible, then the tail
    // (the line's length) runs out: at the default feedback of 0.475 per
    // 500 ms, 9 s to -120 dB plus the 8 s of an interleaved 4 s line.
    // The control-thread test ends on echoes that repeat every 1.3 s (Delay)
    // or 1 s (ValvetoneDelay) at feedbacks of 0.19 and 0.35: 15 s takes
    // what it wrote before down by more than 90 dB.
    {"Delay", 20.0, 0.01f, BlockSizes::Identical, 0.0f, false, 15.0},
    {"DynamicDelay", 20.0, 0.01f, BlockSizes::Identical, 0.0f, false, 15.0},
    // 0.627 per 750 ms loop: 22 s to -120 dB, then the 0.2 s tail.
    {"ValvetoneDelay", 30.0, 0.01f, BlockSizes::Identical, 0.0f, false, 15.0},
    // Head 4 feeds back 0.35 of half its level every 250 ms: under -120 dB
    // in 4 s, then the 4 s of tape. Wow and flutter run free.
    {"TapeDelay", 12.0, 0.01f, BlockSizes::Identical, 0.0f, true, 2.0, true},
    // Tap 5 (1 s) feeds back 0.495 into the input: 20 s to -120 dB, then
    // the 4 s of the line.
    {"MultiTapDelay", 30.0, 0.01f, BlockSizes::Identical, 0.0f, false, 15.0},
    {"MultiTapSurround", 30.0, 0.01f, BlockSizes::Identical, 0.0f, false, 15.0},
    // Feedback 0.5 per 1 s loop: 20 s to -120 dB, then 5 s of lines. The
    // cutoff and modulation LFOs run free.
    {"FilterTapDelay", 35.0, 0.01f, BlockSizes::Identical, 0.0f, true, 2.0, true},
};

} // namespace

const EffectFacts& effectFacts(const char* type)
{
    for (const EffectFacts& row : kFacts) {
        if (type && std::strcmp(row.type, type) == 0)
            return row;
    }
    return kDefaultFacts;
}

} // namespace effecttest
