#include "SessionFileManager/SessionFileManager.h"

#include "qelBase/NewFile.h"
#include "qelBase/Refusals.h"
#include "qelUtils/path.h"


#include "AudioSources/AudioSourceController.h"
#include "Files/FileProblems.h"
#include "Session/SessionDialogs.h"
#include "SessionFileManager/AudioSourceFactory.h"
#include "Support/PropertyValues.h"

#include "AudioPlayback/IzotopeOfflineTimeStretcher.h"
#include "AudioPlayback/StretchableAudioSource.h"
#include "SessionFileManager/FileOperationThread.h"
#include "SessionFileManager/ImportCopy.h"
#include "Tasks/TaskManagerController.h"
#include "Tasks/TimeStretchTask.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/qelFormatInterfaces.h"

#include "K7Base/K7WavWriter.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <climits>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

const QString kAudioFiles = QStringLiteral("Audio Files");
const QString kExportedClips = QStringLiteral("Exported Clips");
/// Samples (over all channels) the import's copy moves at a time: 1 MiB
/// of floats, so that the disk sets its pace rather than the calls, however
/// many channels the file has.
constexpr int kImportBlockSamples = 1 << 18;
/// How often at most the import's progress is shown.
constexpr int kImportProgressMs = 200;
/// "ImportProgress" of a copy that has begun: just above zero, so that the
/// window shows the import (and takes no input) from its start.
constexpr float kImportStarted = 1e-8f;
/// "MoveProgress" of a transfer that has been asked for: just above zero.
constexpr float kTransferStarted = 1e-8f;
/// The writer's quality of 32-bit float samples.
constexpr int kFloatQuality = 2;
/// What a float WAV holds besides its samples: its header with the "fact"
/// chunk (50 bytes) and the data chunk's header.
constexpr qint64 kFloatWavHeaderBytes = 58;

QString tr(const char* text)
{
    return QCoreApplication::translate("SessionFileManager", text);
}

/// `frames` at `rate` as the time they play: hours and minutes, or minutes
/// and seconds below an hour.
QString playingTime(qint64 frames, int rate)
{
    const qint64 seconds = frames / std::max(rate, 1);
    if (seconds >= 3600)
        return tr("%1 h %2 min").arg(seconds / 3600).arg(seconds / 60 % 60);
    return tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

/// Why the float copy of `frames` frames of `channels` channels cannot be
/// one WAV file, whose sizes are 32-bit fields; empty when it can.
QString whyTooLongForOneFile(int frames, int channels, int rate)
{
    const qint64 frameBytes = qint64(std::max(channels, 1)) * qint64(sizeof(float));
    const qint64 bytes = kFloatWavHeaderBytes + qint64(frames) * frameBytes;
    if (bytes <= K7WavWriter::kMaxFileBytes)
        return QString();
    const QLocale locale;
    const qint64 fit = (K7WavWriter::kMaxFileBytes - kFloatWavHeaderBytes) / frameBytes;
    return tr("its copy in 32-bit float would take %1, more than the %2 one WAV file holds: it plays %3, and one "
              "file holds %4 of it")
        .arg(locale.formattedDataSize(bytes), locale.formattedDataSize(K7WavWriter::kMaxFileBytes),
             playingTime(frames, rate), playingTime(fit, rate));
}

QString ratioText(double ratio)
{
    return QString::number(ratio, 'g', 6);
}

/// The bytes files may still take on the disk of `folder` (what a user
/// without special rights may use); -1 when it cannot be told.
qint64 freeBytesIn(const QString& folder)
{
    struct statvfs disk = {};
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) != 0)
        return -1;
    return qint64(disk.f_bavail) * qint64(disk.f_frsize);
}

/// The folder's device and inode; zeros when it cannot be told.
std::pair<quint64, quint64> identityOf(const QString& folder)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0)
        return {0, 0};
    return {quint64(status.st_dev), quint64(status.st_ino)};
}

} // namespace

