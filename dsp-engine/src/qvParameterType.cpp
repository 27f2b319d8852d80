/*
 * Translates between a parameter's normalised position, 0 to 1, and the value, step number and
 * text a user sees or types. The base class maps positions onto whole steps with toStep and
 * fromStep; the continuous types replace toValue with a curve and parse with its inverse, while
 * the stepped types go through the base mapping. Output is written into caller buffers of TextSize
 * bytes. When parse cannot read a text it mostly hands back the current position, so a typing
 * error moves nothing. Apart from the octave setting, which all note types share, state lives in
 * the single type object.
 */
#include "K7Engine/qvParameterType.h"

#include "K7Engine/k7CLocale.h"

#include "qelBase/Clamp.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace {

// This size goes to the formatter whatever buffer the caller has, so a buffer handed to these
// functions needs at least TextSize bytes.
constexpr int kTextSize = qvParameterType::TextSize;

void writeText(char* out, const char* text)
{
    // Going through "%s" keeps a '%' in the text, such as the unit of the percent types, from
    // being read as a conversion.
    k7FormatC(out, kTextSize, "%s", text ? text : "");
}

void writeText(char* out, const std::string& text)
{
    writeText(out, text.c_str());
}

std::string textOrEmpty(const char* text)
{
    // Building a std::string from a null pointer is undefined, so null becomes the empty string
    // here.
    return text ? std::string(text) : std::string();
}

bool isSpace(char c)
{
    // The cast matters for bytes above 127: where char is signed they are negative, and isspace is
    // undefined for them. lower() casts for the same reason.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

const char* skipSpaces(const char* p)
{
    while (*p && isSpace(*p))
        ++p;
    return p;
}

int lower(char c)
{
    return std::tolower(static_cast<unsigned char>(c));
}

// trunc() into an int without undefined behaviour: a NaN gives 0, values
// beyond +-2^30 (a normalised value far outside 0..1) give that bound, so that
// adding a step offset cannot overflow either.
int truncToInt(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 1073741824.0f)
        return 1073741824;
    if (v <= -1073741824.0f)
        return -1073741824;
    return int(v);
}

// Metric prefixes from pico to tera; index 4 is none.
constexpr char kPrefixes[] = {'p', 'n', 'u', 'm', 0, 'k', 'M', 'G', 'T'};
constexpr int kNoPrefix = 4;
constexpr int kLastPrefix = 8;

// Scales v into 1..999 (within the prefix range) and answers the prefix index.
double scaleToPrefix(double v, int& prefix)
{
    // The limits sit half a displayed digit from 1 and 1000, so 999.7 becomes 1.00 with the next
    // prefix and not "1000". For example 1500 gives 1.5 at index 5 ('k'), and 0.00047 gives 470 at
    // index 2 ('u'). A value of 0 never grows; the index bound ends its loop.
    prefix = kNoPrefix;
    while (v < 0.9995 && prefix > 0) {
        v *= 1000.0;
        --prefix;
    }
    while (v > 999.5 && prefix < kLastPrefix) {
        v *= 0.001;
        ++prefix;
    }
    return v;
}

// Three significant digits: "%.0f" from 99.95, "%.1f" from 9.995, else "%.2f".
void formatThreeDigits(char* out, double v)
{
    // The limits allow for rounding: 9.996 with "%.2f" would print "10.00", four digits, so it
    // already takes "%.1f" and prints "10.0".
    const char* format = v >= 99.95 ? "%.0f" : v >= 9.995 ? "%.1f" : "%.2f";
    k7FormatC(out, kTextSize, format, v);
}

} // namespace

// ---------------------------------------------------------------------------
// qvParameterType

qvParameterType::qvParameterType(const char* format, const char* unit, int stepOffset,
                                 int stepCount, bool attribute)
    : m_format(textOrEmpty(format)),
      m_unit(textOrEmpty(unit)),
      m_stepOffset(stepOffset),
      m_stepCount(stepCount > 0 ? stepCount : 0),
      m_attribute(attribute)
{
}

