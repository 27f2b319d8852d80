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
// device or a socket is refused unopened. A document is opened without
// waiting (O_NONBLOCK, so a FIFO swapped in since the listing does not
// hold the open) and through its sub-folder without following a link in
// either place, and checked once open to be a regular file of at most the
// bound, read to one byte past it at most.
//
// A name that is no UTF-8 or that holds a control character (a newline
// would let the name write log lines of its own) is refused. Each refused
// entry is named in one warning; names in messages are shown() so that no
// byte of them reaches the log as it is. A document beside the sub-folders
// or deeper is named too (it is not where personalities are looked for);
// the search for those stays in the folder and is bounded in depth and
// count.
//
// A "vfs:" folder is the program's own content file system: it is listed
// and read through Qt's file engines, size-bounded.
//
// Any thread; the warnings go through Qt's log.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qel::Tactilink::PersonalityFolder {

/// Entries listed in one folder at most; the rest are skipped with a
/// warning.
constexpr int kMaxEntries = 10000;
/// How deep below a sub-folder misplaced documents are looked for.
constexpr int kMaxDepth = 8;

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