SessionFileManager::SessionFileManager(qelFileFormats* formats, qel::INode* parent, const std::string& name,
                                       StateMap* map, TaskManagerController* taskManager, UndoManager* undoManager)
    : StateNode(parent, name, map, true),
      SessionAudioFiles(QString(), formats),
      m_taskManager(taskManager),
      m_undoManager(undoManager),
      m_fileThread(new FileOperationThread)
{
    m_registeredFiles = addState("RegisteredFiles", StringListTranslator::createInitialState(-1, 0, {}),
                                 Observe | Listed);
    m_audioFileFolderPath = addState("AudioFileFolderPath", StringTranslator::createInitialState("", false), Observe);
    m_bounceFileFolderPath = addState("BounceFileFolderPath", StringTranslator::createInitialState("", false), Observe);
    m_jobs = addState("Jobs", StringListTranslator::createInitialState(-1, 0, {}), 0);
    m_importAudioFile = addState("ImportAudioFile", StringTranslator::createInitialState("", false), Observe);
    const State progress =
        NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 100.0f, 0.0f, "%.0f%%", NormalizedCurve::Linear);
    m_importProgress = addState("ImportProgress", progress, 0);
    m_audioFileImported = addState("AudioFileImported", StringTranslator::createInitialState("", false), 0);
    m_stopImport = addState("StopImport", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Observe);
    m_stopTransfers =
        addState("StopTransfers", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Observe);
    m_busy = addState("Busy", IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), Observe);
    m_moveProgress = addState("MoveProgress", progress, 0);

    m_currentSessionFolder = map->getProperty("/Client/Session/CurrentSessionFolder");
    if (m_currentSessionFolder && m_currentSessionFolder->state()._type != StateType::Empty)
        m_currentSessionFolder->addObserver(this, true);
    else {
        if (m_currentSessionFolder)
            m_currentSessionFolder->addObserver(this, false);
        // No session controller yet: the media start in the cache.
        sessionFolderChanged();
    }

    m_audioNode = std::make_unique<StateNode>(this, "Audio", map, true);
    m_audioNode->setFixed(true);
    if (Property* children = m_audioNode->childrenProperty()) {
        if (m_undoManager)
            m_undoManager->registerProperty(children);
        m_factory = new AudioSourceFactory(m_audioNode.get(), children, this);
    }
    m_audioNode->deserialize(true, nullptr);

    m_fileThread->start(QThread::InheritPriority);
    connect(m_fileThread.get(), &FileOperationThread::jobAdded, this, &SessionFileManager::jobAdded);
    connect(m_fileThread.get(), &FileOperationThread::jobCanceled, this, &SessionFileManager::jobCanceled);
    connect(m_fileThread.get(), &FileOperationThread::jobFinished, this, &SessionFileManager::jobFinished);
    connect(m_fileThread.get(), &FileOperationThread::jobFailed, this, &SessionFileManager::jobFailed);
    connect(m_fileThread.get(), &FileOperationThread::progressUpdate, this,
            &SessionFileManager::fileOperationProgress);
}

SessionFileManager::~SessionFileManager()
{
    // Transfers still queued are abandoned; their sources stay, so nothing
    // is lost by stopping here.
    m_fileThread->quit();
    m_fileThread->wait();
    m_fileThread.reset();
    if (m_currentSessionFolder)
        m_currentSessionFolder->removeObserver(this);
    if (m_factory)
        m_factory->removeFromProperty();
    m_factory = nullptr;
    m_sources.clear();
    m_audioNode.reset();
    // The media of an unsaved session go with the run, but never the only
    // copy of a file whose transfer did not complete. Exported clips are the
    // user's files: they stay.
    QSet<QString> keep = m_keepAtExit;
    if (m_batch.fromCache && (m_batch.pending > 0 || m_batch.failed))
        for (const QString& source : std::as_const(m_batch.sources))
            keep.insert(source);
    // The run's imports that no saved song names go, wherever they lie.
    m_unsavedImports.settle(keep);
    cleanupFolder(QDir(cacheFolder()).filePath(kAudioFiles), keep);
}

// -- Folders and files ---------------------------------------------------------------

QString SessionFileManager::cacheFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

QString SessionFileManager::sessionFolder(bool* temporary) const
{
    const QString folder = m_currentSessionFolder ? controllers::text(m_currentSessionFolder.get()) : QString();
    if (temporary)
        *temporary = folder.isEmpty();
    return folder.isEmpty() ? cacheFolder() : folder;
}

void SessionFileManager::registerFile(const QString& path)
{
    QStringList files = controllers::entries(m_registeredFiles.get());
    if (files.contains(path))
        return;
    files.append(path);
    controllers::setEntries(m_registeredFiles.get(), files);
}

void SessionFileManager::unregisterFile(const QString& path)
{
    QStringList files = controllers::entries(m_registeredFiles.get());
    if (files.removeAll(path) > 0)
        controllers::setEntries(m_registeredFiles.get(), files);
}

