/*
 * Edits, randomises, imports and exports step patterns of a slice sequencer. The functions work on
 * a pattern owned by the caller and keep its steps in ascending order of start, which the loop
 * searches and the exporter rely on; edits that add or move steps therefore end in sortSteps.
 * Imports build a local pattern and assign it to the output after their checks have passed. A
 * pattern travels through MIDI in two parts, notes with a tag controller from exportSliceMidi and
 * the remaining values from stepParameterRecords, and importSliceMidi joins them again.
 */
#include "slice/SliceEditing.h"

#include "slice/RexLoop.h"

#include "K7Base/K7MidiFileWriter.h"
#include "K7Base/k7Random.h"
#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/SequencerMidiExport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace slice {

namespace {

constexpr int kMaxSliceSteps = SliceSeqPattern::MaxSteps;
// A step this close to the loop end belongs to the next round.
constexpr double kStepEndMargin = 0.05;
// Controller number that carries a step's tag. The exporter writes it just before the note, and
// the importer applies it to the notes that follow.
constexpr int kSliceTagController = 119;
// Bounds the retries for a regular timing, since random draws alone give no guarantee of ever
// finding one.
constexpr int kMaxShuffleAttempts = 100;


// Clamps the stored count, so a damaged pattern cannot send a loop outside the step array.
int stepCount(const SliceSeqPattern& p)
{
    return std::clamp(int(p.count), 0, kMaxSliceSteps);
}

bool bipolarValue(StepValue v)
{
    return v == StepValue::Pitch || v == StepValue::Pan;
}

// Reverse is a flag and has no float of its own, so it falls through to the level. Callers deal
// with Reverse before they come here.
float& stepValueOf(SliceSeqStep& s, StepValue v)
{
    switch (v) {
    case StepValue::Pitch:
        return s.pitch;
    case StepValue::Filter:
        return s.filter;
    case StepValue::Decay:
        return s.decay;
    case StepValue::Pan:
        return s.pan;
    case StepValue::Level:
    case StepValue::Reverse:
        break;
    }
    return s.level;
}

// Filter and decay rest at 1, the top of their range, while pitch and pan rest at their centre 0.
// Of the flags just Reversed is cleared, so a muted step stays muted.
void resetStepValuesOf(SliceSeqStep& s, float defaultLevel)
{
    s.level = defaultLevel;
    s.pitch = 0.0f;
    s.pan = 0.0f;
    s.filter = 1.0f;
    s.decay = 1.0f;
    s.flags &= ~SliceSeqStep::Reversed;
}

void setStepReversed(SliceSeqStep& s, bool on)
{
    s.flags = on ? (s.flags | SliceSeqStep::Reversed) : (s.flags & ~SliceSeqStep::Reversed);
}

// The index of the first step past the loop end (the count when none).
int firstStepPastLoop(const SliceSeqPattern& p)
{
    for (int i = 0; i < stepCount(p); ++i)
        if (p.steps[i].start > p.loopEnd - kStepEndMargin)
            return i;
    return stepCount(p);
}

int firstStepInLoop(const SliceSeqPattern& p)
{
    // The slack of 0.01 beats keeps a step that rounding has put just before the loop start.
    for (int i = 0; i < stepCount(p); ++i)
        if (p.steps[i].start >= p.loopStart - 0.01)
            return i;
    return stepCount(p);
}

// The smallest gap between consecutive starts, the last measured to the
// end of its 4-beat bar within 16 beats.
double smallestStepGap(const SliceSeqPattern& p)
{
    const int n = stepCount(p);
    if (n == 0)
        return 0.0;
    // For starts 0, 1 and 3.5 the last gap is (16 - 3.5) mod 4 = 0.5, which is smaller than 1 and
    // 2.5 and so is the answer.
    double gap = std::fmod(16.0 - double(p.steps[n - 1].start), 4.0);
    for (int i = 0; i + 1 < n; ++i)
        gap = std::min(gap, double(p.steps[i + 1].start) - double(p.steps[i].start));
    return gap;
}

void resetStepSlicesToIndex(SliceSeqPattern& p)
{
    // A step whose draw is 0.2 or less keeps the slice it carried, so some of the earlier order
    // survives the renumbering.
    for (int i = 0; i < stepCount(p); ++i)
        if (k7Random() > 0.2f)
            p.steps[i].slice = i;
}

// One timing attempt from the base: regions A and B of every bar trade
// places; answers the shift of the last bar.
double shuffleTimingAttempt(SliceSeqPattern& e, const SliceSeqPattern& base, double passesFactor, int bars)
{
    // Starts afresh from the base, so a rejected attempt leaves no trace in the next one.
    e = base;
    const int passes = int(k7Random() * passesFactor) + 1;
    double shift = 0.0;
    for (int pass = 0; pass < passes; ++pass) {
        const double x = k7Random();
        const double y = k7Random();
        const double z = k7Random();
        // Both regions are 2x beats wide. The offset of at most 2 - 2x keeps A within the first
        // half of the bar and B within the second, so they do not cross the bar's middle.
        const double w = 2.0 * x;
        for (int n = 0; n < bars; ++n) {
            const double a = 4.0 * n + y * (2.0 - 2.0 * x);
            const double b = 4.0 * n + 2.0 + z * (2.0 - 2.0 * x);
            // Rounded down to half beats. With x = 0.25, y = 0 and z = 0.5, A is 0..0.5, B is
            // 2.75..3.25 and the shift is 2.5: a step at 0.25 goes to 2.75 and one at 3 goes to
            // 0.5.
            shift = std::floor((b - a) * 2.0) * 0.5;
            for (int i = 0; i < stepCount(e); ++i) {
                SliceSeqStep& s = e.steps[i];
                // A step is tested once per bar, and the else keeps one that has just moved from A
                // to B from being moved straight back.
                if (a <= s.start && s.start <= a + w)
                    s.start = float(s.start + shift);
                else if (b <= s.start && s.start <= b + w)
                    s.start = float(s.start - shift);
            }
        }
        // Sorted first, because the renumbering gives a step the index of its new place in time.
        sortSteps(e);
        resetStepSlicesToIndex(e);
    }
    return shift;
}

bool regularTiming(const SliceSeqPattern& e, const SliceSeqPattern& base)
{
    // Rejects a timing that crowds the steps: if the base's smallest gap is 0.25, the result needs
    // at least 0.175.
    if (smallestStepGap(e) < 0.7 * smallestStepGap(base))
        return false;
    // A base that begins after beat 1 has a deliberate pause in front, so the first step may move
    // by one beat at most.
    if (stepCount(base) > 0 && base.steps[0].start > 1.0f)
        return stepCount(e) > 0 && std::fabs(e.steps[0].start - base.steps[0].start) <= 1.0f;
    return true;
}

// v' = v + u D (1 - v) upwards, v (u D + 1) downwards.
float varyValue(float v, float u, float depth)
{
    // The change is scaled by the room left in its direction, so a value in 0..1 stays there for
    // draws from -1 to 1. At 0.5 with depth 0.5, a draw of 1 gives 0.75 and a draw of -1 gives
    // 0.25.
    return u >= 0.0f ? v + u * depth * (1.0f - v) : v * (u * depth + 1.0f);
}

} // namespace

