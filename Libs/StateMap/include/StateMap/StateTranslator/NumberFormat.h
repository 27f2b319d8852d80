#pragma once
// Display texts of numbers: printf formats with one double argument, always in
// the C locale (a decimal point whatever the user's locale).

#include <QString>
#include <cstddef>

namespace qel::format {

/// Formats `value` with `format` in the C locale. `format` must be a literal
/// of this program or have passed isSingleFloatFormat: it reaches vsnprintf.
QString printfDouble(const char* format, double value);

/// True when `format` (at most `maxLength` bytes, NUL-terminated within
/// them) holds exactly one conversion %[flags][width][.precision][l]{eEfFgG}
/// besides literal text and "%%". Width and precision have at most two
/// digits, so a text never grows beyond a few hundred bytes. Formats from
/// State payloads must pass this before they are used: "%s" or "%n" there
/// would read or write arbitrary memory.
bool isSingleFloatFormat(const char* format, size_t maxLength);

} // namespace qel::format
