/*
 * Random floats drawn from one generator per thread, so seeding affects only the calling thread.
 */
#include "K7Base/k7Random.h"

#include <cmath>

K7Rand15& k7ThreadRandom()
{
    thread_local K7Rand15 generator;
    return generator;
}

void k7SeedRandom(uint32_t seed) { k7ThreadRandom().setSeed(seed); }

float k7Random() { return k7ThreadRandom().nextUnipolar(); }

float k7RandomBipolar() { return 2.0f * float(k7ThreadRandom().next()) / 32767.0f - 1.0f; }

float k7RandomGaussian(float x)
{
    float u, v, q;
    do {
        u = k7RandomBipolar();
        v = k7RandomBipolar();
        q = u * u + v * v;
    } while (q >= 1.0f || q == 0.0f); // q == 0 would take the logarithm of 0
    const float result = std::fabs(u * std::sqrt(-2.0f * std::log(q) / q) * x);
    // A result above 1 is replaced by a fresh uniform draw, not clamped, so values do not pile up
    // at 1.
    return result > 1.0f ? k7Random() : result;
}