SliceSeqStep templateStep(float start, int slice)
{
    SliceSeqStep s;
    s.start = start;
    s.slice = slice;
    return s;
}

int sortSteps(SliceSeqPattern& p, int follow)
{
    const int n = stepCount(p);
    // Insertion sort: stable, and the patterns are short and nearly sorted.
    for (int i = 1; i < n; ++i) {
        // Held in a copy, because the loop below overwrites its slot while it moves later steps
        // up. The strict comparison there leaves steps with equal starts in their order.
        const SliceSeqStep s = p.steps[i];
        int j = i;
        while (j > 0 && p.steps[j - 1].start > s.start) {
            p.steps[j] = p.steps[j - 1];
            if (follow == j - 1)
                follow = j;
            --j;
        }
        p.steps[j] = s;
        if (follow == i)
            follow = j;
    }
    return follow;
}

double snapToGrid(double beats, double grid)
{
    // Written as a negated test so that a NaN grid is caught along with zero and negative ones;
    // the beat then comes back unchanged.
    if (!(grid > 0.0))
        return beats;
    // Rounds to the nearest line, with halves going up: on a grid of 0.25, 0.3 gives 0.25 and 0.4
    // gives 0.5. Adding half a grid before truncating works this way for beats from 0 up.
    return grid * std::trunc((beats + grid / 2.0) / grid);
}

