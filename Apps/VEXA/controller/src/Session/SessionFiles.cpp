// Session files and package folders: writing, opening and reading a session
// file, the start-up snapshot, and the folder helpers.

#include "Session/SessionController.h"
#include "Session/SessionProgressHandler.h"
#include "Session/SessionStates.h"

#include "Files/WritableLocations.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateDeSerializer.h"
#include "qelBase/BoundedFile.h"
#include "qelBase/NewFile.h"
#include "qelBase/Refusals.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/Translator.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDomDocument>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

/// Longest file name and path the system takes, in bytes.
constexpr int kMaxNameBytes = 255;
constexpr int kMaxPathBytes = 4095;
/// Most bytes a failed save writes again to find out whether the disk is
/// full; the free space it reports says the rest.
constexpr qint64 kMaxProbeBytes = 1 << 20;
/// The shares of an open's progress bar: the read of the file, then the
/// nodes made from it; the rest is the telling of their states.
constexpr float kReadShare = 0.1f;
constexpr float kMakeShare = 0.5f;
/// The share of a save's progress bar the document takes to build; the rest
/// is its write to the disk (about a third of the time for a large song).
constexpr float kDocumentShare = 0.7f;
/// Names a new package tries when others take them while it is filled.
constexpr int kPackageNameAttempts = 16;

} // namespace

QString SessionController::whyNotWritten(const QString& target, qint64 bytes)
{
    const QString absolute = QFileInfo(target).absoluteFilePath();
    const QByteArray local = QFile::encodeName(absolute);
    const QList<QByteArray> parts = local.split('/');
    if (local.size() > kMaxPathBytes ||
        std::any_of(parts.begin(), parts.end(), [](const QByteArray& part) { return part.size() > kMaxNameBytes; }))
        return tr("the name is too long");
    const QString folder = QFileInfo(absolute).absolutePath();
    if (!QFileInfo(folder).isDir())
        return tr("the folder %1 does not exist").arg(folder);
    QByteArray probe = QFile::encodeName(folder) + "/.varnel-save-check-XXXXXX";
    const int fd = mkstemp(probe.data());
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // Room for the file? Written as the save wrote it, in blocks.
        const QByteArray block(64 * 1024, '\0');
        for (qint64 left = std::min(bytes, kMaxProbeBytes); left > 0 && error == 0;) {
            const ssize_t wrote = ::write(fd, block.constData(), size_t(std::min<qint64>(left, block.size())));
            if (wrote < 0)
                error = errno;
            else
                left -= wrote;
        }
        if (error == 0 && ::fsync(fd) != 0)
            error = errno;
        ::close(fd);
        ::unlink(probe.constData());
    }
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return tr("you have no permission to write in the folder %1").arg(folder);
    case ENOSPC:
    case EDQUOT:
        return tr("the disk is full");
    case ENAMETOOLONG:
        return tr("the name is too long");
    case EFBIG:
        return tr("the file is larger than the system allows");
    case 0:
        break;
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
    const QStorageInfo storage(folder);
    if (storage.isValid() && storage.bytesAvailable() < bytes)
        return tr("the disk is full");
    return tr("the system refused to write it");
}

namespace {

/// One undo macro for a scope.
class MacroScope
{
public:
    MacroScope(UndoManager* undo, const QString& title) : m_undo(undo)
    {
        if (m_undo)
            m_undo->beginMacro(title);
    }
    ~MacroScope()
    {
        if (m_undo)
            m_undo->endMacro();
    }
    MacroScope(const MacroScope&) = delete;
    MacroScope& operator=(const MacroScope&) = delete;

private:
    UndoManager* const m_undo;
};

} // namespace

// -- Saving ----------------------------------------------------------------------------------

SessionController::SaveScope::SaveScope(SessionController* controller)
    : m_controller(controller), m_outermost(!controller->m_saving)
{
    m_controller->m_saving = true;
}

SessionController::SaveScope::~SaveScope()
{
    if (!m_outermost)
        return;
    m_controller->m_saving = false;
    if (!m_controller->m_closeAfterSave)
        return;
    // Once whoever asked for the save has its answer (a prompt's action goes
    // on first); not when the program ends meanwhile.
    SessionController* controller = m_controller;
    QMetaObject::invokeMethod(
        controller,
        [controller] {
            if (std::exchange(controller->m_closeAfterSave, false) && !controller->m_quitting)
                emit controller->closeWanted();
        },
        Qt::QueuedConnection);
}

