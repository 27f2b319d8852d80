#pragma once
// "/Client/Session" (QML "sessionController"): creates, opens, saves and
// closes sessions, keeps the recent-session list in the settings, lists the
// demo sessions of the content, asks before unsaved changes are lost,
// decides whether the program may quit, and publishes Busy and a progress
// value while a session is written or read.
//
// A session is a StateXML file ("rev" 1.4.1.0) of "/Client/" whose name
// ends in ".vns", normally in a package folder "<base name>.vnsp" (or
// ".vnsp_1", ".vnsp_2", ... when that name is taken) that also holds the
// session's media folders. A package opens by its folder or by its file;
// earlier versions named the file without the ending, and such packages
// open too. The start-up state of the client subtree is kept in memory once
// and recalled before every new session, open and demo load.
//
// The session is modified while the undo manager says so: an edit since the
// last save or open, or a mix (faders, pans, mutes, solos, sends) that moved
// since then. Opening, playing, scrolling and picking clips change nothing.
//
// Guards: while Busy is on, or a save, a load or a close runs, every entry
// point (dialogs, recent entries, requests, another instance's path) is
// refused. Reads and writes run on the GUI thread and let the event loop run
// between their steps (a save's steps are the entries it writes; then its
// bytes go to the disk on a thread of their own while the loop runs): at the
// first step, then at the first step once
// kEventsEveryMs, or as long as the events took when they took longer (a frame
// drawn on a busy machine; at most kMostWorkMs), have passed since they last
// ran (a session of 100,000 clips is as many steps; a pass of the event loop
// after each one let the program's idle pass take over the read whenever a pass
// took longer than its tick). The user's input runs in those passes too, never
// later: while the progress dialog shows (showProgressDialog, from the start of
// a close, read or write to its end, and while a save waits for the media) the
// window refuses it, the dialog over it saying why, and the menus' entries are
// off while Busy is on but for the quit, which stops an open or a close and is
// put off until a save is over (closeWanted); what the guards refuse is
// refused then, not done once the work is over. The progress goes in stages,
// each a part of the bar with a text of its own naming the song (closing it;
// reading its file, making its nodes, telling its states; writing it; copying
// its media), and is published at most every kPublishEveryMs: each
// publication repaints the window. A close followed by an open (File > Open, a
// recent session, a demo, another instance's path) is one operation under one
// dialog, the close its first stage. Closing the window while a song opens or
// closes stops that, as a quit signal does (stopOpening). A quit signal stops
// a save too, at its next step: what the save would replace stays as it was
// and no work file is left (a save near the size bound takes longer than a
// logout waits, and a signal asks nothing); the song stays modified. Once the
// file is written and its media are being copied, a quit (a signal, or the
// window closed) stops the copies, and the save fails as one whose copy
// failed: the song stays where it was, modified, and nothing of the new place
// is left.
//
// Failures never cost the user a file: a session is written through a
// temporary file that replaces the old one only once complete; a failed
// write leaves the undo stack dirty, says why (the folder is missing, no
// permission, the disk is full, the name is too long), and makes the prompts
// answer "cancel". Save As proposes only a folder the user may write into,
// never the program's content or a demo's copy. A save into a new folder
// waits for the session's media to be copied there; one that cannot be is a
// failed save too, and the session stays where it was. A new package
// appears under its name only whole: it is filled under a hidden work name
// beside it (qel::NewFolder), the song written and the media copied there,
// and takes its name once every file in it is on the disk; a save cut short
// leaves only the work folder, which the next start removes, and a later
// Save As under the same name gets that name. A file that cannot be read,
// is newer than this program, cannot be restored or names an instrument
// type no plug-in offers leaves an untitled session in its start-up state.
//
// GUI thread only.

#include "Session/SessionDialogs.h"
#include "Session/SessionRequest.h"

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QDomDocument>
#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace qel {
class NewFolder;
}
class QCloseEvent;
class QTemporaryDir;
class UndoManager;
class WritableLocations;
class qelHost;