bool insertStep(SliceSeqPattern& p, double beats, int slice, double grid, float level)
{
    if (!std::isfinite(beats) || beats < 0.0 || beats > p.loopEnd - kStepEndMargin)
        return false;
    const double t = snapToGrid(beats, grid);
    // A new step replaces one that lies within half a grid of it, or within 0.02 beats when the
    // grid is finer or off.
    const double near = std::max(grid / 2.0, 0.02);
    for (int i = 0; i < stepCount(p); ++i) {
        if (std::fabs(p.steps[i].start - t) <= near) {
            // Done before the check for a full pattern, so a step can still be replaced when no
            // slot is free.
            deleteStep(p, i);
            break;
        }
    }
    if (stepCount(p) >= kMaxSliceSteps)
        return false;
    SliceSeqStep s = templateStep(float(t), slice);
    s.level = level;
    // Appended at the end and then sorted into place, so the caller must not assume that the new
    // step is the last one.
    p.steps[stepCount(p)] = s;
    p.count = stepCount(p) + 1;
    sortSteps(p);
    return true;
}

bool deleteStep(SliceSeqPattern& p, int index)
{
    const int n = stepCount(p);
    if (index < 0 || index >= n)
        return false;
    std::memmove(&p.steps[index], &p.steps[index + 1], std::size_t(n - index - 1) * sizeof(SliceSeqStep));
    // The slot that fell free is set back to defaults, so no old step data stays behind the count.
    p.steps[n - 1] = SliceSeqStep();
    p.count = n - 1;
    return true;
}

// Applies one editor gesture to a step, or with AllSteps to the whole pattern. ResetValue goes
// before the other modes, and Reverse is switched on or off by a threshold of 0.5. An index
// outside the pattern or an input that is not finite is refused, even when AllSteps is set.
bool setStepValue(SliceSeqPattern& p, int index, float input, int flags, StepValue which, float& previousInput,
                  float defaultLevel)
{
    const int n = stepCount(p);
    if (index < 0 || index >= n || !std::isfinite(input))
        return false;
    const int first = (flags & AllSteps) ? 0 : index;
    const int last = (flags & AllSteps) ? n - 1 : index;
    if (flags & ResetValue) {
        for (int i = first; i <= last; ++i)
            resetStepValuesOf(p.steps[i], defaultLevel);
    } else if (which == StepValue::Reverse) {
        for (int i = first; i <= last; ++i)
            setStepReversed(p.steps[i], input > 0.5f);
    } else {
        float delta = 0.0f;
        if (flags & Nudge) {
            // A nudge takes just the direction from the input, compared with the one before; an
            // input equal to the last one moves the value down.
            delta = input > previousInput ? 0.01f : -0.01f;
        } else {
            const float b = std::clamp(input, 0.0f, 1.0f);
            // The control runs from 0 to 1, so for pitch and pan it is stretched to -1..1: an
            // input of 0.75 means 0.5.
            const float wanted = bipolarValue(which) ? (b - 0.5f) * 2.0f : b;
            // Worked out once from the touched step, before the loop changes it, so the other
            // steps move by the same amount. Dragging a level from 0.5 to 0.7 lifts a step at 0.3
            // to 0.5, and one at 0.9 is held at 1.
            delta = wanted - stepValueOf(p.steps[index], which);
        }
        const float low = bipolarValue(which) ? -1.0f : 0.0f;
        for (int i = first; i <= last; ++i) {
            float& v = stepValueOf(p.steps[i], which);
            v = std::clamp(v + delta, low, 1.0f);
        }
    }
    // Stored in all modes, so that a nudge after a drag compares with the latest input.
    previousInput = input;
    return true;
}

