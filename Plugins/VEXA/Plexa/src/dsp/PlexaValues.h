#pragma once
// The small value functions of the synth: normalised 0..1 parameter values
// turned into seconds, beat lengths, gains and display texts, and the
// key-range weight table. The engine's globals, the elements and the effects
// share them, so a text reads the same wherever the value is shown.
//
// Texts are UTF-8, numbers in the C locale whatever the process locale, and
// every text is cut to fit `size` and terminated. Any thread; nothing
// allocates.

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace plexa {

/// Size of a display text buffer that every text of the synth fits.
constexpr size_t TextSize = 64;

/// Natural-log pitch of a semitone (ln 2 / 12) and of a cent.
constexpr float SemitonePitch = 0.057762265f;
constexpr float CentPitch = 0.0005776227f;

/// trunc(k x), the integer setting of a normalised value (x in 0..1).
inline int scaled(float x, float k)
{
    // Values come from patch files: one out of range (or not a number)
    // gives a number the callers' range checks refuse, never an
    // overflowing conversion.
    const float v = k * x;
    if (!(v > -1e9f))
        return v < 0.0f ? -1000000000 : 0;
    return int(std::min(v, 1e9f));
}

/// (x - 0.5) |x - 0.5|: the curve of the fine-tune and depth parameters,
/// -0.25..0.25 with a flat middle.
inline float centredSquare(float x)
{
    const float d = x - 0.5f;
    return d < 0.0f ? -d * d : d * d;
}

/// Seconds of a time parameter: 4x² up to 0.5 (1 s at 0.5), 32x⁵ above
/// (32 s at 1).
float timeCurve(float x);
/// "%.0f ms" of 4000x² below 0.5, else "%.2f s" of 32x⁵.
void timeText(float x, char* out, size_t size);

/// Per-period factor of an exponential segment lasting `seconds`, updated
/// every `period` seconds: 1 - exp(-3.45 period / seconds), so that the
/// segment covers 96.8 % of its way in its time; 1 (a jump) below 1 us.
float onePoleCoefficient(float seconds, float period);

/// The frequency ratio of an FM operator's coarse setting: 0..12 in half
/// steps up to x = 0.5, then growing exponentially to 32.
float halfStepCount(float x);

/// The engine's random numbers, from its own 15-bit generator: 0..1 (never
/// reaching 1) and -1..1.
inline float random01(K7Rand15& random)
{
    return float(random.next()) * (1.0f / 32768.0f);
}
inline float randomBipolar(K7Rand15& random)
{
    return float(random.next()) * (1.0f / 16384.0f) - 1.0f;
}

/// Cycles per beat of a beat-length parameter: the row floor(20.9 x) of a
/// table from 0.125 ("8/4") to 16 ("1/64").
float beatLength(float x);
/// The label of the same row ("8/4" .. "1/64"); "" past the last row.
void beatLengthText(float x, char* out, size_t size);

/// "C-2" for note 0 up to "G8" for 127; "OFF" from 128 on; with `plain`
/// the name without the octave.
void noteName(int note, char* out, size_t size, bool plain = false);

/// "L64" .. "<C>" .. "R64".
void panText(float x, char* out, size_t size);

/// The level of a gain parameter in dB, 20 log10(2x²); "-oo" below 0.0001.
void gainText(float x, char* out, size_t size);

/// The level of a 4x² gain (output levels, effect sends) in dB; "-oo"
/// below x = 0.01.
void levelText(float x, char* out, size_t size);

/// "%.0f %%" of 100x.
void percentText(float x, char* out, size_t size);
/// "%+.0f %%" of 200x - 100.
void signedPercentText(float x, char* out, size_t size);

/// The names of the LFO shapes (0 "OFF" .. 9 "Slow Drift") and sync modes
/// (0 "Off" .. 4 "Tempo + Beat"); `other` past the last.
const char* lfoWaveName(int wave, const char* other = "");
const char* lfoSyncName(int sync, const char* other = "");

/// An LFO rate's text: with sync 3 or 4 (tempo) the beat length, else
/// seconds per cycle below x = 0.5 and Hz from it.
void lfoRateText(float x, int sync, char* out, size_t size);
/// An LFO start phase's text: "Random" above 0.9, else degrees (400 x).
void lfoPhaseText(float x, char* out, size_t size);

/// "%.0f°" of `degrees`.
void degreeText(float degrees, char* out, size_t size);
/// A time to fall 60 dB: "%.2f s", tenths from 10 s, whole seconds from
/// 100 s.
void decayText(double seconds, char* out, size_t size);
/// A modulation's speed as the Rate texts show it: "%.2f Hz" from 1 Hz,
/// below that the seconds of one cycle, "%.2f s".
void cycleText(double hz, char* out, size_t size);

/// The sample set the patch selects (element context index 41) from its
/// globals 72 (drawbar model), 75 (sustain mode) and 84 (quality):
/// 6 × quality + sustain mode, + 3 for drawbar model 2.
int sampleSet(float drawbarModel, float sustainMode, float quality);

/// Parameters first..last (inclusive) that start at `value`: how the
/// engine's and the elements' initial values are listed.
struct InitialRange
{
    int first;
    int last;
    float value;
};

/// Calls store(index, value) for every index of every range.
template <size_t N, class Store>
void storeInitialRanges(const InitialRange (&ranges)[N], Store&& store)
{
    for (const InitialRange& range : ranges) {
        for (int i = range.first; i <= range.last; ++i)
            store(i, range.value);
    }
}

/// The data bytes a MIDI message with `status` carries (system messages:
/// none checked).
inline int midiDataBytes(uint8_t status)
{
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 1;
    case 0xF0:
        return 0;
    default:
        return 2;
    }
}

/// Copies a fixed text, cut to fit and terminated.
void copyText(const char* text, char* out, size_t size);

/// Weights 0..10000 for the 128 keys (or velocities) of a range given as
/// normalised low, high and fade: 10000 from trunc(127.9 low) to
/// trunc(127.9 high), falling outside by 10000 / (1 + fade² × 127.9) per key
/// down to 0.
void keyRangeTable(float low, float high, float fade, int16_t (&weights)[128]);

} // namespace plexa
