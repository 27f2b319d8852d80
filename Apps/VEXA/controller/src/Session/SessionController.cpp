#include "Session/SessionController.h"
#include "Session/SessionProgressHandler.h"
#include "Session/SessionStates.h"

#include "Arranger/SongArrangerController.h"
#include "Files/WritableLocations.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelBase/BoundedFile.h"
#include "qelHost/qelHost.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <chrono>

namespace {

const char* const kTitle = "Qel Sound Labs Varnel";
const char* const kFilter = "Qel Sound Labs Varnel (*.vns)";
const char* const kSaveFilter = "Qel Sound Labs Varnel (*.vns *.vnsp)";
// How often, and how long each time, the quit check waits for the clips to
// stop: about ten seconds in all.
constexpr int kStopWaits = 100;
constexpr unsigned long kStopWaitMs = 100;
/// Where a close's bar stands once its clips went, and once the start-up
/// state's nodes are back: the telling of their states fills the rest.
constexpr float kClipsTakenDownAt = 0.5f;
constexpr float kInitialNodesAt = 0.7f;

} // namespace

const char* const SessionController::kSessionVersion = "1.4.1.0";
const char* const SessionController::kDemoFolder = "vfs://DemoSongs";

// -- Progress and flags --------------------------------------------------------------

QString SessionController::openingText(const QString& path, OpenStage stage)
{
    const QString name = QFileInfo(path).fileName();
    switch (stage) {
    case OpenStage::Reading:
        return tr("Opening %1: reading the file").arg(name);
    case OpenStage::Making:
        return tr("Opening %1: making its instruments and clips").arg(name);
    case OpenStage::Telling:
        return tr("Opening %1: setting up its instruments and clips").arg(name);
    }
    return name;
}

QString SessionController::closingText(const QString& path)
{
    return path.isEmpty() ? tr("Closing the session") : tr("Closing %1").arg(QFileInfo(path).fileName());
}

void SessionController::letEventsRun()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

