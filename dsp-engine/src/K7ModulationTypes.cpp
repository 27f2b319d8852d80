/*
 * Maps two kinds of parameter between the normalised range and display units, and defines the
 * shared parameter types that the modulator code converts with.
 */
#include "K7Engine/K7ModulationTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// ---------------------------------------------------------------------------
// qvParameterTypeLin_dB

qvParameterTypeLin_dB::qvParameterTypeLin_dB(float maxdB, const char* format,
                                             const char* belowMinimum, float mindB,
                                             const char* unit)
    : qvParameterTypedB(maxdB, format, belowMinimum, mindB, unit)
{
}

// x is a linear gain relative to m_max: with m_max 0, x = 1 gives 0 dB and x = 0.5 about -6 dB.
float qvParameterTypeLin_dB::toValue(float x) const
{
    // The negated comparison also catches NaN, and it keeps zero and negative input away from the
    // logarithm.
    if (!(x >= 1e-20f))
        return -200.0f;
    return 20.0f * std::log10(x) + m_max;
}

float qvParameterTypeLin_dB::toNormalised(float dB) const
{
    // NaN and levels under m_min become 0; levels above m_max are limited to it and give 1. With
    // m_max 0, -20 dB gives 0.1.
    if (!(dB >= m_min))
        return 0.0f;
    return std::pow(10.0f, (std::min(dB, m_max) - m_max) * 0.05f);
}

// ---------------------------------------------------------------------------
// qvParameterTypeExpInf

qvParameterTypeExpInf::qvParameterTypeExpInf(float min, float max, const char* unit,
                                             const char* format)
    : qvParameterTypeExp(min, max, unit, format)
{
}

void qvParameterTypeExpInf::format(char* out, float x) const
{
    if (x >= InfiniteFrom) {
        std::strcpy(out, "inf");
        return;
    }
    qvParameterTypeExp::format(out, x);
}

void qvParameterTypeExpInf::unit(char* out, float x) const
{
    if (x >= InfiniteFrom) {
        // An empty unit lets "inf" stand alone.
        out[0] = 0;
        return;
    }
    qvParameterTypeExp::unit(out, x);
}

// ---------------------------------------------------------------------------

namespace k7types {

const qvParameterTypeLfoRate lfoRate(0.01f, 20.0f, "Hz");
const qvParameterTypeLfoRate lfoTime(0.0f, 10.0f, "s");
const qvParameterTypeLin_dB sendLevel(0.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeExpInf modTime(0.01f, 100.0f, "s", nullptr);

} // namespace k7types
