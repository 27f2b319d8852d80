/*
 * Formats a double through a printf-style pattern and checks whether a pattern is fit for that.
 * printfDouble hands its format straight to snprintf, so the pattern must consume exactly one
 * double, which is what isSingleFloatFormat tests; a pattern that comes from data needs that test
 * first. The formatting runs under a per-thread C locale, so the decimal separator is a point
 * whatever locale the program has set.
 */
#include "StateMap/StateTranslator/NumberFormat.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <vector>

namespace qel::format {

namespace {

locale_t cLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Switches the calling thread to the C locale for its lifetime; other
// threads and the global locale are untouched.
class ScopedCLocale
{
public:
    // If newlocale failed, m_old stays null and neither constructor nor destructor changes the
    // locale.
    ScopedCLocale() : m_old(cLocale() ? uselocale(cLocale()) : static_cast<locale_t>(nullptr)) {}
    ~ScopedCLocale()
    {
        if (m_old)
            uselocale(m_old);
    }
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

private:
    locale_t m_old;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

QString printfDouble(const char* format, double value)
{
    ScopedCLocale c;
    char buffer[128];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n < 0)
        return QString();
    if (static_cast<size_t>(n) < sizeof buffer)
        return QString::fromUtf8(buffer, n);
    // n excludes the NUL, so 128 or more did not fit. For example, 1e308 with "%.2f" needs 312
    // characters, and the second pass gets room for exactly those plus the NUL.
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), format, value);
    return QString::fromUtf8(big.data(), n);
}

bool isSingleFloatFormat(const char* format, size_t maxLength)
{
    if (!format)
        return false;
    const size_t length = strnlen(format, maxLength);
    if (length == maxLength)
        return false; // no NUL inside the field
    int conversions = 0;
    for (size_t i = 0; i < length; ++i) {
        if (format[i] != '%')
            continue;
        ++i;
        if (i < length && format[i] == '%')
            continue;
        while (i < length && std::strchr("-+ #0", format[i]))
            ++i;
        // Width and precision may have two digits each: "%99.99f" passes, "%100f" fails. A '*'
        // fails at the conversion letter, since it would consume a further argument.
        for (int digits = 0; i < length && isDigit(format[i]); ++i)
            if (++digits > 2)
                return false;
        if (i < length && format[i] == '.') {
            ++i;
            for (int digits = 0; i < length && isDigit(format[i]); ++i)
                if (++digits > 2)
                    return false;
        }
        // "%lf" still takes a double; "%Lf" is refused below because it would read a long double.
        if (i < length && format[i] == 'l')
            ++i;
        if (i >= length || !std::strchr("eEfFgG", format[i]))
            return false;
        ++conversions;
    }
    return conversions == 1;
}

} // namespace qel::format