void SessionFileManager::cleanupFolder(const QString& folder, const QSet<QString>& keep)
{
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& file : files) {
        const QString path = file.absoluteFilePath();
        if (keep.contains(path)) {
            qWarning() << Q_FUNC_INFO << "Kept, its transfer did not complete:" << path;
            continue;
        }
        qDebug() << Q_FUNC_INFO << "File to be deleted:" << path;
        QFile::remove(path);
    }
}

void SessionFileManager::permitImport(const QString& path)
{
    m_permittedImports.insert(path);
}

void SessionFileManager::idle()
{
    if (controllers::normalized(m_moveProgress.get()) != m_lastProgress)
        controllers::setNormalized(m_moveProgress.get(), m_lastProgress);
}

void SessionFileManager::stateChanged(Property* property)
{
    if (property == m_currentSessionFolder.get())
        sessionFolderChanged();
    else if (property == m_importAudioFile.get()) {
        const QString path = controllers::text(property);
        if (path.isEmpty())
            return;
        controllers::setText(property, QString());
        importAudioFile(path);
    } else if (property == m_stopImport.get()) {
        if (!controllers::isOn(property))
            return;
        controllers::setOn(property, false);
        stopImport();
    } else if (property == m_stopTransfers.get()) {
        if (!controllers::isOn(property))
            return;
        controllers::setOn(property, false);
        stopTransfers();
    }
}

void SessionFileManager::sessionFolderChanged()
{
    const bool wasTemporary = m_temporary;
    bool temporary = true;
    const QString folder = sessionFolder(&temporary);
    // The same folder under another name (a new package named once it is
    // whole): its files are there already, and the transfers that filled it
    // stay listed.
    const std::pair<quint64, quint64> identity = temporary ? std::pair<quint64, quint64>() : identityOf(folder);
    const bool renamed = identity.second != 0 && identity == m_folderIdentity;
    if (!renamed)
        controllers::setEntries(m_jobs.get(), {});
    m_temporary = temporary;
    const bool fromCache = wasTemporary && !temporary;
    QString audioFolder = QStringLiteral("%1/%2").arg(folder, kAudioFiles);
    QString exportFolder = QStringLiteral("%1/%2").arg(folder, kExportedClips);
    if (!QDir().mkpath(audioFolder))
        qWarning("Couldn't create audio file folder !");
    if (!QDir().mkpath(exportFolder))
        qWarning("Couldn't create bounce file folder !");
    // A media folder that is a link to elsewhere is not used: imports,
    // takes and copies would land outside the session.
    for (QString* media : {&audioFolder, &exportFolder}) {
        if (pathInside(folder, QFileInfo(*media).fileName()).isEmpty()) {
            qWarning().noquote() << "Session media folder" << *media << "leads outside the session folder; not used";
            media->clear();
        }
    }
    // Going back to where a failed batch came from: every file is still
    // there (its sources stayed), so nothing is copied back.
    const bool back = !m_failedFrom.isEmpty() && m_failedFrom == folder;
    m_failedFrom.clear();
    m_folderIdentity = temporary ? std::pair<quint64, quint64>() : identityOf(folder);

    if (!m_previousFolder.isEmpty() && m_previousFolder != folder && !temporary && !back && !renamed) {
        if (m_batch.fromCache && (m_batch.pending > 0 || m_batch.failed))
            for (const QString& source : std::as_const(m_batch.sources))
                m_keepAtExit.insert(source);
        m_batch = TransferBatch();
        m_batch.from = m_previousFolder;
        m_batch.fromCache = fromCache;
        for (const QString& entry : controllers::entries(m_registeredFiles.get())) {
            const QString native = QDir::fromNativeSeparators(entry);
            const int cut = native.lastIndexOf(QLatin1Char('/'));
            const QString directory = cut < 0 ? QString() : native.left(cut);
            const QString fileName = native.mid(cut + 1);
            QString subFolder;
            QString target;
            if (directory.contains(kAudioFiles)) {
                subFolder = kAudioFiles;
                target = audioFolder;
            } else if (directory.contains(kExportedClips)) {
                subFolder = kExportedClips;
                target = exportFolder;
            } else {
                continue;
            }
            if (!SessionAudioFiles::isBareFileName(fileName))
                continue;
            const QString relative = subFolder + QLatin1Char('/') + fileName;
            const QString sourcePath = QDir(m_previousFolder).filePath(relative);
            if (!QFileInfo::exists(sourcePath)) {
                qWarning() << Q_FUNC_INFO << "File does not exist:" << sourcePath;
                continue;
            }
            // Only a file of the package itself: a link to anything else
            // (any file the user can read) is not taken along.
            const QString source = pathInside(m_previousFolder, relative);
            const QString destination = target.isEmpty() ? QString() : pathInside(folder, relative);
            if (source.isEmpty() || !QFileInfo(source).isFile() || destination.isEmpty()) {
                qWarning().noquote() << "Session media file" << sourcePath
                                     << "leads outside its session folder; not copied";
                continue;
            }
            // A file of that name in the target folder (a Save As into a
            // folder that holds another session) is replaced only once the
            // whole batch is: a failed save leaves the folder as it was.
            if (!QFileInfo::exists(destination))
                m_batch.added.append(destination);
            else if (QFileInfo(destination).canonicalFilePath() != QFileInfo(source).canonicalFilePath() &&
                     !setAsideForBatch(destination))
                qWarning().noquote() << "Could not set" << destination << "aside; the copy replaces it";
            controllers::setNormalized(m_moveProgress.get(), kTransferStarted);
            m_batch.sources.append(QFileInfo(source).absoluteFilePath());
            ++m_batch.pending;
            // Counted now: whoever waits for the transfers (a save) sees
            // them before the file thread reports them.
            ++m_requestedTransfers;
            addToBusy(1);
            QMetaObject::invokeMethod(m_fileThread.get(), "copyFile", Qt::QueuedConnection, Q_ARG(QString, source),
                                      Q_ARG(QString, destination));
        }
    }
    m_previousFolder = folder;
    controllers::setText(m_audioFileFolderPath.get(), audioFolder);
    controllers::setText(m_bounceFileFolderPath.get(), exportFolder);
}

