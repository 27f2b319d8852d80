#pragma once
// Why a file the user named cannot be read or written, in words a message
// puts after the file's name ("<file> could not be imported: <why>"). Only
// what can be seen without reading the file: that it is there, that it is
// a file, that it may be opened, that its name is one this system can
// spell again.
//
// Any thread; touches nothing.

#include <QString>

namespace fileproblems {

/// Why `path` cannot be opened for reading; empty when it can. A name that
/// holds the replacement character and names no file was decoded from
/// bytes that are no text in the system's encoding (a name made elsewhere):
/// the file is there, but no name the program can spell reaches it.
QString whyUnreadable(const QString& path);

/// Why no file can be written at `path` (the file, or its folder for a
/// new one); empty when it can.
QString whyUnwritable(const QString& path);

} // namespace fileproblems
