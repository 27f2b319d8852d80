#pragma once
// Four floats side by side in one SSE register (the compiler's vector
// extension), for modules that run four lanes of the same recursion at once:
// four filter taps, four bands, four frames. Each lane does a plain float's
// operations in the same order, so packing lanes changes no sample.
//
// The loads and stores go through memcpy: the floats may sit anywhere a
// float may (a vector type itself wants 16-byte alignment), and the compiler
// turns the copy into one unaligned move.

#include <cstring>

/// Four floats, one per lane.
typedef float K7FloatQuad __attribute__((vector_size(16)));

/// The four floats from p on.
inline K7FloatQuad k7LoadFloatQuad(const float* p)
{
    K7FloatQuad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// Writes the four lanes to p ... p + 3.
inline void k7StoreFloatQuad(float* p, K7FloatQuad v)
{
    std::memcpy(p, &v, sizeof v);
}
