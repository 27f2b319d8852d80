#pragma once
// Creating the files the program writes for the user: exports, recordings,
// the copies a package holds. The folder such a file lands in may come from
// someone else (a shared package), and a name there may be a link planted
// to lead a write anywhere the program may write. So a file is only ever
// created, never opened through a name that exists: the name is made with
// O_CREAT | O_EXCL | O_NOFOLLOW, which fails on anything already there, a
// dangling link included. A write that is to replace a file (an overwrite
// the user confirmed) makes its file under a name of its own beside the old
// one and renames it into place: a link under the old name is replaced, its
// target untouched.
//
// Any thread: no state.

#include <string>

namespace qel {

/// Whether anything exists under `path`, a dangling link too (lstat: the
/// name is not followed).
bool nameTaken(const char* path);
bool nameTaken(const std::string& path);

/// Creates `path` (in the file system's encoding) as a new empty file open
/// for writing, with permission 0666 less the umask; -1 with errno set
/// (EEXIST when the name exists in any form). The caller closes it.
int createNewFile(const char* path);

/// Creates a new empty file open for writing that takes the place of the
/// file or link `path` names: made exclusively beside it, then renamed onto
/// `path`, so a link there is replaced and never written through, and an
/// existing regular file lends the new one its permission bits. A device or
/// a FIFO of that name is never replaced: it is opened for writing as it is
/// (not waiting for a FIFO's reader). -1 with errno set when the folder
/// takes no new file, or the name is a folder (EISDIR). The caller closes
/// it.
int createReplacingFile(const char* path);

} // namespace qel