void resetStepValues(SliceSeqPattern& p, int which, float defaultLevel)
{
    for (int i = 0; i < stepCount(p); ++i) {
        SliceSeqStep& s = p.steps[i];
        // A negative selector resets the five values and the reverse flag together; otherwise one
        // of them is reset and the rest are left.
        if (which < 0) {
            resetStepValuesOf(s, defaultLevel);
            continue;
        }
        switch (StepValue(which)) {
        case StepValue::Level:
            s.level = defaultLevel;
            break;
        case StepValue::Pitch:
            s.pitch = 0.0f;
            break;
        case StepValue::Filter:
            s.filter = 1.0f;
            break;
        case StepValue::Decay:
            s.decay = 1.0f;
            break;
        case StepValue::Pan:
            s.pan = 0.0f;
            break;
        case StepValue::Reverse:
            setStepReversed(s, false);
            break;
        }
    }
}

bool doubleLoop(SliceSeqPattern& p)
{
    const double length = double(p.loopEnd) - double(p.loopStart);
    const double end = p.loopEnd + length;
    // At most half the slots may be in use, so the copies are certain to fit. The last test,
    // written as a negation, also refuses a length that is not a number.
    if (stepCount(p) > kMaxSliceSteps / 2 || end < 4.0 || end > SliceSeqPattern::MaxLoopEnd || !(length > 0.0))
        return false;
    const int from = firstStepInLoop(p);
    const int to = firstStepPastLoop(p);
    const int copies = std::max(to - from, 0);
    // Steps past the old loop end are dropped, as the copies take their place. Steps before the
    // loop start stay but are not copied: for a loop from 4 to 8 the new end is 12, and the steps
    // in 4..8 appear again in 8..12.
    p.count = to;
    for (int i = 0; i < copies; ++i) {
        SliceSeqStep s = p.steps[from + i];
        s.start = float(s.start + length);
        p.steps[to + i] = s;
    }
    p.count = to + copies;
    p.loopEnd = float(end);
    sortSteps(p);
    return true;
}

// True when step i plays slice i throughout, meaning the pattern still is the plain loop. An empty
// pattern does not count as such.
bool naturalOrder(const SliceSeqPattern& p)
{
    for (int i = 0; i < stepCount(p); ++i)
        if (p.steps[i].slice != i)
            return false;
    return stepCount(p) > 0;
}

// Makes room in the pattern for a new slice n of the loop. A pattern in natural order gains a step
// for it; a rearranged one gains none and just has its slice numbers corrected. The answer says
// whether anything changed.
bool addSlice(SliceSeqPattern& p, int n, float start)
{
    if (n < 0 || !std::isfinite(start))
        return false;
    const int c = stepCount(p);
    if (naturalOrder(p)) {
        // A slice number equal to the count appends at the end, while a larger one would leave a
        // gap. The check for a free slot must precede the memmove, which moves the last step one
        // place up.
        if (n > c || c >= kMaxSliceSteps)
            return false;
        std::memmove(&p.steps[n + 1], &p.steps[n], std::size_t(c - n) * sizeof(SliceSeqStep));
        p.steps[n] = templateStep(start, n);
        p.count = c + 1;
        // The steps moved up still carry their old numbers, so they are renumbered to restore the
        // natural order before sorting by time.
        for (int i = n + 1; i < c + 1; ++i)
            p.steps[i].slice = i;
        sortSteps(p);
        return true;
    }
    bool changed = false;
    for (int i = 0; i < c; ++i) {
        // Slices from n on have moved up by one, so references to them follow: slices 0, 2, 1, 2
        // with n = 1 become 0, 3, 2, 3.
        if (p.steps[i].slice >= n) {
            ++p.steps[i].slice;
            changed = true;
        }
    }
    return changed;
}

bool moveSlice(SliceSeqPattern& p, int n, float start)
{
    // Step and slice share an index in natural order alone, so a rearranged pattern is left as it
    // is.
    if (!naturalOrder(p) || n < 0 || n >= stepCount(p) || !std::isfinite(start))
        return false;
    // Follows small corrections of a slice's start; a move of a quarter beat or more is refused.
    if (!(std::fabs(p.steps[n].start - start) < 0.25f))
        return false;
    p.steps[n].start = start;
    sortSteps(p);
    return true;
}

