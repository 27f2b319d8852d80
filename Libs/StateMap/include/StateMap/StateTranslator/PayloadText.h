#pragma once
// Texts inside State payloads: UTF-8, either in fixed fields (NUL-terminated,
// zero-padded) or with an explicit byte length. Cuts never split a UTF-8
// character, and reads never run past the field or the payload.

#include <QByteArray>
#include <QString>
#include <cstddef>

namespace qel::payload {

/// The length of the longest prefix of `bytes` that has at most `maxBytes`
/// bytes and does not end inside a multi-byte UTF-8 character.
size_t utf8CutLength(const char* bytes, size_t length, size_t maxBytes);

/// Writes `text` (`length` bytes of UTF-8) into a field of `fieldSize` bytes,
/// cut at a character boundary so that it fits, and fills the rest with
/// zeros. With `needsNul` at least one NUL follows the text (at most
/// fieldSize - 1 text bytes); otherwise the text may fill the whole field.
/// Returns false when the text had to be cut.
bool writeTextField(char* field, size_t fieldSize, const char* text, size_t length, bool needsNul = true);
bool writeTextField(char* field, size_t fieldSize, const QByteArray& utf8, bool needsNul = true);

/// The bytes of a fixed field up to its first NUL, at most `fieldSize`.
size_t textFieldLength(const char* field, size_t fieldSize);
/// The field decoded as UTF-8 up to its first NUL, at most `fieldSize` bytes.
QString readTextField(const char* field, size_t fieldSize);

/// True when the field holds a NUL within its `fieldSize` bytes.
bool hasNul(const char* field, size_t fieldSize);

} // namespace qel::payload