qvParameterType::~qvParameterType() = default;

void qvParameterType::format(char* out, float x) const
{
    k7FormatC(out, kTextSize, "%d", toStep(x));
}

void qvParameterType::unit(char* out, float) const
{
    writeText(out, m_unit);
}

void qvParameterType::formatWithUnit(char* out, float x) const
{
    char value[kTextSize];
    char unitText[kTextSize];
    // Value and unit are taken at the same x, because a type may scale the number and put the
    // matching prefix into the unit.
    format(value, x);
    unit(unitText, x);
    k7FormatC(out, kTextSize, "%s %s", value, unitText);
}

int qvParameterType::toStep(float x) const
{
    // Adding 0.5 before truncating rounds to the nearest step: with 4 steps, x = 0.6 gives 2.9 and
    // so step 2. Only the upper end is limited; an x well below 0 yields a step under the offset,
    // which callers that index by step must check.
    const int step = truncToInt(float(m_stepCount) * x + 0.5f);
    return m_stepOffset + std::min(m_stepCount, step);
}

float qvParameterType::fromStep(int step) const
{
    // Testing both ends first also covers a step count of 0, which would otherwise divide by zero.
    // With offset -2 and count 4, step 1 gives 3 / 4 = 0.75, and toStep(0.75) leads back to 1.
    if (step <= m_stepOffset)
        return 0.0f;
    if (step < m_stepOffset + m_stepCount)
        return float(step - m_stepOffset) / float(m_stepCount);
    return 1.0f;
}

float qvParameterType::parse(const char*, float current) const
{
    // The base type reads no text, so the parameter stays where it is.
    return current;
}

float qvParameterType::toValue(float x) const
{
    return float(toStep(x));
}

float qvParameterType::nudge(float x, int delta, int speed) const
{
    // Moves by 0.005 per delta, or 0.05 at speed 2, and stops at the ends: 0.98 plus one fast step
    // is 1.03, limited to 1.
    return qel::clamp01(x + float(delta) * (speed == 2 ? 0.05f : 0.005f));
}

int qvParameterType::stepCount() const
{
    return m_stepCount;
}

const char* const* qvParameterType::items(int& n) const
{
    // A null list with n = 0 tells the caller that the type has no named items.
    n = 0;
    return nullptr;
}

bool qvParameterType::attribute() const
{
    return m_attribute;
}

void qvParameterType::setAttribute(bool attribute)
{
    m_attribute = attribute;
}

float qvParameterType::normalisedMinimum() const
{
    return 0.0f;
}

float qvParameterType::normalisedMaximum() const
{
    return 1.0f;
}

// The format must hold a conversion for a double; the overload below needs one for an int. A
// mismatch is undefined behaviour, so a custom format has to suit the family that prints with it.
void qvParameterType::formatNumber(char* out, const char* format, double v)
{
    k7FormatC(out, kTextSize, format, v);
}

void qvParameterType::formatNumber(char* out, const char* format, int v)
{
    k7FormatC(out, kTextSize, format, v);
}

void qvParameterType::unsignZero(char* text)
{
    // Drops the sign of a number that shows as zero: "-0.00" becomes "0.00" and "+0" becomes "0",
    // while "-0.05" keeps its sign because of the 5.
    if ((text[0] != '-' && text[0] != '+') || text[1] != '0')
        return;
    for (const char* p = text + 2; *p; ++p) {
        if (*p >= '1' && *p <= '9')
            return;
    }
    // The regions overlap, hence memmove. The old length counts exactly the remaining characters
    // plus the terminator: for "-0.0" it moves the four bytes of "0.0" and its end.
    std::memmove(text, text + 1, std::strlen(text));
}

// ---------------------------------------------------------------------------
// Continuous family

qvParameterTypeFloat::qvParameterTypeFloat(float min, float max, const char* unit,
                                           const char* format)
    : qvParameterType(format, unit, 0, 0), m_min(min), m_max(max)
{
}

