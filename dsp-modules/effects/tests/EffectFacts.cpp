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

    // Modulation effects. Each LFO keeps its own time, so after silence or
    // parameter changes it stands elsewhere than a fresh module's.
    // Chorus: restarts its tail after a silent block that still rang (the
    // bright emphasis on each tap); switching the LFO wave moves both taps'
    // delays at once. Its wet path and feedback fade in after prepare
    // through block-wise ramps.
    {"Chorus", 0.25, 0.02f, BlockSizes::Free, 0.0f, false, 2.0, false, true},
    // Its wet path fades in after prepare through block-wise ramps.
    {"Ensemble", 0.2, 0.01f, BlockSizes::Free, 0.0f, false, 2.0, false, true},
    // Trigger restarts the sweep at phase 0: the delay jumps, as a press of
    // the button is meant to be heard. The feedback high-pass at 5 Hz rings
    // on through the tail, which restarts while it does.
    {"Flanger", 0.55, 0.35f, BlockSizes::Identical, 0.0f, true, 2.0, false, true},
    // Switching voices or wave drops the wet path to nothing and fades it in
    // again; the input gain fades in after prepare through block-wise ramps.
    // The band under the low cut rings 0.3 s.
    {"MultiChorus", 0.3, 0.13f, BlockSizes::Free, 0.0f, false, 2.0, false, true},
    // Another pole count is another filter; unused stages restart from rest.
    {"Phaser", 0.2, 0.25f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // The two horn models colour the horn differently; switching is a step.
    {"RotarySpeaker", 0.2, 0.03f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // Restarts its tail after a silent block that still rang.
    {"VintageChorus", 0.25, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // Restarts its tail after a silent block that still rang (the feedback
    // band-pass and its DC blocker).
    {"VintageFlanger", 0.4, 0.01f, BlockSizes::Identical, 0.0f, true, 2.0, false, true},
    // Each model is its own set of stages and sweep; switching is a step.
    {"VintagePhaser", 0.2, 0.3f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // Square and sine shape the gain differently (squared or not): switching
    // is a step.
    {"VintageTremolo", 0.2, 0.1f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // Dynamics. The control-thread test ends on a release of 0.87 s: 8 s
    // takes the gain's memory of the random settings down by e^-9.
    {"Compressor", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 8.0},
    // The LF-mono filter's high-pass (1 Hz at the default) rings on for
    // up to 2.5 s after loud input; the tail lasts until it is silent. The
    // look-ahead gain computer works in segments counted from prepare, so
    // two instances meet a steady tone with their segments placed
    // differently.
    {"Maximizer", 3.0, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, true},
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
    // Spectral and granular effects.
    // The shifter's oscillator keeps its phase through silence and runs on
    // from prepare. Sweeping Freq moves the 100 Hz sine up to 10 kHz, whose
    // second difference is that large; the network's bias flips at every
    // block, so blocks of other sizes differ in the last bits.
    {"FrequencyShifter", 0.2, 1.0f, BlockSizes::Close, 1e-5f, false, 2.0, false, true},
    // The history is 16 s long and the tail lasts as long from the last
    // audible block (the 20 Hz low cut lets noise die away over about
    // 0.8 s). Its random draws
    // run on from prepare, so no two instances play the same grains after
    // different histories. A grain without attack (Attack 0) starts at full
    // level.
    {"GrainCloud", 17.0, 0.05f, BlockSizes::Identical, 0.0f, false, 2.0, true, true},
    // Its frames are placed from prepare: two instances prepared at
    // different times cut a steady tone into different frames (and draw
    // different dissolves).
    // Its decisions follow the song position (which the suite holds still:
    // after silence no decision comes until the next step) and its random
    // draws run on from prepare.
    {"BeatCutter", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, true, true},
    {"Spectral", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, true, true},
    // Voice effects.
    // The band layout (Bands, Resonance, the band edges) applies at the next
    // block without a glide: resonant bands re-tuned or started from rest
    // ring out a step; Modulator swaps the inputs and Mode the whole path.
    // The high-band envelope's coefficients are divided by the decimation
    // countdown as it stands at each block start.
    {"Vocoder", 0.2, 6.0f, BlockSizes::Free, 0.0f, false},
    // Its LFO keeps its own time and its vowel dither runs on from prepare.
    {"TalkBox", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // It plays MIDI notes and a test tone whatever its input, and never
    // flags its output silent itself; the test tone's phase runs on from
    // prepare.
    {"Harmonizer", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, true, false, false},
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
