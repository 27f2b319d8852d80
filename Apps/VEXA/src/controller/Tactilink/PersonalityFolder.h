#pragma once
// What the program takes from a personality folder. The folder is outside
// input (a device maker's archive, a download, unpacked as it came), so it
// is read as the personalities' layout says and nothing more: the
// documents ("*.qml") that are regular files in the folder's sub-folders,
// one level down, each at most Link::kMaxDocumentBytes.
//
// Nothing in it is followed out of it: a link (to a FIFO, to /dev/zero,
// to "/", to another document) is refused where it stands, as a
// sub-folder and as a document, and never opened or walked; a FIFO, a
// device or a socket is refused unopened. A document is found in its
// sub-folder, held open, without following a link in either place, and
// opened only when it is a regular file (qel::openRegularFileAt: a FIFO or
// a device swapped in since the listing is never opened); it is read when
// it is at most the bound, to one byte past it at most.
//
// A name that is no UTF-8 or that holds a control character (a newline
// would let the name write log lines of its own) is refused. Each refused
// entry is named in one warning; names in messages are shown() so that no
// byte of them reaches the log as it is. A document beside the sub-folders
// or deeper is named too (it is not where personalities are looked for);
// the search for those stays in the folder and is bounded in depth.
//
// The whole folder is looked at within one budget of entries, wherever
// they lie (a folder of 12,000 empty sub-folders, or 100 of 10,000 files,
// costs no more than 10,000 entries); past it the rest is skipped with one
// warning. The listing is still outside input's time: the program lists on
// a thread of its own (PersonalityLauncher::list), never the GUI thread.
//
// A "vfs:" folder is the program's own content file system: it is listed
// and read through Qt's file engines, size-bounded.
//
// Any thread; the warnings go through Qt's log.

#include "qelBase/PausePoint.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qel::Tactilink::PersonalityFolder {

/// Entries looked at in the whole folder, sub-folders and deeper ones
/// counted, at most; the rest are skipped with a warning.
constexpr int kMaxEntries = 10000;
/// How deep below a sub-folder misplaced documents are looked for.
constexpr int kMaxDepth = 8;

/// Tests only: where a listing can be held.
enum class PausePoint {
    /// A local folder is listed; its documents are not handed back yet.
    Listed,
};
/// One process-wide hook (qelBase/PausePoint.h); the object passed is the
/// folder's name (a QString).
using Pause = qel::PauseHook<PausePoint>;

/// The personality documents of `folder`, sub-folder by sub-folder and
/// file by file in name order (UTF-16 code units); empty when there is no
/// such folder. Everything refused is named in a warning.
QStringList documents(const QString& folder);

/// The bytes of the document at `path` (as documents() named it); false,
/// with `error` saying why, when it is no regular file within the bound,
/// is reached through a link, or cannot be read.
bool read(const QString& path, QByteArray* bytes, QString* error);

/// `text` as a message shows it: control characters (and backslashes) as
/// escapes, so that it is one line and says only what it holds.
QString shown(const QString& text);
/// A file name's bytes as a message shows them: UTF-8 as it is (escaped as
/// shown()), any other byte as "\xNN".
QString shownBytes(const QByteArray& bytes);

} // namespace qel::Tactilink::PersonalityFolder

QEL_PAUSE_HOOK_DECLARE(qel::Tactilink::PersonalityFolder::PausePoint);
