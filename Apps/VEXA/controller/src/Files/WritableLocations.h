#pragma once
// Where the controllers may write files whose names come from the state
// tree. Such a name is text that any writer of the tree can set (QML
// content, controller scripts), so it is written only when it lies inside
// one of the allowed folders (the user content folder, the session folder)
// or was approved on its own (a file the user chose in one of the program's
// dialogs). Content ("vfs:") is read-only, and a relative name depends on
// the working folder: both are refused.
//
// Folders are compared after following symbolic links, so a link inside an
// allowed folder does not lead a write out of it.
//
// A file is written through a work file beside it (qel::ReplacingFile), so
// a full disk leaves the old file whole, and a save the program does not
// finish (killed) leaves a work file that the next start removes.
//
// A large file (a session) is written by a FileWrite: made on the GUI
// thread, where the permission is asked, and run on a thread of its own in
// pieces, so that the window goes on while its bytes go to the disk; it
// tells how far it is and stops between two pieces when asked.
//
// GUI thread only, but for a FileWrite (see there). Shared through
// qel::refptr by the client and the controllers that write files.

#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class WritableLocations : public qel::refcounted
{
public:
    /// Where a test can hold a write (qelBase/PausePoint.h).
    enum class PausePoint {
        /// beginWrite made the write, on the thread that asked; nothing of
        /// it is on the disk yet.
        Begun,
        /// The work file is made; no byte is in it yet.
        Opened,
        /// A piece of the bytes went into the work file (the last one too);
        /// written() counts it.
        Piece,
        /// Every byte is in the work file; it is not synced, nor has it
        /// replaced the file yet.
        Written,
    };

    /// One write of writeFile's, whose bytes go to the disk on the thread
    /// that runs it: run() once, on any one thread; written() and stop()
    /// from any thread meanwhile. Its WritableLocations outlives it.
    class FileWrite
    {
    public:
        /// The bytes go to the disk in pieces of this size: a stop waits
        /// for one piece at most.
        static constexpr qint64 kPieceBytes = 4 << 20;

        /// Writes the bytes through a work file that replaces the file only
        /// once every byte was written and synced. False, with a warning
        /// that names the file, when it could not be written; false too,
        /// the name holding what it held and no work file left, once
        /// stop() was asked before the work file took the name.
        bool run();
        /// The write ends at its next piece (or before its first), leaving
        /// the file as it was. A write that already syncs and replaces the
        /// file ends whole.
        void stop() { m_stop.store(true, std::memory_order_relaxed); }
        /// The bytes in the work file so far.
        qint64 written() const { return m_written.load(std::memory_order_relaxed); }
        qint64 size() const { return m_contents.size(); }
        /// Whether run() ended because of stop() (after run() returned).
        bool stopped() const { return m_stopped; }

    private:
        friend class WritableLocations;
        FileWrite(const WritableLocations* locations, const QString& path, const QByteArray& contents,
                  const QString& what)
            : m_locations(locations), m_path(path), m_contents(contents), m_what(what)
        {
        }

        const WritableLocations* const m_locations;
        const QString m_path;
        const QByteArray m_contents;
        const QString m_what;
        std::atomic<bool> m_stop{false};
        std::atomic<qint64> m_written{0};
        bool m_stopped = false;
    };

    /// Files anywhere below `folder` (an absolute local folder) may be
    /// written. The folder need not exist yet.
    void addFolder(const QString& folder);
    void removeFolder(const QString& folder);
    /// The one file `path` may be written (a dialog's answer).
    void approveFile(const QString& path);

    /// Whether a file may be written at `path`: an absolute local path whose
    /// folder exists, inside an allowed folder or approved.
    bool permits(const QString& path) const;
    /// Writes `contents` at `path` where permits() allows it, through a
    /// work file that replaces the old one only once every byte was written
    /// and synced. False, with a warning that names the file as `what`
    /// ("Instrument file"), otherwise.
    bool writeFile(const QString& path, const QByteArray& contents, const QString& what) const;
    /// writeFile in two halves: the permission asked now, the bytes written
    /// by the answer's run(). Null, with the warning, where permits() does
    /// not allow it.
    std::unique_ptr<FileWrite> beginWrite(const QString& path, const QByteArray& contents, const QString& what) const;

    const QStringList& folders() const { return m_folders; }
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

private:
    QStringList m_folders;
    /// Approved files in resolved form (see resolvedTarget).
    QStringList m_files;
    qel::PauseSlot<PausePoint> m_pause;
};