// Makes a variation in two parts: the recipe chosen by the counter changes timing and slice order,
// then the enabled step values are varied. Depth 0 skips both and leaves pattern and counter
// alone.
void randomiseSlices(SliceSeqPattern& e, const SliceSeqPattern& base, const SliceRandomSettings& settings,
                     int& counter)
{
    const float d = std::clamp(settings.depth, 0.0f, 1.0f);
    const float g2 = d * d;
    if (settings.reorder && d > 0.0f) {
        // Brings any counter into 0..9, negative ones included: -3 gives 7.
        const int r = ((counter % 10) + 10) % 10;
        // Draws above these limits repeat or replace a slice, so a greater depth lowers them: at
        // depth 1 they are 0.59, 0.84 and 0.65, and near depth 0 they are close to 0.99, 0.99 and
        // 0.95.
        const float m = 0.99f - 0.4f * g2;
        const float l = 0.99f - 0.15f * g2;
        const float h = 0.95f - 0.3f * g2;
        const double passesFactor = 2.5 * g2 + 0.5;
        // Recipes 0, 3, 6 and 9 build on the pattern as it stands, so changes can pile up; the
        // others start again from the base.
        if (r % 3 != 0)
            e = base;
        // Counts whole bars of 4 beats, with slack for an end slightly short of the line: 3.95
        // still makes one bar.
        const int bars = int((e.loopEnd + 0.1) * 0.25);
        // Without a whole bar no region can move, so the exit test could
        // never be met: the timing step does not run. Attempts are capped;
        // when none is regular the pattern stays as it was.
        bool timing = kShuffleRecipes[r].timing && bars > 0 && stepCount(base) > 1;
        if (timing) {
            const SliceSeqPattern before = e;
            bool found = false;
            for (int attempt = 0; attempt < kMaxShuffleAttempts && !found; ++attempt) {
                const double shift = shuffleTimingAttempt(e, base, passesFactor, bars);
                // The shift comes in half beats, so 0.6 asks for a full beat at least. Smaller
                // exchanges would hardly be heard as a new timing.
                found = shift >= 0.6 && regularTiming(e, base);
            }
            if (!found) {
                e = before;
                // With the flag cleared, the repeat step below does the renumbering that a
                // successful attempt would already have done.
                timing = false;
            }
        }
        const int n = stepCount(e);
        if (kShuffleRecipes[r].repeat) {
            if (!timing)
                resetStepSlicesToIndex(e);
            // Starts at 1 because a step repeats its predecessor. A draw above the second limit
            // carries the slice one step further, giving three in a row.
            for (int i = 1; i < n; ++i) {
                const float v = k7Random();
                if (v > m) {
                    e.steps[i].slice = e.steps[i - 1].slice;
                    if (v > l && i + 1 < n)
                        e.steps[i + 1].slice = e.steps[i - 1].slice;
                }
            }
        }
        if (kShuffleRecipes[r].replace) {
            for (int i = 0; i < n; ++i) {
                const float v = k7Random();
                if (v <= h)
                    continue;
                // Taking 0.1 off keeps the index below n even for a draw of exactly 1: with 8
                // steps the largest product is 7.9, which gives slice 7.
                const int chosen = int(k7Random() * (float(n) - 0.1f));
                e.steps[i].slice = chosen;
                const double start = e.steps[i].start;
                // In the last 0.7 beats of a bar a higher draw is needed before the replacement
                // spreads, so more bar ends keep their own slices.
                const bool late = std::fmod(start, 4.0) > 3.3;
                if (v > (late ? 0.92f : 0.85f)) {
                    // Finds the steps at the same place in other bars through a window of 0.1
                    // beats: for a step at 1 it runs from 0.95 to 1.05 and also catches 5 and 9.
                    // The start 0 gives -0.05, which is left unwrapped so that place 0 lies inside
                    // the window.
                    double c = start - 0.05;
                    if (c >= 0.0)
                        c = std::fmod(c, 4.0);
                    for (int k = 0; k < n; ++k) {
                        const double at = std::fmod(double(e.steps[k].start), 4.0);
                        if (at > c && at < c + 0.1)
                            e.steps[k].slice = chosen;
                    }
                }
            }
        }
        // The next call uses the following recipe, and after the tenth the cycle begins again.
        counter = (r + 1) % 10;
    }
    // At depth 0 the value steps would change nothing but the reverse bits.
    if (d <= 0.0f)
        return;
    for (int i = 0; i < stepCount(e); ++i) {
        SliceSeqStep& s = e.steps[i];
        for (int v = 0; v < 6; ++v) {
            if (!settings.values[v])
                continue;
            const float u = k7RandomBipolar();
            const auto which = StepValue(v);
            if (which == StepValue::Reverse) {
                // The reverse bit is set anew, not toggled. At depth 0.5 a draw above 0.5 reverses
                // the step, and a lower one clears it.
                const bool on = u > 1.0f - d;
                setStepReversed(s, on);
                // Most of the range of draws also copies the state, on or off, to the same place
                // in other bars. A step handled later may overwrite it again.
                if (u > -0.6f) {
                    double c = s.start - 0.05;
                    if (c >= 0.0)
                        c = std::fmod(c, 4.0);
                    for (int k = 0; k < stepCount(e); ++k) {
                        const double at = std::fmod(double(e.steps[k].start), 4.0);
                        if (at > c && at < c + 0.1)
                            setStepReversed(e.steps[k], on);
                    }
                }
                continue;
            }
            // Pitch and pan are mapped to 0..1 for varyValue and back again: a centred pan becomes
            // 0.5, and a result of 0.75 returns as 0.5.
            float& value = stepValueOf(s, which);
            if (bipolarValue(which))
                value = std::clamp(varyValue((value + 1.0f) * 0.5f, u, d) * 2.0f - 1.0f, -1.0f, 1.0f);
            else
                value = std::clamp(varyValue(value, u, d), 0.0f, 1.0f);
        }
    }
}

