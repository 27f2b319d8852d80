#pragma once
// Where learned mappings live between runs: per device, the mapping file,
// named by the device followed by ".map", and beside it the file of what
// the learned controls drive, ".targets", in the folder "Custom Mapping" of
// the user data folder. Loading and saving name the file through one
// function, so both always meet in the same place.
//
// The files are outside input: a load reads a regular file only (a link is
// followed to one), and no more of it than its caller can use. Anything
// else there (a FIFO, a device such as /dev/zero, a folder, a socket) is
// refused unopened with a warning: opening a FIFO would wait for a writer
// on the GUI thread, a device's open acts (a watchdog arms), and a device
// may never end. What the name leads to is found without opening it and
// only the regular file found is opened (qel::openRegularFile), so one
// swapped in since is never opened either. A longer file is read to the
// caller's bound, with a warning.
//
// A device's name comes from the hardware; it never leaves "Custom
// Mapping": path separators, characters some file systems refuse, control
// characters and dots at the start become "_" (an empty name becomes "_").
//
// A save replaces the file as a whole (written beside it, then renamed), so
// a failure midway leaves the previous mapping in place; failures are
// logged and answered. An empty mapping deletes the file. A link (or a
// FIFO) in the file's place is replaced itself, never written through.
//
// Without a user data folder nothing is loaded or saved. GUI thread.

#include <QByteArray>
#include <QString>

namespace qel::Tactilink {

class MappingFolder
{
public:
    /// A device's two files.
    enum class Part {
        Mapping, ///< "<device>.map": the learned controls
        Targets, ///< "<device>.targets": what they drive
    };

    /// "Custom Mapping" below `userDataFolder` (a local folder; empty: none).
    explicit MappingFolder(const QString& userDataFolder);

    /// The folder the files are in; empty without a user data folder.
    QString folder() const { return m_folder; }
    /// `deviceName` as a file name that stays inside the folder.
    static QString fileName(const QString& deviceName, Part part = Part::Mapping);
    /// The path of the device's file; empty without a user data folder.
    QString filePath(const QString& deviceName, Part part = Part::Mapping) const;

    /// The first `maxBytes` of the device's file; empty when there is none,
    /// it is no regular file or it cannot be read (a warning says which).
    QByteArray load(const QString& deviceName, qint64 maxBytes, Part part = Part::Mapping) const;
    /// Writes `bytes` as the device's file, or deletes it when `bytes` is
    /// empty. False (and a warning) when that failed.
    bool save(const QString& deviceName, const QByteArray& bytes, Part part = Part::Mapping) const;

private:
    QString m_folder;
};

} // namespace qel::Tactilink
