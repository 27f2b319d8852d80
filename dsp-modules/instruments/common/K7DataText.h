#pragma once
// Reading a text (a path, a name, a description) from a data message.

#include <cstring>
#include <string>

/// The text in the first `length` bytes of `data`, up to a terminator; empty
/// for no data.
inline std::string k7DataText(const void* data, int length)
{
    if (!data || length <= 0)
        return std::string();
    const char* text = static_cast<const char*>(data);
    return std::string(text, strnlen(text, std::size_t(length)));
}