bool importRexSlices(const RexSlices& rex, SliceSeqPattern& out, uint8_t* sliceTags)
{
    // Every slice of a loop of up to 208 comes in; more change nothing.
    if (!rex.beats || rex.count <= 0 || rex.count > kMaxSliceSteps)
        return false;
    // Ends as the last usable beat in the list; entries that are not finite or lie past beat 16
    // are passed over.
    double b = 0.0;
    for (int i = 0; i < rex.count; ++i)
        if (std::isfinite(rex.beats[i]) && rex.beats[i] <= 16.0f)
            b = rex.beats[i];
    // Rounds up to whole 4-beat bars but ignores an overhang of half a beat: a last slice at 5
    // gives 8, while one at 4.25 gives 4 and is then left out below.
    double end = std::fmod(b, 4.0) > 0.5 ? 4.0 * (std::trunc(b / 4.0) + 1.0) : 4.0 * std::trunc(b / 4.0);
    // A loop whose last slice starts in its first half beat still has a bar.
    end = std::clamp(end, 4.0, 16.0);
    SliceSeqPattern p;
    p.loopStart = 0.0f;
    p.loopEnd = float(end);
    uint8_t tags[kMaxSliceSteps] = {};
    int k = 0;
    for (int i = 0; i < rex.count; ++i) {
        const float start = rex.beats[i];
        if (!std::isfinite(start) || start < 0.0f || start > 16.0f || !(start + 0.1 < end))
            continue;
        // Numbered by the slices kept so far, so a slice left out makes no gap in the numbers.
        SliceSeqStep s = templateStep(start, k);
        const uint8_t tag = rex.tags && i < rex.tagCount ? rex.tags[i] : 0;
        s.tag = tag;
        tags[k] = tag;
        p.steps[k++] = s;
    }
    if (k == 0)
        return false;
    p.count = k;
    sortSteps(p);
    out = p;
    // Written on success alone. The caller's array must have room for one tag per possible step,
    // since the whole table is copied.
    if (sliceTags)
        std::memcpy(sliceTags, tags, sizeof tags);
    return true;
}

