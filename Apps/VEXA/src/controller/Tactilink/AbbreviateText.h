#pragma once
// Shortens a name for a device's small character display.
//
// A text longer than `desiredLength` bytes loses characters class by class,
// each pass walking from the end towards the start and stopping as soon as
// the text is short enough: non-ASCII characters, spaces, the second of two
// equal letters (digits stay), lower-case vowels, ". , # -", then any
// lower-case letter; only then is it cut from the end backwards. The last
// character is never removed, and passes 3 to 6 keep the first byte, so a
// name keeps its beginning and its end as long as it can ("Cutoff Frequency"
// to 8: "CtfFrqny"). A leading "MIDI" is written "Midi" before the
// lower-case letters go.
//
// Lengths count UTF-8 bytes, and texts longer than 127 bytes are cut to 127
// first (the count the format was made for). A multi-byte character is kept
// or removed whole, so the result is always valid UTF-8 when the input is;
// it may then end a few bytes below the desired length.
//
// Any thread: a pure function.

#include <QByteArray>

namespace qel::Tactilink {

/// `text`: UTF-8. A `desiredLength` of 1 or less leaves the last character.
QByteArray abbreviateText(const QByteArray& text, int desiredLength);

} // namespace qel::Tactilink
