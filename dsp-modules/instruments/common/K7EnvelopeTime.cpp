/*
 * Maps a normalised setting to a time in seconds and back, and gives the number and unit shown for
 * it. seconds and normalised are inverses in two pieces that meet at x = 0.5, so their constants
 * must change together; parse ends in the same mapping.
 */
#include "K7EnvelopeTime.h"

#include "K7Engine/k7CLocale.h"

#include <cctype>
#include <cmath>
#include <cstring>

K7EnvelopeTime::K7EnvelopeTime(float longest) : qvParameterTypeFloat(0.0f, longest, "s", "%.2f") {}

float K7EnvelopeTime::seconds(float x, float longest)
{
    // Squared at the bottom so that 0 gives exactly 0 s. With longest 100, x = 0.25 gives 0.25 s,
    // and x = 0.5 gives 1 s from the exponential piece.
    if (x < 0.5f)
        return longest * 0.04f * x * x;
    const float y = x - 0.5f;
    // 4.60517 = ln 100: the exponential part starts at 0.01 M.
    return longest * std::exp(y * (12.42068f * y + 3.0f) - 4.60517f);
}

float K7EnvelopeTime::normalised(float t, float longest)
{
    if (!(t > 0.0f))
        return 0.0f;
    if (t >= longest)
        return 1.0f;
    if (t < 0.01f * longest)
        return std::sqrt(25.0f * t / longest);
    // The root of the exponent's quadratic.
    return std::sqrt(std::log(t / longest) + 4.7865f) * 0.28376f + 0.37918f;
}

float K7EnvelopeTime::toValue(float x) const
{
    return seconds(x, m_max);
}

void K7EnvelopeTime::format(char* out, float x) const
{
    const float t = toValue(x);
    // unit switches at the same 0.995 s; if the limits differed, a number would appear with the
    // wrong unit.
    if (t < 0.995f)
        formatNumber(out, t < 0.0995f ? "%.1f" : "%.0f", double(t) * 1000.0);
    else
        formatNumber(out, t < 9.995f ? "%.2f" : "%.1f", double(t));
}

void K7EnvelopeTime::unit(char* out, float x) const
{
    std::strcpy(out, toValue(x) < 0.995f ? "ms" : "s");
}

float K7EnvelopeTime::parse(const char* text, float current) const
{
    float t = toValue(current);
    const char* end = nullptr;
    if (text && k7ReadFloat(text, t, &end)) {
        // The shown text of a short time carries "ms": read it back as such.
        while (*end && std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        // A bare number counts as seconds: "250 ms" becomes 0.25 s, while "250" stays 250 s and,
        // with longest 100, gives 1.0.
        if (end[0] == 'm' && end[1] == 's')
            t *= 0.001f;
    }
    return normalised(t, m_max);
}

K7EnvelopeTimeSync::K7EnvelopeTimeSync(float longest) : K7EnvelopeTime(longest) {}

void K7EnvelopeTimeSync::format(char* out, float x) const
{
    const float t = toValue(x);
    formatNumber(out, t < 9.995f ? "%.2f" : "%.1f", double(t));
}

void K7EnvelopeTimeSync::unit(char* out, float) const
{
    std::strcpy(out, "/16th");
}

namespace k7types {

const K7EnvelopeTime envelopeTime(100.0f);
const K7EnvelopeTime envelopeTime30(30.0f);
const K7EnvelopeTimeSync envelopeTimeSync(800.0f);

} // namespace k7types