void qvParameterTypeFloat::format(char* out, float x) const
{
    formatNumber(out, formatOr("%.2f"), double(toValue(x)));
    // In a range that goes below 0, a value such as -0.003 rounds to "-0.00".
    if (m_min < 0.0f)
        unsignZero(out);
}

// Leaves v untouched when no number can be read, so callers must test the result before using
// their uninitialised v.
bool qvParameterTypeFloat::readLimited(const char* text, float& v) const
{
    float read = 0.0f;
    if (!k7ReadFloat(text, read))
        return false;
    v = std::max(m_min, std::min(m_max, read));
    return true;
}

float qvParameterTypeFloat::parse(const char* text, float current) const
{
    float v;
    if (!readLimited(text, v))
        return current;
    // An empty range has one value only, and the division below would be by zero.
    if (m_max == m_min)
        return 0.0f;
    // Inverts toValue: for -100 to 100 the text "-50" gives 50 / 200 = 0.25.
    return (v - m_min) / (m_max - m_min);
}

float qvParameterTypeFloat::toValue(float x) const
{
    return m_min + (m_max - m_min) * x;
}

qvParameterTypePercent::qvParameterTypePercent(const char* format)
    : qvParameterTypeFloat(0.0f, 100.0f, "%", format)
{
}

qvParameterTypeBiPercent::qvParameterTypeBiPercent(const char* format)
    : qvParameterTypeFloat(-100.0f, 100.0f, "%", format)
{
}

qvParameterTypeCutBoost::qvParameterTypeCutBoost(float range, const char* unit,
                                                 const char* format)
    : qvParameterTypeFloat(-range, range, unit, format)
{
    // The Float constructor has no parameter for this flag, so it is set once the base is built.
    m_attribute = false;
}

qvParameterTypeSquared::qvParameterTypeSquared(float min, float max, const char* unit,
                                               const char* format)
    : qvParameterTypeFloat(min, max, unit, format)
{
}

float qvParameterTypeSquared::parse(const char* text, float current) const
{
    float v;
    if (!readLimited(text, v))
        return current;
    if (m_max == m_min)
        return 0.0f;
    // readLimited keeps v at or above the minimum, so the root never gets a negative number. For 0
    // to 10, "2.5" gives sqrt(0.25) = 0.5, which toValue turns back into 2.5.
    return std::sqrt((v - m_min) / (m_max - m_min));
}

float qvParameterTypeSquared::toValue(float x) const
{
    return m_min + (m_max - m_min) * x * x;
}

qvParameterTypeBiSquared::qvParameterTypeBiSquared(float range, const char* unit,
                                                   const char* format)
    : qvParameterTypeFloat(-range, range, unit, format)
{
}

float qvParameterTypeBiSquared::parse(const char* text, float current) const
{
    float v = 0.0f;
    if (!k7ReadFloat(text, v))
        return current;
    if (m_max <= 0.0f)
        return 0.5f;
    // Range limiting happens here on the magnitude, after the root, and copysign restores the
    // side. With a range of 100, "-25" gives c = 0.5 and the position 0.25; toValue(0.25) has b =
    // -0.5 and returns -25.
    const float c = std::min(1.0f, std::sqrt(std::fabs(v) / m_max));
    return (std::copysign(c, v) + 1.0f) * 0.5f;
}

float qvParameterTypeBiSquared::toValue(float x) const
{
    const float b = 2.0f * x - 1.0f;
    const float v = b * b * m_max;
    return b < 0.0f ? -v : v;
}

qvParameterTypePower::qvParameterTypePower(float max, float exponent, const char* unit,
                                           const char* format)
    : qvParameterTypeFloat(0.0f, max, unit, format), m_exponent(exponent)
{
}

float qvParameterTypePower::parse(const char* text, float current) const
{
    float v;
    if (!readLimited(text, v))
        return current;
    // An exponent of 0 makes the curve flat and has no inverse, since 1 / exponent would be
    // infinite.
    if (m_max == m_min || m_exponent == 0.0f)
        return 0.0f;
    return std::pow((v - m_min) / (m_max - m_min), 1.0f / m_exponent);
}

