#pragma once
// What the contract suite needs to know of each effect type beyond the
// contract itself: one row per type that departs from the defaults. A new
// effect joins the suite by being registered; it gets a row here only when
// its tail, its click bound, its block-size behaviour or its answer to
// 'K7zz' differ.

namespace effecttest {

/// Whether rendering in blocks of any size gives the output of one long call
/// (with no parameter change).
enum class BlockSizes {
    /// Bit for bit.
    Identical,
    /// Within the row's tolerance: the module drops tiny filter states at
    /// block ends, which the block boundaries then place differently.
    Close,
    /// The module works at block granularity by design (control rates
    /// restarted per block, block-wise analyses); nothing is compared.
    Free,
};

struct EffectFacts
{
    const char* type;
    /// Silent input after sound: the module flags its output silent within
    /// this time (plus one block).
    double tailSeconds;
    /// The largest second difference of the output allowed while a parameter
    /// is swept from 0 to 1, for a 100 Hz sine of amplitude 0.5 in (about
    /// 5e-4 steady at +15 dB; a click of 2 % of the signal shows as 0.01).
    float clickBound;
    BlockSizes blockSizes;
    float blockTolerance;
    /// Whether the module answers 'K7zz' (bringing feedback or resonant
    /// state into a safe range); modules without such state refuse it.
    bool answersSafeRange;
    /// How long the output still carries what came before (echoes, a
    /// reverb's decay) at the settings the control-thread test ends on: it
    /// renders this long on its final values before it compares the module
    /// with a freshly prepared one.
    double memorySeconds = 2.0;
    /// The output follows the time since prepare (free-running wow, flutter
    /// or random modulation), so no two instances match sample by sample:
    /// the control-thread test then checks the stored values only.
    bool freeRunning = false;
    /// Whether the module's LFO keeps its own time through silence and
    /// parameter changes, so that afterwards it stands at a phase that a
    /// freshly prepared module does not have. The suite then cannot compare
    /// the two sample by sample (it checks the stored values only); the
    /// family's own tests check those changes with the modulation held still.
    bool lfoKeepsTime = false;
    /// Whether the module flags its output silent once its tail has run
    /// out. A module that never does (it plays from MIDI or a test tone of
    /// its own, whatever its input) gets its silence checked by its family's
    /// tests instead.
    bool flagsSilence = true;
};

/// The row of a type; the defaults (0.2 s, 0.01, identical, no 'K7zz')
/// for a type without one.
const EffectFacts& effectFacts(const char* type);

} // namespace effecttest
