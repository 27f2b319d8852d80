#pragma once
// Two parameter types of the effect modules.

#include "K7Engine/qvParameterType.h"

/// A left:right delay ratio over 0..100, shown as "50:100" .. "100:100" ..
/// "100:50" (x = 0, 0.5, 1).
class qvParameterTypeDelayRatio : public qvParameterTypeFloat
{
public:
    qvParameterTypeDelayRatio();

    void format(char* out, float x) const override;
    /// "a:b" (either side 100 when missing; a single number n reads n:100).
    /// Text without a number keeps current.
    float parse(const char* text, float current) const override;
};

/// An LFO rate from min to max: linear from min to 1 below the middle,
/// cubic from 1 to max above it.
class qvParameterTypeLfoRate : public qvParameterTypeFloat
{
public:
    qvParameterTypeLfoRate(float min, float max, const char* unit);

    /// "%.2f" below 9.95, else "%.1f".
    void format(char* out, float x) const override;
    /// A number (text without one reads as `current` itself) back to 0..1;
    /// the cubic half is inverted by Newton's steps from 0.25 until they
    /// settle.
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;

    float k1() const { return m_k1; }
    float k3() const { return m_k3; }

private:
    float m_k1;
    float m_k3;
};
