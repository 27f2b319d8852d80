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
// GUI thread only. Shared through qel::refptr by the client and the
// controllers that write files.

#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class WritableLocations : public qel::refcounted
{
public:
    /// Where a test can hold a write (qelBase/PausePoint.h).
    enum class PausePoint {
        /// Every byte is in the work file; it is not synced, nor has it
        /// replaced the file yet.
        Written,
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

    const QStringList& folders() const { return m_folders; }
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

private:
    QStringList m_folders;
    /// Approved files in resolved form (see resolvedTarget).
    QStringList m_files;
    qel::PauseSlot<PausePoint> m_pause;
};