void SessionFileManager::transferEnded(bool failed)
{
    if (m_batch.pending <= 0)
        return;
    m_batch.failed = m_batch.failed || failed;
    if (--m_batch.pending > 0)
        return;
    if (m_batch.failed) {
        m_failedFrom = m_batch.from;
        // The target folder is left as it was: its own files come back,
        // the copies that did arrive go.
        for (const QString& copy : std::as_const(m_batch.added))
            QFile::remove(copy);
        m_batch.added.clear();
        for (const TransferBatch::SetAside& file : std::as_const(m_batch.setAside)) {
            QFile::remove(file.path);
            if (!QFile::rename(file.keptAs, file.path))
                qWarning().noquote() << "Could not put" << file.path << "back; it is kept as" << file.keptAs;
        }
        m_batch.setAside.clear();
        return;
    }
    for (const TransferBatch::SetAside& file : std::as_const(m_batch.setAside))
        if (!QFile::remove(file.keptAs))
            qWarning().noquote() << "Could not remove" << file.keptAs << "replaced by" << file.path;
    m_batch.setAside.clear();
    // Every copy is whole in the package: the cache's files may go.
    if (m_batch.fromCache)
        for (const QString& source : std::as_const(m_batch.sources))
            if (!QFile::remove(source))
                qWarning().noquote() << "Could not remove" << source << "from the cache";
}

bool SessionFileManager::stopTransfers()
{
    if (m_batch.pending <= 0)
        return false;
    qInfo().noquote() << "Session media: the copies from" << m_batch.from << "stop";
    // Queued behind the copies asked for, so every one of them is there to
    // be cancelled; the file thread takes it between two steps of the copy
    // under way. Each cancelled job ends the batch as a failed one.
    QMetaObject::invokeMethod(m_fileThread.get(), "cancelAll", Qt::QueuedConnection);
    return true;
}

bool SessionFileManager::setAsideForBatch(const QString& path)
{
    QString keptAs = path + QStringLiteral(".replaced");
    for (int n = 2; QFileInfo::exists(keptAs) || QFileInfo(keptAs).isSymLink(); ++n)
        keptAs = path + QStringLiteral(".replaced-%1").arg(n);
    if (!QFile::rename(path, keptAs))
        return false;
    m_batch.setAside.push_back({path, keptAs});
    return true;
}

QString SessionFileManager::uniqueName(const QString& folder, const QString& prefix, const QString& name)
{
    // A long name is cut short to leave room for the prefix (the file
    // system takes no name above its limit); two names cut to the same text
    // still differ by their numbers.
    const QDir dir(folder);
    QString target = qelUtils::path::fittedName(prefix + QLatin1Char('_'), name);
    for (int n = 1; qel::nameTaken(QFile::encodeName(dir.absoluteFilePath(target)).constData()); ++n)
        target = qelUtils::path::fittedName(QStringLiteral("%1_(%2)_").arg(prefix, QString::number(n)), name);
    return target;
}

