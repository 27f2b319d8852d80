#pragma once
// Version texts as the update list gives them ("1.4.10.0", "1.4.1.0b"),
// compared part by part: the parts between dots, and within a part runs of
// decimal digits (compared as numbers) and runs of letters (compared as the
// user's locale orders words).
//
// The texts come from a server, so every input ends in bounded time: a
// number character that is no decimal digit (on either side), a character
// of the candidate's that is neither letter nor number, or a digit run too
// long for a 64-bit number makes the versions not comparable.

#include <QString>

namespace qelVersion {

enum Order : int {
    NotComparable = -2,
    Older = -1,
    Equal = 0,
    Newer = 1,
};

/// The longest digit run read as a number; longer runs are not comparable.
constexpr int kMaxDigits = 18;

/// `candidate` against `running`: Newer, Older, Equal or NotComparable. The
/// shorter list of parts counts missing parts as "0".
Order compareVersions(const QString& candidate, const QString& running);

/// One part `x` against `y` (an empty part reads "0"): the runs of x drive
/// the scan; characters left in x when it stops give NotComparable, those
/// left in y give Older.
Order compareVersionComponent(const QString& x, const QString& y);

} // namespace qelVersion
