#include "delay/DelayParameterTypes.h"

#include "K7Engine/k7CLocale.h"
#include "K7Engine/qvDSP.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace {

// Under this many milliseconds a time prints as whole milliseconds ("%.0f"
// would round anything above it to 1000).
constexpr float kDelayWholeMsBelow = 999.5f;

// A number followed by an optional unit: "ms", "s" or none.
enum class DelayTimeUnit { None, Milliseconds, Seconds };

bool delayReadTime(const char* text, float& value, DelayTimeUnit& unit)
{
    const char* end = nullptr;
    if (!text || !k7ReadFloat(text, value, &end))
        return false;
    while (end && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    unit = DelayTimeUnit::None;
    if (end && (end[0] == 'm' || end[0] == 'M') && (end[1] == 's' || end[1] == 'S'))
        unit = DelayTimeUnit::Milliseconds;
    else if (end && (end[0] == 's' || end[0] == 'S'))
        unit = DelayTimeUnit::Seconds;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Note lists

const qvParameterTypeString delayNoteListType("16|8T|16D|8|4T|8D|4|2T|4D|2|1T|3/4|4/4|5/4|6/4|7/4|8/4");
const qvParameterTypeString delayLinkedNoteListType(
    "16|8T|16D|8|4T|8D|4|2T|4D|2|1T|3/4|4/4|5/4|6/4|7/4|8/4|Linked");
const qvParameterTypeString valvetoneNoteListType(
    "32|16T|32D|16|8T|16D|8|4T|8D|1|2T|4D|2/4|5/8|3/4|7/8|4/4|5/4|6/4|8/4");

const float kDelayNoteBeats[kDelayNoteCount] = {
    0.25f, 1.0f / 3.0f, 0.375f, 0.5f, 2.0f / 3.0f, 0.75f, 1.0f, 4.0f / 3.0f, 1.5f,
    2.0f,  8.0f / 3.0f, 3.0f,   4.0f, 5.0f,        6.0f,  7.0f, 8.0f,
};
const float kValvetoneNoteBeats[kValvetoneNoteCount] = {
    0.25f, 1.0f / 3.0f, 0.375f, 0.5f, 2.0f / 3.0f, 0.75f, 1.0f, 4.0f / 3.0f, 1.5f, 2.0f,
    8.0f / 3.0f, 3.0f,  4.0f,   5.0f, 6.0f,        7.0f,  8.0f, 10.0f,       12.0f, 16.0f,
};

// ---------------------------------------------------------------------------
// qvParameterTypeDelayTime

qvParameterTypeDelayTime::qvParameterTypeDelayTime(float maxMs)
    : qvParameterTypeSquared(1.0f, maxMs, "ms", "%.0f")
{
}

void qvParameterTypeDelayTime::format(char* out, float x) const
{
    const float ms = shownMs(x);
    if (ms < kDelayWholeMsBelow)
        formatNumber(out, "%.0f", double(ms));
    else
        formatNumber(out, "%.2f", double(ms * 0.001f));
}

void qvParameterTypeDelayTime::unit(char* out, float x) const
{
    // The unit goes with the number's form, so "1.00 s" is never shown as
    // milliseconds just under the middle of the travel.
    std::strcpy(out, shownMs(x) < kDelayWholeMsBelow ? "ms" : "s");
}

float qvParameterTypeDelayTime::parse(const char* text, float current) const
{
    float v = 0.0f;
    DelayTimeUnit unit = DelayTimeUnit::None;
    if (!delayReadTime(text, v, unit))
        return current;
    return fromShownMs(unit == DelayTimeUnit::Seconds ? v * 1000.0f : v);
}

float qvParameterTypeDelayTime::fromShownMs(float ms) const
{
    const float v = std::max(m_min, std::min(m_max, ms));
    return std::sqrt((v - m_min) / (m_max - m_min));
}

double qvParameterTypeDelayTime::frames(float x, double sampleRate) const
{
    // x is stored in single precision, and a typed time reached it through
    // a single-precision square root: its square carries a relative error
    // of up to about 3 x 2^-24. Truncated, a time that falls on a whole frame
    // ("60 ms" at 48 kHz, 2880 frames) could come back one frame short. A
    // value within twice that error of a whole frame is that frame: at the
    // longest time, 4 s at 96 kHz, the window is under a fifth of a frame.
    constexpr double kRoundTripError = 1.0 / double(1 << 21);
    const double ms = double(m_min) + double(m_max - m_min) * double(x) * double(x);
    const double d = ms * 0.001 * sampleRate;
    const double whole = std::round(d);
    return std::fabs(d - whole) <= d * kRoundTripError ? whole : d;
}

// ---------------------------------------------------------------------------
// ParameterInfoDelayTime

ParameterInfoDelayTime::ParameterInfoDelayTime() : qvParameterTypeDelayTime(8000.0f) {}

float ParameterInfoDelayTime::shownMs(float x) const
{
    // Half the stored time is heard; the shortest shows as 1 ms.
    const float half = 0.5f * toValue(x);
    return half < 1.5f ? 1.01f : half;
}

float ParameterInfoDelayTime::fromShownMs(float ms) const
{
    return qvParameterTypeDelayTime::fromShownMs(2.0f * ms);
}

// ---------------------------------------------------------------------------
// qvParameterTypeFbkDel

// Above this the feedback delay follows the master delay.
static constexpr float kDelayLinkedAbove = 0.99f;

qvParameterTypeFbkDel::qvParameterTypeFbkDel() : qvParameterTypeExp(0.05f, 4.0f, "s", nullptr) {}

void qvParameterTypeFbkDel::format(char* out, float x) const
{
    if (x > kDelayLinkedAbove)
        std::strcpy(out, "Linked");
    else
        qvParameterTypeExp::format(out, x);
}

void qvParameterTypeFbkDel::unit(char* out, float x) const
{
    if (x > kDelayLinkedAbove)
        out[0] = '\0';
    else
        qvParameterTypeExp::unit(out, x);
}

float qvParameterTypeFbkDel::parse(const char* text, float current) const
{
    if (text) {
        while (std::isspace(static_cast<unsigned char>(*text)))
            ++text;
        if (*text == 'L' || *text == 'l')
            return 1.0f;
    }
    // A number that lands in the linked zone would read back as "Linked".
    return std::min(qvParameterTypeExp::parse(text, current), kDelayLinkedAbove);
}

// ---------------------------------------------------------------------------
// qvParameterTypeDelay

namespace {
constexpr float kDelaySixteenthsPerBase = 16.0f;
constexpr float kDelayLongestSeconds = 4.0f;
} // namespace

qvParameterTypeDelay::qvParameterTypeDelay(const qvDSP& owner, Role role, int syncIndex, int baseIndex)
    : qvParameterTypeFloat(0.0f, kDelayLongestSeconds, nullptr, nullptr), m_owner(owner), m_role(role),
      m_syncIndex(syncIndex), m_baseIndex(baseIndex)
{
}

bool qvParameterTypeDelay::synced() const
{
    return m_owner.getParameter(m_syncIndex) >= 0.5f;
}

float qvParameterTypeDelay::maximumNow() const
{
    const float b = m_owner.getParameter(m_baseIndex);
    if (synced())
        return m_role == Role::Base ? kDelaySixteenthsPerBase : kDelaySixteenthsPerBase * b;
    return m_role == Role::Base ? kDelayLongestSeconds : kDelayLongestSeconds * b * b;
}

void qvParameterTypeDelay::format(char* out, float x) const
{
    const float max = maximumNow();
    if (synced()) {
        formatNumber(out, "%.2f", double(x * max));
        return;
    }
    const float s = x * (m_role == Role::Base ? x * max : max);
    if (s < 0.9995f)
        formatNumber(out, "%.0f", double(s * 1000.0f));
    else
        formatNumber(out, "%.2f", double(s));
}

void qvParameterTypeDelay::unit(char* out, float x) const
{
    if (synced()) {
        std::strcpy(out, "/16th");
        return;
    }
    const float max = maximumNow();
    const float s = x * (m_role == Role::Base ? x * max : max);
    std::strcpy(out, s < 0.9995f ? " ms" : " s");
}

float qvParameterTypeDelay::parse(const char* text, float current) const
{
    float v = 0.0f;
    DelayTimeUnit unit = DelayTimeUnit::None;
    if (!delayReadTime(text, v, unit))
        return current;
    const float max = maximumNow();
    if (!(max > 0.0f))
        return 0.0f;
    if (!synced() && (unit == DelayTimeUnit::Milliseconds || (unit == DelayTimeUnit::None && v > max)))
        v *= 0.001f;
    const float x = std::max(0.0f, std::min(max, v)) / max;
    return (!synced() && m_role == Role::Base) ? std::sqrt(x) : x;
}

// ---------------------------------------------------------------------------
// DelayLfoRateType

DelayLfoRateType::DelayLfoRateType(float min, float max, const char* unit) : qvParameterTypeLfoRate(min, max, unit) {}

float DelayLfoRateType::parse(const char* text, float current) const
{
    float v = 0.0f;
    if (!text || !k7ReadFloat(text, v))
        return current;
    if (v < 1.0f)
        return qvParameterTypeLfoRate::parse(text, current);
    if (v >= m_max)
        return 1.0f;
    // k3 d^3 + k1 d = v - 1 on 0 ... 0.5 rises monotonically: bisection
    // finds d to float precision in a fixed number of steps.
    float lo = 0.0f;
    float hi = 0.5f;
    for (int step = 0; step < 32; ++step) {
        const float d = 0.5f * (lo + hi);
        if (k3() * d * d * d + k1() * d + 1.0f < v)
            lo = d;
        else
            hi = d;
    }
    return 0.5f + 0.5f * (lo + hi);
}

// ---------------------------------------------------------------------------
// Shared value types

const qvParameterTypeBiPercent delayBiPercentType("%+.0f");
const qvParameterTypedB delayLevel0dBType(0.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypedB delayLevel12dBType(12.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeExp delayLowCut1kType(20.0f, 1000.0f, "Hz", nullptr);
const qvParameterTypeExp delayHighCut20kType(1000.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypePercent delayPercentType("%.0f");
const qvParameterTypeOnOff delayOnOffType;
const qvParameterTypePan delayPanType(100, "LCR");
