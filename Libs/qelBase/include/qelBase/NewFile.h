#pragma once
// Creating the files the program writes for the user: exports, recordings,
// saves, the copies a package holds. The folder such a file lands in may
// come from someone else (a shared package), and a name there may be a link
// planted to lead a write anywhere the program may write. So a file is only
// ever created, never opened through a name that exists: the name is made
// with O_CREAT | O_EXCL | O_NOFOLLOW, which fails on anything already there,
// a dangling link included.
//
// A file that takes the place of what a name holds (an overwrite the user
// confirmed, a save, an export) is a ReplacingFile: it is written under a
// name of its own beside the destination and put in its place only once it
// is whole and on the disk. Until then the destination holds what it held
// (the old file, or nothing), and a cancel, a failure or a quit leaves it so;
// nothing half-written ever stands under the destination's name, and a link
// there is replaced, its target untouched.
//
// Any thread; a ReplacingFile serves one thread at a time.

#include "qelBase/PausePoint.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace qel {

/// Where tests may hold a thread inside a ReplacingFile (PausePoint.h).
enum class ReplacingFilePausePoint {
    /// commit: every byte of the work file is on the disk and the file is
    /// closed; it has not taken the destination's place yet. The object is
    /// the ReplacingFile.
    Synced,
};

} // namespace qel

QEL_PAUSE_HOOK_DECLARE(qel::ReplacingFilePausePoint);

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
/// file or link `path` names at once, before a byte is written: only for a
/// file that others read under its name while it grows (a recording, whose
/// take plays while it is recorded). Any other file that replaces a name is
/// a ReplacingFile. Made exclusively beside the name, then renamed onto it,
/// so a link there is replaced and never written through, and an existing
/// regular file lends the new one its permission bits. A device or a FIFO
/// under the name is opened as ReplacingFile opens it. -1 with errno set
/// when the folder takes no new file, or the name is a folder (EISDIR). The
/// caller closes it.
int createInPlace(const char* path);

/// A file written beside its destination that takes the destination's place
/// only when it is whole:
///
///     qel::ReplacingFile out(destination);
///     if (!out.open()) return false;            // errno says why
///     ... write through out.handle() ...
///     return out.commit();                      // false: the name as it was
///
/// open makes the work file in the destination's folder, exclusively and
/// without following a link (O_CREAT | O_EXCL | O_NOFOLLOW), with permission
/// 0666 less the umask, or the permission bits of the regular file it is to
/// replace. Its name is "." + the destination's name + "." + a random tag +
/// ".part", the destination's name cut short where the whole would pass the
/// file system's limit on a name. The folder is held open from then on, so
/// the commit renames within the very folder the file was made in.
///
/// commit syncs the file to the disk (fsync), closes it, renames it onto the
/// destination (a link there is replaced) and syncs the folder, so that
/// after a crash the name holds either the old file or the whole new one.
/// abandon, and the destructor of a file not committed, remove the work
/// file: the destination holds what it held before open.
///
/// A device or a FIFO under the destination's name is written in place or
/// replaced, as the writer asks (Special). Written in place (an export the
/// user sends to a pipe or a device) it is opened for writing as it is,
/// without following a link and without waiting for a FIFO's reader (no
/// reader: open fails with ENXIO); commit and abandon only close it.
/// Replaced (a save, a copy into a package, whose names may come from
/// elsewhere), the file takes its name as it would a regular file's; the
/// device itself is untouched. A folder of that name is refused (EISDIR).
///
/// Leftovers: a program killed while writing leaves its work file. While a
/// work file exists, a note naming it lies in the journal folder (set once
/// at start; a journal that takes no note, gone or full, costs only this
/// clean-up, never the write); removeLeftovers, at the next start, removes the work files the
/// notes name that are still there, and the notes. Only such files go: a
/// plain file (not a link) whose name has the work file's form with the
/// note's own tag.
class ReplacingFile
{
public:
    /// What becomes of a device or a FIFO under the destination's name.
    enum class Special {
        WrittenInPlace,
        Replaced,
    };

    /// `destination` in the file system's encoding; a relative one is taken
    /// from the working folder at open.
    explicit ReplacingFile(const QByteArray& destination, Special special = Special::WrittenInPlace);
    /// QFile::encodeName of `destination`.
    explicit ReplacingFile(const QString& destination, Special special = Special::WrittenInPlace);
    /// Abandons a file not committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    /// Makes the work file, open for writing (see above); false with errno
    /// set, nothing made. A file open already is abandoned first.
    bool open();
    bool isOpen() const { return m_fd >= 0; }
    /// The descriptor to write through (-1 when not open). It stays this
    /// object's: the caller never closes it.
    int handle() const { return m_fd; }
    /// The destination as given.
    const QByteArray& destination() const { return m_destination; }
    /// The work file's whole path; empty when nothing is open or the writes
    /// go to a device or a FIFO under the destination's name.
    QByteArray workPath() const;
    /// Whether the writes go straight to a device or a FIFO under the name.
    bool writesInPlace() const { return m_fd >= 0 && m_work.isEmpty(); }

    /// Puts the file in the destination's place (see above) and closes it.
    /// False with errno set when it is not open, or could not be synced,
    /// closed or renamed: the work file is then removed and the destination
    /// holds what it held.
    bool commit();
    /// Closes the file and removes the work file: the destination holds what
    /// it held before open. Nothing when nothing is open. errno is kept.
    void abandon();

    /// The folder of the notes (created when missing); empty: no notes.
    static void setJournal(const QString& folder);
    static QString journal();
    /// Removes what the notes of the journal name (see above), and the
    /// notes; the number of work files removed.
    static int removeLeftovers();

private:
    friend int createInPlace(const char* path);
    /// Gives the name the open file now, before a byte is written, and the
    /// descriptor with it (the caller closes it); -1 with errno set.
    int placeNow();
    /// Closes the folder and removes the note.
    void release();

    const QByteArray m_destination;
    const Special m_special;
    /// The destination's folder (absolute) and its name in it.
    QByteArray m_folderPath;
    QByteArray m_name;
    /// The work file's name in the folder; empty when writing in place.
    QByteArray m_work;
    /// The note naming the work file; empty without a journal.
    QByteArray m_note;
    int m_folder = -1;
    int m_fd = -1;
};

} // namespace qel
