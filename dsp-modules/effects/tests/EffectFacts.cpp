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

    // Reverbs. Their tails ring for seconds at the defaults (measured: 5.9
    // to 6.4 s, NonLinearReverb 3.7 s) before the output stays under -120
    // dB. Settings that the reverbs apply at once without a glide (widths,
    // ambience and decay in StereoReverb and SurroundReverb, the feedback
    // of EconomyReverb) and layout switches made at -40 dB of the wet
    // signal (the others) step the output by up to about 3 % here.
    {"EconomyReverb", 8.0, 0.03f, BlockSizes::Identical, 0.0f, false},
    {"NonLinearReverb", 5.0, 0.05f, BlockSizes::Identical, 0.0f, false},
    {"SpringReverb", 8.0, 0.03f, BlockSizes::Identical, 0.0f, false},
    // The tails of these two drop tiny band-filter states at block ends;
    // they answer 'K7zz' by lowering the running decay.
    {"StereoReverb", 8.0, 0.05f, BlockSizes::Close, 1e-6f, true},
    {"SurroundReverb", 8.0, 0.05f, BlockSizes::Close, 1e-6f, true},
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
