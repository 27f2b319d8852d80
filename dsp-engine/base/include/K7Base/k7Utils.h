#pragma once
// Sample conversions, byte-order helpers and the text copy of the engine.
//
// The readers decode integer PCM into float channels and the WAV writer
// encodes float into 24-bit PCM through these. Every converter takes an output
// stride so that interleaved data can be spread into separate channels
// (stride = channel count, dst = first sample of the channel). None of them
// allocates or locks: they are safe on the audio thread.

#include <cstdint>

class K7Rand15;

/// dst[i * stride] = src[i] * 2^-15. src is in host byte order.
void k7Int16ToFloat(float* dst, const int16_t* src, int count, int stride);
/// dst[i * stride] += src[i] * 2^-15.
void k7Int16AddToFloat(float* dst, const int16_t* src, int count, int stride);

/// Three bytes per sample (most significant first when bigEndian), sign
/// extended from 24 bits, times 2^-23, to dst[i * stride].
void k7Int24ToFloat(float* dst, const uint8_t* src, int count, bool bigEndian, int stride);
/// As k7Int24ToFloat, added to dst.
void k7Int24AddToFloat(float* dst, const uint8_t* src, int count, bool bigEndian, int stride);

/// Float to signed 24-bit, three bytes per sample, least significant first.
/// d = x * 2^23, plus r - r' with dither (r a fresh uniform 0..1 draw, r' the
/// previous one, 0 before the first: triangular, high-passed dither). The
/// result is d truncated toward zero, one lower for a negative d, limited to
/// -8388608..8388607. NaN encodes as silence. The fourth argument is unused;
/// the dither draws from the calling thread's generator (k7ThreadRandom).
void k7FloatToInt24(uint8_t* dst, const float* src, int count, int unused, bool dither);
/// The same with dither from the given generator (per-writer state).
void k7FloatToInt24(uint8_t* dst, const float* src, int count, bool dither, K7Rand15& random);

/// Reverses n bytes in place (a big-endian four-character code, for example).
void k7ReverseBytes(void* bytes, int n);
/// Swaps the two bytes of each 16-bit value.
void k7SwapBytes16Array(int16_t* values, int count);
void k7SwapBytes16Array(uint16_t* values, int count);
/// Reverses the four bytes of each 32-bit value.
void k7SwapBytes32Array(int32_t* values, int count);
void k7SwapBytes32ArrayF(float* values, int count);
void k7SwapBytes32ArrayU(uint32_t* values, int count);

/// A copy of a zero-terminated text made with new[] (free it with delete[]),
/// or null for null; "" copies as "". For owned texts whose record layout
/// keeps a raw pointer and tells "no text" (null) from an empty one;
/// anywhere else hold a std::string.
char* k7CopyText(const char* text);
