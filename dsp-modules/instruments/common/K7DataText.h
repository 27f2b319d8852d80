#pragma once
// Reading a text (a path, a name, a description) from a data message, and
// answering one.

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

/// A text as a data answer: its characters with the terminator, `length`
/// counting both; null for an empty text. The text must outlive the answer.
inline const void* k7TextAnswer(const std::string& text, int& length)
{
    if (text.empty())
        return nullptr;
    length = int(text.size()) + 1;
    return text.c_str();
}
