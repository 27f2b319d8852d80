/*
 * Turns normalised parameter values into seconds, coefficients, beat lengths, table indices and
 * display text for the synth's other code. The functions keep no state: the tables are constant,
 * and text goes straight into the caller's buffer through k7FormatC or copyText. Where a number
 * and its text belong together they share a helper, so beatLength and beatLengthText both pick
 * their row with beatRow, and timeText takes its seconds from timeCurve.
 */
#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plexa {

namespace {

// Cycles per beat and the label of each row of a beat-length parameter.
struct BeatRow
{
    float cyclesPerBeat;
    const char* label;
};
// Rows rise in speed. A star divides the plain row's rate by 1.5 (1/8* is 2 / 1.5 = 1.333), a T
// multiplies it by 1.5 (1/8T is 3).
constexpr BeatRow kBeatRows[] = {
    {0.125f, "8/4"},      {0.142857f, "7/4"},  {0.166667f, "6/4"},  {0.2f, "5/4"},   {0.25f, "4/4"},
    {0.333333f, "3/4"},   {0.375f, "4/4T"},    {0.5f, "2/4"},       {0.666667f, "1/4*"}, {0.75f, "1/2T"},
    {1.0f, "1/4"},        {1.333333f, "1/8*"}, {1.5f, "1/4T"},      {2.0f, "1/8"},   {2.666667f, "1/16*"},
    {3.0f, "1/8T"},       {4.0f, "1/16"},      {5.333333f, "1/32*"}, {6.0f, "1/16T"}, {8.0f, "1/32"},
    {16.0f, "1/64"},
};
constexpr int kBeatRowCount = int(sizeof kBeatRows / sizeof kBeatRows[0]);

int beatRow(float x)
{
    // 20.9 rather than 21 keeps x = 1 on the last of the 21 rows, index 20. Only the low end is
    // limited here; callers must check the high end.
    const int row = int(std::floor(20.9f * x));
    return row < 0 ? 0 : row;
}

const char* const kLfoWaveNames[] = {"OFF",    "Constant",   "Sine",          "Triangle",     "Sawtooth",
                                     "Square", "S+H Random", "S+H Alternate", "Random Drift", "Slow Drift"};
const char* const kLfoSyncNames[] = {"Off", "First Note", "Each Note", "Tempo + Note", "Tempo + Beat"};

const char* const kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

} // namespace

float timeCurve(float x)
{
    // Both branches give 1 s at x = 0.5, so the curve has no jump there.
    if (x <= 0.5f)
        return 4.0f * x * x;
    const float x2 = x * x;
    return 32.0f * x2 * x2 * x;
}

float onePoleCoefficient(float seconds, float period)
{
    // Written as a negated test so that a NaN also takes the jump, along with zero and negative
    // times.
    if (!(seconds >= 1e-6f))
        return 1.0f;
    return 1.0f - std::exp(-3.45f * period / seconds);
}

float halfStepCount(float x)
{
    // The branches meet at 12 steps, ratio 6, at x = 0.5. At x = 1 the exponential gives about
    // 64.97, floored to 64 steps, ratio 32.
    const float steps = x > 0.5f ? std::exp(3.378f * x + 0.796f) : 24.0f * x;
    return std::floor(steps) * 0.5f;
}

void timeText(float x, char* out, size_t size)
{
    if (x < 0.5f)
        k7FormatC(out, size, "%.0f ms", 4000.0f * x * x);
    else
        k7FormatC(out, size, "%.2f s", timeCurve(x));
}

float beatLength(float x)
{
    const int row = beatRow(x);
    return kBeatRows[row < kBeatRowCount ? row : kBeatRowCount - 1].cyclesPerBeat;
}

void beatLengthText(float x, char* out, size_t size)
{
    const int row = beatRow(x);
    copyText(row < kBeatRowCount ? kBeatRows[row].label : "", out, size);
}

void noteName(int note, char* out, size_t size, bool plain)
{
    // Must come before the table lookup, where a negative note would give a negative index. Note
    // 60 becomes "C3": 60 / 12 - 2.
    if (note >= 128 || note < 0) {
        copyText("OFF", out, size);
        return;
    }
    if (plain)
        copyText(kNoteNames[note % 12], out, size);
    else
        k7FormatC(out, size, "%s%d", kNoteNames[note % 12], note / 12 - 2);
}

