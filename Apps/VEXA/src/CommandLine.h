#pragma once
// What the program's own start reads from its argument list. Every switch is
// an exact, case-sensitive argument; other switches ("-d", "-showDevTab")
// are read by the parts they belong to.

#include <QByteArray>
#include <QString>
#include <QStringList>

struct CommandLine
{
    /// Index of the first argument that names a session, case-sensitively:
    /// a session file (".*\.vns" as a whole), a package folder (".vnsp" or
    /// ".vnsp_<n>", a trailing "/" allowed) or a file in one; -1 without
    /// one.
    int sessionIndex = -1;
    /// The argument after "-personalityFolder"; null when the switch is
    /// missing or is the last argument.
    QString personalityFolder;
    /// "-m": the host builds a metered state map.
    bool metered = false;

    static CommandLine parse(const QStringList& arguments);
    /// The session argument's text; empty without one.
    QString sessionFile(const QStringList& arguments) const;
    /// Why the argument whose bytes (as the system passed them) are `given`
    /// cannot be taken as a file's name, or empty when it can: its text
    /// names other bytes in the file names' encoding ("bad\xff.vns" is no
    /// UTF-8), so a file opened by that text would be another file or none.
    /// A relative name is found from the working folder, whose name counts
    /// as well.
    static QString untakableName(const QByteArray& given);
};
