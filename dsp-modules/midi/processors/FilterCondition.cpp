/*
 * Turns a measured value into a level 0..1 through a band with soft edges. levelAt first converts
 * the normalised bounds into the quantity's units, then tests the flat part, the two ramps and the
 * outside in that order. The setters keep riseEnd and fallStart in step with the bounds and fades,
 * and levelAt relies on that.
 */
#include "processors/FilterCondition.h"

#include <algorithm>
#include <cmath>

namespace filtergroup {

namespace {

// From 0 at `zeroAt` to 1 at `oneAt`; a ramp of no width is a step, and
// the value at the edge is inside the band.
float conditionRamp(double x, double zeroAt, double oneAt)
{
    const double width = oneAt - zeroAt;
    if (width == 0.0)
        return 1.0f;
    // The width may be negative, which gives the falling edge: x 100 with 0 at 110 and 1 at 90 is
    // -10 / -20 = 0.5.
    const double r = (x - zeroAt) / width;
    if (!std::isfinite(r))
        return 1.0f;
    return float(std::clamp(r, 0.0, 1.0));
}

} // namespace

double boundInUnits(Quantity quantity, float v)
{
    switch (quantity) {
    case Quantity::Key:
    case Quantity::Velocity:
    case Quantity::ModWheel:
    case Quantity::SustainPedal:
    case Quantity::SoftPedal:
        return std::trunc(127.0 * v + 0.5);
    case Quantity::PlayingSpeed:
        return v < 0.01f ? 0.0 : 0.01 * std::pow(10000.0, double(v));
    case Quantity::LegatoInterval:
        return -24.0 + std::trunc(48.0 * v + 0.5);
    case Quantity::HeldNotes:
        return std::trunc(10.0 * v + 0.5);
    case Quantity::Keyswitch:
        return 32.0 * v;
    default: // random values and smart knobs
        return v;
    }
}

float reportedValue(Quantity quantity, double x)
{
    switch (quantity) {
    case Quantity::Key:
    case Quantity::Velocity:
    case Quantity::ModWheel:
    case Quantity::SustainPedal:
    case Quantity::SoftPedal:
        return float(x / 127.0);
    case Quantity::PlayingSpeed:
        return float(x / 100.0);
    case Quantity::LegatoInterval:
        return float((x + 24.0) / 48.0);
    case Quantity::HeldNotes:
        return float(x / 10.0);
    case Quantity::Keyswitch:
        return float(x / 32.0);
    default:
        return float(x);
    }
}

float Condition::levelAt(double x) const
{
    const double l = boundInUnits(type, low);
    const double h = boundInUnits(type, high);
    const double lf = boundInUnits(type, riseEnd);
    const double hf = boundInUnits(type, fallStart);
    // For keys, bounds of 0.2 and 0.8 become 25 and 102. With low 0.2 and high 0.8 the keys
    // 25..102 pass; with the two swapped and no fades, 102 and above and 25 and below.
    if (high >= low) {
        if (lf <= x && x <= hf)
            return 1.0f;
        if (l <= x && x <= lf)
            return conditionRamp(x, l, lf);
        if (hf <= x && x <= h)
            return conditionRamp(x, h, hf);
        return 0.0f;
    }
    // Inverted: the band excludes what lies between the bounds.
    if (x >= lf || x <= hf)
        return 1.0f;
    if (x >= l)
        return conditionRamp(x, l, lf);
    if (x <= h)
        return conditionRamp(x, h, hf);
    return 0.0f;
}

void Condition::setLow(float value)
{
    low = value;
    // riseEnd depends on low, so it must be derived again from the kept fade.
    setFadeLow(fadeLow);
}

void Condition::setHigh(float value)
{
    high = value;
    setFadeHigh(fadeHigh);
}

void Condition::setFadeLow(float value)
{
    fadeLow = value;
    riseEnd = std::min(1.0f, low + value);
}

void Condition::setFadeHigh(float value)
{
    fadeHigh = value;
    fallStart = std::max(0.0f, high - value);
}

} // namespace filtergroup
