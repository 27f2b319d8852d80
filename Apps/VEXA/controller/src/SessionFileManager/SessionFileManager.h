#pragma once
// The node "/Client/SessionFileManager": the media files of the open
// session and the registry of its audio sources.
//
// Media: recordings, imports and stretched copies live in the session
// folder's "Audio Files", exported clips in its "Exported Clips". While the
// session is unsaved that folder is the program's cache folder; when the
// session controller moves the session ("/Client/Session/CurrentSessionFolder")
// the registered files follow on the file operation thread: copied from
// the old folder into the new one, unless the new one is the old folder
// renamed (a new package named once it is whole), where they are already.
// "Jobs" lists those transfers, "Busy"
// counts them (from the moment they are asked for) and the running imports,
// "MoveProgress" shows the thread's progress. The files of one change go
// together: out of the cache only once every one of them is whole in the
// package; when one fails, every source stays, and the change back to the
// folder they came from (a save undone) transfers nothing. "StopTransfers"
// stops the batch under way (a quit while a save waits for it): the file
// being copied is abandoned, its work file removed, and the batch ends as a
// failed one does, every job marked cancelled. Package folders
// come from others: a link inside one never takes a read or a write
// outside it (SessionAudioFiles::pathInside). An import
// ("ImportAudioFile", a path the user picked) writes a 32-bit float WAV
// copy "Import_<name>" into "Audio Files", makes its audio source and asks
// the arranger for a clip. A file whose header sizes were left as
// placeholders is read to its end; one that cannot be read, holds no audio,
// ends before the audio its header announces, whose copy would pass the
// 4 GiB one WAV file holds (told before anything is copied), or whose copy
// cannot be written (the writer's own words, naming the copy) is not
// imported, and the user is told which file and why (a
// message through the session's dialogs, once the import has returned). The
// copy runs on a thread of its own (ImportCopy) while the GUI thread runs its
// events in a loop of its own, showing "ImportProgress" every 200 ms at
// most. It stops, leaving the song and its folder as they were (no file,
// source or clip), at "StopImport" (the window's close, a quit signal) and
// when the application quits, which ends that loop; an import asked for
// while a copy runs is refused with its words. At the end of the run the
// cache's "Audio Files" is emptied, except the sources of transfers that
// never completed; exported clips stay (they are the user's files). The
// copies the run's imports made go then too wherever they lie, unless a
// saved song names them; a run killed leaves notes of them for the next
// start (UnsavedImports.h).
//
// Registry: the child "Audio" holds one AudioSourceController per audio
// file; its child list is undoable, and AudioSourceFactory turns names that
// come and go there (a loaded session, undo, redo) into sources. Clips count
// as users of a source (audioSource / releaseAudioSource); the last user
// gone, the source goes.
//
// Threads: GUI thread; the file operation thread reports by queued signals,
// and the import's copy wakes the loop that waits for it (ImportCopy.h).

#include "AudioPlayback/SessionAudioFiles.h"
#include "SessionFileManager/ImportCopy.h"
#include "SessionFileManager/UnsavedImports.h"
#include "Tasks/TimeStretchTask.h"

#include "StateMap/StateNode.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

class AudioSourceController;
class SessionDialogs;
class AudioSourceFactory;
class FileOperationThread;
class StretchableAudioSource;
class TaskManagerController;
class UndoManager;
class qelFileFormats;
class qelAudioFormatReader;
class qelAudioFormatWriter;

class SessionFileManager : public QObject, public StateNode, public SessionAudioFiles
{
    Q_OBJECT
public:
    SessionFileManager(qelFileFormats* formats, qel::INode* parent, const std::string& name, StateMap* map,
                       TaskManagerController* taskManager, UndoManager* undoManager);
    ~SessionFileManager() override;

