#pragma once
// The copies a run's imports made that no saved song names. An import
// writes its copy into the "Audio Files" of the session's folder at once,
// whether the song there is saved or not; a song names the copy only once
// it is saved. A copy that no saved song names goes when the program ends
// without saving it, however it ends: at the end of the run (settle, from the
// session file manager's end: a quit, the window closed, a quit signal), or,
// after a run that was killed, at the next start (removeLeftovers).
//
// Notes: a note ("*.import") in the journal of unfinished writes
// (qel::ReplacingFile::journal) names each copy (its absolute path) from
// before the copy's work file is made until the end of the run has settled
// it, so that a kill at any moment leaves a note for every copy that may
// stand. A journal that takes no note (none set, gone, full) costs only
// the clean-up after a kill; the end of the run still settles its copies.
//
// The rule, at the end of the run and at the next start alike: a copy goes
// only when it is still a plain file (not a link) under its name, the name
// has an import copy's form ("Import_..." in a folder "Audio Files" that
// stays inside its session folder), and no song file beside that folder
// names it in any of its states or node names. The songs are the "*.vns"
// files there (every save writes one, and only a song in that folder names
// the files of its "Audio Files"), each read whole within the bound of a song
// file, as they stand on the disk whichever save wrote them: a kill between a
// save's rename and anything after it costs no saved file. Where that cannot
// be told (a song that cannot be read, more songs than are read) the copy
// stays, and so does its note, for the next start. Nothing else is touched:
// not what the user put in the folder, not a file a saved song names.
//
// GUI thread.

#include <QSet>
#include <QString>

#include <vector>

class UnsavedImports
{
public:
    UnsavedImports() = default;
    UnsavedImports(const UnsavedImports&) = delete;
    UnsavedImports& operator=(const UnsavedImports&) = delete;

    /// Notes `copy` (an absolute path) as one of this run's, before a byte
    /// of it is written.
    void add(const QString& copy);
    /// `copy` was not made after all (its import failed or stopped, and
    /// nothing stands under its name): its note goes.
    void forget(const QString& copy);
    /// The end of the run: every copy added goes under the rule above, but
    /// those in `keep` (absolute paths), which stay, their notes gone.
    void settle(const QSet<QString>& keep = QSet<QString>());

    /// The next start: settles the copies the notes of the journal name
    /// (a run that did not end left them) and removes their notes; the
    /// number of copies removed.
    static int removeLeftovers();

    /// How many song files beside one "Audio Files" are read at most; with
    /// more, none of its copies goes.
    static constexpr int kMostSongs = 64;

private:
    struct Copy
    {
        QString path;
        /// Its note; empty when the journal took none.
        QString note;
    };
    std::vector<Copy> m_copies;
};