class SessionController : public QObject, public StateNode, public virtual qel::refcounted
{
    Q_OBJECT
    Q_PROPERTY(float progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString progressStatus READ progressStatus NOTIFY progressStatusChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool showProgressDialog READ showProgressDialog NOTIFY showProgressDialogChanged)
    Q_PROPERTY(QString sessionFileName READ sessionFileName)
    Q_PROPERTY(bool isLoadingSession READ isLoadingSession NOTIFY isLoadingSessionChanged)
    Q_PROPERTY(bool isClosingSession READ isClosingSession NOTIFY isClosingSessionChanged)
    Q_PROPERTY(bool loaded READ loaded WRITE setLoaded NOTIFY loadedChanged)

public:
    /// The "rev" written into session files; newer files are refused.
    static const char* const kSessionVersion;
    /// Where the demo sessions are listed from.
    static const char* const kDemoFolder;
    /// How long a read or write works between two passes of the event loop
    /// (the program's idle tick is 40 ms).
    static constexpr qint64 kEventsEveryMs = 20;
    /// The longest a read or write works between two passes of the event
    /// loop, however long the last pass took: the window answers within a
    /// second whatever one pass cost.
    static constexpr qint64 kMostWorkMs = 250;
    /// How often at most the progress is published while a read or write
    /// runs: often enough to be seen moving, rarely enough that repainting
    /// the window costs the work little.
    static constexpr qint64 kPublishEveryMs = 200;
    /// The part of the bar the close takes when an open follows it.
    static constexpr float kCloseShare = 0.25f;

    /// What the controller works with besides its node.
    struct Services
    {
        ClientSessionRole* client = nullptr;
        SessionDialogs* dialogs = nullptr;
        /// The session's package folder joins it while a session is titled
        /// (a loose session's folder does not); dialog answers are approved
        /// in it. Required.
        WritableLocations* writableLocations = nullptr;
        /// Milliseconds on a clock that never goes back, which times the
        /// event loop's passes during a read or write; the steady clock when
        /// empty (a test moves one of its own).
        std::function<qint64()> clock;
    };

    /// Builds the node `name` ("Session") under `parent` (the client); `host`
    /// may be null (no audio device to stop around a load).
    SessionController(StateNode* parent, const std::string& name, StateMap* map, UndoManager* undoManager,
                      qelHost* host, const Services& services);
    /// Saves the recent list (with the current session on it).
    ~SessionController() override;

    // -- What other parts call ---------------------------------------------------------

    /// Snapshots the client subtree once (the state New returns to), then
    /// turns Busy off.
    void captureInitialState();
    QStringList recentSessions() const { return m_recent; }
    int maxRecentSessions() const { return m_maxRecent; }
    /// Something a save would write changed since the last save or open.
    bool isModified() const;
    QString sessionFileName() const { return m_sessionFileName; }
    bool isLoadingSession() const { return m_isLoadingSession; }
    bool isClosingSession() const { return m_isClosingSession; }
    bool isSaving() const { return m_saving; }
    bool isDemoCopy() const { return m_demoCopy; }
    bool includeAudioFiles() const { return m_includeAudioFiles; }
    QDir dialogFolder() const { return m_dialogFolder; }
    bool loaded() const { return m_loaded; }
    void setLoaded(bool loaded);

    // -- Session files --------------------------------------------------------------------

    /// Saves under `path` (given the session ending: withSessionEnding):
    /// into a new package when no file is there (and it is not the current
    /// session's), else in place. False when nothing was written.
    bool saveSession(const QString& path);
    /// Opens a session file, or a package by its folder (sessionFileToOpen).
    /// A path that names no session that can be read is refused with a
    /// message, and the current session stays.
    void openSession(const QString& path);
    /// unopenableSessionPath, or that a session operation or a transfer of
    /// the session's media runs now; empty when a hand-over would open.
    QString handOverRefusal(const QString& path) const;
    /// The demo sessions' folder (tests list their own).
    void setDemoFolder(const QString& folder);

    // -- Path helpers -----------------------------------------------------------------