float qvParameterTypePower::toValue(float x) const
{
    // The minimum is left out because the constructor fixes it at 0. With max 8 and exponent 3, x
    // = 0.5 gives 1, and parse takes the cube root of 1 / 8 to return to 0.5.
    return m_max * std::pow(x, m_exponent);
}

// ---------------------------------------------------------------------------
// Exp

qvParameterTypeExp::qvParameterTypeExp(float min, float max, const char* unit,
                                       const char* format)
    : qvParameterTypeFloat(min, max, unit, format),
      // Only a positive range has a logarithm; anything else stays at min.
      m_k(min > 0.0f && max > 0.0f ? std::log(max / min) : 0.0f)
{
}

float qvParameterTypeExp::toValue(float x) const
{
    // Equal moves of x multiply the value by equal factors: for 20 to 20000, x = 1/3 gives 200.
    // With m_k at 0 every position gives m_min.
    return m_min * std::exp(m_k * x);
}

void qvParameterTypeExp::format(char* out, float x) const
{
    const double v = toValue(x);
    // A custom format prints the unscaled value. unit() must make the same choice, or a number
    // would appear beside the wrong prefix.
    if (!m_format.empty()) {
        formatNumber(out, m_format.c_str(), v);
        return;
    }
    int prefix;
    formatThreeDigits(out, scaleToPrefix(v, prefix));
}

void qvParameterTypeExp::unit(char* out, float x) const
{
    if (!m_format.empty()) {
        writeText(out, m_unit);
        return;
    }
    int prefix;
    scaleToPrefix(toValue(x), prefix);
    // For index 4 the first character is already the terminator, so the unit appears without a
    // prefix.
    const char letter[2] = {kPrefixes[prefix], 0};
    k7FormatC(out, kTextSize, "%s%s", letter, m_unit.c_str());
}

float qvParameterTypeExp::parse(const char* text, float current) const
{
    // A scanner of its own, because a prefix may stand in place of the decimal point: "4k7" reads
    // 4, then 'k' sets the exponent to 3 and starts the fraction, giving 4.7 and so 4700. "1.5k"
    // ends at 1500 the same way. Characters of no meaning here, such as those of "Hz", are passed
    // over.
    if (!text)
        return current;
    const char* p = text;
    while (*p && static_cast<unsigned char>(*p) <= ' ')
        ++p;

    double v = 0.0;
    double weight = 0.0; // 0 until the first separator
    int exponent = 0;
    for (; *p; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            if (weight == 0.0) {
                v = 10.0 * v + (c - '0');
            } else {
                v += (c - '0') * weight;
                weight *= 0.1;
            }
            continue;
        }
        int e;
        switch (c) {
        case '.':
        case ',': e = 0; break;
        case 'p': e = -12; break;
        case 'n': e = -9; break;
        case 'u': e = -6; break;
        case 'm': e = -3; break;
        case 'k': e = 3; break;
        case 'M': e = 6; break;
        case 'G': e = 9; break;
        case 'T': e = 12; break;
        default: continue;
        }
        exponent += e;
        weight = 0.1;
    }
    v *= std::pow(10.0, exponent);
    // Covers text without digits as well as zero, which has no logarithm.
    if (!(v > 0.0))
        return current;

    // A number without its prefix is often meant in the next unit up or down
    // ("5" for a 1k..20k range means 5k). The ends themselves, as their texts
    // show them, are no such number: a float limit read back as a double
    // may differ from it in its last bits.
    if (std::fabs(v - double(m_min)) <= 1e-6 * double(m_min))
        v = m_min;
    else if (std::fabs(v - double(m_max)) <= 1e-6 * double(m_max))
        v = m_max;
    // The shifted value counts only if it lands inside the range; otherwise the nearer end is
    // used. For 1k to 20k, "0.5" becomes 500, still too low, and gives 1k. For 1 to 100, "5000"
    // becomes 5.
    if (v < m_min) {
        const double t = v * 1000.0;
        v = (t < m_min || t > m_max) ? m_min : t;
    } else if (v > m_max) {
        const double t = v * 0.001;
        v = (t < m_min || t > m_max) ? m_max : t;
    }
    if (m_k == 0.0f)
        return 0.0f;
    return float(std::log(v / m_min) / m_k);
}