qint64 SessionController::clockMs() const
{
    if (m_services.clock)
        return m_services.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// -- Construction ----------------------------------------------------------------------

SessionController::SessionController(StateNode* parent, const std::string& name, StateMap* map,
                                     UndoManager* undoManager, qelHost* host, const Services& services)
    : QObject(nullptr), StateNode(parent, name, map, true), m_undoManager(undoManager), m_host(host),
      m_dialogFolder(userSessionsFolder()), m_services(services),
      m_clientNode(parent), m_demoFolder(QString::fromLatin1(kDemoFolder))
{
    // A file without this node (an older or hand-made one) leaves it in the
    // client all the same.
    setFixed(true);
    connect(this, &SessionController::newSessionPressed, this, &SessionController::onNewSession);
    connect(this, &SessionController::openSessionPressed, this, &SessionController::onOpenSession);
    connect(this, &SessionController::saveSessionPressed, this, &SessionController::onSaveSession);
    connect(this, &SessionController::saveSessionAsPressed, this, &SessionController::onSaveSessionAs);
    connect(this, &SessionController::recentSessionPressed, this, &SessionController::onRecentSessionPressed);
    if (m_undoManager) {
        connect(this, &SessionController::isLoadingSessionChanged, m_undoManager,
                &UndoManager::onLoadingSessionChanged);
        connect(this, &SessionController::isClosingSessionChanged, m_undoManager,
                &UndoManager::onClosingSessionChanged);
        connect(m_undoManager, &UndoManager::cleanChanged, this, &SessionController::onUndoManagerCleanChanged);
        connect(m_undoManager, &UndoManager::modifiedChanged, this, &SessionController::onModifiedChanged);
    }
    // Another instance's path reaches instanceWantsToLoadASession through
    // the client, which the program connects.
    createStates();
    readRecentSessions();
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(this);
    fillDemoSessions();
}

void SessionController::createStates()
{
    m_load = addState("Load", StringTranslator::createInitialState("", false), Observe);
    m_loadDemoSession = addState("LoadDemoSession", StringTranslator::createInitialState("", false), Observe);
    m_save = addState("Save", StringTranslator::createInitialState("", true), Observe);
    m_currentSessionFolder = addState("CurrentSessionFolder", StringTranslator::createInitialState("", false), 0);
    m_saveSession = addState("SaveSession", ActionTriggerTranslator::createInitialState(false, false, "", ""), Observe);
    // On from here until start-up is complete (captureInitialState).
    m_busyState = addState("Busy", TwoStateTranslator::createInitialState(true, false, "Off", "On"), Observe);
    m_requestSessionSaving = addState("RequestSessionSaving",
                                      ActionTriggerTranslator::createInitialState(false, false, "Off", "On"), Observe);
    m_recentSessions = addState("RecentSessions", StringListTranslator::createInitialState(-1, -1, {}), Observe);
    m_demoSessions = addState("DemoSessions", StringListTranslator::createInitialState(-1, -1, {}), 0);
}

SessionController::~SessionController()
{
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
    if (m_closeAfterImport)
        m_closeAfterImport->removeObserver(this);
    writeRecentSessions();
    if (m_services.writableLocations && !m_writableSessionFolder.isEmpty())
        m_services.writableLocations->removeFolder(m_writableSessionFolder);
}

// -- Flags ----------------------------------------------------------------------------------

bool SessionController::isModified() const
{
    return m_undoManager && m_undoManager->isModified();
}

void SessionController::onModifiedChanged(bool modified)
{
    emit sessionBecameClean(!modified);
}

bool SessionController::isOccupied() const
{
    return busyState() || m_busy || m_saving || m_isLoadingSession || m_isClosingSession;
}

bool SessionController::isMediaBusy() const
{
    // An import or a transfer of the session's media runs: another session
    // now would take its files into the wrong folder.
    qel::refptr<Property> media = sessionstates::existing(stateMap(), "/Client/SessionFileManager/Busy");
    const IntegerTranslator* busy = sessionstates::integerOf(media.get());
    return busy && const_cast<IntegerTranslator*>(busy)->value() != 0;
}

bool SessionController::refuses(const char* what) const
{
    if (m_quitting) {
        qDebug("Session: %s refused while the program quits", what);
        return true;
    }
    if (isOccupied()) {
        qDebug("Session: %s refused while a session operation runs", what);
        return true;
    }
    if (isMediaBusy()) {
        qDebug("Session: %s refused while the session's media are imported or transferred", what);
        return true;
    }
    return false;
}

bool SessionController::busyState() const
{
    return controllers::isOn(m_busyState.get());
}

void SessionController::setBusyState(bool on)
{
    controllers::setOn(m_busyState.get(), on);
}

void SessionController::setProgress(float progress, const QString& status)
{
    m_progress = progress;
    m_progressStatus = status;
    emit progressChanged();
    emit progressStatusChanged();
}

void SessionController::setShowProgressDialog(bool show)
{
    if (m_showProgressDialog == show)
        return;
    m_showProgressDialog = show;
    emit showProgressDialogChanged();
}

void SessionController::setLoaded(bool loaded)
{
    if (m_loaded == loaded)
        return;
    m_loaded = loaded;
    emit loadedChanged();
}

void SessionController::setLoadingSession(bool loading)
{
    m_isLoadingSession = loading;
    emit isLoadingSessionChanged(loading);
}

void SessionController::setClosingSession(bool closing)
{
    // A close under a dialog of its own says so from the dialog's start.
    if (closing == m_isClosingSession)
        return;
    m_isClosingSession = closing;
    emit isClosingSessionChanged(closing);
}

void SessionController::onUndoManagerCleanChanged(bool) {}

void SessionController::stopOpening()
{
    if (!m_quitting && m_isLoadingSession)
        qInfo("Session: the open under way stops, as the program quits");
    else if (!m_quitting && m_isClosingSession)
        qInfo("Session: the close under way stops, as the program quits");
    m_quitting = true;
    // So do a save's write to the disk, leaving the file as it was, and an
    // import, leaving nothing of it.
    if (m_stopDiskWrite)
        m_stopDiskWrite();
    sessionstates::setOn(stateMap(), "/Client/SessionFileManager/StopImport", true);
}

// -- Requests ----------------------------------------------------------------------------

void SessionController::stateChanged(Property* property)
{
    if (m_closeAfterImport && property == m_closeAfterImport.get()) {
        importProgressChanged();
        return;
    }
    if (property == m_saveSession.get()) {
        if (controllers::isOn(property))
            onSaveSession();
    } else if (property == m_load.get()) {
        if (isRestoring())
            return;
        // openSession reads through Load; anyone else's Load is an open.
        if (m_isLoadingSession)
            loadRequested(controllers::text(property));
        else
            openRequested(controllers::text(property));
    } else if (property == m_loadDemoSession.get()) {
        if (!isRestoring())
            loadDemoSession(controllers::text(property));
    } else if (property == m_save.get()) {
        const QString path = controllers::text(property);
        if (!path.isEmpty())
            saveRequested(path);
    } else if (property == m_busyState.get()) {
        const bool on = controllers::isOn(property);
        const bool changed = m_busy != on;
        // What the user did until now meets the operation that ends: while
        // the window still says it runs, not once it is over.
        if (changed && !on)
            letEventsRun();
        if (changed) {
            m_busy = on;
            emit busyChanged();
        }
        if (!on)
            setShowProgressDialog(false);
        // The window shows the change. Input waits once Busy is off: the
        // operation has steps left (a save marks the song saved, an open
        // clears the undo list), and what the user does now comes after
        // them.
        if (changed && on)
            letEventsRun();
        else if (changed)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (!on)
            setProgress(0.0f, QString());
    } else if (property == m_requestSessionSaving.get()) {
        if (!controllers::isOn(property) || m_isLoadingSession || m_isClosingSession)
            return;
        if (!refuses("RequestSessionSaving")) {
            if (m_sessionFileName.isEmpty())
                onSaveSession();
            else if (isModified())
                askToSaveChanges();
        }
        controllers::setOn(property, false);
    }
}

void SessionController::loadRequested(const QString& path)
{
    if (path.isEmpty())
        return;
    // The open a close began goes on under its dialog, Busy as it is: its
    // own Load alone, written at once; any later one meets Busy.
    SessionProgressHandler* const under = std::exchange(m_closedUnder, nullptr);
    if ((busyState() && !under) || isMediaBusy()) {
        // Left in place, the same path written again later would not be
        // heard.
        qDebug().noquote() << "Session: Load of" << path << "refused while busy";
        controllers::setText(m_load.get(), QString());
        return;
    }
    // Emptied first: the refresh at the end of the read replays every state,
    // and this path must not be heard again then.
    controllers::setText(m_load.get(), QString());
    if (m_host)
        m_host->stopAudio();
    if (under) {
        doOpenSession(path, under);
    } else {
        SessionProgressHandler handler(this, openingText(path, OpenStage::Reading));
        doOpenSession(path, &handler);
    }
    if (m_host)
        m_host->startAudio();
}

void SessionController::openRequested(const QString& path)
{
    if (path.isEmpty())
        return;
    // Emptied first (see loadRequested).
    controllers::setText(m_load.get(), QString());
    // A demo opens as its copy, so that Save never aims at the content.
    const QString cleaned = QDir::cleanPath(path);
    for (const QString& demo : controllers::entries(m_demoSessions.get())) {
        if (QDir::cleanPath(demo) == cleaned) {
            controllers::setText(m_loadDemoSession.get(), demo);
            return;
        }
    }
    if (refuses("Load") || !askToSaveChanges())
        return;
    openSession(path);
}

void SessionController::saveRequested(const QString& requested)
{
    // Save is text any writer of the state tree can set: only the dialogs'
    // answers, the session folder and the user's folders are written.
    WritableLocations* locations = m_services.writableLocations;
    const QString path = withSessionEnding(requested);
    // The user chose the name without its ending: the file beside it is as
    // much theirs.
    if (locations && path != requested && !locations->permits(path) && locations->permits(requested))
        locations->approveFile(QFileInfo(path).absoluteFilePath());
    bool written = false;
    QString reason;
    if (busyState() || m_isLoadingSession || m_isClosingSession) {
        qDebug().noquote() << "Session: Save of" << path << "refused while a session operation runs";
        reason = tr("a session is being opened, saved or closed");
    } else if (!locations || !locations->permits(path)) {
        qWarning().noquote() << "Session not saved:" << path << "lies outside the folders sessions may be saved to";
        if (qel::isContentName(path))
            reason = tr("the program's own content cannot be changed");
        else if (!QFileInfo(QFileInfo(path).absolutePath()).isDir())
            reason = whyNotWritten(path, 0);
        else
            reason = tr("it lies outside the folders sessions may be saved to");
    } else {
        SaveScope scope(this);
        SessionProgressHandler handler(this, tr("Saving %1").arg(QFileInfo(path).fileName()));
        written = writeSessionFile(path, &handler);
        reason = m_writeError;
    }
    m_writeFailed = !written;
    if (written) {
        m_demoCopy = false;
        if (m_undoManager && !m_changedWhileWritten) {
            m_undoManager->setClean();
        } else if (m_undoManager) {
            qInfo().noquote() << "Session: the song changed while it was saved to" << path << "and stays modified";
            m_undoManager->resetClean();
        }
    } else if (m_quitting) {
        // The program ends: nobody is told anything more (the log said it).
    } else if (m_holdSaveFailure) {
        m_heldSaveFailure = reason;
    } else {
        tellSaveFailed(path, reason);
    }
    controllers::setText(m_save.get(), QString());
}

void SessionController::tellSaveFailed(const QString& path, const QString& reason)
{
    if (m_services.dialogs)
        m_services.dialogs->message(tr("Warning"), tr("Could not save the session to %1: %2.").arg(path, reason));
}

// -- The user's actions --------------------------------------------------------------------

bool SessionController::askToSaveChanges()
{
    if (!isModified())
        return true;
    if (!m_services.dialogs)
        return false;
    switch (m_services.dialogs->warning(tr(kTitle), tr("Do you want to save the changes made to the current session?"),
                                        tr("Save"), tr("Don't Save"), tr("Cancel"))) {
    case SessionDialogs::FirstButton:
        return onSaveSession();
    case SessionDialogs::SecondButton:
        return true;
    case SessionDialogs::ThirdButton:
        break;
    }
    return false;
}

void SessionController::onNewSession()
{
    if (refuses("New") || !askToSaveChanges())
        return;
    // Busy from here, the dialog showing the close.
    SessionProgressHandler handler(this, closingText(m_sessionFileName), SessionProgressHandler::First::Close);
    if (!closeSession(true, &handler))
        return;
    if (m_services.client)
        m_services.client->createDefaultInstrument();
    StateMap* map = stateMap();
    map->refreshAll();
    sessionstates::setOn(map, "/Client/GUI/ShowHomeDialog", false);
    sessionstates::setOn(map, "/Client/GUI/ShowAboutDialog", false);
    sessionstates::setInteger(map, "/Client/GUI/ViewSpace", 1);
    sessionstates::setInteger(map, "/Client/GUI/Scripted/SoundComponent", 0);
    if (m_undoManager)
        m_undoManager->clear();
    m_demoCopy = false;
    // Busy going off hides the dialog, once what the user did meanwhile has
    // met it.
    setBusyState(false);
}

bool SessionController::closeSession(bool recall, SessionProgressHandler* handler)
{
    if (!m_sessionFileName.isEmpty())
        addRecentSession(m_sessionFileName);
    // A stage of its own for each part of the close, each counted to its
    // end: counted in one, the clips would fill it and the restore after
    // them would leave the bar standing.
    handler->beginStage(closingText(m_sessionFileName), recall ? kClipsTakenDownAt : 1.0f);
    qDebug().noquote() << "Session closing:" << (m_sessionFileName.isEmpty() ? tr("untitled") : m_sessionFileName);
    emit sessionWillBeReset();
    FlagScope closing(this, &SessionController::setClosingSession);
    if (m_undoManager)
        m_undoManager->clear();
    // The song's clips go first, a piece at a time, each piece one change
    // of the clip list that the views hear, with the events running
    // between the pieces; in the restore they went in one change, and the
    // views took every box down between two passes of the event loop. The
    // edit and selected clip stay until the restore sets them: told of the
    // edit clip moving to the preview meanwhile, the MIDI mapper would
    // learn its sets in another order than the start-up state's.
    auto* arranger = recall ? dynamic_cast<SongArrangerController*>(clientNode()->child("Arranger")) : nullptr;
    if (arranger && !arranger->takeDownClips(handler)) {
        qInfo("Session: closed as far as the program's end needs");
        return false;
    }
    setSessionFileName(QString());
    if (recall && !recallInitialState(handler, kInitialNodesAt)) {
        qInfo("Session: closed as far as the program's end needs");
        return false;
    }
    // The steps of the restore counted against the start-up state's nodes;
    // a restore after it counts its own.
    handler->setPosition(1.0f);
    handler->setTotal(-1.0f);
    if (handler->stopped())
        return false;
    qDebug("Session closed");
    return true;
}

void SessionController::onCloseSession()
{
    if (refuses("Close") || !askToSaveChanges())
        return;
    SessionProgressHandler handler(this, closingText(m_sessionFileName), SessionProgressHandler::First::Close);
    closeSession(false, &handler);
    setBusyState(false);
}

void SessionController::onOpenSession()
{
    if (refuses("Open") || !askToSaveChanges())
        return;
    sessionstates::setOn(stateMap(), "/Client/Arranger/StopAll", true);
    QDir().mkpath(m_dialogFolder.absolutePath());
    if (!m_services.dialogs)
        return;
    const QString path = m_services.dialogs->openFileName(m_dialogFolder.absolutePath(), QString::fromLatin1(kFilter));
    // The keys go back to the main window, as after Save As.
    m_services.dialogs->activateMainWindow();
    if (!path.isEmpty())
        openSession(path);
}

void SessionController::onRecentSessionPressed(int index)
{
    if (index < 0 || index >= m_recent.size()) {
        qWarning("Session: no recent session %d", index);
        return;
    }
    if (refuses("Recent session") || !askToSaveChanges())
        return;
    // The prompt's save can reorder the list.
    if (index < m_recent.size())
        openSession(m_recent.at(index));
}

QString unopenableSessionPath(const QString& path)
{
    const QFileInfo file(path);
    if (path.isEmpty() || file.isRelative())
        return SessionController::tr("the path is not absolute");
    if (!file.exists())
        return SessionController::tr("there is no such file");
    if (!file.isReadable())
        return SessionController::tr("the file cannot be read");
    return QString();
}

QString SessionController::handOverRefusal(const QString& path) const
{
    const QString file = unopenableSessionPath(path);
    if (!file.isEmpty())
        return file;
    if (isOccupied())
        return tr("a session is being opened, saved or closed");
    if (isMediaBusy())
        return tr("the session's audio files are being imported or moved");
    return QString();
}

void SessionController::instanceWantsToLoadASession(QString fileName, SessionSource source)
{
    if (m_isLoadingSession)
        return;
    if (m_services.dialogs)
        m_services.dialogs->activateMainWindow();
    switch (source) {
    case SessionSource::AnotherInstance:
        qDebug().noquote() << "Received a notification to load a Session from another instance. FileName:" << fileName;
        break;
    case SessionSource::CommandLine:
        qDebug().noquote() << "Opening the session named on the command line. FileName:" << fileName;
        break;
    case SessionSource::FileOpenEvent:
        qDebug().noquote() << "Received a request to open a session file. FileName:" << fileName;
        break;
    }
    if (refuses("A session request"))
        return;
    if (askToSaveChanges() && !fileName.isEmpty())
        openSession(fileName);
}

bool SessionController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        instanceWantsToLoadASession(static_cast<QFileOpenEvent*>(event)->file(), SessionSource::FileOpenEvent);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool SessionController::onSaveSession()
{
    if (m_isLoadingSession || m_isClosingSession || refuses("Save"))
        return false;
    // A session from the content or a folder the user may not write is
    // saved somewhere else, by name.
    if (m_sessionFileName.isEmpty() || m_demoCopy || !isInsideSessionPackage(m_sessionFileName) ||
        !isUserFolder(folderOf(m_sessionFileName)))
        return onSaveSessionAs();
    return saveSession(m_sessionFileName);
}

bool SessionController::onSaveSessionAs()
{
    if (m_isLoadingSession || m_isClosingSession || refuses("Save As"))
        return false;
    const QString path = askForSessionFileName(tr("Save Session As..."));
    const bool saved = !path.isEmpty() && saveSession(path);
    if (m_services.dialogs)
        m_services.dialogs->activateMainWindow();
    return saved;
}

QString SessionController::askForSessionFileName(const QString& title)
{
    QDir().mkpath(m_dialogFolder.absolutePath());
    if (!m_services.dialogs)
        return QString();
    // Never the content or a read-only folder: updateDialogFolder moves
    // only to the user's.
    const QString answer = m_services.dialogs->saveFileName(title, m_dialogFolder.absolutePath(),
                                                            QString::fromLatin1(kSaveFilter), &m_includeAudioFiles);
    if (answer.isEmpty())
        return QString();
    const QString named = withSessionEnding(QFileInfo(answer).absoluteFilePath());
    // The user chose this file: it may be written wherever it lies.
    if (m_services.writableLocations)
        m_services.writableLocations->approveFile(named);
    return named;
}

bool SessionController::isUserFolder(const QString& folder) const
{
    if (folder.isEmpty() || qel::isContentName(folder))
        return false;
    if (m_demoCopies) {
        const QString copies = m_demoCopies->path();
        if (folder == copies || folder.startsWith(copies + QLatin1Char('/')))
            return false;
    }
    // One that has gone (a disk taken away) is still the user's: a save
    // there tells why it failed.
    const QFileInfo info(folder);
    return !info.exists() || (info.isDir() && info.isWritable());
}

bool SessionController::endExport()
{
    StateMap* map = stateMap();
    // Its own abort: a stop of the song would leave its file cut short
    // without a word, and the program would quit under it.
    const bool exporting = sessionstates::isOn(map, "/Client/BounceController/IsExportingByInstrument");
    if (!exporting && !sessionstates::isOn(map, "/Client/BounceController/IsBouncing"))
        return true;
    sessionstates::setOn(
        map, exporting ? "/Client/BounceController/AbortExportByInstrument" : "/Client/BounceController/AbortBouncing",
        true);
    for (int wait = 0; wait < kStopWaits && sessionstates::isOn(map, "/Client/BounceController/IsBouncing"); ++wait) {
        QThread::msleep(kStopWaitMs);
        letEventsRun();
    }
    return !sessionstates::isOn(map, "/Client/BounceController/IsBouncing");
}

void SessionController::onAppIsAboutToClose(QCloseEvent* event)
{
    StateMap* map = stateMap();
    // An import under way stops first, leaving the song and its folder as
    // they were; the close is asked again once the import has ended
    // (closeWanted), and then asks what a close asks.
    if (qel::refptr<Property> import = importUnderWay()) {
        event->ignore();
        if (!m_closeAfterImport) {
            qInfo("Session: the import under way stops, as the window closes");
            m_closeAfterImport = import;
            import->addObserver(this, false);
        }
        sessionstates::setOn(map, "/Client/SessionFileManager/StopImport", true);
        return;
    }
    // An export ends first.
    if (!endExport())
        event->ignore();
    if (m_isLoadingSession || m_isClosingSession) {
        // The window closes while a song opens or closes (the progress
        // dialog shows over it): that stops at its next step, as at a quit
        // signal, and nothing is asked, since the song it leaves half read
        // or half closed is no one's work.
        if (event->isAccepted())
            stopOpening();
        return;
    }
    if (m_saving) {
        // Ctrl+Q or the window's close while a save runs (under its progress
        // dialog): nothing is asked inside the save, which nothing could
        // answer there. The save ends whole, and then the window closes as
        // a close then would (closeWanted): a saved song asks nothing,
        // a failed save has told why and asks again.
        event->ignore();
        m_closeAfterSave = true;
        return;
    }
    if (sessionstates::isOn(map, "/Client/Arranger/ConductorIsPlaying")) {
        sessionstates::setOn(map, "/Client/Arranger/StopAll", true);
        for (int wait = 0; wait < kStopWaits && sessionstates::isOn(map, "/Client/Arranger/StopAll"); ++wait) {
            QThread::msleep(kStopWaitMs);
            letEventsRun();
        }
    }
    if (sessionstates::isOn(map, "/Client/TaskManager/Busy")) {
        event->ignore();
        return;
    }
    // A save that failed at the prompt keeps the program open, and so the
    // user's changes.
    if (m_isLoadingSession || !askToSaveChanges())
        event->ignore();
    qel::refptr<Property> media = sessionstates::existing(map, "/Client/SessionFileManager/Busy");
    IntegerTranslator* mediaBusy = sessionstates::integerOf(media.get());
    if (mediaBusy && mediaBusy->value() != 0)
        event->ignore();
}

qel::refptr<Property> SessionController::importUnderWay() const
{
    qel::refptr<Property> import = sessionstates::existing(stateMap(), "/Client/SessionFileManager/ImportProgress");
    auto* progress = import ? qobject_cast<NormalizedFloatTranslator*>(import->translator()) : nullptr;
    const float value = progress ? progress->value() : 0.0f;
    return value > 0.0f && value < 1.0f ? import : qel::refptr<Property>();
}

void SessionController::importProgressChanged()
{
    if (!m_closeAfterImport || m_closeAsked || importUnderWay())
        return;
    // Once the import has returned to the loop that ran before it (and its
    // state has told every observer).
    m_closeAsked = true;
    QTimer::singleShot(0, this, [this] {
        if (m_closeAfterImport)
            m_closeAfterImport->removeObserver(this);
        m_closeAfterImport = nullptr;
        m_closeAsked = false;
        qInfo("Session: the import has ended; the window closes");
        emit closeWanted();
    });
}

// -- Demo sessions -------------------------------------------------------------------------

void SessionController::setDemoFolder(const QString& folder)
{
    m_demoFolder = folder;
    fillDemoSessions();
}

void SessionController::fillDemoSessions()
{
    const QDir folder(m_demoFolder);
    controllers::setEntries(m_demoSessions.get(), folder.exists() ? findSessionFiles(m_demoFolder) : QStringList());
}

void SessionController::loadDemoSession(const QString& path)
{
    if (path.isEmpty())
        return;
    // The path is text any writer of the state tree can set; only the
    // listed demos are copied and read.
    if (!controllers::entries(m_demoSessions.get()).contains(path)) {
        qWarning().noquote() << "Session: not a demo session:" << path;
        controllers::setText(m_loadDemoSession.get(), QString());
        return;
    }
    if (refuses("Demo session")) {
        controllers::setText(m_loadDemoSession.get(), QString());
        return;
    }
    // Emptied before anything else for every answer (see loadRequested).
    controllers::setText(m_loadDemoSession.get(), QString());
    if (!askToSaveChanges())
        return;
    // Busy from here on: the song before closes under the dialog too.
    SessionProgressHandler handler(this, closingText(m_sessionFileName), SessionProgressHandler::First::Close);
    StateMap* map = stateMap();
    sessionstates::setOn(map, "/Client/Arranger/StopAll", true);
    handler.beginPart(0.0f, kCloseShare);
    if (!closeSession(true, &handler)) {
        qInfo().noquote() << "Session not opened, as the program quits:" << path;
        return;
    }
    handler.beginPart(kCloseShare, 1.0f);
    if (m_services.client)
        m_services.client->createDefaultInstrument();
    {
        FlagScope loading(this, &SessionController::setLoadingSession);
        if (m_host)
            m_host->stopAudio();
        // Copies go into a folder of this run's own, never into a folder
        // another program may use.
        if (!m_demoCopies) {
            m_demoCopies = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/Varnel-demo-XXXXXX"));
            if (!m_demoCopies->isValid())
                qWarning().noquote() << "Session: no folder for demo copies:" << m_demoCopies->errorString();
        }
        const QFileInfo demo(path);
        QString source = demo.absolutePath();
        if (source.endsWith(QLatin1Char('/')))
            source.chop(1);
        const QString name = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
        const QString copy = m_demoCopies->path() + QLatin1Char('/') + name;
        cpDir(source, copy);
        const QString file = copy + QLatin1Char('/') + demo.fileName();
        if (!m_demoCopies->isValid() || !QFileInfo::exists(file)) {
            if (m_host)
                m_host->startAudio();
            setBusyState(false);
        } else {
            setSessionFileName(file);
            m_demoCopy = true;
            doOpenSession(file, &handler);
            if (m_host)
                m_host->startAudio();
            setBusyState(false);
        }
    }
    if (m_undoManager)
        m_undoManager->clear();
}

// -- Recent sessions -----------------------------------------------------------------------

void SessionController::readRecentSessions()
{
    QSettings settings;
    m_recent.clear();
    for (int n = m_maxRecent - 1; n >= 0; --n) {
        const QString path = settings.value(QStringLiteral("Recent%1").arg(n)).toString();
        if (!path.isEmpty() && QFileInfo(path).isFile())
            m_recent.prepend(path);
    }
    publishRecentSessions();
}

void SessionController::writeRecentSessions()
{
    addRecentSession(m_sessionFileName);
    QSettings settings;
    for (int i = 0; i < m_recent.size(); ++i)
        settings.setValue(QStringLiteral("Recent%1").arg(i), m_recent.at(i));
    // Keys past the list's end would bring dropped entries back next time.
    for (int i = int(m_recent.size()); i < m_maxRecent; ++i)
        settings.remove(QStringLiteral("Recent%1").arg(i));
}

void SessionController::addRecentSession(const QString& path)
{
    if (path.isEmpty())
        return;
    if (m_recent.contains(path))
        m_recent.removeAll(path);
    else if (m_recent.size() >= m_maxRecent)
        m_recent.removeLast();
    m_recent.prepend(path);
    publishRecentSessions();
}

void SessionController::removeRecentSession(const QString& path)
{
    m_recent.removeOne(path);
    publishRecentSessions();
}

void SessionController::publishRecentSessions()
{
    controllers::setEntries(m_recentSessions.get(), m_recent);
}
