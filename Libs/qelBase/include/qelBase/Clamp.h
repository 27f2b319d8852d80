#pragma once
// Limits shared by the state map's translators and the engine, so that a
// normalised value is limited the same way on both sides of the state tree.

namespace qel {

/// x limited to 0..1. A NaN gives 0: a normalised value must never carry a
/// NaN into a payload or a module.
inline float clamp01(float x)
{
    return x > 1.0f ? 1.0f : (x >= 0.0f ? x : 0.0f);
}

} // namespace qel
