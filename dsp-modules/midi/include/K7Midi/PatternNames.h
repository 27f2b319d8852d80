#pragma once
// The names of a module's patterns (or variations), as the editor sets and
// reads them through the text rows: Count names of at most Bytes - 1 bytes,
// each kept with its terminating zero. Control thread.

#include <cstdio>
#include <cstring>

template <int Count, int Bytes>
class PatternNames
{
public:
    /// Names each pattern `prefix` and its number from 1 ("Pattern 1").
    explicit PatternNames(const char* prefix)
    {
        for (int n = 0; n < Count; ++n)
            std::snprintf(m_names[n], Bytes, "%s %d", prefix, n + 1);
    }

    /// Name n becomes `data` up to its first zero byte. A text of Bytes
    /// bytes or more (or none, or a negative length) leaves it as it was.
    void set(int n, const void* data, int length)
    {
        if (!data || length < 0 || length >= Bytes)
            return;
        const std::size_t size = strnlen(static_cast<const char*>(data), std::size_t(length));
        std::memcpy(m_names[n], data, size);
        m_names[n][size] = '\0';
    }

    /// Name n; `length` counts its bytes and the terminating zero.
    const char* get(int n, int& length) const
    {
        length = int(strnlen(m_names[n], Bytes - 1)) + 1;
        return m_names[n];
    }

private:
    char m_names[Count][Bytes] = {};
};
