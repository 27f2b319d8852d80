#pragma once
// A request to open a session file from outside the session node: where it
// came from (the log names it), and whether the file can be opened at all.

#include <QString>

/// Where a request to open a session file came from.
enum class SessionSource { CommandLine, AnotherInstance, FileOpenEvent };

/// Why the session at `path`, handed over by another start, cannot be
/// opened: the path is not absolute, names nothing or cannot be read; empty
/// when it can be opened as far as its file goes.
QString unopenableSessionPath(const QString& path);