    /// `name` with the session file's ending: ".vns" added when the file
    /// name lacks it (in any case), a package's ".vnsp" turned into it.
    static QString withSessionEnding(const QString& name);
    /// The session file of the package `folder`: its one ".vns" file, else
    /// its one file named like the package (as earlier versions saved it).
    /// Empty, with the reason in `problem`, when there is none or more.
    static QString sessionFileInPackage(const QString& folder, QString* problem);
    /// The session file `path` names, for a package folder its session
    /// file; empty, with the reason in `problem`, when there is none or it
    /// cannot be read.
    static QString sessionFileToOpen(const QString& path, QString* problem);
    /// Where the open and save dialogs start until a session is opened or
    /// saved in a folder of the user's.
    static QString userSessionsFolder();
    /// The file's folder name ends in ".vnsp" (case-sensitive).
    static bool isInsideSessionPackage(const QString& filePath);
    /// The folder's name is that of a package saveSession makes: "<base>.vnsp"
    /// or "<base>.vnsp_<n>" (case-sensitive).
    static bool isPackageFolder(const QString& folder);
    /// Every ".vns" (any case) below `folder`, depth first, as absolute paths.
    static QStringList findSessionFiles(const QString& folder);
    /// The package folder a new session `fileName` gets inside `folder`:
    /// "<base>.vnsp", else the first free "<base>.vnsp_<n>".
    static QString packageFolderFor(const QString& folder, const QString& fileName);
    /// Copies `source` to `target` (removed first); false on the first
    /// failure.
    static bool cpDir(const QString& source, const QString& target);
    static bool removeDir(const QString& folder);

    // -- Observed states ----------------------------------------------------------------

    void stateChanged(Property* property) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    float progress() const { return m_progress; }
    QString progressStatus() const { return m_progressStatus; }
    bool busy() const { return m_busy; }
    bool showProgressDialog() const { return m_showProgressDialog; }

signals:
    void newSessionPressed();
    void openSessionPressed();
    void saveSessionPressed();
    void saveSessionAsPressed();
    void recentSessionPressed(int index);
    void sessionFileNameChanged(QString fileName);
    void sessionBecameClean(bool clean);
    void isLoadingSessionChanged(bool loading);
    void isClosingSessionChanged(bool closing);
    void sessionWillBeSaved();
    void sessionWillBeReset();
    void progressChanged();
    void progressStatusChanged();
    void busyChanged();
    void showProgressDialogChanged();
    void loadedChanged();
    /// A close of the window that was put off (onAppIsAboutToClose) until
    /// an import had stopped or a save was over: the window closes now
    /// (queued after the save).
    void closeWanted();

public slots:
    void onNewSession();
    void onOpenSession();
    bool onSaveSession();
    bool onSaveSessionAs();
    void onCloseSession();
    void onRecentSessionPressed(int index);
    void onUndoManagerCleanChanged(bool clean);
    /// Ignores `event` when the program must not quit yet. An import under
    /// way is stopped ("StopImport") and the close ignored until it has
    /// ended: closeWanted then asks for it again.
    void onAppIsAboutToClose(QCloseEvent* event);
    /// A bounce or an export that runs ends, by its own abort (which
    /// deletes and tells the file it cut short), before the program quits:
    /// for the window's close above and a quit that asks nothing (a quit
    /// signal). Waits for its end for some seconds at most, letting events
    /// run; false when it still runs then.
    bool endExport();
    /// Another instance's path, a file-open event or the command line.
    void instanceWantsToLoadASession(QString fileName, SessionSource source = SessionSource::AnotherInstance);
    /// The program is quitting (a quit signal): an open or a close under way
    /// stops at its next step, leaving the session half read or half closed
    /// and telling nobody anything but the log; a save under way stops as
    /// well, leaving the file as it was, and an import leaving nothing of it;
    /// no session operation starts from now on. Nothing but the program's end
    /// may follow.
    void stopOpening();

private:
    class SessionProgressHandler;
    /// Sets a loading or closing flag for its scope, however the scope is
    /// left. Both SessionController.cpp and SessionFiles.cpp use it.
    class FlagScope
    {
    public:
        FlagScope(SessionController* controller, void (SessionController::*set)(bool))
            : m_controller(controller), m_set(set)
        {
            (m_controller->*m_set)(true);
        }
        ~FlagScope() { (m_controller->*m_set)(false); }
        FlagScope(const FlagScope&) = delete;
        FlagScope& operator=(const FlagScope&) = delete;