void SessionFileManager::addToBusy(int delta)
{
    if (auto* busy = qobject_cast<IntegerTranslator*>(m_busy->translator()))
        busy->setValue(busy->value() + delta);
}

void SessionFileManager::refuseImport(const QString& path, const QString& why)
{
    const QString text = QCoreApplication::translate("SessionFileManager", "%1 could not be imported: %2.")
                             .arg(QDir::toNativeSeparators(path), why);
    qWarning().noquote() << text;
    if (!m_dialogs)
        return;
    // After the import's own call has returned: a modal box inside it would
    // run the event loop in the middle of the request that asked for it.
    QTimer::singleShot(0, this, [this, text] {
        if (m_dialogs)
            m_dialogs->message(QCoreApplication::translate("SessionFileManager", "Import Audio"), text);
    });
}

void SessionFileManager::importAudioFile(const QString& path)
{
    // The request is a state anyone may write: only what the user picked
    // in the program's own dialogs is read.
    if (!m_permittedImports.remove(path)) {
        qWarning() << "Import refused: the user did not pick" << path;
        return;
    }
    // One copy at a time: a request made while one runs (the window takes
    // no input then, but anyone may write the state) is refused now.
    if (m_copy) {
        refuseImport(path, tr("another file is being imported"));
        return;
    }
    const QString unreadable = fileproblems::whyUnreadable(path);
    if (!unreadable.isEmpty()) {
        refuseImport(path, unreadable);
        return;
    }
    // The file system's own bytes for the name: one that is no UTF-8 is
    // still the file the user picked.
    const QByteArray encoded = QFile::encodeName(path);
    qel::refptr<qelAudioFormatReader> reader =
        formats()->canRead(encoded.constData()) ? formats()->createAudioReaderFor(encoded.constData()) : nullptr;
    if (!reader || reader->channels() <= 0) {
        refuseImport(path, tr("it is not an audio file this program reads (an unsupported format)"));
        return;
    }
    // Sizes a writer left as placeholders count what the file holds; a
    // header that announces more than is there is a damaged file.
    const int inFile = reader->framesInFile();
    if (inFile < reader->lengthInFrames()) {
        refuseImport(path, tr("it ends before the audio its header announces (the file is truncated)"));
        return;
    }
    reader->setLengthInFrames(inFile);
    if (inFile == 0) {
        refuseImport(path, tr("it holds no audio"));
        return;
    }
    const int channels = reader->channels();
    // Known from the header: a copy that one WAV file cannot hold is refused
    // now, not after minutes of copying.
    const QString tooLong = whyTooLongForOneFile(inFile, channels, reader->sampleRate());
    if (!tooLong.isEmpty()) {
        refuseImport(path, tooLong);
        return;
    }
    addToBusy(1);
    const QString folder = controllers::text(m_audioFileFolderPath.get());
    const QString target = uniqueName(folder, QStringLiteral("Import"), QFileInfo(path).fileName());
    const QString destination =
        folder.isEmpty() ? QString() : pathInside(sessionFolder(), kAudioFiles + QLatin1Char('/') + target);
    // The writer's own words, else what the folder tells.
    const auto notWritten = [&](QString why) {
        if (why.isEmpty())
            why = fileproblems::whyUnwritable(destination);
        const QString copy = QDir::toNativeSeparators(destination);
        return why.isEmpty() ? tr("its copy %1 could not be written").arg(copy)
                             : tr("its copy %1 could not be written: %2").arg(copy, why);
    };
    if (destination.isEmpty()) {
        refuseImport(path, tr("its copy cannot be written into the session's audio files"));
        addToBusy(-1);
        return;
    }
    qel::refptr<qelAudioFormatWriter> writer = formats()->createAudioWriterFor(".wav");
    const int blockFrames = std::max(1, kImportBlockSamples / channels);
    // Noted before its work file exists: a kill from here on leaves a note.
    m_unsavedImports.add(destination);
    if (!writer || !writer->open(QFile::encodeName(destination).constData(), blockFrames, reader->sampleRate(),
                                 channels, kFloatQuality)) {
        m_unsavedImports.forget(destination);
        refuseImport(path, notWritten(writer ? writer->errorString() : QString()));
        addToBusy(-1);
        return;
    }

    controllers::setNormalized(m_importProgress.get(), 0.0f);
    qInfo().noquote() << "Import: copying" << path << "into" << destination;
    QString writeError;
    const ImportCopy::Outcome outcome =
        copyForImport(reader, writer, destination, qint64(channels) * inFile, &writeError);
    writer = nullptr;
    reader = nullptr;
    if (outcome != ImportCopy::Outcome::Copied && !qel::nameTaken(QFile::encodeName(destination).constData()))
        m_unsavedImports.forget(destination);
    m_importStopped = outcome == ImportCopy::Outcome::Stopped;
    if (m_importStopped) {
        // The song and its folder stay as they were: no copy, no source, no
        // clip, and no word but the log (the user stopped it, or quits).
        qInfo().noquote() << "Import: stopped; nothing of" << path << "was kept";
        controllers::setNormalized(m_importProgress.get(), 0.0f);
        addToBusy(-1);
        return;
    }
    if (outcome != ImportCopy::Outcome::Copied) {
        refuseImport(path, outcome == ImportCopy::Outcome::WriteFailed
                               ? notWritten(writeError)
                               : tr("it could not be read to its end (it got shorter while it was copied, or its "
                                    "disk failed)"));
        controllers::setNormalized(m_importProgress.get(), 0.0f);
        addToBusy(-1);
        return;
    }
    controllers::setNormalized(m_importProgress.get(), 1.0f);
    controllers::setText(m_audioFileImported.get(), destination);

    m_importing = true;
    controllers::setNormalized(m_importProgress.get(), 0.0f);
    if (AudioSourceController* source = createNamedAudioSource(target)) {
        qel::refptr<Property> fileName = stateMap()->property(source->path() + "/FileName");
        controllers::setText(fileName.get(), target);
    }
    qel::refptr<Property> createClip = stateMap()->getProperty("/Client/Arranger/CreateAudioClip");
    controllers::setText(createClip.get(), target);
    controllers::setNormalized(m_importProgress.get(), 0.0f);
    addToBusy(-1);
    m_importing = false;
}

