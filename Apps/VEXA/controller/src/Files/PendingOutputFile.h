#pragma once
// A file that is written under a name of its own beside its destination and
// takes the destination's place only once it is complete, so that a write
// that fails half-way leaves neither a partial file nor a damaged earlier
// one. Meant for writers that open a file by path (the audio writers), and
// for the program's own saves (WritableLocations).
//
//     PendingOutputFile out(destination);
//     if (!out.reserve() || !writer->open(out.path(), ...)) return false;
//     ... write, close ...
//     return out.commit();     // false: the destination is as it was
//
// The work file is created empty (exclusive create, the process's umask
// applying to a new file; an existing destination lends it its permission
// bits) in the destination's folder, so commit is a rename within one file
// system. Its name is "." + the destination's name + "." + a random tag +
// ".part", the destination's name cut short where the whole would pass the
// file system's limit on a name (a destination of 255 bytes still gets one).
// A destination that is a symbolic link is replaced by the file: the link's
// target is never written.
// Whatever has not been committed is removed when the object goes.
//
// Leftovers: a program killed while writing leaves its work file. While a
// work file exists, a note naming it lies in the journal folder (set once
// at start); removeLeftovers, at the next start, removes the work files the
// notes name that are still there, and the notes. Only such files go: a
// plain file (not a link) whose name has the work file's form with the
// note's own tag.
//
// One thread at a time per object; setJournal before any object is made.

#include <QString>

class PendingOutputFile
{
public:
    explicit PendingOutputFile(const QString& destination);
    ~PendingOutputFile();
    PendingOutputFile(const PendingOutputFile&) = delete;
    PendingOutputFile& operator=(const PendingOutputFile&) = delete;

    /// Creates the empty work file; false when the folder cannot take one.
    bool reserve();
    /// The work file (empty before reserve).
    const QString& path() const { return m_work; }
    /// The file the work file replaces.
    const QString& destination() const { return m_destination; }
    /// Puts the work file in the destination's place; false (and the work
    /// file removed) when that fails.
    bool commit();
    /// Removes the work file.
    void discard();

    /// The folder of the notes (created when missing); empty: no notes.
    static void setJournal(const QString& folder);
    static QString journal();
    /// Removes what the notes of the journal name (see above), and the
    /// notes; the number of work files removed.
    static int removeLeftovers();

private:
    QString m_destination;
    QString m_work;
    QString m_note;
};
