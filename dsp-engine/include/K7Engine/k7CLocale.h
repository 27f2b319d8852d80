#pragma once
// printf/scanf-style number texts in the C locale, whatever the process
// locale is. Parameter texts, patch files and XML must read and write "0.5"
// also when the user's LC_NUMERIC uses a decimal comma, and the application
// object sets the process locale from the environment on start-up.
//
// All functions are thread-safe and allocate nothing after the first call.

#include <cstdarg>
#include <cstddef>

/// vsnprintf with the C locale; the text is always terminated (size > 0) and
/// a null format writes "". Returns what vsnprintf returns.
int k7FormatC(char* out, std::size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/// k7FormatC with a va_list, for functions that take printf-style arguments
/// of their own.
int k7VFormatC(char* out, std::size_t size, const char* format, va_list args);

/// Reads a decimal floating-point number as scanf("%f") would: leading white
/// space skipped, '.' is the decimal point. False (and `value` untouched) when
/// the text holds no number, or the number is not a number (NaN).
bool k7ReadFloat(const char* text, float& value, const char** end = nullptr);

/// Reads a decimal integer as scanf("%d") would; out-of-range numbers are
/// limited to the int range. False (and `value` untouched) when there is none.
bool k7ReadInt(const char* text, int& value, const char** end = nullptr);
