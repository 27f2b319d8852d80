#pragma once
// A file that is written under a name of its own beside its destination and
// takes the destination's place only once it is complete, so that a write
// that fails half-way leaves neither a partial file nor a damaged earlier
// one. Meant for writers that open a file by path (the audio writers).
//
//     PendingOutputFile out(destination);
//     if (!out.reserve() || !writer->open(out.path(), ...)) return false;
//     ... write, close ...
//     return out.commit();     // false: the destination is as it was
//
// The work file is created empty (exclusive create, the process's umask
// applying to a new file; an existing destination lends it its permission
// bits) in the destination's folder, so commit is a rename within one file
// system. A destination that is a symbolic link is replaced at the link's
// target. Whatever has not been committed is removed when the object goes.
//
// One thread at a time.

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

private:
    QString m_destination;
    QString m_work;
};