// Reads track 0 in two passes. The first finds the time range and counts the notes, which fixes
// the origin and the loop end; the second turns the notes into steps. The result replaces the
// output pattern at the end, so a file without notes leaves it as it was.
bool importSliceMidi(const MidiTrackReader& reader, const SliceMidiImport& how, SliceSeqPattern& out)
{
    const MidiFileEvent* events = reader.events(0);
    const int n = reader.eventCount(0);
    if (!events || n <= 0)
        return false;
    double first = std::numeric_limits<double>::max();
    double last = 0.0;
    int notes = 0;
    for (int i = 0; i < n; ++i) {
        const MidiFileEvent& e = events[i];
        if (e.status < 0x80 || e.status > 0x9F)
            continue;
        first = std::min(first, e.time);
        last = std::max(last, e.time);
        if ((e.status & 0xF0) == 0x90 && e.data2 > 0)
            ++notes;
    }
    if (notes == 0)
        return false;
    const double bar = how.barLength > 0.0 ? how.barLength : 4.0;
    const int recordCount = how.records ? int(how.records->size()) : 0;
    // As many notes as saved records marks the file as one of our own exports, whose pitch, decay,
    // filter, pan and reverse can be given back to the notes.
    const bool roundTrip = notes == recordCount;
    // Foreign files lose the whole bars before their first note: with a first note at 9 and a bar
    // of 4, the origin is 8 and the note lands on 1. An export keeps its times.
    const double o = !roundTrip && first < 1000.0 ? first - std::fmod(first, bar) : 0.0;
    const double m = std::trunc((last - o) / bar);
    double end = std::fmod(last - o, bar) > 0.5 ? 4.0 * (m + 1.0) : 4.0 * m;
    if (end <= 0.0)
        end = 4.0;
    end = std::min(end, 16.0);

    SliceSeqPattern p;
    p.loopStart = 0.0f;
    p.loopEnd = float(end);
    // Starts from the tags the caller has, so a merge changes the entries of imported steps and
    // keeps the others.
    uint8_t mergedTags[kMaxSliceSteps] = {};
    if (how.sliceTags)
        std::memcpy(mergedTags, how.sliceTags, kMaxSliceSteps);
    int32_t tag = how.currentTag ? *how.currentTag : 0;
    double u = -1.0;
    int steps = 0;
    bool filled = false;
    int record = 0;
    const auto open = [&](double w) {
        p.steps[steps] = templateStep(float(w), 0);
        ++steps;
        u = w;
        filled = false;
    };
    for (int i = 0; i < n; ++i) {
        const MidiFileEvent& e = events[i];
        const double w = e.time - o;
        const int kind = e.status & 0xF0;
        const int channel = e.status & 0x0F;
        if (e.status < 0x80 || e.status > 0xEF || w < 0.0)
            continue;
        if (kind == 0xB0 && w < end - 0.05) {
            // Exports write the tag controller at the same time as its note, so it opens the step
            // that the note then fills.
            if (std::fabs(w - u) > 0.01 && steps < kMaxSliceSteps)
                open(w);
            if (e.data1 == kSliceTagController)
                tag = e.data2;
            continue;
        }
        if (kind != 0x90 || e.data2 == 0 || !(w + 0.1 < end))
            continue;
        if (how.merge && channel > 1)
            continue;
        if (std::fabs(w - u) > 0.02 || steps == 0) {
            if (steps >= kMaxSliceSteps)
                continue;
            open(w);
        } else if (filled) {
            // A step holds one slice, so of several notes at the same time the first is kept.
            continue;
        }
        SliceSeqStep& s = p.steps[steps - 1];
        // Key 48 stands for slice 0. In a merge the second channel carries a second bank: its key
        // 50 is slice 130.
        s.slice = int(e.data1) - 48 + (how.merge && channel == 1 ? 128 : 0);
        s.start = float(w);
        s.tag = tag;
        s.flags = 0;
        s.level = float(e.data2) / 127.0f;
        if (how.merge && steps - 1 < kMaxSliceSteps)
            mergedTags[steps - 1] = uint8_t(tag);
        if (roundTrip && record < recordCount) {
            // Records are used up in the order of the notes. Their values come from outside the
            // pattern, so they are clamped, and one that is not finite falls back to the neutral
            // setting.
            const SliceStepParams& r = (*how.records)[std::size_t(record++)];
            s.pitch = std::isfinite(r.pitch) ? std::clamp(r.pitch, -1.0f, 1.0f) : 0.0f;
            s.decay = std::isfinite(r.decay) ? std::clamp(r.decay, 0.0f, 1.0f) : 1.0f;
            s.filter = std::isfinite(r.filter) ? std::clamp(r.filter, 0.0f, 1.0f) : 1.0f;
            s.pan = std::isfinite(r.pan) ? std::clamp(r.pan, -1.0f, 1.0f) : 0.0f;
            setStepReversed(s, r.reversed > 0.5f);
        }
        filled = true;
    }
    p.count = steps;
    sortSteps(p);
    out = p;
    if (how.currentTag)
        *how.currentTag = tag;
    if (how.merge && how.sliceTags)
        std::memcpy(how.sliceTags, mergedTags, kMaxSliceSteps);
    return true;
}