// ---------------------------------------------------------------------------
// Sec

qvParameterTypeSec::qvParameterTypeSec(float min, float max)
    : qvParameterTypeFloat(min, max, nullptr, nullptr)
{
    if (min > 0.0f) {
        // A slope of 0 tells toValue and parse that there is no linear piece, so the exponential
        // covers all positions.
        m_slope = 0.0f;
        m_start = min;
        m_k = max > 0.0f ? std::log(max / min) : 0.0f;
    } else {
        // Linear over x < 0.02 up to max / 1000, then exponential by a factor
        // of 1000 over the remaining 0.98; both pieces meet at x = 0.02.
        m_slope = 0.05f * max;
        m_k = float(std::log(1000.0) / 0.98);
        m_start = max * std::exp(-m_k);
    }
}

float qvParameterTypeSec::toValue(float x) const
{
    // With a maximum of 10 the slope is 0.5, so x = 0.02 is reached at 0.01, where the exponential
    // takes over.
    if (m_slope > 0.0f && x < 0.02f)
        return m_slope * x;
    return m_start * std::exp(m_k * x);
}

void qvParameterTypeSec::format(char* out, float x) const
{
    double v = toValue(x);
    // Below one second the text is whole milliseconds, 0.25 giving "250"; from 0.9995 it would
    // round to 1000, so seconds begin there. unit() must switch at the same limit.
    if (v < 0.9995) {
        k7FormatC(out, kTextSize, "%.0f", v * 1000.0);
        return;
    }
    while (v > 999.5)
        v *= 0.001;
    formatThreeDigits(out, v);
}

void qvParameterTypeSec::unit(char* out, float x) const
{
    writeText(out, toValue(x) < 0.9995f ? "ms" : "s");
}

float qvParameterTypeSec::parse(const char* text, float current) const
{
    float v = 0.0f;
    if (!k7ReadFloat(text, v))
        return current;
    // An 'm' anywhere in the text means milliseconds, so "250 ms" is 0.25; a bare number counts as
    // seconds.
    if (std::strchr(text, 'm'))
        v *= 0.001f;
    if (v <= 0.0f)
        return 0.0f;
    // The product is the value where both pieces meet. With a maximum of 10 that is 0.01, so "5
    // ms" lies on the line and gives 0.005 / 0.5 = 0.01.
    if (m_slope > 0.0f && v < 0.02f * m_slope)
        return v / m_slope;
    v = std::max(m_start, std::min(m_max, v));
    if (m_k == 0.0f)
        return 0.0f;
    return std::log(v / m_start) / m_k;
}

// ---------------------------------------------------------------------------
// dB

qvParameterTypedB::qvParameterTypedB(float maxdB, const char* format, const char* belowMinimum,
                                     float mindB, const char* unit)
    : qvParameterType(format, unit, 0, 0, false),
      m_max(maxdB),
      m_min(mindB),
      m_belowMinimum(textOrEmpty(belowMinimum))
{
}

float qvParameterTypedB::toValue(float x) const
{
    // The logarithm of 0 is minus infinity, so positions at the very bottom give a fixed low
    // level.
    if (x < 1e-20f)
        return -200.0f;
    // Full position is m_max, and each halving of x takes off about 12 dB.
    return m_max + 40.0f * std::log10(x);
}

void qvParameterTypedB::format(char* out, float x) const
{
    const float v = toValue(x);
    if (v < m_min) {
        writeText(out, m_belowMinimum);
        return;
    }
    formatNumber(out, formatOr("%.1f"), double(v));
    unsignZero(out);
}

