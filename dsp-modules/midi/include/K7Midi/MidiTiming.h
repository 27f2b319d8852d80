#pragma once
// Timing the sequencer modules share, on beats: the swing and grid helpers,
// the speed, sync and groove rules, and the parameter lists that choose
// them.

#include <cstdint>

class K7Patch;
class K7Rand15;
class qvDSP;
class qvStreamInfo;
class qvParameterTypeString;

/// A triangle of period 2b over a: rising from 0 at a = 0 to b / 3 at
/// a = b, falling back to 0 at a = 2b (a taken modulo 2b). What it gives
/// for a < 0 or b <= 0 is 0 where the slope formulas do not reach.
float triangleOfPhase(float a, float b);

/// The distance from a to the nearest line of a grid of spacing b: the way
/// up to the next line (positive) when it is shorter, else minus the way
/// down to the line before (a tie goes to the earlier line). A spacing
/// below 0.1 has no grid: 0. The answer is also written to `result` when
/// given.
float offsetToGrid(float a, float b, float* result = nullptr);

/// A bar's length in beats as the sequencers count it: halved while above
/// 7, doubled while below 2. A length that is not a positive number reads
/// as 4.
double foldBarBeats(double beats);
/// The speed list's steps ("1/1 Note" .. "1/16 Note"): pattern beats per
/// host beat.
constexpr double SequencerSpeedFactors[5] = {4.0, 2.0, 1.0, 0.5, 0.25};
/// Pattern beats: a step this close before a step sequencer's position
/// still counts as ahead of it, so that the rounding of a position summed
/// block by block never skips a step.
constexpr double SequencerStepTolerance = 0.02;

/// The stream's rates as a sequencer playing at a speed factor counts them.
struct SequencerRates
{
    float sampleRate = 44100.0f;
    /// Samples per pattern beat: the stream's divided by the speed.
    double samplesPerBeat = 22050.0;
    /// Pattern beats per sample: the stream's times the speed.
    double beatsPerSample = 1.0 / 22050.0;
    /// The bar in beats, folded into 2..7 (foldBarBeats).
    double bar = 4.0;

    /// Takes the stream's rates; false, nothing changed, for a stream
    /// without a tempo.
    bool take(const qvStreamInfo* info, double speed);
};

/// How a sequencer lines its pattern up with the song when it starts or
/// relocates: on the bar (or the loop, when a loop of one bar to 16 beats),
/// on the beat, on the 1/16, or not at all.
enum class SequencerSync { Bar, Beat, Sixteenth, Off };

/// The pattern position, in pattern beats, that matches the song. `song` is
/// the song position counted from the bar origin, times the speed; `bar`
/// the beats of a bar; `current` the pattern's position now. A restart
/// takes the song's place in the loop (Bar: a loop of one bar to 16 beats,
/// else a bar), in the bar (Beat) or in the beat (Sixteenth), plus the loop
/// start, and moves it back by that span when it lies past the span less
/// 0.02 beat (Bar), less half a beat (Beat) or past 0.98 (Sixteenth): a
/// start just before the line begins that little early. A relocation does
/// the same for Bar, and otherwise keeps the current bar (Beat) or beat
/// (Sixteenth) with the song's place within it. Off: the loop start, or the
/// position kept. Song positions before the bar origin lie on the same grid
/// as those after it.
double syncedPatternPosition(SequencerSync sync, double song, double bar, double loopStart, double loopLength,
                             double current, bool restart);

/// The groove curves: the patch's shared groove, swings of a 1/32 to a 1/4
/// note, two fixed feels, and a random push.
enum class SequencerGroove { Master, Swing32, Swing16, Swing8, Swing4, LaidBack, Ahead, Random };
constexpr int SequencerGrooveCount = 8;

/// The groove offset in beats (before the depth) at beat position y, for a
/// bar of `bar` beats. `master`: the shared groove's 16 steps (one per
/// sixteenth of the bar), or null (no offset). Random draws from `random`
/// (null: no offset).
float grooveOffset(double y, SequencerGroove groove, double bar, const float* master, K7Rand15* random);

/// Steps of the shared groove: one per sixteenth of a bar.
constexpr int MasterGrooveSteps = 16;

/// The patch's shared groove ("mgrv": the scaled steps of its master-groove
/// part) copied into `steps` (MasterGrooveSteps floats); false, `steps`
/// untouched, when there is no patch or it has no groove part. Any thread;
/// takes no lock and allocates nothing. The groove part announces "nwgr"
/// to the instance whenever the answer changes.
bool k7MasterGroove(K7Patch* patch, float* steps);

/// The velocity new notes take ("dfvl": one int32, as the host answers it,
/// not clamped) as `answerer` gives it into `velocity`; false, `velocity`
/// untouched, when there is no answerer or no such answer. Each sequencer
/// keeps its own fallback and range.
bool k7DefaultVelocity(qvDSP* answerer, int32_t& velocity);

namespace k7types {

/// The sequencers' parameter lists of the speeds, sync modes and grooves
/// above, in their order.
extern const qvParameterTypeString sequencerSpeed;
extern const qvParameterTypeString sequencerSync;
extern const qvParameterTypeString sequencerGroove;
/// Off, then the 24 keys major and minor ("C", "cm", "C#", ...).
extern const qvParameterTypeString sequencerScale;
/// What keys above a phrase sequencer's trigger octave do.
extern const qvParameterTypeString phraseNoteRange;
/// How a phrase sequencer's pattern plays: on its own, as an automatic
/// fill, or while its key is held.
extern const qvParameterTypeString phraseFillMode;

} // namespace k7types
