#pragma once
// Application-data folders and "/"-separated path components.
//
// The folders follow the XDG base directories: the per-user folder lies below
// $XDG_DATA_HOME (~/.local/share), the all-users folder below the first
// writable folder of $XDG_DATA_DIRS. Start-up builds the user data folder
// with userAppFolder("Varnel", "Qel Sound Labs").

#include <QString>
#include <QStringList>

namespace qelUtils::path {

/// <user data folder>/organisation/application, both levels created when
/// missing. Without a user data folder the home folder stands in, after a
/// critical log line.
QString userAppFolder(const QString& application, const QString& organisation);
/// The same below the all-users data folder: the first writable folder of
/// $XDG_DATA_DIRS, or the user data folder when none is writable.
QString globalAppFolder(const QString& application, const QString& organisation);
/// The sub-folder `sub` of `base`, created (with `base`) when missing. A folder that can be
/// neither entered nor created ends the program (fatal log).
QString cdAndCreate(QString base, QString sub);
/// Where the user keeps music, for a file dialog to start in: the desktop's
/// music folder ($XDG_MUSIC_DIR, ~/Music) when it exists, else the home
/// folder.
QString musicFolder();
/// The text after the last "/", one trailing "/" ignored: "a/b/c/" gives "c",
/// "/" gives "".
QString lastComponent(const QString& path);
/// Drops one leading and one trailing "/" from `path`, then returns the text
/// before the next "/" and leaves the rest, from that "/" on, in `path`; with
/// no "/" after the first character it returns the whole text and leaves
/// `path` empty. "/a/b/c/" gives "a" and leaves "/b/c".
QString firstComponent(QString& path);
/// Whether `canonicalFile` (a path with its links followed) lies below one
/// of `folders`, each taken with its links followed; a folder that does not
/// exist contains nothing.
bool isInsideFolder(const QString& canonicalFile, const QStringList& folders);

/// The longest file name a folder takes, in bytes of the file system's
/// encoding (the usual Linux file systems).
constexpr int kMaxNameBytes = 255;
/// `prefix` + `name` + `suffix`, with `name` cut short (its stem first, the
/// text before its last "."; then its extension), a whole character at a
/// time, so that the whole holds at most `maxBytes` bytes in the file
/// system's encoding (QFile::encodeName); empty when `prefix` and `suffix`
/// alone are longer.
QString fittedName(const QString& prefix, const QString& name, const QString& suffix = QString(),
                   int maxBytes = kMaxNameBytes);

} // namespace qelUtils::path