    // -- Folders and files --------------------------------------------------------
    /// "/Client/Session/CurrentSessionFolder", or the cache folder when that
    /// is empty (`temporary` then true).
    QString sessionFolder(bool* temporary = nullptr) const override;
    /// The program's cache folder: the folder of an unsaved session.
    static QString cacheFolder();
    /// Adds `path` (relative to the session folder) to "RegisteredFiles"
    /// unless it is there.
    void registerFile(const QString& path);
    void unregisterFile(const QString& path);
    /// Deletes the plain files of `folder`, except those in `keep`
    /// (absolute paths).
    static void cleanupFolder(const QString& folder, const QSet<QString>& keep = QSet<QString>());
    /// Allows one import of `path`: the program's own dialogs and drops call
    /// it for what the user picked; "ImportAudioFile" refuses other paths.
    void permitImport(const QString& path);
    /// Where an import that fails tells the user (null: the log only).
    void setDialogs(SessionDialogs* dialogs) { m_dialogs = dialogs; }
    /// Idle tick: relays the file operation thread's progress.
    void idle();
    /// True while a finished import makes its audio source and asks the
    /// arranger for its clip (the audio clip controllers read it).
    bool isImporting() const { return m_importing; }
    /// Stops the copy of the import under way (see above); the import
    /// returns once its worker has ended. False when no copy runs.
    bool stopImport();
    /// An import's copy runs.
    bool isCopying() const { return m_copy != nullptr; }
    /// Stops the transfers of the batch under way (see above); the batch
    /// ends once the file thread has reported each job. False when none is
    /// under way.
    bool stopTransfers();
    /// Tests only: the thread the copies and moves run on (its pause
    /// points).
    FileOperationThread* fileThread() const { return m_fileThread.get(); }

    // -- Audio sources ----------------------------------------------------------
    /// A new source under "Audio" named `name`.
    AudioSourceController* createNamedAudioSource(const QString& name);
    /// A new source named by a new braced UUID (a recording's).
    AudioSourceController* createAudioSource();
    /// The playback source of `id`, counting one more user; null for an
    /// unknown id.
    StretchableAudioSource* audioSource(const QString& id);
    /// One user of `id` fewer; a source without users is removed.
    void releaseAudioSource(const QString& id);
    /// Takes `source` out of the registry (and, unless it has left already,
    /// out of the "Audio" child list).
    void removeAudioSource(AudioSourceController* source, bool alreadyRemovedFromChildList);
    /// Some source's file could not be opened.
    bool hasMissingAudioFiles() const;
    /// The "FileName" of every source whose file could not be opened, in
    /// the sources' order.
    QStringList missingAudioFiles() const;
    /// The name a copy of the file `name` takes in `folder`:
    /// "<prefix>_<name>", else "<prefix>_(n)_<name>" with the first n whose
    /// name is free, `name` cut short where the whole would pass the file
    /// system's limit. Both texts are taken as they are.
    static QString uniqueName(const QString& folder, const QString& prefix, const QString& name);
    /// "Audio Files/<ratio>_<fileName>" when that file exists, else empty.
    QString stretchedFilePath(const QString& fileName, double ratio) const;
    /// Starts a stretch of "Audio Files/<fileName>" at `ratio` into a new
    /// "<ratio>_[(n)_]<fileName>". Null, and nothing written, when the copy
    /// would not fit (whyStretchedCopyDoesNotFit, against the free space of
    /// its folder less what the copies under way will still write): the
    /// refusal (qel::refuse) names the file and says why.
    qel::refptr<TimeStretchTask> createTimeStretchTask(const QString& fileName, double ratio,
                                                       Task::Observer* observer);
    /// The client root's "Conductor".
    qel::INode* conductor() const;
    StateNode* audioNode() const { return m_audioNode.get(); }
    /// The registered sources, in creation order.
    std::vector<AudioSourceController*> audioSources() const;

