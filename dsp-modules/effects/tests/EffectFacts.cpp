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
    // Dynamics. The control-thread test ends on a release of 0.87 s: 8 s
    // takes the gain's memory of the random settings down by e^-9.
    {"Compressor", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 8.0},
    // The LF-mono filter's high-pass (1 Hz at the default) rings on for
    // up to 2.5 s after loud input; the tail lasts until it is silent. The
    // look-ahead gain computer works in segments counted from prepare, so
    // two instances meet a steady tone with their segments placed
    // differently.
    {"Maximizer", 3.0, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, true},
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