    private:
        SessionController* const m_controller;
        void (SessionController::*const m_set)(bool);
    };
    /// A save runs for its scope (saveSession, and the write of a Save
    /// request, which may run inside it); once the outermost is left, a
    /// close that came meanwhile is made again (closeWanted).
    class SaveScope
    {
    public:
        explicit SaveScope(SessionController* controller);
        ~SaveScope();
        SaveScope(const SaveScope&) = delete;
        SaveScope& operator=(const SaveScope&) = delete;

    private:
        SessionController* const m_controller;
        const bool m_outermost;
    };
    /// Why the last read was not accepted (Stopped: by stopOpening).
    enum class ReadFailure { None, Unreadable, Newer, NotRestored, NoPlugin, Stopped };

    void createStates();
    /// The client, this node's parent.
    StateNode* clientNode() const { return m_clientNode; }
    /// Busy, a save, a load or a close runs: nothing new may start.
    bool isOccupied() const;
    /// "/Client/SessionFileManager/Busy" is not 0.
    bool isMediaBusy() const;
    /// "ImportProgress" when it shows an import's copy under way (above 0,
    /// below 1), else null.
    qel::refptr<Property> importUnderWay() const;
    /// A close waits for the import it stopped: asks for it again once the
    /// import has ended.
    void importProgressChanged();
    /// isOccupied or isMediaBusy, logged with `what` when it refuses.
    bool refuses(const char* what) const;
    bool askToSaveChanges();
    /// A name for Save As from the user, with the session ending.
    QString askForSessionFileName(const QString& title);
    /// A folder sessions may be saved into: the user's, not content nor a
    /// demo's copy, and one the user may write.
    bool isUserFolder(const QString& folder) const;
    /// Load written from outside (the home page's demo, a script): opens
    /// that session as the user's open would, after the prompt.
    void openRequested(const QString& path);
    /// Tells the window the session became modified or clean again.
    void onModifiedChanged(bool modified);
    /// Closes the session under the progress dialog of `handler`, whose
    /// stage it is, named after the song; with `recall` the arranger takes
    /// the song's clips down a piece at a time, the event loop running
    /// between the pieces, and the start-up state comes back
    /// (recallInitialState). False when the program quits
    /// meanwhile (stopOpening): the close stops at its next step, and
    /// nothing but the program's end may follow.
    bool closeSession(bool recall, SessionProgressHandler* handler);
    /// What the progress dialog says while the session `path` (empty:
    /// untitled) closes.
    static QString closingText(const QString& path);
    /// False with the reason in m_writeError (none when a quit stopped it);
    /// m_changedWhileWritten says whether the song changed meanwhile.
    bool writeSessionFile(const QString& path, SessionProgressHandler* handler);
    /// Shows that the session could not be saved to `path`, and why.
    void tellSaveFailed(const QString& path, const QString& reason);
    /// Why `target` (a file, or a folder to make) could not be written, in
    /// the user's words; `bytes` is about what it would have held. Asked
    /// only after a write failed: the folder is tried with a file of its
    /// own.
    static QString whyNotWritten(const QString& target, qint64 bytes);
    /// Gives the package a Save As filled (whole, its media copied) its
    /// name in `parent`, the session following it there: the first free
    /// one for `fileName` (packageFolderFor). One that cannot be named is
    /// kept whole where it is, and the user told.
    void namePackage(qel::NewFolder* package, const QString& parent, const QString& fileName);
    /// Lets the event loop run until the media transfers end, the
    /// progress dialog showing how far they are; the job lines of those that
    /// failed or were stopped. `file` is the session saved. A quit meanwhile
    /// (m_quitting, m_closeAfterSave) stops them; `stopped` then says so.
    QStringList waitForMediaTransfers(const QString& file, bool* stopped);
    void doOpenSession(const QString& path, SessionProgressHandler* handler);
    /// The stages of an open, as the progress dialog names them.
    enum class OpenStage { Reading, Making, Telling };
    /// What the progress dialog says while `stage` of the open of `path`
    /// runs.
    static QString openingText(const QString& path, OpenStage stage);
    void loadRequested(const QString& path);
    void saveRequested(const QString& path);
    void loadDemoSession(const QString& path);
    /// The start-up state restored, its steps told to `handler`, the restore
    /// and the refresh after it; false when the handler stopped it. With `nodesAt` from 0 to 1, the handler's stage ends
    /// there once the nodes are made, and the refresh fills the rest of its
    /// bar; below 0 the stage under way takes both.
    bool recallInitialState(SessionProgressHandler* handler, float nodesAt = -1.0f);
    void setSessionFileName(const QString& name);
    /// The folder CurrentSessionFolder shows for a session file ("" for none).
    static QString folderOf(const QString& sessionFile);
    /// The names of the folders in `folder`.
    static QStringList subfolders(const QString& folder);
    /// Removes the empty folders in `folder` that are not in `before`.
    static void removeFoldersMadeSince(const QString& folder, const QStringList& before);
    /// `folder` becomes the one writable session folder, when it is a package.
    void grantSessionFolder(const QString& folder);
    void updateDialogFolder(const QString& filePath);
    void readRecentSessions();
    void writeRecentSessions();
    void addRecentSession(const QString& path);
    void removeRecentSession(const QString& path);
    void publishRecentSessions();
    void fillDemoSessions();