    // -- StateNode ----------------------------------------------------------------
    /// Never remove "Audio".
    bool removeChildNode(qel::INode* child) override;
    size_t removeChildNodes(const std::vector<qel::INode*>& gone) override;
    /// Empties "RegisteredFiles" and "Jobs", then resets the children.
    void reset() override;
    void stateChanged(Property* property) override;

public slots:
    void onImportAudioFile();
    /// Imports the files the user picked, in turn, each through the arranger
    /// (which places its clip); a stop during one (the window's close, a
    /// quit) ends the rest of the pick too.
    void importPicked(const QStringList& paths);
    void jobAdded(QString description);
    void jobCanceled(QString description);
    void jobFinished(QString description);
    /// `why`, when known, follows the job's line in "Jobs".
    void jobFailed(QString description, QString why = QString());
    void fileOperationProgress(float progress);

private:
    void sessionFolderChanged();
    void importAudioFile(const QString& path);
    /// Runs the import's copy (ImportCopy) while the GUI thread runs its
    /// events, until it ends or stops; a failed write's words go to
    /// `writeError`.
    ImportCopy::Outcome copyForImport(const qel::refptr<qelAudioFormatReader>& reader,
                                      const qel::refptr<qelAudioFormatWriter>& writer, const QString& destination,
                                      qint64 samples, QString* writeError);
    /// Logs that `path` was not imported and why, and tells the user.
    void refuseImport(const QString& path, const QString& why);
    void addToBusy(int delta);
    void markJob(const QString& description, const QString& prefix, const QString& why = QString());
    /// One transfer of the batch ended.
    void transferEnded(bool failed);
    /// Moves the file `path` aside for the batch under a free name beside it;
    /// false when it cannot be moved (it is then left where it is).
    bool setAsideForBatch(const QString& path);
    /// The bytes the stretched copies under way will still write; forgets
    /// those that ended.
    qint64 stretchBytesToCome();

    TaskManagerController* m_taskManager;
    UndoManager* m_undoManager;
    std::unique_ptr<FileOperationThread> m_fileThread;
    float m_lastProgress = 0.0f;
    QString m_previousFolder;
    bool m_temporary = true;
    bool m_importing = false;
    /// The copy under way, while copyForImport runs.
    ImportCopy* m_copy = nullptr;
    /// The last import was stopped.
    bool m_importStopped = false;
    /// The copies the run's imports made, settled at its end.
    UnsavedImports m_unsavedImports;
    QSet<QString> m_permittedImports;
    SessionDialogs* m_dialogs = nullptr;
    /// The transfers of the last change of the session folder.
    struct TransferBatch
    {
        QString from;
        bool fromCache = false;
        /// Absolute paths of the files being copied.
        QStringList sources;
        int pending = 0;
        bool failed = false;
        /// Files of the target folder that copies of the batch replace: each
        /// is set aside under another name in its folder until the batch is
        /// whole (then removed), or put back when it fails.
        struct SetAside
        {
            QString path;
            QString keptAs;
        };
        std::vector<SetAside> setAside;
        /// Copies to names the target folder did not hold: removed when
        /// the batch fails.
        QStringList added;
    };
    TransferBatch m_batch;
    /// Transfers asked of the file thread that it has not yet reported
    /// added: already counted in "Busy".
    int m_requestedTransfers = 0;
    /// The folder a failed batch came from, until the next folder change.
    QString m_failedFrom;
    /// The session folder's device and inode (zeros for the cache): a
    /// change to the same folder under another name copies nothing.
    std::pair<quint64, quint64> m_folderIdentity;
    /// Cache files whose transfers did not all complete: kept at exit.
    QSet<QString> m_keepAtExit;
    /// The stretched copies started, with the bytes each was let through for.
    struct StretchCopy
    {
        qel::weakptr<TimeStretchTask> task;
        QString path;
        qint64 bytes = 0;
    };
    std::vector<StretchCopy> m_stretchCopies;

    qel::refptr<Property> m_registeredFiles;
    qel::refptr<Property> m_audioFileFolderPath;
    qel::refptr<Property> m_bounceFileFolderPath;
    qel::refptr<Property> m_jobs;
    qel::refptr<Property> m_importAudioFile;
    qel::refptr<Property> m_importProgress;
    qel::refptr<Property> m_audioFileImported;
    qel::refptr<Property> m_stopImport;
    qel::refptr<Property> m_stopTransfers;
    qel::refptr<Property> m_busy;
    qel::refptr<Property> m_moveProgress;
    qel::refptr<Property> m_currentSessionFolder;

    std::unique_ptr<StateNode> m_audioNode;
    qel::refptr<AudioSourceFactory> m_factory;
    std::vector<qel::refptr<AudioSourceController>> m_sources;
};
