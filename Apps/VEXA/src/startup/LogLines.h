#pragma once
// The program's log on standard error: one message is one line.
//
// Messages carry texts from outside (a path a song names, a device's name),
// which may hold a newline or another control character: written as they
// are, such a message would end its line early and start one the program
// never wrote, or drive the terminal. So each of them is written escaped
// (\n, \r, \t, \xHH, \uHHHH): Unicode's line and paragraph separators,
// the C0 and C1 controls and DEL. Everything else is left as it is.
//
// Any thread.

#include <QString>
#include <QtGlobal>

namespace logLines {

/// `message` with every character that could end or break its line escaped.
QString oneLine(const QString& message);

/// Installs the program's message handler in front of the one installed
/// now: each message one line (oneLine), and on the offscreen platform
/// Qt's notices of the window calls it does not carry out left out (nothing
/// a user could act on). Once, at start-up.
void install(bool offscreen);

} // namespace logLines