float qvParameterTypedB::parse(const char* text, float current) const
{
    float v = 0.0f;
    if (!k7ReadFloat(text, v))
        return current;
    return toNormalised(v);
}

float qvParameterTypedB::toNormalised(float dB) const
{
    if (dB < m_min)
        return 0.0f;
    // The factor 0.025 is 1 / 40, undoing toValue: with a maximum of 6, -14 dB gives 10^-0.5,
    // about 0.316, and 40 log10 of that is -20 below the maximum again.
    return std::pow(10.0f, (std::min(dB, m_max) - m_max) * 0.025f);
}

// ---------------------------------------------------------------------------
// Stepped family

int qvParameterTypeInt::largeStepFor(int count)
{
    // Ranges shorter than 20 have no larger step, so fast nudging equals slow there. A count of 24
    // gives 12, a count of 100 gives 10.
    if (count < 20)
        return 1;
    return count % 12 == 0 ? 12 : 10;
}

// The count is the distance between the ends, one less than the number of values: 0 to 127 has
// count 127. A max below min ends up as count 0 in the base constructor.
qvParameterTypeInt::qvParameterTypeInt(int min, int max, const char* unit, const char* format)
    : qvParameterTypeInt(min, max - min, largeStepFor(max - min), unit, format)
{
}

qvParameterTypeInt::qvParameterTypeInt(int offset, int count, int largeStep, const char* unit,
                                       const char* format)
    : qvParameterType(format, unit, offset, count), m_largeStep(largeStep)
{
}

void qvParameterTypeInt::format(char* out, float x) const
{
    const char* format = formatOr(m_stepOffset < 0 ? "%+d" : "%d");
    formatNumber(out, format, toStep(x));
    // A signed range would otherwise show its middle as "+0".
    unsignZero(out);
}

float qvParameterTypeInt::parse(const char* text, float current) const
{
    int step = 0;
    if (!k7ReadInt(text, step))
        return current;
    step = std::max(m_stepOffset, std::min(m_stepOffset + m_stepCount, step));
    return fromStep(step);
}

float qvParameterTypeInt::nudge(float x, int delta, int speed) const
{
    // Working on steps lands on an exact step even from a position in between, and fromStep holds
    // the result at the ends.
    return fromStep(toStep(x) + delta * (speed == 2 ? m_largeStep : 1));
}

qvParameterTypeOff123::qvParameterTypeOff123(int count, const char* zeroText)
    : qvParameterTypeInt(0, count, largeStepFor(count), nullptr, nullptr),
      m_zeroText(textOrEmpty(zeroText))
{
}

void qvParameterTypeOff123::format(char* out, float x) const
{
    const int step = toStep(x);
    if (step == 0)
        writeText(out, m_zeroText);
    else
        formatNumber(out, "%d", step);
}

float qvParameterTypeOff123::parse(const char* text, float current) const
{
    int step = 0;
    if (!k7ReadInt(text, step)) {
        // Only the word of step 0 ("OMNI", any case) selects it; other text
        // without a number changes nothing.
        if (!text || m_zeroText.empty())
            return current;
        const char* p = skipSpaces(text);
        const char* z = m_zeroText.c_str();
        while (*z && lower(*p) == lower(*z)) {
            ++p;
            ++z;
        }
        // The whole word must match, with only spaces after it: "omni " fits "OMNI", but "OM" or
        // "OMNI 2" keeps the current position.
        return (*z == 0 && *skipSpaces(p) == 0) ? 0.0f : current;
    }
    step = std::max(0, std::min(m_stepCount, step));
    return fromStep(step);
}

qvParameterTypeOnOff::qvParameterTypeOnOff() : qvParameterTypeInt(0, 1, 1, nullptr, nullptr) {}

void qvParameterTypeOnOff::format(char* out, float x) const
{
    writeText(out, x > 0.5f ? "On" : "Off");
}