    void setBusyState(bool on);
    bool busyState() const;
    void setProgress(float progress, const QString& status);
    void setShowProgressDialog(bool show);
    void setLoadingSession(bool loading);
    void setClosingSession(bool closing);
    /// Lets the event loop run, the user's input with it.
    static void letEventsRun();
    /// Services::clock, else the steady clock (ms).
    qint64 clockMs() const;

    // The members in the order the session model lists them.
    UndoManager* const m_undoManager;
    qelHost* const m_host;
    QStringList m_recent;
    const int m_maxRecent = 10;
    bool m_includeAudioFiles = true;
    QString m_sessionFileName;
    bool m_isLoadingSession = false;
    /// stopOpening was called: the program is quitting.
    bool m_quitting = false;
    /// "ImportProgress" while a close waits for the import it stopped.
    qel::refptr<Property> m_closeAfterImport;
    /// The close is asked for again once the events run.
    bool m_closeAsked = false;
    bool m_saving = false;
    /// A close of the window came during the save that runs.
    bool m_closeAfterSave = false;
    /// Stops the write of a save's bytes to the disk, while one runs: a quit
    /// reaches the thread that writes at once, not after the next pass.
    std::function<void()> m_stopDiskWrite;
    bool m_isClosingSession = false;
    QString m_initialState;
    /// m_initialState parsed, on the first recall: every open recalls it.
    QDomDocument m_initialDocument;
    bool m_demoCopy = false;
    QDir m_dialogFolder;
    QString m_progressStatus;
    float m_progress = 0.0f;
    bool m_busy = false;
    bool m_loaded = false;
    bool m_showProgressDialog = false;

    const Services m_services;
    StateNode* const m_clientNode;
    QString m_demoFolder;
    /// Demo copies of this run; made on the first demo load, removed with
    /// the controller.
    std::unique_ptr<QTemporaryDir> m_demoCopies;
    /// The session folder this controller added to the writable locations.
    QString m_writableSessionFolder;
    /// The work folder of the package a Save As fills, while it runs: the
    /// session's folder meanwhile, granted as a package's is.
    QString m_packageAtWork;
    /// The progress of the close an open follows: the open goes on under
    /// it, as one operation.
    SessionProgressHandler* m_closedUnder = nullptr;
    ReadFailure m_readFailure = ReadFailure::None;
    /// Why the last file could not be parsed (empty when it could).
    QString m_readError;
    /// The DSP types of the last read that no plug-in offers.
    QStringList m_typesWithoutPlugin;
    /// The last write failed (the Save request's answer).
    bool m_writeFailed = false;
    /// Why the last write failed, in the user's words.
    QString m_writeError;
    /// The song changed while the last write let the events run: the file
    /// may not hold what stands now.
    bool m_changedWhileWritten = false;
    /// A Save As that made a package tells a failed write itself, once the
    /// package is gone again: here is what the Save request held back.
    bool m_holdSaveFailure = false;
    QString m_heldSaveFailure;

    qel::refptr<Property> m_load;
    qel::refptr<Property> m_loadDemoSession;
    qel::refptr<Property> m_save;
    qel::refptr<Property> m_currentSessionFolder;
    qel::refptr<Property> m_saveSession;
    qel::refptr<Property> m_busyState;
    qel::refptr<Property> m_requestSessionSaving;
    qel::refptr<Property> m_recentSessions;
    qel::refptr<Property> m_demoSessions;
};