bool SessionController::saveSession(const QString& named)
{
    if (named.isEmpty())
        return false;
    SaveScope saving(this);
    // The current session's own name is written where it is, also one an
    // earlier version gave without the ending (the file then gets it).
    const bool current = !m_sessionFileName.isEmpty() && named == m_sessionFileName;
    const QString path = withSessionEnding(named);
    const QString fileName = QFileInfo(path).fileName();
    const QString parent = QFileInfo(path).absolutePath();
    QString folder = parent;
    const bool newPackage = !current && !QFileInfo::exists(path) && m_sessionFileName != path;
    // A new package is filled under a work name beside its own, and named
    // only once its song and every file the song names are whole in it: a
    // save cut short (a kill, a crash, the power gone) leaves nothing that
    // looks saved, and the next start removes what it left.
    std::unique_ptr<qel::NewFolder> package;
    QString packagePath;
    if (newPackage) {
        packagePath = QDir(parent).absoluteFilePath(packageFolderFor(parent, fileName));
        package = std::make_unique<qel::NewFolder>(QFile::encodeName(parent),
                                                   QFile::encodeName(QFileInfo(packagePath).fileName()));
        if (!package->create()) {
            qDebug().noquote() << "Could not create folder" << packagePath << std::strerror(errno);
            tellSaveFailed(path, whyNotWritten(packagePath, 0));
            return false;
        }
        folder = QFile::decodeName(package->workPath());
        m_packageAtWork = folder;
    }
    const auto notAtWork = qScopeGuard([this] { m_packageAtWork.clear(); });
    const QString file = QDir(folder).absoluteFilePath(fileName);
    // What the user reads names the package as it is to stand, never its
    // work name.
    const auto shown = [&](QString text) { return newPackage ? text.replace(folder, packagePath) : text; };
    const QString previous = m_sessionFileName;
    // Save As onto a session file that exists elsewhere: its bytes are kept
    // until the save is whole, so that a failed save puts them back. The
    // name may lead anywhere: what is no regular file (a FIFO, whose open
    // would wait for a writer, a device) is refused at once, saying what it
    // is.
    QByteArray replaced;
    bool replacing = false;
    if (file != previous && QFileInfo::exists(file)) {
        QString why;
        replacing = qel::readRegularFile(file, StateDeSerializer::kMaxFileBytes, &replaced, &why);
        if (!replacing) {
            qWarning().noquote() << "Session: the file" << file << "to be replaced cannot be read:" << why;
            tellSaveFailed(path, tr("the file there cannot be read to be kept until the save is whole") +
                                     QStringLiteral(": ") + why);
            return false;
        }
    }
    // The file is written before the session moves there: the media follow
    // CurrentSessionFolder, and a session that failed to be written must not
    // take them along. Only the writes are allowed in the new place first.
    m_sessionFileName = file;
    grantSessionFolder(folderOf(file));
    // The Save request answers through m_writeFailed; a request that is not
    // heard wrote nothing.
    m_writeFailed = true;
    m_holdSaveFailure = package != nullptr;
    m_heldSaveFailure.clear();
    controllers::setText(m_save.get(), file);
    m_holdSaveFailure = false;
    if (m_writeFailed) {
        // The session stays what it was: titled as before, still modified,
        // and the disk as it was: the package's work folder goes again,
        // with what the failed write left in it, before the user reads why.
        m_sessionFileName = previous;
        grantSessionFolder(folderOf(previous));
        package.reset();
        if (!m_heldSaveFailure.isEmpty())
            tellSaveFailed(shown(file), shown(m_heldSaveFailure));
        return false;
    }
    const bool wasDemoCopy = m_demoCopy;
    setSessionFileName(file);
    // The media follow the session into its new folder. The save is whole
    // only once they are: a copy that fails makes it a failed save, and the
    // session goes back to where it was, where every file still is.
    bool stopped = false;
    const QStringList failed = waitForMediaTransfers(shown(file), &stopped);
    if (!failed.isEmpty()) {
        qWarning().noquote() << "Session: the media could not all be copied to" << shown(folder) << failed;
        if (m_undoManager)
            m_undoManager->resetClean();
        // Put back while the session's folder still grants the write.
        WritableLocations* locations = m_services.writableLocations;
        if (replacing && !(locations && locations->writeFile(file, replaced, QStringLiteral("Session file"))))
            qWarning().noquote() << "Session: the file" << file << "replaced by the failed save could not be restored";
        else if (!replacing && !package && file != previous && !QFile::remove(file))
            qWarning().noquote() << "Session: the file" << file << "written by the failed save stays";
        m_demoCopy = wasDemoCopy;
        setSessionFileName(previous);
        package.reset();
        if (m_quitting)
            return false; // nobody is told more: the log said it
        if (stopped)
            tellSaveFailed(shown(file), tr("the copy of its audio files stopped, as the program was asked to quit"));
        else
            tellSaveFailed(shown(file), tr("the audio files could not all be copied there") + QStringLiteral(":\n\n") +
                                            shown(failed.join(QLatin1Char('\n'))));
        return false;
    }
    if (package)
        namePackage(package.get(), parent, fileName);
    return true;
}

