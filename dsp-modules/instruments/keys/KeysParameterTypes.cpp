/*
 * Converts a mix position 0..1 to text as a share of the nearer end, and back. Each parse first
 * reads the number through readShare, then lets the word decide which half of the range it fills.
 * Text with no number or no known word leaves the current value.
 */
#include "keys/KeysParameterTypes.h"

#include <algorithm>
#include <cstring>

namespace {

// The share read from a text "N% word": N / 100, limited to 0..1; false
// when the text starts with no number.
bool readShare(const qvParameterTypeFloat& type, const char* text, float& share)
{
    const float current = -1.0f;
    // The qualified call bypasses the virtual parse; without it the override would call readShare
    // again without end.
    const float read = type.qvParameterTypeFloat::parse(text, current);
    if (read == current)
        return false;
    share = std::clamp(read, 0.0f, 1.0f);
    return true;
}

} // namespace

K7PickupMixType::K7PickupMixType() : qvParameterTypeFloat(0.0f, 100.0f, nullptr, nullptr) {}

void K7PickupMixType::format(char* out, float x) const
{
    if (x < 0.02f)
        std::strcpy(out, "El-Static");
    else if (x < 0.5f)
        formatNumber(out, "%.0f%% El-Sta.", double(100.0f - 200.0f * x));
    else if (x < 0.99f)
        formatNumber(out, "%.0f%% El-Mag.", double((x - 0.5f) * 200.0f));
    else
        std::strcpy(out, "El-Magnetic");
}

float K7PickupMixType::parse(const char* text, float current) const
{
    if (!text)
        return current;
    // Must come before the "El-Sta" test, which this word would also match; it carries no number,
    // so readShare would reject it.
    if (std::strstr(text, "El-Static"))
        return 0.0f;
    if (std::strstr(text, "El-Magnetic"))
        return 1.0f;
    float share = 0.0f;
    if (!readShare(*this, text, share))
        return current;
    // "50% El-Sta." gives (1 - 0.5) * 0.5 = 0.25, which format shows as the same text.
    if (std::strstr(text, "El-Sta"))
        return (1.0f - share) * 0.5f;
    if (std::strstr(text, "El-Mag"))
        return 0.5f + share * 0.5f;
    return current;
}

K7AttackType::K7AttackType() : qvParameterTypeFloat(0.0f, 100.0f, nullptr, nullptr) {}

void K7AttackType::format(char* out, float x) const
{
    if (x > 0.5f)
        formatNumber(out, "%.0f%% Soft", double((x - 0.5f) * 200.0f));
    else
        formatNumber(out, "%.0f%% Hard", double(100.0f - 200.0f * x));
}

float K7AttackType::parse(const char* text, float current) const
{
    float share = 0.0f;
    if (!text || !readShare(*this, text, share))
        return current;
    if (std::strstr(text, "Soft"))
        return 0.5f + share * 0.5f;
    if (std::strstr(text, "Hard"))
        return (1.0f - share) * 0.5f;
    return current;
}