std::vector<SliceStepParams> stepParameterRecords(const SliceSeqPattern& p, float grid)
{
    std::vector<SliceStepParams> records;
    for (int i = 0; i < stepCount(p); ++i) {
        const SliceSeqStep& s = p.steps[i];
        // Leaves out muted steps and those outside the loop, as exportSliceMidi does. The two
        // tests must stay alike, because the importer recognises its own files by equal counts and
        // pairs records with notes by order.
        if (s.muted() || s.start < p.loopStart || s.start >= p.loopEnd)
            continue;
        SliceStepParams r;
        r.pitch = s.pitch;
        r.decay = s.decay;
        r.filter = s.filter;
        r.pan = s.pan;
        r.reversed = s.reversed() ? 1.0f : 0.0f;
        r.grid = grid;
        records.push_back(r);
    }
    return records;
}

const uint8_t* exportSliceMidi(K7MidiFileWriter& writer, const SliceSeqPattern& p, const uint8_t* sliceTags,
                               double tempo, int& length)
{
    length = 0;
    if (!k7BeginSequencerExport(writer, tempo, "SliceSequencer exported MIDI"))
        return nullptr;
    // Time in the writer runs forward, so a target that already lies behind its position adds no
    // delay.
    const auto advanceTo = [&](double beats) { writer.advance(std::max(beats - writer.positionBeats, 0.0)); };
    int pending = -1;
    for (int i = 0; i < stepCount(p); ++i) {
        const SliceSeqStep& s = p.steps[i];
        const double f = s.start;
        // The note sounding so far ends where the next step starts. This comes before the mute
        // test, so a muted step cuts it off too.
        if (f > 0.0 && pending >= 0) {
            advanceTo(f);
            writer.addEvent(0x80, pending, 0);
            pending = -1;
        }
        const int key = s.slice + 48;
        // A slice past the key range has no note to carry it.
        if (s.muted() || f < p.loopStart || f >= p.loopEnd || key < 0 || key > 127)
            continue;
        // Still open here just when the step starts at 0, as with two steps on the first beat; the
        // earlier one is closed before the new note begins.
        if (pending >= 0) {
            writer.addEvent(0x80, pending, 0);
            pending = -1;
        }
        advanceTo(f);
        // The tag table is looked up by slice, and a slice outside it uses the tag kept in the
        // step. The value is cut to 7 bits because a controller carries no more.
        const int tag = sliceTags && s.slice >= 0 && s.slice < kMaxSliceSteps ? sliceTags[s.slice] : (s.tag & 0xFF);
        writer.addEvent(0xB0, kSliceTagController, tag & 0x7F);
        // Velocity 0 would read back as a note-off: the quietest step is 1.
        writer.addEvent(0x90, key, std::clamp(int(s.level * 127.0f), 1, 127));
        pending = key;
    }
    if (pending >= 0) {
        // The last note ends slightly before the loop end, so its note-off stays inside the loop
        // and does not lengthen it.
        advanceTo(double(p.loopEnd) - 0.01);
        writer.addEvent(0x80, pending, 0);
    }
    const uint8_t* image = writer.finish(&length);
    if (!image)
        length = 0;
    return image;
}

} // namespace slice
