#include "controller/Tactilink/AbbreviateText.h"

#include <cstring>

namespace qel::Tactilink {

namespace {

/// The working length is a signed 8-bit count.
constexpr int kMaximumLength = 127;

bool isContinuation(char byte)
{
    return (uchar(byte) & 0xC0) == 0x80;
}

/// The byte count a lead byte announces; 1 for ASCII and for bytes that
/// lead nothing (a stray continuation byte, an invalid lead).
int sequenceLength(char byte)
{
    const uchar b = uchar(byte);
    if (b >= 0xF0 && b < 0xF8)
        return 4;
    if (b >= 0xE0)
        return b < 0xF0 ? 3 : 1;
    if (b >= 0xC0)
        return 2;
    return 1;
}

/// The first byte of the character whose last byte is at `end`: its lead
/// byte when that announces a sequence reaching `end`, else `end` itself.
int characterStart(const QByteArray& text, int end)
{
    int start = end;
    while (start > 0 && end - start < 3 && isContinuation(text[start]))
        --start;
    return start + sequenceLength(text[start]) - 1 == end ? start : end;
}

/// One pass: walks i from before the protected last character down to
/// `lowest`, ending once the text is short enough; `removes` decides on
/// the byte at i and returns the first byte to remove with it (i itself, or
/// the start of its character), or -1 to keep it.
template <class Removes>
void runPass(QByteArray& text, int desiredLength, int lowest, Removes removes)
{
    const int protectedStart = characterStart(text, text.size() - 1);
    for (int i = protectedStart - 1; i >= lowest; --i) {
        if (text.size() <= desiredLength)
            return;
        const int from = removes(text, i);
        if (from < 0)
            continue;
        text.remove(from, i - from + 1);
        i = from;
    }
}

bool isLowerVowel(char byte)
{
    return byte != 0 && std::strchr("aeiou", byte) != nullptr;
}

bool isRemovablePunctuation(char byte)
{
    return byte != 0 && std::strchr(".,#-", byte) != nullptr;
}

} // namespace

QByteArray abbreviateText(const QByteArray& input, int desiredLength)
{
    if (input.size() <= desiredLength)
        return input;
    QByteArray text = input.left(kMaximumLength);
    if (text.isEmpty())
        return text;
    if (input.size() > kMaximumLength && isContinuation(input[kMaximumLength])) {
        // The cut fell inside a character: it goes whole.
        int start = kMaximumLength - 1;
        while (start > 0 && kMaximumLength - start < 4 && isContinuation(text[start]))
            --start;
        if (sequenceLength(text[start]) > kMaximumLength - start)
            text.truncate(start);
    }

    // 1: non-ASCII characters, whole.
    runPass(text, desiredLength, 0, [](const QByteArray& t, int i) {
        return uchar(t[i]) >= 0x80 ? characterStart(t, i) : -1;
    });
    // 2: spaces.
    runPass(text, desiredLength, 0, [](const QByteArray& t, int i) { return t[i] == ' ' ? i : -1; });
    // 3: the second of two equal bytes, unless a digit.
    runPass(text, desiredLength, 1, [](const QByteArray& t, int i) {
        return t[i] == t[i - 1] && !(t[i] >= '0' && t[i] <= '9') ? i : -1;
    });
    // 4: lower-case vowels.
    runPass(text, desiredLength, 1, [](const QByteArray& t, int i) { return isLowerVowel(t[i]) ? i : -1; });
    // 5: some punctuation.
    runPass(text, desiredLength, 1, [](const QByteArray& t, int i) { return isRemovablePunctuation(t[i]) ? i : -1; });
    if (text.startsWith("MIDI"))
        text.replace(0, 4, "Midi");
    // 6: lower-case letters.
    runPass(text, desiredLength, 1, [](const QByteArray& t, int i) { return t[i] >= 'a' && t[i] <= 'z' ? i : -1; });
    // 7: anything, from the end.
    runPass(text, desiredLength, 0, [](const QByteArray&, int i) { return i; });
    return text;
}

} // namespace qel::Tactilink
