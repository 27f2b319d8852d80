#pragma once
// ln(2) / 12: the natural logarithm of one equal-tempered semitone, so that
// exp(semitones x semitoneLog) is a frequency ratio. A constant in single
// precision, fixed before any module exists.

inline constexpr float semitoneLog = float(0.693147180559945309417 / 12.0);
