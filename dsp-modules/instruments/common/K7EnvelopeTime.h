#pragma once
// The envelope time curve of the instrument modules, as a parameter type: a
// normalised time x maps to seconds over 0 ... M (M the longest time),
// quadratic up to the middle (0.01 M at x = 0.5) and exponential above it
// (M at x = 1), so that short times get most of the knob.
//
// K7EnvelopeTime shows milliseconds under one second and seconds above;
// K7EnvelopeTimeSync shows the same curve as sixteenth notes (an envelope
// synced to the tempo scales its durations so that one second of the curve
// is one sixteenth). Both read typed text back in the C locale; a time typed
// with the unit "ms" is read as milliseconds, any other number as seconds
// (sixteenths for the synced type).
//
// Types are immutable and shared; every operation runs on any thread.

#include "K7Engine/qvParameterType.h"

class K7EnvelopeTime : public qvParameterTypeFloat
{
public:
    explicit K7EnvelopeTime(float longest);

    /// The curve: x < 0.5 gives 0.04 M x^2; above, M e^(y (12.42068 y + 3)
    /// - 4.60517) with y = x - 0.5 (the exponent runs from ln 0.01 to 0).
    static float seconds(float x, float longest);
    /// Its inverse: 0 for t <= 0, 1 from M on.
    static float normalised(float t, float longest);

    float toValue(float x) const override;
    /// Milliseconds ("%.1f" under 0.0995 s, "%.0f" under 0.995 s), then
    /// seconds ("%.2f" under 9.995 s, "%.1f" above).
    void format(char* out, float x) const override;
    /// "ms" under 0.995 s, else "s".
    void unit(char* out, float x) const override;
    float parse(const char* text, float current) const override;
};

class K7EnvelopeTimeSync : public K7EnvelopeTime
{
public:
    explicit K7EnvelopeTimeSync(float longest);

    /// The value in sixteenths, "%.2f" under 9.995, "%.1f" above.
    void format(char* out, float x) const override;
    /// "/16th".
    void unit(char* out, float x) const override;
};

namespace k7types {

/// The 100-second curve: attack times, and the mapping every envelope uses
/// to turn its stage times into durations.
extern const K7EnvelopeTime envelopeTime;
/// The 30-second curve of decay and release rows that show shorter times.
extern const K7EnvelopeTime envelopeTime30;
/// The 800-sixteenth curve of a synced envelope time.
extern const K7EnvelopeTimeSync envelopeTimeSync;

} // namespace k7types
