#pragma once
// Scaled adds of one sample buffer into another, the mixing step of buses,
// sends and crossfades. Safe on the audio thread: no allocation, no locks.

/// dst[i] += gain * src[i] for count samples.
void mixAdd(float* dst, const float* src, int count, float gain);

/// dst[i] += g * src[i], g starting at gain and growing by step after every
/// sample. Answers the final g (gain + count * step, accumulated per sample).
float mixAddRamp(float* dst, const float* src, int count, float gain, float step);

/// dst[i] += g * (src[i] - dst[i]), g starting at gain and growing by step
/// after every sample: a crossfade from dst towards src. Answers the final g.
float crossfadeRamp(float* dst, const float* src, int count, float gain, float step);
