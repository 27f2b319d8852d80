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
// A folder that appears whole or not at all (a session's package, with its
// song and the media copied into it) is a NewFolder: filled under a name of
// its own beside its final name, and given that name only once everything
// in it is on the disk.
//
// Any thread; a ReplacingFile or a NewFolder serves one thread at a time.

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

/// Where tests may hold (or end) a thread inside a NewFolder.
enum class NewFolderPausePoint {
    /// create: the note naming the work folder is in the journal; the
    /// folder is not made yet.
    Noted,
    /// commit: everything in the work folder is on the disk; it has not
    /// taken its name yet.
    Synced,
    /// commit: the folder has its name, on the disk; its note is still in
    /// the journal.
    Named,
};

} // namespace qel

QEL_PAUSE_HOOK_DECLARE(qel::ReplacingFilePausePoint);
QEL_PAUSE_HOOK_DECLARE(qel::NewFolderPausePoint);

namespace qel {

/// Whether anything exists under `path`, a dangling link too (lstat: the
/// name is not followed).
bool nameTaken(const char* path);
bool nameTaken(const std::string& path);

/// Creates `path` (in the file system's encoding) as a new empty file open
/// for writing, with permission 0666 less the umask; -1 with errno set
/// (EEXIST when the name exists in any form). The caller closes it.
int createNewFile(const char* path);
/// Creates `path` as createNewFile does, holding `contents` (on the disk
/// when `synced`); false with errno set, nothing left under the name but
/// what stood there (EEXIST).
bool createNewFileHolding(const QByteArray& path, const QByteArray& contents, bool synced = false);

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

/// A folder filled under a work name beside its final name, which it takes
/// only when everything in it is whole:
///
///     qel::NewFolder package(parent, "Song.vnsp");
///     if (!package.create()) return false;       // errno says why
///     ... files written into package.workPath() ...
///     return package.commit("Song.vnsp");        // false: nothing has the name
///
/// create makes the work folder in `parent`, named as a ReplacingFile's work
/// file ("." + the name + "." + a random tag + ".part"), with permission
/// 0777 less the umask, after a note naming it in the journal (the
/// ReplacingFile's, synced before the folder is made). The parent is held
/// open from then on: the folder takes its name in the very folder it was
/// made in.
///
/// commit syncs every file and folder inside the work folder, renames it to
/// `name` in the parent without replacing anything there, syncs the parent
/// and drops the note: after a crash the name holds the whole folder or
/// nothing of it. A name taken meanwhile fails with EEXIST and leaves the
/// work folder as it is, for another name; any other failure too leaves it,
/// errno saying why. abandon, and the destructor of a folder not committed,
/// remove the work folder with everything in it and drop the note.
///
/// Leftovers: a program killed while filling the folder leaves it, and its
/// note; removeLeftovers, at the next start, removes each work folder a
/// note names that is still there, and the notes. Only such a folder goes:
/// a folder (not a link) of this user whose name has the work form with the
/// note's own tag. What it holds goes with it, every entry removed as
/// itself: a link inside is never followed, and the walk stops at a depth
/// and a count no folder of the program's reaches.
class NewFolder
{
public:
    /// `parent` and `name` in the file system's encoding; a relative parent
    /// is taken from the working folder at create.
    NewFolder(const QByteArray& parent, const QByteArray& name);
    /// Abandons a folder not committed.
    ~NewFolder();
    NewFolder(const NewFolder&) = delete;
    NewFolder& operator=(const NewFolder&) = delete;

    /// Makes the work folder (see above); false with errno set, nothing
    /// made (ENAMETOOLONG for a name longer than a folder takes). A folder
    /// made already is abandoned first.
    bool create();
    bool isCreated() const { return m_parent >= 0; }
    /// The work folder's whole path; empty when none is made.
    QByteArray workPath() const;

    /// Gives the work folder the name `name` in its parent (see above).
    /// False with errno set: EEXIST when the name is taken.
    bool commit(const QByteArray& name);
    /// Removes the work folder with everything in it, and its note.
    /// Nothing when none is made. errno is kept.
    void abandon();
    /// Leaves the work folder as it is, under its work name, and drops its
    /// note: nothing removes it, now or at the next start (a folder that
    /// is whole but cannot be given its name).
    void keep();

    /// Removes the work folders the journal's notes name (see above), and
    /// the notes; the number of folders removed.
    static int removeLeftovers();

private:
    /// Closes the parent and removes the note.
    void release();

    const QByteArray m_parentPath;
    const QByteArray m_name;
    /// The parent (absolute) and the work folder's name in it.
    QByteArray m_parentAbsolute;
    QByteArray m_work;
    /// The note naming the work folder; empty without a journal.
    QByteArray m_note;
    int m_parent = -1;
};

} // namespace qel