float qvParameterTypeOnOff::parse(const char* text, float) const
{
    if (!text)
        return 0.0f;
    for (const char* p = text; *p; ++p) {
        // An 'n' is enough to tell "On" from "Off", and a non-zero digit also counts as on.
        // Everything else, null included, means off; the current position is never kept.
        if (*p == 'n' || *p == 'N' || (*p >= '1' && *p <= '9'))
            return 1.0f;
    }
    return 0.0f;
}

// ---------------------------------------------------------------------------
// Note

std::atomic<int> qvParameterTypeNote::s_octaveSetting{3};

// The octave number shown for note 60, shared by every note type; 0 shows plain note numbers
// instead. Relaxed order is enough because no other data is published through it.
int qvParameterTypeNote::octaveSetting()
{
    return s_octaveSetting.load(std::memory_order_relaxed);
}

void qvParameterTypeNote::setOctaveSetting(int setting)
{
    s_octaveSetting.store(setting, std::memory_order_relaxed);
}

qvParameterTypeNote::qvParameterTypeNote(int min, int max, const char* format)
    : qvParameterTypeInt(min, max - min, largeStepFor(max - min), nullptr, format)
{
}

void qvParameterTypeNote::format(char* out, float x) const
{
    static const char* const names[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                          "F#", "G",  "G#", "A",  "A#", "B"};
    const int step = toStep(x);
    const int setting = octaveSetting();
    if (step > 127) {
        writeText(out, "-");
    } else if (setting == 0) {
        formatNumber(out, "%d", step);
    } else {
        // Floor division, so that a negative step still names a pitch class.
        const int octave = step >= 0 ? step / 12 : -((11 - step) / 12);
        const int pitchClass = step - 12 * octave;
        // At setting 3, step 60 gives "C3". The step is passed as a third argument for custom
        // formats that also print the note number; the default ignores it.
        k7FormatC(out, kTextSize, formatOr("%s%d"), names[pitchClass],
                  setting + octave - 5, step);
    }
}

float qvParameterTypeNote::parse(const char* text, float current) const
{
    if (!text)
        return current;
    const char* p = skipSpaces(text);
    // A lone dash is what format() writes for steps above 127, so it selects the top position in
    // ranges starting at 0 or higher. A dash before a digit is a minus sign.
    if (*p == '-' && !(p[1] >= '0' && p[1] <= '9'))
        return m_stepOffset >= 0 ? 1.0f : 0.0f;

    static const int pitchClasses[7] = {9, 11, 0, 2, 4, 5, 7}; // a to g
    bool named = false;
    int pitchClass = 0;
    const int c = lower(*p);
    if (c >= 'a' && c <= 'g') {
        named = true;
        pitchClass = pitchClasses[c - 'a'];
        ++p;
        // The first letter is used up already, so a 'b' here is a flat: "Bb3" is 11 - 1 = 10, an A
        // sharp.
        if (*p == '#') {
            ++pitchClass;
            ++p;
        } else if (*p == 'b') {
            --pitchClass;
            ++p;
        }
    }
    int number = 0;
    if (!k7ReadInt(p, number))
        return current;
    int note = number;
    if (named) {
        int setting = octaveSetting();
        // Names can be typed even while notes are shown as numbers; note 60 then counts as C3.
        if (setting <= 0)
            setting = 3;
        // At setting 3, "C#4" gives 1 + 12 + 60 = 73, which format() shows as "C#4" again.
        note = pitchClass + 12 * (number - setting) + 60;
    }
    note = std::max(m_stepOffset, std::min(m_stepOffset + m_stepCount, note));
    return fromStep(note);
}

// ---------------------------------------------------------------------------
// String

