#pragma once
// The names and files of bouncing and export by instrument: the file name
// offered for a bounce, the stems folder with its numbered suffix, the info
// file and the stem files' names. GUI thread; no state of their own.

#include <QString>

class QDateTime;
class QDir;

namespace BounceFiles {

/// Keeps ASCII letters, digits, blank, "-", "." and "_" of the UTF-8 bytes,
/// trims leading blanks, dots and hyphens and trailing blanks and dots,
/// keeps at most 255 bytes and simplifies white space.
QString sanitizeFileName(const QString& text);

/// The session name: the last "/"-separated part of the session folder,
/// without the package's ".vnsp" (or a ".vns").
QString sessionName(const QString& sessionFolder);

/// "yy_MM_dd_HHmm <session> Stems" at `now`; "yy_MM_dd_HHmm Stems" without
/// a session name (an unsaved session).
QString stemsFolderName(const QDateTime& now, const QString& session);

/// Creates the stems folder inside `parent`: `name`, or `name` + "_1",
/// "_2", ... when taken. Answers its absolute path; empty when it cannot be
/// made.
QString createStemsFolder(const QDir& parent, const QString& name);

/// The song facts written beside the stems, read from the state as text.
struct SongInfo
{
    QString session;
    QString tempo;
    QString signature;
    QString scaleRoot;
    QString scaleType;
};

/// Writes the four-line info file "<folder>/<folder name>.txt"; false when
/// it cannot be written.
bool writeInfoFile(const QString& stemsFolder, const SongInfo& info);

/// The path of a stem: `stemsFolder` + "/" + the display name made safe for
/// a file name + `number` + "." + `fileType`. Empty when the result would
/// not lie directly inside the stems folder.
QString stemPath(const QString& stemsFolder, const QString& displayName, int number, const QString& fileType);

/// The part of `path` that begins at the last "Exported Clips"; empty when
/// the path has none.
QString sessionRelativeExport(const QString& path);

} // namespace BounceFiles