ImportCopy::Outcome SessionFileManager::copyForImport(const qel::refptr<qelAudioFormatReader>& reader,
                                                     const qel::refptr<qelAudioFormatWriter>& writer,
                                                     const QString& destination, qint64 samples,
                                                     QString* writeError)
{
    const int channels = std::max(1, reader->channels());
    ImportCopy copy(reader, writer, destination, samples, std::max(1, kImportBlockSamples / channels) * channels);
    // The worker wakes this loop once it has ended; the loop's own end
    // otherwise comes from the application's quit, which ends every loop
    // that runs (a quit signal, the last window closed).
    constexpr int kEnded = 1;
    QEventLoop loop;
    QTimer progress;
    progress.setInterval(kImportProgressMs);
    QObject::connect(&progress, &QTimer::timeout, &loop, [this, &copy] {
        const double done = copy.samples() > 0 ? double(copy.copied()) / double(copy.samples()) : 0.0;
        controllers::setNormalized(m_importProgress.get(), std::max(kImportStarted, float(done)));
    });
    controllers::setNormalized(m_importProgress.get(), kImportStarted);
    m_copy = &copy;
    copy.start([&loop] { QMetaObject::invokeMethod(&loop, [&loop] { loop.exit(kEnded); }, Qt::QueuedConnection); });
    progress.start();
    // What the user does meanwhile is taken now or refused now, never
    // replayed after the import: the window takes no input while the
    // progress shows, and the shortcuts but Quit are off while "Busy" is
    // not 0.
    while (!copy.hasEnded()) {
        if (loop.exec() != kEnded) {
            if (!copy.stopAsked())
                qInfo("Import: the program quits; the copy stops");
            copy.stop();
            break;
        }
    }
    progress.stop();
    const ImportCopy::Outcome outcome = copy.finish();
    *writeError = copy.writeError();
    m_copy = nullptr;
    return outcome;
}

bool SessionFileManager::stopImport()
{
    if (!m_copy || m_copy->hasEnded())
        return false;
    if (!m_copy->stopAsked())
        qInfo("Import: the copy under way stops");
    m_copy->stop();
    return true;
}