qvParameterTypeString::qvParameterTypeString(const char* itemList, int steps)
    : qvParameterType(nullptr, nullptr, 0, 0)
{
    const char* p = itemList ? itemList : "";
    // The last piece is stored even when empty, so a null or empty list still yields one item and
    // the count below cannot become negative.
    for (;;) {
        const char* bar = std::strchr(p, '|');
        if (!bar) {
            m_items.emplace_back(p);
            break;
        }
        m_items.emplace_back(p, bar);
        p = bar + 1;
    }
    // The pointers are taken only after the last item is in, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (const std::string& item : m_items)
        m_itemPointers.push_back(item.c_str());
    m_stepCount = steps >= 0 ? steps : int(m_items.size()) - 1;
}

void qvParameterTypeString::format(char* out, float x) const
{
    const int index = toStep(x);
    // The step count may be given apart from the list, so a step without an item shows as empty
    // text.
    writeText(out, index >= 0 && index < int(m_items.size()) ? m_itemPointers[index] : "");
}

float qvParameterTypeString::parse(const char* text, float current) const
{
    if (!text)
        return current;
    const char* start = skipSpaces(text);
    int bestScore = 0;
    int best = -1;
    for (int i = 0; i < int(m_items.size()); ++i) {
        const char* t = start;
        const char* s = m_itemPointers[i];
        for (;;) {
            t = skipSpaces(t);
            s = skipSpaces(s);
            if (!*t || !*s || lower(*t) != lower(*s))
                break;
            ++t;
            ++s;
        }
        // Each matched character counts 2, and an item matched to its end gets 1 more. For "saw"
        // the item "Saw" scores 7 and "Saw 2" scores 6, so the exact name wins over the longer
        // one. On a tie the earlier item stays.
        const int score = 2 * int(t - start) + (*skipSpaces(s) == 0 ? 1 : 0);
        if (score > bestScore) {
            bestScore = score;
            best = i;
        }
    }
    return best < 0 ? current : fromStep(best);
}

float qvParameterTypeString::nudge(float x, int delta, int) const
{
    return fromStep(toStep(x) + delta);
}

const char* const* qvParameterTypeString::items(int& n) const
{
    n = int(m_itemPointers.size());
    return m_itemPointers.data();
}

// ---------------------------------------------------------------------------
// Pan

qvParameterTypePan::qvParameterTypePan(int range, const char* sides)
    : qvParameterType(nullptr, nullptr, 0, 0), m_range(range), m_sides{'L', 'C', 'R'}
{
    // Stops at the terminator, so a shorter string, or null, leaves the default letters in the
    // remaining places.
    for (int i = 0; i < 3 && sides && sides[i]; ++i)
        m_sides[i] = sides[i];
}

float qvParameterTypePan::toValue(float x) const
{
    return 2.0f * float(m_range) * x;
}

void qvParameterTypePan::format(char* out, float x) const
{
    // Distance from the centre, rounded: with range 50, x = 0.25 gives 25 and the text "L 25".
    const int amount = truncToInt(2.0f * float(m_range) * std::fabs(x - 0.5f) + 0.5f);
    if (amount != 0)
        k7FormatC(out, kTextSize, "%c %d", x <= 0.5f ? m_sides[0] : m_sides[2], amount);
    else
        k7FormatC(out, kTextSize, "<%c>", m_sides[1]);
}

float qvParameterTypePan::parse(const char* text, float current) const
{
    if (!text)
        return current;
    const char* p = skipSpaces(text);
    // A range of 0 would divide by zero below.
    if (!*p || m_range <= 0)
        return current;
    const bool left = *p == '-' || lower(*p) == lower(m_sides[0]);
    // A leading digit is the amount itself (to the right), not a side letter.
    if (!(*p >= '0' && *p <= '9'))
        ++p;
    // The result of the read is not tested; text with no number, such as "<C>", relies on this 0
    // to end at the centre.
    float amount = 0.0f;
    k7ReadFloat(p, amount);
    amount = std::max(0.0f, std::min(float(m_range), amount));
    // With range 50, "L 25" gives 25 / 100 and so the position 0.25, the inverse of format().
    const float offset = amount / (2.0f * float(m_range));
    return left ? 0.5f - offset : 0.5f + offset;
}
