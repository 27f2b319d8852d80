#include "StateMap/StateTranslator/PayloadText.h"

#include <algorithm>
#include <cstring>

namespace qel::payload {

size_t utf8CutLength(const char* bytes, size_t length, size_t maxBytes)
{
    if (length <= maxBytes)
        return length;
    // bytes[n] is the first byte left out; while it continues a character
    // (10xxxxxx) the cut would split that character. A UTF-8 character has
    // at most three continuation bytes; beyond that the text is not UTF-8
    // and the plain cut stands.
    size_t n = maxBytes;
    for (int back = 0; back < 4 && n > 0; ++back, --n) {
        if ((static_cast<unsigned char>(bytes[n]) & 0xC0) != 0x80)
            return n;
    }
    return (static_cast<unsigned char>(bytes[n]) & 0xC0) != 0x80 ? n : maxBytes;
}

bool writeTextField(char* field, size_t fieldSize, const char* text, size_t length, bool needsNul)
{
    if (fieldSize == 0)
        return length == 0;
    if (!text)
        length = 0;
    const size_t room = needsNul ? fieldSize - 1 : fieldSize;
    const size_t n = utf8CutLength(text, length, room);
    if (n > 0)
        std::memcpy(field, text, n);
    std::memset(field + n, 0, fieldSize - n);
    return n == length;
}

bool writeTextField(char* field, size_t fieldSize, const QByteArray& utf8, bool needsNul)
{
    return writeTextField(field, fieldSize, utf8.constData(), static_cast<size_t>(utf8.size()), needsNul);
}

size_t textFieldLength(const char* field, size_t fieldSize)
{
    const void* nul = std::memchr(field, 0, fieldSize);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : fieldSize;
}

QString readTextField(const char* field, size_t fieldSize)
{
    return QString::fromUtf8(field, static_cast<int>(textFieldLength(field, fieldSize)));
}

bool hasNul(const char* field, size_t fieldSize)
{
    return std::memchr(field, 0, fieldSize) != nullptr;
}

} // namespace qel::payload
