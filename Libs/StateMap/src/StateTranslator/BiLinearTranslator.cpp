/*
 * Maps a float to and from a 0 to 1 position along two straight segments that meet at position
 * 0.5, where the value is the center. The state is the base translator's linear one with a center
 * added to its payload. Both conversions read minimum, maximum and center from the state passed
 * in, and return 0 when it is too short to hold them.
 */
#include "StateMap/StateTranslator/BiLinearTranslator.h"

#include "qelBase/ByteOrder.h"
#include "qelBase/Clamp.h"

#include <algorithm>

BiLinearTranslator::BiLinearTranslator(Property* property) : NormalizedFloatTranslator(property) {}

BiLinearTranslator::BiLinearTranslator() : NormalizedFloatTranslator() {}

State BiLinearTranslator::createInitialState(float value, float defaultValue, float minimum, float center,
                                             float maximum, float step, const char format[])
{
    // The size difference passed last makes room for the center, which the base payload lacks.
    State s = NormalizedFloatTranslator::createInitialState(value, defaultValue, minimum, maximum, step, format,
                                                            NormalizedCurve::Linear,
                                                            PayloadSize - NormalizedFloatTranslator::PayloadSize);
    qel::le::store<float>(s.mutableData() + Center, center);
    s._type = StateType::BiLinear;
    return s;
}

void BiLinearTranslator::resetNonValueRelated(State& state)
{
    NormalizedFloatTranslator::resetNonValueRelated(state);
}

bool BiLinearTranslator::isValidPayload(const char* data, int32_t size, QString* reason)
{
    if (size < PayloadSize) {
        if (reason)
            *reason = QStringLiteral("a bilinear payload has %1 bytes, fewer than %2").arg(size).arg(PayloadSize);
        return false;
    }
    return NormalizedFloatTranslator::isValidPayload(data, size, reason);
}

float BiLinearTranslator::unnormalize(const State& s, float x)
{
    if (s._size < PayloadSize)
        return 0.0f;
    const char* p = s.data();
    const float minimum = qel::le::load<float>(p + Minimum);
    const float maximum = qel::le::load<float>(p + Maximum);
    const float center = qel::le::load<float>(p + Center);
    x = std::max(0.0f, std::min(x, 1.0f));
    if (x == 0.5f)
        return center;
    // With a range of 0 to 100 and center 10, x = 0.75 gives 10 + 90 * 2 * 0.25 = 55, and x = 0.25
    // gives 5.
    if (x > 0.5f)
        return center + (maximum - center) * 2.0f * (x - 0.5f);
    return minimum + (center - minimum) * 2.0f * x;
}

float BiLinearTranslator::normalize(const State& s, float u)
{
    if (s._size < PayloadSize)
        return 0.0f;
    const char* p = s.data();
    const float minimum = qel::le::load<float>(p + Minimum);
    const float maximum = qel::le::load<float>(p + Maximum);
    const float center = qel::le::load<float>(p + Center);
    u = std::max(std::min(u, maximum), minimum);
    float n;
    // Equality is tested first so that a center on an end of the range still maps to 0.5: with
    // minimum and center both 0, u = 0 gives 0.5.
    if (u == center)
        n = 0.5f;
    else if (u > center)
        n = maximum == center ? 0.0f : (u - center) / (2.0f * (maximum - center)) + 0.5f;
    else
        n = center == minimum ? 0.0f : (u - minimum) / (2.0f * (center - minimum));
    return qel::clamp01(n);
}
