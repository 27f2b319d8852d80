#pragma once
// Where learned mappings live between runs: one file per device, named by
// the device followed by ".map", in the folder "Custom Mapping" of the user
// data folder. Loading and saving name the file through one function, so
// both always meet in the same place.
//
// A device's name comes from the hardware; it never leaves "Custom
// Mapping": path separators, characters some file systems refuse, control
// characters and dots at the start become "_" (an empty name becomes "_").
//
// A save replaces the file as a whole (written beside it, then renamed), so
// a failure midway leaves the previous mapping in place; failures are
// logged and answered. An empty mapping deletes the file.
//
// Without a user data folder nothing is loaded or saved. GUI thread.

#include <QByteArray>
#include <QString>

namespace qel::Tactilink {

class MappingFolder
{
public:
    /// "Custom Mapping" below `userDataFolder` (a local folder; empty: none).
    explicit MappingFolder(const QString& userDataFolder);

    /// The folder the files are in; empty without a user data folder.
    QString folder() const { return m_folder; }
    /// `deviceName` as a file name that stays inside the folder.
    static QString fileName(const QString& deviceName);
    /// The path of the device's file; empty without a user data folder.
    QString filePath(const QString& deviceName) const;

    /// The device's file as it is; empty when there is none or it cannot
    /// be read.
    QByteArray load(const QString& deviceName) const;
    /// Writes `bytes` as the device's file, or deletes it when `bytes` is
    /// empty. False (and a warning) when that failed.
    bool save(const QString& deviceName, const QByteArray& bytes) const;

private:
    QString m_folder;
};

} // namespace qel::Tactilink
