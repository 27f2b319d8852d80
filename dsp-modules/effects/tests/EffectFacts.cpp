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
    // The stages inside its feedback loop take the input through one
    // multiply-add (a shorter path than stage by stage): the same filter,
    // rounded differently, 129 dB or more under the signal.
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
    // The spring's convolution sums its products in four register-wide
    // partial sums: its output moved by rounding only (about -140 dB).
    {"SpringReverb", 8.0, 0.03f, BlockSizes::Identical, 0.0f, false},
    // The tails of these two drop tiny band-filter states at block ends;
    // they answer 'K7zz' by lowering the running decay.
    {"StereoReverb", 8.0, 0.05f, BlockSizes::Close, 1e-6f, true},
    {"SurroundReverb", 8.0, 0.05f, BlockSizes::Close, 1e-6f, true},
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
    // Colour. A clipped sine is nearly square: at full Drive its edges
    // alone move by about 0.25 per sample, and Stereo switches the right
    // output from the mono sum to its own side, a step by design.
    // Another cabinet is another set of resonances and Stereo splits the
    // mono chain in two: both switch as steps. Feedback answers 'K7zz'.
    {"AmpSimulator", 0.2, 0.25f, BlockSizes::Identical, 0.0f, true},
    // Holding and quantising make steps by design: at a 500 Hz hold the
    // sine moves by up to 0.6 between holds. Its LFO and hold clock keep
    // their own time.
    {"Decimator", 0.2, 1.5f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    {"Distortion", 0.2, 0.5f, BlockSizes::Identical, 0.0f, false},
    // Its tail restarts while the resonant stages still ring; the mode
    // morph crosses neighbouring responses in 30 ms, which bends the sine
    // a little faster than a ramp of one filter would. Its LFO keeps its
    // own time. Its ladder runs in a shorter-latency form that rounds
    // differently from the stage-by-stage one it equals: the output moved
    // by 105 dB or more below the signal, except in self-oscillation, where
    // any rounding change (as between the two builds) sets another course.
    {"VintageFilter", 0.4, 0.02f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // Filter Mode switches between the plain gate and filters whose
    // outputs it mixes at half level: a step by design. Its step clock
    // keeps the song's time through silence and changes.
    {"TranceGate", 0.2, 0.55f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // The surface noise holds 0.1 s after the input stops, then fades by
    // a tenth a second (at the defaults) down to its gate's floor; it is
    // drawn from the module's own generator, whose draws depend on its
    // history. It makes clicks and pops by design: at full Noise level
    // they reach about 3. Its hold and release answer 'K7zz'.
    {"Vinyl", 4.5, 3.5f, BlockSizes::Identical, 0.0f, true, 2.0, true, true},
    // Filter Mode switches the wah between low-pass, band-pass and
    // high-pass outputs: a step by design.
    {"FuzzWah", 0.2, 0.35f, BlockSizes::Identical, 0.0f, false},
    // Its trigger clock counts its own samples from one grid point to the
    // next (the song position is read only at relocations), so it stands
    // elsewhere than a fresh module's.
    {"Pumper", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // Panning and surround utilities. A new source selection takes effect
    // at the next block without a fade: the output steps to the new channel.
    {"ChannelRouter", 0.0, 0.6f, BlockSizes::Identical, 0.0f, false},
    // Auto rotation keeps its own time through silence.
    {"StereoSurroundPan", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    {"SurroundPan", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, false, true},
    // A test tone generator: it sounds whatever its input, stepping to the
    // next channel once a second since prepare, so its tone and step depend
    // on how many blocks it has rendered.
    {"SurroundTester", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, true, false, Silence::Never},
    // Utility modules. They leave the silence flags to the caller: the
    // input meter, the recorder, the scope and the chord display pass their
    // input on, the metronome and the tuning reference add nothing while
    // they are off. The recorder's Play replaces the input with the loop
    // (a step); Bars changes the loop's length.
    {"AudioInput", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, false, false, Silence::LeavesFlags},
    {"AudioRecorder", 0.2, 2.0f, BlockSizes::Identical, 0.0f, false, 2.0, false, false, Silence::LeavesFlags},
    {"ChordDisplay", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, false, false, Silence::LeavesFlags},
    // Switching it on starts clicks at once, square waves by design.
    {"Metronome", 0.2, 2.0f, BlockSizes::Identical, 0.0f, false, 2.0, false, false, Silence::LeavesFlags},
    {"Oscilloscope", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, false, false, Silence::LeavesFlags},
    // 'K7zz' switches the tone off.
    {"TuningReference", 0.2, 0.01f, BlockSizes::Identical, 0.0f, true, 2.0, false, false, Silence::LeavesFlags,
     true},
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
    // Its decisions follow the song position (which the suite holds still:
    // after silence no decision comes until the next step) and its random
    // draws run on from prepare.
    {"BeatCutter", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, true, true},
    // Its frames are placed from prepare: two instances prepared at
    // different times cut a steady tone into different frames (and draw
    // different dissolves).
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
    {"Harmonizer", 0.2, 0.01f, BlockSizes::Identical, 0.0f, false, 2.0, true, false, Silence::Never},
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