void SessionFileManager::onImportAudioFile()
{
    QString all = QStringLiteral("(");
    QStringList filters;
    const std::list<std::string> names = formats()->formatNames();
    bool first = true;
    for (const std::string& formatName : names) {
        if (!first)
            all += QLatin1Char(' ');
        first = false;
        const QString name = QString::fromStdString(formatName);
        if (name.startsWith(QLatin1String("AUDIO::"))) {
            const QString extension = name.mid(7);
            filters << QStringLiteral("(*.%1)").arg(extension);
            all += QStringLiteral("*.%1").arg(extension);
        }
    }
    all += QStringLiteral(");;");
    QString filter = filters.join(QStringLiteral(";;"));
    if (names.size() > 1)
        filter = all + filter;
    const QStringList chosen = QFileDialog::getOpenFileNames(nullptr, QString(), qelUtils::path::musicFolder(), filter);
    // The keys go back to the main window, as after Open: the dialog had no
    // parent to hand them back to.
    if (m_dialogs)
        m_dialogs->activateMainWindow();
    importPicked(chosen);
}

void SessionFileManager::importPicked(const QStringList& paths)
{
    qel::refptr<Property> request = stateMap()->getProperty("/Client/Arranger/ImportAudioAndPositionClipSensibly");
    m_importStopped = false;
    for (const QString& path : paths) {
        permitImport(path);
        controllers::setText(request.get(), path);
        // A stop (the window's close, a quit) ends the rest of the pick too.
        if (m_importStopped) {
            m_permittedImports.clear();
            break;
        }
    }
}

// -- Transfers ---------------------------------------------------------------------------

void SessionFileManager::jobAdded(QString description)
{
    if (m_requestedTransfers > 0)
        --m_requestedTransfers;
    else
        addToBusy(1);
    QStringList jobs = controllers::entries(m_jobs.get());
    jobs.append(QStringLiteral("  ") + description);
    controllers::setEntries(m_jobs.get(), jobs);
}

