#pragma once
// The envelope time curve shared by the synth modules' envelopes: a
// normalised time x maps to a per-tick step at the control rate the synth
// set last. The rate is one program-wide value (every synth runs at the same
// control rate); it is read on the audio thread without locks.

/// Stores the control rate and ln(1 / (0.01 rate)) for the curve below.
void k7SetEnvelopeRate(float rate);
float k7EnvelopeRate();
/// The per-tick step of a stage lasting 0.01 x 10^(4x) seconds:
/// e^(ln(100 / rate) - 9.21034 x) (9.21034 = ln 10^4); 0 when x > 0.99 (a
/// stage that never ends).
float k7EnvelopeCoefficient(float x);
/// As k7EnvelopeCoefficient, with 2x - 0.25 in place of x below 0.25 (down
/// to 1 ms at x = 0).
float k7EnvelopeCoefficientLow(float x);