void SessionController::namePackage(qel::NewFolder* package, const QString& parent, const QString& fileName)
{
    // A name another program took meanwhile gives way to the next free one,
    // as it would have at the start.
    QString name = packageFolderFor(parent, fileName);
    bool named = false;
    for (int attempt = 0; attempt < kPackageNameAttempts && !named; ++attempt) {
        named = package->commit(QFile::encodeName(name));
        if (!named && errno != EEXIST)
            break;
        if (!named)
            name = packageFolderFor(parent, fileName);
    }
    if (named) {
        // The same folder under its own name: the song and its media are
        // found there as they are.
        setSessionFileName(QDir(QDir(parent).absoluteFilePath(name)).absoluteFilePath(fileName));
        return;
    }
    // Whole, yet where its name cannot be given (the folder's permission
    // taken away meanwhile, a disk that turned read-only): the session stays
    // saved where it is, which nothing then removes, and the user learns
    // where. Going back would leave it without the media that moved there.
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    const QString kept = QFile::decodeName(package->workPath());
    package->keep();
    qWarning().noquote() << "Session: the package" << kept << "could not be named" << name << ":" << why;
    if (m_services.dialogs && !m_quitting)
        m_services.dialogs->message(
            tr("Warning"),
            tr("The session was saved, but its package could not be named %1: %2. It is kept whole as %3.")
                .arg(QDir(parent).absoluteFilePath(name), why, kept));
}

QStringList SessionController::waitForMediaTransfers(const QString& file, bool* stopped)
{
    *stopped = false;
    // Nothing asked for (a save in place): the job lines are older.
    if (!isMediaBusy())
        return {};
    // The media are copied on a thread of their own; the dialog shows how
    // far, and the window takes no input but through it meanwhile.
    const QString text = tr("Saving %1: copying its audio files").arg(QFileInfo(file).fileName());
    qel::refptr<Property> moved = sessionstates::existing(stateMap(), "/Client/SessionFileManager/MoveProgress");
    setShowProgressDialog(true);
    setProgress(0.0f, text);
    qInfo().noquote() << "Session:" << text;
    while (isMediaBusy()) {
        // A quit meanwhile (a quit signal, or the window closed under the
        // save) waits for no copy: gigabytes of audio take minutes. The
        // copies stop, the file being copied goes with its work file, and
        // the save ends as one whose copy failed.
        if ((m_quitting || m_closeAfterSave) && !std::exchange(*stopped, true)) {
            qInfo().noquote() << "Session: the copy of the audio files of" << file << "stops, as the program is asked to quit";
            sessionstates::setOn(stateMap(), "/Client/SessionFileManager/StopTransfers", true);
        }
        const float fraction = moved ? qBound(0.0f, controllers::normalized(moved.get()), 1.0f) : 0.0f;
        if (fraction != m_progress)
            setProgress(fraction, text);
        letEventsRun();
        QThread::msleep(1);
    }
    // What the user did meanwhile meets the dialog that says why it is not
    // taken, before it goes.
    letEventsRun();
    setShowProgressDialog(false);
    setProgress(0.0f, QString());
    // The job lines: "- " marks a failed one, "* " one cancelled.
    QStringList failed;
    qel::refptr<Property> jobs = sessionstates::existing(stateMap(), "/Client/SessionFileManager/Jobs");
    for (const QString& job : controllers::entries(jobs.get()))
        if (job.startsWith(QLatin1String("- ")) || job.startsWith(QLatin1String("* ")))
            failed << job.mid(2);
    return failed;
}

