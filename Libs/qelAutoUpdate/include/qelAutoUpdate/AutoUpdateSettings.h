#pragma once
// The update check's own file, "AutoUpdateSettings.xml": the versions the
// user chose to ignore, the date of the last answered check and whether to
// check at start.
//
//   <!DOCTYPE AutoUpdateSettings>
//   <Settings>
//       <IgnoredUpdates>
//           <version number="1.5.0.0"/>
//       </IgnoredUpdates>
//       <LastCheckedDate Date="Tue Mar 5 10:00:00 2024"/>
//       <AutoCheckForUpdates State="Yes"/>
//   </Settings>
//
// The file lives in the user's configuration folder (a program folder is
// read-only on an installed system). Every read parses the file afresh; a
// missing or broken file reads as "never checked, check at start, nothing
// ignored". Every write keeps what it does not change and replaces the file
// atomically (QSaveFile), and reports a failure instead of losing the choice
// quietly.
//
// GUI thread only, like its owner.

#include <QString>

class QDomDocument;
class QDomElement;

class AutoUpdateSettings
{
public:
    explicit AutoUpdateSettings(const QString& filePath);

    QString filePath() const { return m_filePath; }

    /// The "Date" of LastCheckedDate ("" without one); "Never" when the file
    /// or the element is missing.
    QString readLastCheckedDate() const;
    /// True unless AutoCheckForUpdates says something other than "Yes".
    bool readAutoCheckForUpdates() const;
    /// Whether IgnoredUpdates lists `version` (exact text).
    bool isVersionIgnored(const QString& version) const;
    /// Whether IgnoredUpdates lists any version.
    bool haveIgnoredUpdates() const;

    // Writers answer false when the file could not be replaced; lastError()
    // then says why.

    /// Appends the version (duplicates are not checked).
    bool addIgnoredVersion(const QString& version);
    /// Empties IgnoredUpdates. Nothing to empty (no file, no element) is no
    /// change: `changed` is false and nothing is written.
    bool resetIgnoredUpdates(bool* changed);
    bool writeLastCheckedDate(const QString& date);
    bool writeAutoCheckForUpdates(bool on);

    QString lastError() const { return m_lastError; }

private:
    /// The parsed file; false (and an empty document) when it cannot be read.
    bool read(QDomDocument* document) const;
    /// The document to change: the file's, or a new one; its root is
    /// "Settings" and `child` exists under it.
    QDomElement prepare(QDomDocument* document, const QString& child) const;
    bool save(const QDomDocument& document);

    QString m_filePath;
    QString m_lastError;
};