void panText(float x, char* out, size_t size)
{
    // The centre band hides values that would round to zero: just past 0.505 the text is already
    // "R1" (0.64 rounded).
    if (x > 0.505f)
        k7FormatC(out, size, "R%.0f", (x - 0.5f) * 128.0f);
    else if (x >= 0.495f)
        copyText("<C>", out, size);
    else
        k7FormatC(out, size, "L%.0f", (0.5f - x) * 128.0f);
}

void gainText(float x, char* out, size_t size)
{
    // Keeps zero away from the logarithm. Unity gain, 0 dB, lies near x = 0.707, and x = 1 reads
    // "+6.0 dB".
    if (x < 0.0001f)
        copyText("-oo", out, size);
    else
        k7FormatC(out, size, "%+.1f dB", 20.0f * std::log10(2.0f * x * x));
}

const char* lfoWaveName(int wave, const char* other)
{
    return wave >= 0 && wave < int(sizeof kLfoWaveNames / sizeof kLfoWaveNames[0]) ? kLfoWaveNames[wave] : other;
}

const char* lfoSyncName(int sync, const char* other)
{
    return sync >= 0 && sync < int(sizeof kLfoSyncNames / sizeof kLfoSyncNames[0]) ? kLfoSyncNames[sync] : other;
}

void lfoRateText(float x, int sync, char* out, size_t size)
{
    // The two exponentials are reciprocals meeting at 1: x = 0 reads "30.00 sec", x = 1 "30.00
    // Hz".
    if (sync >= 3)
        beatLengthText(x, out, size);
    else if (x < 0.5f)
        k7FormatC(out, size, "%.2f sec", std::exp(3.4012f - 6.8024f * x));
    else
        k7FormatC(out, size, "%.2f Hz", std::exp(6.8024f * x - 3.4012f));
}

void lfoPhaseText(float x, char* out, size_t size)
{
    // 400 x reaches a full turn, 360 degrees, exactly at 0.9.
    if (x > 0.9f)
        copyText("Random", out, size);
    else
        degreeText(400.0f * x, out, size);
}

void levelText(float x, char* out, size_t size)
{
    if (x < 0.01f)
        copyText("-oo", out, size);
    else
        k7FormatC(out, size, "%+.1f dB", 20.0f * std::log10(4.0f * x * x));
}

void degreeText(float degrees, char* out, size_t size)
{
    k7FormatC(out, size, "%.0f\u00B0", degrees);
}

void decayText(double seconds, char* out, size_t size)
{
    const char* format = seconds < 10.0 ? "%.2f s" : (seconds < 100.0 ? "%.1f s" : "%.0f s");
    k7FormatC(out, size, format, seconds);
}

void cycleText(double hz, char* out, size_t size)
{
    if (hz >= 1.0)
        k7FormatC(out, size, "%.2f Hz", hz);
    else
        k7FormatC(out, size, "%.2f s", hz > 0.0 ? 1.0 / hz : 0.0);
}

int sampleSet(float drawbarModel, float sustainMode, float quality)
{
    // Each setting scales to 0..2, so every combination has its own number in 0..17; quality 1,
    // sustain 0.5 and drawbar 1 give 12 + 1 + 3 = 16.
    return 6 * scaled(quality, 2.9f) + scaled(sustainMode, 2.9f) + (drawbarModel > 0.5f ? 3 : 0);
}

void percentText(float x, char* out, size_t size)
{
    k7FormatC(out, size, "%.0f %%", 100.0f * x);
}

void signedPercentText(float x, char* out, size_t size)
{
    k7FormatC(out, size, "%+.0f %%", 200.0f * x - 100.0f);
}

void copyText(const char* text, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    // One byte stays reserved for the terminator; a null text is written as an empty string.
    const size_t n = text ? std::min(std::strlen(text), size - 1) : 0;
    if (n)
        std::memcpy(out, text, n);
    out[n] = 0;
}

void keyRangeTable(float low, float high, float fade, int16_t (&weights)[128])
{
    const int lo = scaled(low, 127.9f);
    const int hi = scaled(high, 127.9f);
    // With fade 0 the first key outside drops to 0; with fade 1 a step is about 77.6, so ten keys
    // outside weigh 9224.
    const float step = 10000.0f / (1.0f + fade * fade * 127.9f);
    for (int key = 0; key < 128; ++key) {
        float w = 10000.0f;
        if (key < lo)
            w = 10000.0f - float(lo - key) * step;
        else if (key > hi)
            w = 10000.0f - float(key - hi) * step;
        // Limited before the conversion, because far keys go well below the int16_t range: five
        // keys out at fade 0 is -40000.
        weights[key] = int16_t(w > 0.0f ? w : 0.0f);
    }
}

} // namespace plexa
