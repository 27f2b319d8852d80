/*
 * Formats and reads numbers under the C locale, so that the decimal mark is a point whatever
 * locale the program has set. Formatting switches the calling thread for the length of the call;
 * the readers pass the locale to the library function and switch nothing.
 */
#include "K7Engine/k7CLocale.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {

// Created once and never freed: formatting may run during static
// destruction of parameter tables in other libraries.
locale_t cLocale()
{
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

// Switches the calling thread to the C locale for one scope.
class CLocaleScope
{
public:
    // uselocale affects this thread only, so others keep their locale meanwhile.
    CLocaleScope() : m_previous(uselocale(cLocale())) {}
    ~CLocaleScope() { uselocale(m_previous); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t m_previous;
};

} // namespace

int k7VFormatC(char* out, std::size_t size, const char* format, va_list args)
{
    if (!out || size == 0)
        return 0;
    if (!format) {
        out[0] = 0;
        return 0;
    }
    CLocaleScope scope;
    const int n = std::vsnprintf(out, size, format, args);
    if (n < 0)
        out[0] = 0;
    // The full length of the text, which is size or more when the output was cut.
    return n;
}

int k7FormatC(char* out, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = k7VFormatC(out, size, format, args);
    va_end(args);
    return n;
}

bool k7ReadFloat(const char* text, float& value, const char** end)
{
    if (!text)
        return false;
    char* stop = nullptr;
    const float v = strtof_l(text, &stop, cLocale());
    // "nan" is refused, but an infinity gets through.
    if (stop == text || std::isnan(v))
        return false;
    value = v;
    if (end)
        *end = stop;
    return true;
}

bool k7ReadInt(const char* text, int& value, const char** end)
{
    if (!text)
        return false;
    char* stop = nullptr;
    const long v = strtol_l(text, &stop, 10, cLocale());
    if (stop == text)
        return false;
    // Clamped to int, so "3000000000" gives 2147483647.
    value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
    if (end)
        *end = stop;
    return true;
}