void SessionFileManager::markJob(const QString& description, const QString& prefix, const QString& why)
{
    addToBusy(-1);
    QStringList jobs = controllers::entries(m_jobs.get());
    const int index = jobs.indexOf(QStringLiteral("  ") + description);
    if (index >= 0)
        jobs[index] = prefix + description + (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
    controllers::setEntries(m_jobs.get(), jobs);
    controllers::setNormalized(m_moveProgress.get(), 0.0f);
}

void SessionFileManager::jobCanceled(QString description)
{
    transferEnded(true);
    markJob(description, QStringLiteral("* "));
}

void SessionFileManager::jobFinished(QString description)
{
    transferEnded(false);
    markJob(description, QStringLiteral("+ "));
}

void SessionFileManager::jobFailed(QString description, QString why)
{
    transferEnded(true);
    markJob(description, QStringLiteral("- "), why);
}

void SessionFileManager::fileOperationProgress(float progress)
{
    m_lastProgress = progress;
}

// -- Audio sources -----------------------------------------------------------------------

AudioSourceController* SessionFileManager::createNamedAudioSource(const QString& name)
{
    qel::refptr<AudioSourceController> source(
        new AudioSourceController(m_audioNode.get(), name, stateMap(), m_undoManager, this));
    m_sources.push_back(source);
    return source.get();
}

AudioSourceController* SessionFileManager::createAudioSource()
{
    return createNamedAudioSource(QUuid::createUuid().toString());
}

StretchableAudioSource* SessionFileManager::audioSource(const QString& id)
{
    auto* source = dynamic_cast<AudioSourceController*>(m_audioNode->child(id.toStdString()));
    if (!source)
        return nullptr;
    source->addUser();
    return source->audioSource();
}

void SessionFileManager::releaseAudioSource(const QString& id)
{
    auto* source = dynamic_cast<AudioSourceController*>(m_audioNode->child(id.toStdString()));
    if (!source)
        return;
    source->unregisterFiles();
    if (source->users() <= 0)
        removeAudioSource(source, false);
}

void SessionFileManager::removeAudioSource(AudioSourceController* source, bool alreadyRemovedFromChildList)
{
    // Removing a source from the child list makes the factory call back
    // here; that nested call has nothing left to do.
    static std::vector<AudioSourceController*> beingRemoved;
    if (std::find(beingRemoved.begin(), beingRemoved.end(), source) != beingRemoved.end())
        return;
    beingRemoved.push_back(source);
    const qel::refptr<AudioSourceController> hold(source);
    const auto it = std::find_if(m_sources.begin(), m_sources.end(),
                                 [source](const qel::refptr<AudioSourceController>& s) { return s.get() == source; });
    if (it != m_sources.end())
        m_sources.erase(it);
    if (!alreadyRemovedFromChildList)
        m_audioNode->removeChildNode(source);
    beingRemoved.erase(std::find(beingRemoved.begin(), beingRemoved.end(), source));
}

bool SessionFileManager::hasMissingAudioFiles() const
{
    return !missingAudioFiles().isEmpty();
}

QStringList SessionFileManager::missingAudioFiles() const
{
    QStringList files;
    for (qel::INode* child : m_audioNode->children(""))
        if (auto* source = dynamic_cast<AudioSourceController*>(child))
            if (source->audioSource() && !source->audioSource()->fileSource())
                files << controllers::text(stateMap()->property(source->path() + "/FileName").get());
    return files;
}

QString SessionFileManager::stretchedFilePath(const QString& fileName, double ratio) const
{
    const QString relative = QStringLiteral("%1/%2_%3").arg(kAudioFiles, ratioText(ratio), fileName);
    return QFileInfo::exists(QDir(sessionFolder()).filePath(relative)) ? relative : QString();
}

qel::refptr<TimeStretchTask> SessionFileManager::createTimeStretchTask(const QString& fileName, double ratio,
                                                                       Task::Observer* observer)
{
    const QString folder = controllers::text(m_audioFileFolderPath.get());
    if (folder.isEmpty() || !isBareFileName(fileName))
        return {};
    // The name comes from a session file: read and write only inside it.
    const QString source = pathInside(sessionFolder(), kAudioFiles + QLatin1Char('/') + fileName);
    const QString target = uniqueName(folder, ratioText(ratio), fileName);
    const QString destination = pathInside(sessionFolder(), kAudioFiles + QLatin1Char('/') + target);
    if (source.isEmpty() || destination.isEmpty())
        return {};
    // Made only where it fits: a tone of a few minutes zips to almost
    // nothing, and its copy at the largest ratio takes gigabytes. A source
    // that cannot be read is the task's to fail.
    const qint64 bytes = stretchedCopyBytes(*formats(), source, ratio);
    if (bytes >= 0) {
        // What copies under way will still write counts as taken: they were
        // let through against the same free space. Counted before the free
        // space is asked, so that a copy growing meanwhile counts twice
        // rather than not at all.
        const qint64 toCome = stretchBytesToCome();
        const qint64 free = freeBytesIn(QFileInfo(destination).absolutePath());
        const QString why = whyStretchedCopyDoesNotFit(bytes, free < 0 ? free : free - toCome);
        if (!why.isEmpty()) {
            qel::refuse(QStringLiteral("Session: the audio file \"%1\" is not fitted to the song's tempo and plays "
                                       "as it is (%2): %3")
                            .arg(fileName, source, why));
            return {};
        }
    }
    qel::refptr<TimeStretchTask> task(new TimeStretchTask(m_taskManager->tasksNode(), stateMap(), m_undoManager,
                                                          formats(), QStringLiteral("Converting file %1").arg(fileName),
                                                          source, destination, ratio));
    if (bytes > 0)
        m_stretchCopies.push_back({qel::weakptr<TimeStretchTask>(task.get()), destination, bytes});
    if (observer)
        task->addObserver(observer);
    m_taskManager->startTask(task.get(), 0);
    return task;
}

qint64 SessionFileManager::stretchBytesToCome()
{
    qint64 toCome = 0;
    for (auto it = m_stretchCopies.begin(); it != m_stretchCopies.end();) {
        const TimeStretchTask* task = it->task.get();
        if (!task || task->outcome() != Task::Outcome::Working) {
            it = m_stretchCopies.erase(it);
            continue;
        }
        toCome += std::max<qint64>(it->bytes - QFileInfo(it->path).size(), 0);
        ++it;
    }
    return toCome;
}

qel::INode* SessionFileManager::conductor() const
{
    qel::INode* parent = StateNode::parent();
    return parent ? parent->child("Conductor") : nullptr;
}

std::vector<AudioSourceController*> SessionFileManager::audioSources() const
{
    std::vector<AudioSourceController*> sources;
    for (const qel::refptr<AudioSourceController>& source : m_sources)
        sources.push_back(source.get());
    return sources;
}

// -- StateNode ---------------------------------------------------------------------------

bool SessionFileManager::removeChildNode(qel::INode* child)
{
    if (child == m_audioNode.get())
        return false;
    return StateNode::removeChildNode(child);
}

size_t SessionFileManager::removeChildNodes(const std::vector<qel::INode*>& gone)
{
    std::vector<qel::INode*> others;
    for (qel::INode* child : gone)
        if (child != m_audioNode.get())
            others.push_back(child);
    return StateNode::removeChildNodes(others);
}

void SessionFileManager::reset()
{
    controllers::setEntries(m_registeredFiles.get(), {});
    controllers::setEntries(m_jobs.get(), {});
    StateNode::reset();
}
