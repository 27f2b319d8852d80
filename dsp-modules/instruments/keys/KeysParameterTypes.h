#pragma once
// The electric piano's two texts for a mix between two characters: the
// pickup type (electrostatic to electromagnetic) and the attack (hard to
// soft). Both are floats over 0..100 shown as a share of the nearer end.

#include "K7Engine/qvParameterType.h"

/// "El-Static" below 0.02, "N% El-Sta." below 0.5 (N = 100 - 200x), "N%
/// El-Mag." below 0.99 (N = 200x - 100), "El-Magnetic" from 0.99.
class K7PickupMixType : public qvParameterTypeFloat
{
public:
    K7PickupMixType();
    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
};

/// "N% Soft" above 0.5 (N = 200x - 100), else "N% Hard" (N = 100 - 200x).
class K7AttackType : public qvParameterTypeFloat
{
public:
    K7AttackType();
    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
};
