#pragma once
// What the level-shaping effects (equalizers, dynamics, drives) share:
// their dB texts and the clean one-pole steps they take.

#include "FXBlocks.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>
#include <cstddef>

namespace plexafx {

/// "%+.1f dB" of `db`: a level the value sets, signed.
inline void signedDecibelText(float db, char* out, size_t size)
{
    k7FormatC(out, size, "%+.1f dB", db);
}

/// A gain of `db` decibels.
inline float decibels(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

/// 1 - e^(-e^(`a` - `b` x) / rate): a follower coefficient whose speed
/// falls exponentially with the value.
inline float exponentialFollower(float a, float b, float x, float invRate)
{
    return float(-std::expm1(-std::exp(double(a) - double(b) * double(x)) * double(invRate)));
}

} // namespace plexafx
