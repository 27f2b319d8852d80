#pragma once
// What the slice sequencer's editor does to a pattern, apart from the
// module: step edits and gestures, the loop doubling, the slice boundary
// messages of a re-sliced loop, the V.E.L.D.O randomisation, and the REX
// and MIDI exchange. Every function works on a pattern image the caller
// owns (a copy it then publishes) and draws its randoms from k7Random.
//
// Threads: the control thread (the module's edit handlers).

#include "slice/SlicePattern.h"

#include <cstdint>
#include <vector>

class K7MidiFileWriter;
class MidiTrackReader;

namespace slice {

/// The values of a step the MIDI exchange does not carry, one record per
/// exported note (44 bytes).
struct SliceStepParams
{
    float pitch = 0.0f;
    float decay = 1.0f;
    float filter = 1.0f;
    float one = 1.0f;
    float pan = 0.0f;
    /// 1.0 when reversed.
    float reversed = 0.0f;
    float zero[2] = {};
    float grid = 0.25f;
    float zero2[2] = {};
};
static_assert(sizeof(SliceStepParams) == 44, "step parameter record layout");

/// The step template with a start and a slice.
SliceSeqStep templateStep(float start, int slice);

/// Puts the steps in start order; a step moves only before a strictly
/// later one. Answers the new index of step `follow` (-1: none followed).
int sortSteps(SliceSeqPattern& p, int follow = -1);

/// `grid` x truncate((beats + grid / 2) / grid).
double snapToGrid(double beats, double grid);

/// A new step at `beats` (snapped to the grid) of slice `slice`, replacing
/// one within max(grid / 2, 0.02); false when `beats` is outside 0 ..
/// loop end - 0.05 or the pattern is full.
bool insertStep(SliceSeqPattern& p, double beats, int slice, double grid, float level);
/// Removes step `index`; false when there is none.
bool deleteStep(SliceSeqPattern& p, int index);

/// The value the editor shows and sets.
enum class StepValue { Level, Pitch, Filter, Decay, Pan, Reverse };

/// Bits of a value setting's flags.
enum StepValueFlag : int {
    AllSteps = 1 << 0,
    Nudge = 1 << 1,
    ResetValue = 1 << 2,
};

/// Sets `which` on step `index` (or every step): `input` 0..1 as shown
/// (bipolar values map to -1..1), as a change relative to the step's old
/// value, a nudge of 0.01 or a reset. `previousInput` is the last input,
/// updated. False when the step does not exist.
bool setStepValue(SliceSeqPattern& p, int index, float input, int flags, StepValue which, float& previousInput,
                  float defaultLevel);

/// Resets every step's values (`which` < 0) or one value.
void resetStepValues(SliceSeqPattern& p, int which, float defaultLevel);

/// Appends the loop range again behind the loop; false when the longer
/// loop would pass 16 beats (or be under 4) or the steps would not fit.
bool doubleLoop(SliceSeqPattern& p);

/// Every step plays the slice of its own index.
bool naturalOrder(const SliceSeqPattern& p);
/// A new slice n starting at `start`: natural-order patterns get a step
/// for it, the others renumber slices n and above. False: nothing changed.
bool addSlice(SliceSeqPattern& p, int n, float start);
/// Slice n moved to `start`: a natural-order pattern's step n follows it
/// when it moves by less than a quarter beat.
bool moveSlice(SliceSeqPattern& p, int n, float start);

/// The V.E.L.D.O settings.
struct SliceRandomSettings
{
    float depth = 0.3f;
    bool reorder = true;
    bool values[6] = {};
};

/// The order and value randomisation of `e`, `base` the pattern the run of
/// variations started from; `counter` (0..9) picks the recipe and moves on.
void randomiseSlices(SliceSeqPattern& e, const SliceSeqPattern& base, const SliceRandomSettings& settings,
                     int& counter);

/// The start of each REX slice in beats (count entries) and the analysis'
/// tag of each (tagCount entries, 0 past them).
struct RexSlices
{
    const float* beats = nullptr;
    int count = 0;
    const uint8_t* tags = nullptr;
    int tagCount = 0;
};
/// The REX slices as steps in natural order; the slice tags of the steps
/// go to `sliceTags` (208 bytes). False, nothing changed, without slices
/// or with more than 208.
bool importRexSlices(const RexSlices& rex, SliceSeqPattern& out, uint8_t* sliceTags);

/// What a MIDI import reads besides the file.
struct SliceMidiImport
{
    /// Variation 1's merge of two loops: channels 1 and 2 only, channel 2
    /// slices from 128, the slice tags of the steps kept.
    bool merge = false;
    /// Records of an earlier export (a round trip when their count equals
    /// the file's notes).
    const std::vector<SliceStepParams>* records = nullptr;
    double barLength = 4.0;
    /// The tag of the steps read; controller 119 changes it.
    int32_t* currentTag = nullptr;
    /// 208 bytes, written in merge mode.
    uint8_t* sliceTags = nullptr;
};
/// Reads the merged track of `reader` into `out`; false, `out` untouched,
/// when the reader holds no track or no note.
bool importSliceMidi(const MidiTrackReader& reader, const SliceMidiImport& how, SliceSeqPattern& out);

/// The step parameter records of the audible steps in the loop range.
std::vector<SliceStepParams> stepParameterRecords(const SliceSeqPattern& p, float grid);

/// Writes the pattern's audible steps in the loop range: controller 119
/// with the slice tag, then the slice's note. Null when the writer failed.
const uint8_t* exportSliceMidi(K7MidiFileWriter& writer, const SliceSeqPattern& p, const uint8_t* sliceTags,
                               double tempo, int& length);

} // namespace slice