namespace {

/// Runs `write` on a thread of its own while the event loop runs: the window
/// repaints, its timers run and the user's input meets the progress dialog
/// however large the file and however slow the disk. `pass` runs after every
/// pass of the loop, at least every kPublishEveryMs. Answers the write's
/// run().
bool writeAside(WritableLocations::FileWrite& write, const std::function<void()>& pass)
{
    std::atomic<bool> done{false};
    bool written = false;
    // Its events wake the loop: the ticks while the disk takes long, the
    // call queued to `wake` once the write is over.
    QTimer ticks;
    ticks.start(int(SessionController::kPublishEveryMs));
    QObject wake;
    std::thread writer([&] {
        written = write.run();
        done.store(true, std::memory_order_release);
        // Posted after `done`: a loop that did not see it yet is woken.
        QMetaObject::invokeMethod(&wake, [] {}, Qt::QueuedConnection);
    });
    // Passes of the loop rather than a loop of its own: a quit (a
    // termination signal) ends every such loop at once, and this one must
    // go on until the writer has stopped.
    while (!done.load(std::memory_order_acquire)) {
        pass();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    writer.join();
    return written;
}

} // namespace

bool SessionController::writeSessionFile(const QString& path, SessionProgressHandler* handler)
{
    updateDialogFolder(path);
    emit sessionWillBeSaved();
    // The events run while the song is written: a change they make (a
    // recording's clip, a controller's fader) may miss the file, which then
    // is no clean point.
    const quint64 changes = m_undoManager ? m_undoManager->changesSeen() : 0;
    const QString saving = handler->text();
    handler->beginStage(saving, kDocumentShare);
    qel::refptr<StateSerializer> writer(new StateSerializer(stateMap()));
    const QString subtree = QString::fromStdString(clientNode()->path()) + QLatin1Char('/');
    // Built in memory, with the window's events running between its entries,
    // then written through a temporary file that replaces the old one only
    // once every byte is on disk. Nothing the user does meanwhile changes
    // the song: the progress dialog takes the input, the guards refuse.
    QByteArray document;
    QBuffer buffer(&document);
    buffer.open(QIODevice::WriteOnly);
    WritableLocations* locations = m_services.writableLocations;
    const bool built = writer->writeFile(&buffer, {subtree}, QString::fromLatin1(kSessionVersion), handler);
    buffer.close();
    bool written = false;
    std::unique_ptr<WritableLocations::FileWrite> write;
    if (built && !handler->stopped())
        write = locations ? locations->beginWrite(path, document, QStringLiteral("Session file")) : nullptr;
    if (write) {
        handler->beginStage(saving, 1.0f);
        qint64 counted = 0;
        // A quit signal stops the write between two pieces (stopOpening):
        // the file stays as it was, and no work file is left.
        m_stopDiskWrite = [&write] { write->stop(); };
        written = writeAside(*write, [&] {
            const qint64 now = write->written();
            handler->count(float(double(now - counted) / double(std::max<qint64>(write->size(), 1))));
            counted = now;
            handler->publish();
        });
        m_stopDiskWrite = nullptr;
    }
    const bool stopped = handler->stopped() && !written;
    m_writeError = written || stopped ? QString()
                   : built            ? whyNotWritten(path, document.size())
                                      : tr("the session could not be written out");
    if (stopped)
        qInfo().noquote() << "Session not saved, as the program quits:" << path;
    m_changedWhileWritten = m_undoManager && m_undoManager->changesSeen() != changes;
    setBusyState(false);
    return written;
}

// -- Opening ----------------------------------------------------------------------------------

void SessionController::openSession(const QString& path)
{
    if (refuses("Open"))
        return;
    SessionDialogs* dialogs = m_services.dialogs;
    QString problem;
    const QString file = sessionFileToOpen(path, &problem);
    if (file.isEmpty()) {
        if (dialogs)
            dialogs->message(tr("Warning"), problem);
        return;
    }
    StateMap* map = stateMap();
    sessionstates::setOn(map, "/Client/GUI/ShowHomeDialog", false);
    sessionstates::setOn(map, "/Client/GUI/ShowAboutDialog", false);
    // One dialog from the close's start to the open's end.
    SessionProgressHandler handler(this, closingText(m_sessionFileName), SessionProgressHandler::First::Close);
    // However the open ends (its read refused among them), Busy ends with it.
    const auto busyOff = qScopeGuard([this] {
        if (busyState() && !m_quitting)
            setBusyState(false);
    });
    handler.beginPart(0.0f, kCloseShare);
    if (!closeSession(true, &handler)) {
        qInfo().noquote() << "Session not opened, as the program quits:" << file;
        return;
    }
    handler.beginPart(kCloseShare, 1.0f);
    handler.beginStage(openingText(file, OpenStage::Reading), 0.0f);
    const QString folder = folderOf(file);
    const QStringList foldersBefore = subfolders(folder);
    {
        FlagScope loading(this, &SessionController::setLoadingSession);
        m_closedUnder = &handler;
        const auto notUnder = qScopeGuard([this] { m_closedUnder = nullptr; });
        // What the readers of the song's items refuse while it opens (a FIFO
        // named as an instrument's content, say) is told once it stands open.
        qel::RefusalGathering refused;
        setSessionFileName(file);
        const QString before = controllers::text(m_load.get());
        controllers::setText(m_load.get(), file);
        if (before == file)
            m_load->notifyObservers();
        if (m_readFailure == ReadFailure::Stopped) {
            // Nobody is asked or told anything more: the program ends. The
            // folders the open made go, as for a file that was not taken.
            qInfo().noquote() << "Session not opened, as the program quits:" << file;
            setSessionFileName(QString());
            removeFoldersMadeSince(folder, foldersBefore);
            return;
        }
        removeRecentSession(file);
        if (m_loaded)
            qDebug().noquote() << "Session opened:" << file;
        const QStringList missing =
            m_loaded && m_services.client ? m_services.client->missingAudioFiles() : QStringList();
        if (!missing.isEmpty() && dialogs)
            // The clips of these files stay silent: the user learns which.
            dialogs->warning(tr("Qel Sound Labs Varnel"),
                             tr("Audio files that are used in this session cannot be found. The Clips that use "
                                "these files will be greyed out and will not play back.") +
                                 QStringLiteral("\n\n") + missing.join(QLatin1Char('\n')),
                             tr("OK", "Button on information dialog"), QString(), QString());
        const QStringList notRead = m_loaded ? refused.refusals() : QStringList();
        if (!notRead.isEmpty() && dialogs) {
            QString text = tr("The session opened without some items it names, or with some of their values set right:") +
                           QStringLiteral("\n\n") + notRead.join(QLatin1Char('\n'));
            if (refused.more() > 0)
                text += QStringLiteral("\n\n") + tr("And %n more (the log names them).", nullptr, refused.more());
            dialogs->warning(tr("Qel Sound Labs Varnel"), text, tr("OK", "Button on information dialog"), QString(),
                             QString());
        }
        if (!m_loaded) {
            setSessionFileName(QString());
            // The folders the open made for the media go again: a file that
            // was not taken leaves the disk as it was.
            removeFoldersMadeSince(folder, foldersBefore);
            QString text = tr("The session file %1 could not be read.").arg(file);
            if (m_readFailure == ReadFailure::Unreadable && !m_readError.isEmpty())
                text += QStringLiteral("\n\n") + m_readError;
            else if (m_readFailure == ReadFailure::Newer)
                text = tr("This session was created with a newer version of Varnel. Go to Home and click on "
                          "Auto-Update to download the latest version of Varnel before attempting to open this "
                          "session.");
            else if (m_readFailure == ReadFailure::NoPlugin)
                text = tr("The session file %1 needs the instrument types %2, which no plug-in offers.")
                           .arg(file, m_typesWithoutPlugin.join(QStringLiteral(", ")));
            if (dialogs)
                dialogs->warning(tr("Qel Sound Labs Varnel"), text, tr("OK", "Button on information dialog"),
                                 QString(), QString());
        }
        sessionstates::setOn(map, "/Client/GUI/ShowHomeDialog", false);
        sessionstates::setInteger(map, "/Client/GUI/ViewSpace", 0);
        m_demoCopy = false;
    }
    if (m_undoManager)
        m_undoManager->clear();
}

namespace {

/// Reads and parses the song at `path` on a thread of its own while the
/// event loop runs: the window repaints, its timers run and the user's
/// input meets the progress dialog however large the song. `tick` runs at
/// every kPublishEveryMs meanwhile.
std::shared_ptr<StateDeSerializer::FileRead> readSessionFile(const QString& path, const std::function<void()>& tick)
{
    // Reading and parsing a song near the size bound takes seconds; its
    // controllers are made afterwards, letting events run as they go.
    std::shared_ptr<StateDeSerializer::FileRead> read;
    QEventLoop loop;
    QTimer ticks;
    ticks.setInterval(int(SessionController::kPublishEveryMs));
    QObject::connect(&ticks, &QTimer::timeout, &loop, tick);
    ticks.start();
    std::thread reader([&] {
        read = StateDeSerializer::readFile(path);
        // Queued: posted before the loop runs, it ends it as soon as it does.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // A quit (a termination signal) ends every loop early: the read is
    // bounded, and waited for, since it reads into this frame.
    loop.exec(QEventLoop::AllEvents);
    ticks.stop();
    reader.join();
    return read;
}

} // namespace

void SessionController::doOpenSession(const QString& path, SessionProgressHandler* handler)
{
    MacroScope macro(m_undoManager, tr("Loading session"));
    updateDialogFolder(path);
    StateMap* map = stateMap();
    auto* client = clientNode();
    // The file's share of the bar: its read is not counted, the nodes it
    // holds are.
    handler->beginStage(openingText(path, OpenStage::Reading), kReadShare);
    qel::refptr<StateDeSerializer> reader(new StateDeSerializer(readSessionFile(path, [handler] { handler->publish(); }),
                                                                map, QString::fromLatin1(kSessionVersion),
                                                                QStringLiteral("/"), 0));
    const bool registered = reader->isRegistered();
    StateDeSerializer::LoadScope load(reader.get());
    m_readFailure = ReadFailure::None;
    m_readError = reader->errorString();
    if (!reader->hasDocument())
        m_readFailure = ReadFailure::Unreadable;
    else if (!reader->compatible())
        m_readFailure = ReadFailure::Newer;

    if (m_readFailure == ReadFailure::None) {
        handler->beginStage(openingText(path, OpenStage::Making), kReadShare + kMakeShare);
        // The signature first: what is restored after it (clips and their
        // lengths in bars) is measured in it.
        const std::string clientPath = client->path();
        const QString signaturePath = QString::fromStdString(clientPath + "/Conductor/Signature");
        reader->deserializeInto(signaturePath);
        const std::string signature = signaturePath.toStdString();
        auto* conductor = dynamic_cast<VEXAConductor*>(client->child("Conductor"));
        if (conductor && map->hasProperty(signature.c_str()))
            if (Translator* translator = map->getProperty(signature.c_str())->translator())
                conductor->setSignatureByString(translator->string(), true);
        qDebug().noquote() << "Session read:" << path << "- making its nodes";
        if (!reader->restoreNode(client, true, handler)) {
            if (handler->stopped()) {
                m_readFailure = ReadFailure::Stopped;
            } else {
                qWarning("SessionController::doOpenSession: Was not able to load the state");
                m_readFailure = ReadFailure::NotRestored;
            }
        }
    }
    // Observers hear the song with the window's events running between them.
    if (registered && m_readFailure != ReadFailure::Stopped)
        qDebug().noquote() << "Session read:" << path << "- telling its states";
    handler->beginStage(openingText(path, OpenStage::Telling), 1.0f);
    load.finish(handler);
    if (!registered)
        map->refreshAll();
    if (m_readFailure == ReadFailure::None && handler->stopped())
        m_readFailure = ReadFailure::Stopped;
    if (m_readFailure == ReadFailure::Stopped) {
        // The program is quitting: the half-read song is left as it is, and
        // nothing more is made for it.
        setLoaded(false);
        setBusyState(false);
        return;
    }
    // An instrument without its DSP object would play nothing and be saved
    // without its sound: the session is not taken half.
    m_typesWithoutPlugin = m_readFailure == ReadFailure::None && m_services.client
                               ? m_services.client->dspTypesWithoutPlugin()
                               : QStringList();
    if (!m_typesWithoutPlugin.isEmpty()) {
        qWarning().noquote() << "SessionController::doOpenSession: no plug-in offers" << m_typesWithoutPlugin;
        m_readFailure = ReadFailure::NoPlugin;
    }
    if (m_readFailure == ReadFailure::NotRestored || m_readFailure == ReadFailure::NoPlugin)
        // Half a session saved over the whole one would lose it: the session
        // starts afresh instead.
        recallInitialState(handler);
    if (m_readFailure != ReadFailure::None && m_services.client)
        m_services.client->createDefaultInstrument();
    setLoaded(m_readFailure == ReadFailure::None);
    setProgress(1.0f, m_progressStatus);
    // Busy going off hides the dialog, once what the user did meanwhile has
    // met it.
    setBusyState(false);
}

// -- The start-up snapshot ---------------------------------------------------------------

void SessionController::captureInitialState()
{
    if (m_initialState.isEmpty()) {
        qel::refptr<StateSerializer> writer(new StateSerializer(stateMap()));
        const QString subtree =
            QString::fromStdString(clientNode()->path()) + QLatin1Char('/');
        writer->writeDocument(&m_initialState, subtree);
    }
    setBusyState(false);
}

bool SessionController::recallInitialState(SessionProgressHandler* handler, float nodesAt)
{
    if (m_initialState.isEmpty())
        return true;
    auto* client = clientNode();
    if (m_initialDocument.isNull())
        m_initialDocument.setContent(m_initialState);
    qel::refptr<StateDeSerializer> reader(new StateDeSerializer(
        &m_initialDocument, stateMap(), QString::fromStdString(client->path()) + QLatin1Char('/'), false));
    StateDeSerializer::LoadScope load(reader.get());
    const bool staged = nodesAt >= 0.0f;
    const QString text = handler->text();
    if (staged)
        handler->beginStage(text, nodesAt);
    if (!reader->restoreNode(client, true, handler) && !handler->stopped())
        qWarning("SessionController::recallInitialState: Was not able to load the state");
    // Observers hear the start-up state with the window's events running
    // between them.
    if (staged)
        handler->beginStage(text, 1.0f);
    load.finish(handler);
    return !handler->stopped();
}

// -- Names and folders ----------------------------------------------------------------------

void SessionController::setSessionFileName(const QString& name)
{
    m_sessionFileName = name;
    const QString folder = folderOf(name);
    controllers::setText(m_currentSessionFolder.get(), folder);
    grantSessionFolder(folder);
    emit sessionFileNameChanged(name);
}

QString SessionController::folderOf(const QString& sessionFile)
{
    if (sessionFile.isEmpty())
        return QString();
    QString folder = QFileInfo(sessionFile).absolutePath();
    if (folder.endsWith(QLatin1Char('/')) && folder.size() > 1)
        folder.chop(1);
    return folder;
}

void SessionController::grantSessionFolder(const QString& folder)
{
    // Files named in the state tree may be written into the session's own
    // package folder. A session lying loose (in the home folder, say) grants
    // nothing: its folder holds more than the session.
    WritableLocations* locations = m_services.writableLocations;
    if (!locations)
        return;
    if (!m_writableSessionFolder.isEmpty())
        locations->removeFolder(m_writableSessionFolder);
    m_writableSessionFolder.clear();
    if (!folder.isEmpty() && (isPackageFolder(folder) || folder == m_packageAtWork) &&
        !locations->folders().contains(folder)) {
        locations->addFolder(folder);
        m_writableSessionFolder = folder;
    }
}

void SessionController::updateDialogFolder(const QString& filePath)
{
    // The dialogs never start in the content or a folder the user may not
    // write.
    const QString folder = QDir::cleanPath(filePath + QStringLiteral("/../.."));
    if (!m_demoCopy && isUserFolder(folder))
        m_dialogFolder = QDir(folder);
}

QString SessionController::withSessionEnding(const QString& name)
{
    const QString fileName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (fileName.isEmpty() || fileName.endsWith(QLatin1String(".vns"), Qt::CaseInsensitive))
        return name;
    if (fileName.endsWith(QLatin1String(".vnsp"), Qt::CaseInsensitive))
        return name.chopped(1);
    return name + QStringLiteral(".vns");
}

QString SessionController::sessionFileInPackage(const QString& folder, QString* problem)
{
    const QDir package(folder);
    QStringList found = package.entryList({QStringLiteral("*.vns")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (found.isEmpty()) {
        // Earlier versions wrote the name as the user typed it, without the
        // ending; the package is named after it.
        const QString base = QFileInfo(folder).baseName();
        for (const QFileInfo& entry : package.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase))
            if (entry.baseName() == base)
                found << entry.fileName();
    }
    if (found.size() == 1)
        return package.filePath(found.first());
    if (problem) {
        *problem = found.isEmpty()
                       ? tr("Couldn't find session file in the session package: ") + folder
                       : tr("The session package %1 holds more than one session file (%2). Open the one you mean "
                            "from inside the package.")
                             .arg(folder, found.join(QStringLiteral(", ")));
    }
    return QString();
}

QString SessionController::sessionFileToOpen(const QString& path, QString* problem)
{
    const QString cleaned = QDir::cleanPath(path);
    const QFileInfo info(cleaned);
    QString file = cleaned;
    QString why;
    if (path.isEmpty() || !info.exists()) {
        why = tr("Couldn't find file: ") + path;
        file.clear();
    } else if (info.isDir()) {
        file = isPackageFolder(cleaned) ? sessionFileInPackage(cleaned, &why) : QString();
        if (why.isEmpty() && file.isEmpty())
            why = tr("The folder %1 is no session package.").arg(cleaned);
    }
    if (!file.isEmpty()) {
        // Found out before the current session goes: a file that cannot be
        // read changes nothing. A song comes from anywhere: a FIFO, a device
        // or a file larger than any session is refused without waiting.
        QString error;
        if (!qel::canReadRegularFile(file, StateDeSerializer::kMaxFileBytes, &error)) {
            why = tr("The session file %1 could not be read: %2").arg(file, error);
            file.clear();
        }
    }
    if (problem)
        *problem = why;
    return file;
}

QString SessionController::userSessionsFolder()
{
    return QDir::homePath() + QStringLiteral("/Music/Varnel");
}

QStringList SessionController::subfolders(const QString& folder)
{
    return folder.isEmpty() ? QStringList()
                            : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

void SessionController::removeFoldersMadeSince(const QString& folder, const QStringList& before)
{
    const QDir dir(folder);
    for (const QString& name : subfolders(folder))
        // rmdir takes only an empty folder: nothing in one is lost.
        if (!before.contains(name) && !dir.rmdir(name))
            qDebug().noquote() << "Session: the folder" << dir.filePath(name) << "made by the open stays";
}

bool SessionController::isInsideSessionPackage(const QString& filePath)
{
    return QDir(QDir::cleanPath(filePath + QStringLiteral("/.."))).dirName().endsWith(QLatin1String(".vnsp"));
}

bool SessionController::isPackageFolder(const QString& folder)
{
    static const QRegularExpression package(QStringLiteral("\\.vnsp(_[0-9]+)?$"));
    return package.match(QDir(folder).dirName()).hasMatch();
}

QStringList SessionController::findSessionFiles(const QString& folder)
{
    QStringList files;
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (entry.isDir())
            files += findSessionFiles(entry.absoluteFilePath());
        else if (entry.suffix().compare(QLatin1String("vns"), Qt::CaseInsensitive) == 0)
            files << entry.absoluteFilePath();
    }
    return files;
}

QString SessionController::packageFolderFor(const QString& folder, const QString& fileName)
{
    // The base name ends at the first dot: "My.Song.vns" gives "My.vnsp".
    const QString base = QFileInfo(fileName).baseName();
    const QDir dir(folder);
    QString name = base + QStringLiteral(".vnsp");
    for (int n = 1; QFileInfo::exists(dir.filePath(name)) || QFileInfo(dir.filePath(name)).isSymLink(); ++n)
        name = base + QStringLiteral(".vnsp_") + QString::number(n);
    return name;
}

bool SessionController::cpDir(const QString& source, const QString& target)
{
    removeDir(target);
    const QFileInfo targetInfo(target);
    if (!targetInfo.dir().mkdir(targetInfo.fileName()))
        return false;
    const QDir from(source);
    const QDir::Filters filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    for (const QFileInfo& entry : from.entryInfoList(filter, QDir::Unsorted)) {
        const QString sourcePath = source + QLatin1Char('/') + entry.fileName();
        const QString targetPath = target + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            if (!cpDir(sourcePath, targetPath))
                return false;
        } else if (entry.isFile()) {
            if (!QFile::copy(sourcePath, targetPath))
                return false;
        } else {
            qDebug().noquote() << "Unhandled item" << QStringLiteral("\"%1\"").arg(sourcePath) << "in cpDir";
        }
    }
    return true;
}

bool SessionController::removeDir(const QString& folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return true;
    const QDir::Filters filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    for (const QFileInfo& entry : dir.entryInfoList(filter, QDir::Unsorted)) {
        // A link is removed as such: what it points to is not this folder's.
        const bool removed = entry.isDir() && !entry.isSymLink() ? removeDir(entry.absoluteFilePath())
                                                                 : QFile::remove(entry.absoluteFilePath());
        if (!removed)
            return false;
    }
    const QFileInfo info(folder);
    return info.dir().rmdir(info.fileName());
}
